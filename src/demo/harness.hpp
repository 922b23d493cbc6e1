#pragma once

// The demo's harness: what it started, the waits on both sessions' events, the steps, and the
// clean-up. demo.cpp holds the waits and the clean-up, steps.cpp the steps.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "demo/credentials.hpp"
#include "demo/demo.hpp"
#include "demo/maps_app.hpp"
#include "demo/progress_bar.hpp"
#include "demo/relay_process.hpp"
#include "demo/session_thread.hpp"
#include "demo/welmira_app.hpp"
#include "demo/work_folder.hpp"
#include "fakebase/fake_base.hpp"

namespace drovane::demo {

// Every line of a step is indented by this much under the step's title.
inline constexpr char kIndent[] = "      ";

// "klient" or "operator", as the lines name the sides.
std::string side_name(const std::string& side);
std::string seconds_text(std::chrono::steady_clock::duration d);

struct Step {
  std::string title;
  std::string detail;
  bool passed = false;
};

// One package as the demo expects to find it on the base.
struct ExpectedPackage {
  std::string name;  // its name on the base
  std::filesystem::path local;
  std::int64_t size = 0;
  std::string sha256;
};

class Harness {
 public:
  Harness(DemoOptions options, std::ostream& out, bool live)
      : options_(options), out_(out), bar_(out, live) {}
  ~Harness() { shut_down(); }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs the steps in order; the first failure leaves as DemoError (or Interrupted).
  void run();
  // Stops and removes everything the demo started, the last started first.
  void shut_down();
  void print_summary(const std::optional<std::string>& failure) const;

 private:
  // Handles one event while a wait lasts; true when the wait is over.
  using Handler = std::function<bool(const Event&)>;

  void begin_step(const std::string& title);
  void pass_step(const std::string& detail);
  void line(const std::string& text) { bar_.note(kIndent + text); }

  // Takes events until `handler` says the wait is over. An `error` or `ended` of either side
  // fails the wait, and so does the deadline.
  void wait_for(const Handler& handler, std::chrono::steady_clock::time_point deadline,
                const std::string& what);
  // What an event not handled by the step shows.
  void show(const Event& event);
  // Submits an operator command and waits for its `busy` false; `handler` sees every event
  // before that and returns true for the ones it took care of.
  void operator_command(const Json& cmd, std::chrono::steady_clock::duration deadline,
                        const std::string& what, const Handler& handler);
  // Fails the step with the session's own reason when one arrives within a few seconds, else
  // with `message`: a failed command ends the session just after its `busy` false.
  [[noreturn]] void fail(const std::string& message);

  // The steps (steps.cpp).
  void prepare();
  void start_relay();
  void build_base();
  void connect();
  void link_test();
  void device_read();
  void upload_map();
  void verify_on_base(const std::vector<ExpectedPackage>& expected);
  void maps_application();
  // The maps application's status as the operator gets it.
  Json maps_status();
  // The steps on the packages in the map cache (cache_steps.cpp).
  void list_maps();
  void rename_map();
  void download_map();
  void delete_map();
  // Submits a manage command, waits for its end and returns its result; its action_error fails
  // the step. `handler` (when set) sees the operator's other events first.
  Json manage(Json cmd, const std::string& what, const Handler& handler,
              std::chrono::steady_clock::duration deadline);
  // Lists the internal map cache and shows each package.
  Json list_cache(const std::string& what);
  void personalize();  // personal_steps.cpp
  // The approved protection app installed with its data kept, both restarts confirmed.
  std::string install_welmira();

  bool stop_sessions(std::chrono::steady_clock::duration deadline);

  DemoOptions options_;
  std::ostream& out_;
  ProgressBar bar_;
  std::vector<Step> steps_;
  bool show_client_status_ = false;
  bool shut_down_ = false;
  std::set<std::string> ended_seen_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  std::unique_ptr<WorkFolder> folder_;
  DemoCertificates certificates_;
  OperatorCredentials credentials_;
  std::vector<std::filesystem::path> map_files_;
  StandInMapsPayload maps_payload_;
  StandInWelmiraPackage welmira_package_;
  // What the upload put on the base, in part order, and the latest listing of the cache.
  std::vector<ExpectedPackage> uploaded_;
  Json listing_;
  std::unique_ptr<RelayProcess> relay_;
  FakeBase::Options base_options_;
  std::unique_ptr<FakeBase> base_;
  EventHub hub_;
  std::unique_ptr<SessionThread> client_;
  std::unique_ptr<SessionThread> operator_;
};

}  // namespace drovane::demo

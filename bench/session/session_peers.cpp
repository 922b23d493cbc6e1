// The product's path: both Connection sessions as the windows run them, the client's over a
// simulated base, and one upload command of the package.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "figures.hpp"
#include "maps/map_names.hpp"
#include "maps/maps.hpp"
#include "roles.hpp"
#include "support/relay_fixture.hpp"
#include "tapped_session.hpp"

namespace drovane::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kMapName[] = "Bench";

// The texts the product shows along an upload, as the operator sees them.
constexpr std::string_view kSending = "Przesyłanie do klienta: ";
constexpr std::string_view kCommitting = "Zapis i weryfikacja w eRUVO…";
constexpr std::string_view kClientArchiveCheck = "Sprawdzanie archiwum na komputerze klienta…";
constexpr std::string_view kClientPush = "Zapisywanie mapy w eRUVO przez USB…";
constexpr std::string_view kClientBaseCheck = "Sprawdzanie SHA-256 mapy zapisanej w eRUVO…";
constexpr std::string_view kClientSaved = "Zapisano i zweryfikowano mapę: ";
// The client's status once it has staged the upload: map_begin has arrived.
constexpr std::string_view kBegun = "Odbieranie mapy: ";
// The client's progress text for each chunk received.
constexpr std::string_view kReceiving = "Odbieranie: ";

std::string package_name(const fs::path& package) {
  Json item = Json::object();
  item["local_path"] = package.string();
  item["file_name"] = package.filename().string();
  const std::vector<Json> items = {item};
  return named_map_files(items, kMapName).front()["file_name"].get<std::string>();
}

}  // namespace

int run_upload_client(const RoleArgs& args) {
  FakeBase base;
  ChunkMeter meter;
  std::atomic<double> begun_at{0};
  const auto tap = [&meter, &begun_at](const std::string& kind, const Json& data) {
    if (kind == "status" && json_text(data).starts_with(kBegun)) {
      begun_at = steady_seconds();
      return true;
    }
    if (kind != "progress" || !json_text(data.value("text", Json(""))).starts_with(kReceiving))
      return false;
    meter.mark();
    return true;
  };
  const auto until = after(args.deadline_s);
  bool consented = false;
  {
    TappedSession session("client", std::make_shared<Device>(base.adb()), args.base_url, tap);
    session.start();
    wait_for(session, until, "end of the client's session", [&](const Event& event) {
      if (event.kind == "code") {
        print_code(json_text(event.data));
      } else if (event.kind == "consent") {
        // The customer's "Zezwól", clicked by the benchmark.
        session.submit("accept");
        consented = true;
      }
      return event.kind == "ended";
    });
  }
  if (!consented)
    throw std::runtime_error("the session ended without a consent request");
  Json figures = meter.figures();
  figures["peak_rss_kib"] = peak_rss_kib();
  figures["begun_at_s"] = begun_at.load();

  const std::string name = package_name(args.package);
  const std::string cache(CACHE);
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(base.host_path(cache)))
    present.insert(entry.path().filename().string());
  if (present != std::set<std::string>{name})
    throw std::runtime_error("the map cache on the base does not hold exactly " + name);
  if (sha256_file(base.host_path(cache + "/" + name)) != sha256_file(args.package))
    throw std::runtime_error(name + " on the base differs from the local package");
  figures["verified"] = true;
  print_result(figures);
  return 0;
}

int run_upload_operator(const RoleArgs& args) {
  ChunkMeter meter;
  Timeline timeline;
  bool sending = false;  // touched on the session's thread only
  std::atomic<double> busy_at{0};
  const auto tap = [&](const std::string& kind, const Json& data) {
    if (kind == "progress") {
      const std::string text = json_text(data.value("text", Json("")));
      if (text.starts_with(kSending)) {
        meter.mark();
        if (!std::exchange(sending, true))
          timeline.mark("first_chunk");
      } else if (text == kCommitting) {
        timeline.mark("commit");
      }
      return true;
    }
    if (kind == "status") {
      const std::string text = json_text(data);
      if (text == kClientArchiveCheck)
        timeline.mark("archive_check");
      else if (text == kClientPush)
        timeline.mark("push");
      else if (text == kClientBaseCheck)
        timeline.mark("base_check");
      else if (text.starts_with(kClientSaved))
        timeline.mark("saved");
      return true;
    }
    if (kind == "busy" && data == true) {
      timeline.mark("busy");
      busy_at = steady_seconds();
    } else if (kind == "result")
      timeline.mark("result");
    else if (kind == "upload_complete")
      timeline.mark("complete");
    return false;
  };
  const auto until = after(args.deadline_s);
  std::optional<Json> reply;
  {
    TappedSession session("operator", nullptr, args.base_url, tap);
    session.start(args.code, std::string(testing::kTestOperatorKey));
    wait_for(session, std::min(until, Clock::now() + kReadyDeadline), "ready",
             [](const Event& event) { return event.kind == "ready"; });
    Json cmd = Json::object();
    cmd["action"] = "upload";
    cmd["name"] = kMapName;
    cmd["storage"] = "internal";
    cmd["files"] = Json::array({args.package.string()});
    session.submit(cmd);
    wait_for(session, until, "upload_complete", [&](const Event& event) {
      if (event.kind == "result")
        reply = event.data;
      return event.kind == "upload_complete";
    });
    session.submit("stop");
    wait_for(session, Clock::now() + kStopDeadline, "end of the operator's session",
             [](const Event& event) { return event.kind == "ended"; });
  }
  const std::string name = package_name(args.package);
  if (!reply || json_text(reply->value("result", Json::object()).value("saved", Json(""))) != name)
    throw std::runtime_error("the client did not confirm " + name);

  Json figures = meter.figures();
  figures["command_s"] = timeline.seconds("busy", "complete");
  figures["before_send_s"] = timeline.seconds("busy", "first_chunk");
  figures["commit_s"] = timeline.seconds("commit", "result");
  figures["client_archive_check_s"] = timeline.seconds("archive_check", "push");
  figures["client_push_s"] = timeline.seconds("push", "base_check");
  figures["client_base_check_s"] = timeline.seconds("base_check", "saved");
  figures["busy_at_s"] = busy_at.load();
  figures["peak_rss_kib"] = peak_rss_kib();
  print_result(figures);
  return 0;
}

}  // namespace drovane::bench

#pragma once

// The session controller behind Connection. Everything here runs on the session's own loop,
// except submit(), which may be called from any thread.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "common/json.hpp"
#include "session/client_side.hpp"
#include "session/connection.hpp"
#include "session/dispatcher.hpp"
#include "session/procedures.hpp"
#include "session/settings.hpp"
#include "session/tasks.hpp"

namespace drovane {

class Device;
class RelayClient;
class RelaySocket;

// The operator's typed code as sent: white space and "-" removed, upper case; nothing unless
// that leaves exactly ten characters of 0-9 and A-F.
std::optional<std::string> normalize_code(std::string_view typed);

class SessionController {
 public:
  SessionController(std::string role, Emit emit, std::shared_ptr<Device> device, std::string url,
                    const SessionSettings& settings, OperatorProcedures procedures,
                    std::atomic<bool>& ready);
  ~SessionController();

  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  // Commands: "stop", "accept", "deny", "ping", "device_info", and records by "action":
  //   upload       {files, storage}: the map upload (send_maps.hpp);
  //   personalize  {files...}: the personalization run (send_personal.hpp);
  //   manage       {op, fields?}: one request; on success `action_result` {op, result}, on a
  //                refusal or failure `action_error` with the client's Polish text. The ops:
  //     map_list, map_delete, map_rename, personal_status (with fields), map_download (its own
  //     procedure, download_map.hpp), and the service operations without fields:
  //     app_maps_status {message, version, autostart}; app_install_maps {message, version,
  //     data_preserved, details}; language_status {message, installed, enabled};
  //     language_install {message, restart_scheduled}; language_enable, language_disable
  //     {message, enabled}; sos_status {message, version}; sos_install {message, version,
  //     data_preserved}; help_status {message, version, service}; help_install {message,
  //     version, restart_scheduled, details}. A `version` is null when nothing is installed.
  // Each request waits as long as request_deadline() gives (deadlines.hpp); `busy` true and
  // false bracket every command.
  void submit(const Json& cmd);

  // One whole session on a private loop on the calling thread; returns after `ended`.
  void run(const std::string& code, const std::string& key);

  // One operator request: sends {id, op, fields...} and returns the whole reply record. Waits at
  // most `timeout` (the default deadline when absent) from the end of the send: TimeoutExpired.
  // An `error` in the reply is an OperationError with its text.
  Task<Json> rpc(RelaySocket& ws, std::string operation,
                 std::optional<Clock::duration> timeout = std::nullopt,
                 Json fields = Json::object());

  // Client: carries out one request object and sends its reply (dispatcher.cpp).
  Task<void> respond(RelaySocket& ws, Json data);

  bool is_client() const { return role == "client"; }

  // The state of a session, in the order of its data model.
  const std::string role;
  const Emit emit;
  const std::shared_ptr<Device> device;
  const std::string url;
  asio::io_context* loop = nullptr;            // guarded by `submit_mutex`
  std::optional<CommandQueue<Json>> commands;  // present exactly while `loop` is
  bool approved = false;
  std::atomic<bool>& ready;
  std::map<std::string, std::shared_ptr<OneShot<Json>>> pending;
  // Operator: the ids whose reply has come, for the rest of the run, so that a repeated reply is
  // told apart from one that matches no request.
  std::unordered_set<std::string> settled;
  std::unique_ptr<ClientSide> client;  // the receivers: maps, access, personal, service_apps
  asio::cancellation_signal main_task;
  bool stop_requested = false;  // guarded by `submit_mutex`

  const SessionSettings settings;
  const OperatorProcedures procedures;
  Catalogue catalogue;  // client, during a run

 private:
  struct Run;

  Task<void> main(std::string code, std::string key);
  Task<void> start(Run& run, const std::string& code, const std::string& key);
  Task<void> serve(Run& run);
  Task<void> end_sequence(Run& run);

  Task<void> writer(RelaySocket& ws);
  Task<void> carry_out(RelaySocket& ws, const Json& cmd);
  Task<void> operate(RelaySocket& ws, const Json& cmd);
  Task<void> under_action_rule(std::function<Task<void>()> action);
  Task<void> manage(RelaySocket& ws, const Json& cmd);

  Task<void> reader(RelaySocket& ws);
  Task<void> read_frames(RelaySocket& ws, std::shared_ptr<SpawnedTask>& request);
  void on_relay_event(const std::string& text);
  void on_data(RelaySocket& ws, const std::string& data, const asio::any_io_executor& ex,
               std::shared_ptr<SpawnedTask>& request);

  std::mutex submit_mutex;
  bool ending = false;  // the end sequence has begun: a further stop is ignored
};

}  // namespace drovane

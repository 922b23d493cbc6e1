// The two tasks of a run (writer and reader) and the operator's requests.

#include <array>
#include <string_view>

#include "common/buffers.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "session/controller.hpp"
#include "session/deadlines.hpp"
#include "session/relay_link.hpp"

namespace drovane {

namespace {

constexpr char kConsent[] =
    "Serwis Drovane prosi o dostęp do bazy: informacje, mapy, personalizacja, nakładka językowa "
    "oraz instalacja Welmiry i SOS. Kliknij Zezwól, aby rozpocząć pomoc.";

// The service operations, sent without fields; "app_fix_maps_icon" is refused by the client.
constexpr std::array<std::string_view, 11> kAppOperations = {
    "app_maps_status",  "app_install_maps", "app_fix_maps_icon", "language_status",
    "language_install", "language_enable",  "language_disable",  "sos_status",
    "sos_install",      "help_status",      "help_install"};
constexpr std::array<std::string_view, 4> kMapOperations = {"map_list", "map_delete", "map_rename",
                                                            "personal_status"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const std::string& name) {
  for (auto candidate : names) {
    if (candidate == name)
      return true;
  }
  return false;
}

// The categories a management command or a personalization run may fail with while the session
// goes on.
bool is_action_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ValidationError&) {
    return true;
  } catch (const OperationError&) {
    return true;
  } catch (const LocalIoError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Removes a request's id from `pending` on every way out of its wait.
class PendingEntry {
 public:
  PendingEntry(std::map<std::string, std::shared_ptr<OneShot<Json>>>& pending, std::string id,
               std::shared_ptr<OneShot<Json>> slot)
      : pending_(pending), id_(std::move(id)), slot_(slot) {
    pending_[id_] = std::move(slot);
  }
  ~PendingEntry() {
    const auto entry = pending_.find(id_);
    if (entry != pending_.end() && entry->second == slot_)
      pending_.erase(entry);
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  std::map<std::string, std::shared_ptr<OneShot<Json>>>& pending_;
  std::string id_;
  std::shared_ptr<OneShot<Json>> slot_;
};

}  // namespace

// ---- writer -------------------------------------------------------------------------------------

Task<void> SessionController::writer(RelaySocket& ws) {
  for (;;) {
    const Json cmd = co_await commands->pop();
    if (is_client()) {
      if (cmd == "deny") {
        co_await ws.send_text("deny");
        co_return;
      }
      if (cmd == "accept") {
        approved = true;
        co_await ws.send_text("accept");
      }
      continue;
    }
    if (ready)
      co_await carry_out(ws, cmd);
  }
}

Task<void> SessionController::carry_out(RelaySocket& ws, const Json& cmd) {
  emit("busy", true);
  std::exception_ptr failure;
  try {
    co_await operate(ws, cmd);
  } catch (...) {
    failure = std::current_exception();
  }
  emit("busy", false);
  if (failure)
    std::rethrow_exception(failure);
}

Task<void> SessionController::operate(RelaySocket& ws, const Json& cmd) {
  if (cmd == "ping" || cmd == "device_info") {
    emit("status", "Oczekiwanie na odpowiedź urządzenia…");
    const std::string name = cmd.get<std::string>();
    const Json reply = co_await rpc(ws, name, request_deadline(name, settings));
    emit("result", reply);
    co_return;
  }
  if (!cmd.is_object())
    co_return;
  const auto action = cmd.find("action");
  if (action == cmd.end())
    co_return;
  if (*action == "upload") {
    co_await procedures.send_maps(*this, ws, cmd);
  } else if (*action == "personalize") {
    co_await under_action_rule([&] { return procedures.send_personal(*this, ws, cmd); });
  } else if (*action == "manage") {
    co_await under_action_rule([&] { return manage(ws, cmd); });
  }
}

// A refused or failed action is reported and the session goes on; every other failure ends it.
// The action is started inside, so that a procedure failing before its first suspension is
// caught as well.
Task<void> SessionController::under_action_rule(std::function<Task<void>()> action) {
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure)
    co_return;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none || !is_action_failure(failure))
    std::rethrow_exception(failure);
  emit("action_error", cut(failure_text(failure)));
}

Task<void> SessionController::manage(RelaySocket& ws, const Json& cmd) {
  const auto op = cmd.find("op");
  if (op == cmd.end())
    throw Error("Polecenie zarządzania nie podaje operacji.");
  const std::string name = op->is_string() ? op->get<std::string>() : std::string();
  Json fields = Json::object();
  if (const auto given = cmd.find("fields"); given != cmd.end() && !given->is_null()) {
    if (!given->is_object())
      throw ValidationError("Nieprawidłowe pola polecenia.");
    fields = *given;
  }
  Json result;
  if (name == "map_download") {
    result = co_await procedures.download_map(*this, ws, cmd);
  } else if (one_of(kAppOperations, name)) {
    const Json reply = co_await rpc(ws, name, request_deadline(name, settings));
    result = reply.value("result", Json());
  } else if (one_of(kMapOperations, name)) {
    const Json reply = co_await rpc(ws, name, request_deadline(name, settings), std::move(fields));
    result = reply.value("result", Json());
  } else {
    throw ValidationError("Nieobsługiwana operacja map.");
  }
  Json record = Json::object();
  record["op"] = *op;
  record["result"] = std::move(result);
  emit("action_result", record);
}

// ---- rpc ----------------------------------------------------------------------------------------

Task<Json> SessionController::rpc(RelaySocket& ws, std::string operation,
                                  std::optional<Clock::duration> timeout, Json fields) {
  auto slot = std::make_shared<OneShot<Json>>(co_await asio::this_coro::executor);
  const std::string id = new_id();
  PendingEntry entry(pending, id, slot);
  Json request = Json::object();
  request["id"] = id;
  request["op"] = std::move(operation);
  // The envelope's own keys are not the fields' to change.
  for (auto& [key, value] : fields.items()) {
    if (key != "id" && key != "op")
      request[key] = std::move(value);
  }
  std::string frame = dump_ascii(request);
  reuse_strings(request);
  co_await ws.send_binary(std::move(frame));
  const Clock::duration limit = timeout.value_or(settings.rpc_deadline);
  Json reply = co_await with_timeout(slot->wait(), limit);
  if (const auto error = reply.find("error"); error != reply.end()) {
    throw OperationError(json_text(*error));
  }
  co_return reply;
}

// ---- reader -------------------------------------------------------------------------------------

Task<void> SessionController::reader(RelaySocket& ws) {
  std::shared_ptr<SpawnedTask> request;
  std::exception_ptr failure;
  try {
    co_await read_frames(ws, request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (request) {
    request->cancel();
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await request->wait();
  }
  if (failure)
    std::rethrow_exception(failure);
}

Task<void> SessionController::read_frames(RelaySocket& ws, std::shared_ptr<SpawnedTask>& request) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    RelayFrame frame = co_await ws.receive();
    switch (frame.kind) {
      case RelayFrame::Kind::closed:
        co_return;
      case RelayFrame::Kind::failed:
        throw OperationError("Błąd połączenia.");
      case RelayFrame::Kind::text:
        on_relay_event(frame.data);
        break;
      case RelayFrame::Kind::binary:
        on_data(ws, frame.data, ex, request);
        reuse(std::move(frame.data));
        break;
    }
  }
}

void SessionController::on_relay_event(const std::string& text) {
  const auto event = parse_json(text);
  if (!event || !event->is_object()) {
    throw OperationError("Serwer przesłał nieprawidłowy komunikat sesji.");
  }
  const auto type = event->find("type");
  if (type == event->end())
    return;
  if (*type == "consent_required") {
    if (is_client())
      emit("consent", kConsent);
  } else if (*type == "ready") {
    if (is_client() && !approved)
      throw OperationError("Brak lokalnej zgody na dostęp.");
    ready = true;
    emit("ready", is_client() ? "Połączono z serwisem." : "Połączono z klientem.");
  } else if (*type == "error") {
    throw OperationError("Serwer odrzucił operację sesji.");
  }
}

void SessionController::on_data(RelaySocket& ws, const std::string& data,
                                const asio::any_io_executor& ex,
                                std::shared_ptr<SpawnedTask>& request) {
  if (!ready)
    throw OperationError("Dane otrzymano przed zatwierdzeniem sesji.");
  auto value = parse_json(data);
  if (!value || !value->is_object())
    throw ValidationError("Nieprawidłowe dane.");
  if (is_client()) {
    if (request && !request->done())
      throw OperationError("Zbyt wiele jednoczesnych poleceń.");
    if (request && request->failure())
      std::rethrow_exception(request->failure());
    request = SpawnedTask::start(ex, respond(ws, std::move(*value)));
    return;
  }
  const auto event = value->find("event");
  if (event != value->end() && *event == "progress") {
    const auto text = value->find("text");
    emit("status", cut(text == value->end() ? std::string() : json_text(*text)));
    return;
  }
  const auto id = value->find("id");
  if (id == value->end() || !id->is_string())
    throw ValidationError("Odpowiedź nie pasuje do żądania.");
  const std::string key = id->get<std::string>();
  const auto slot = pending.find(key);
  if (slot == pending.end()) {
    // A second reply to a request already answered is ignored, even once its wait has ended; a
    // reply to a request whose wait ended without one matches nothing.
    if (settled.contains(key))
      return;
    throw ValidationError("Odpowiedź nie pasuje do żądania.");
  }
  // A slot already settled (a second reply, a wait that has just ended) ignores the frame.
  if (slot->second->settle(std::move(*value)))
    settled.insert(key);
}

}  // namespace drovane

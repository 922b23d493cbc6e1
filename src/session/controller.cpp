#include "session/controller.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "device/device.hpp"
#include "session/relay_link.hpp"

namespace drovane {

namespace {

constexpr char kBadCode[] = "Wpisz 10 znaków kodu i wczytaj klucz serwisowy.";

bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The operator's service key: at least 40 characters, nothing that could break a header line.
bool usable_key(const std::string& key) {
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f)
      return false;
  }
  return code_points(decode_utf8(key)) >= 40;
}

std::string error_event_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpStatusError& e) {
    return "Serwer odrzucił połączenie (HTTP " + std::to_string(e.status()) +
           "). Sprawdź kod i klucz.";
  } catch (const TimeoutExpired&) {
    return "Przerwano połączenie lub przekroczono czas oczekiwania.";
  } catch (const ConnectionLost&) {
    return "Przerwano połączenie lub przekroczono czas oczekiwania.";
  } catch (...) {
    return cut(failure_text(failure));
  }
}

bool link_closed(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const LinkClosed&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<std::string> normalize_code(std::string_view typed) {
  std::string code;
  for (char c : remove_space(decode_utf8(typed))) {
    if (c == '-')
      continue;
    code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (code.size() != 10)
    return std::nullopt;
  for (char c : code) {
    if (!is_upper_hex(c))
      return std::nullopt;
  }
  return code;
}

// What one run holds besides the session's own state.
struct SessionController::Run {
  explicit Run(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
  std::unique_ptr<RelayClient> http;
  std::shared_ptr<RelaySocket> ws;
  std::shared_ptr<SpawnedTask> reader;
  std::shared_ptr<SpawnedTask> writer;
  asio::steady_timer wake;  // rung when the reader or the writer finishes
};

SessionController::SessionController(std::string role_name, Emit emit_events,
                                     std::shared_ptr<Device> base, std::string base_url,
                                     const SessionSettings& timings,
                                     OperatorProcedures operator_steps,
                                     std::atomic<bool>& ready_flag)
    : role(std::move(role_name)),
      emit(emit_events ? std::move(emit_events) : Emit([](const std::string&, const Json&) {})),
      device(std::move(base)),
      url(std::move(base_url)),
      ready(ready_flag),
      settings(timings),
      procedures(std::move(operator_steps)) {
  if (role != "client" && role != "operator") {
    throw std::invalid_argument("role must be \"client\" or \"operator\"");
  }
  if (is_client() && !device)
    throw std::invalid_argument("the client needs a device");
}

SessionController::~SessionController() = default;

void SessionController::submit(const Json& cmd) {
  const bool stop = cmd == "stop";
  std::lock_guard lock(submit_mutex);
  if (stop)
    stop_requested = true;
  if (loop == nullptr)
    return;
  if (stop) {
    asio::post(*loop, [this] {
      if (!ending)
        main_task.emit(asio::cancellation_type::terminal);
    });
  } else {
    asio::post(*loop, [this, cmd] {
      if (commands)
        commands->push(cmd);
    });
  }
}

void SessionController::run(const std::string& code, const std::string& key) {
  asio::io_context context;
  {
    // The loop and the command queue appear together, so a submit that finds one finds both.
    std::lock_guard lock(submit_mutex);
    loop = &context;
    commands.emplace(context.get_executor());
    ending = false;
  }
  asio::co_spawn(context, main(code, key),
                 asio::bind_cancellation_slot(main_task.slot(), [](std::exception_ptr) {}));
  context.run();
}

Task<void> SessionController::main(std::string code, std::string key) {
  Run run(co_await asio::this_coro::executor);
  std::exception_ptr failure;
  try {
    co_await start(run, code, key);
  } catch (...) {
    failure = std::current_exception();
  }
  // Asked directly: awaiting a helper coroutine would itself throw once this one is cancelled.
  const bool stopped =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  // From here on the run goes to its end whatever is submitted meanwhile.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  ending = true;
  if (run.ws)
    co_await run.ws->close();
  run.http.reset();
  if (failure && !stopped && !is_cancellation(failure) && !link_closed(failure)) {
    emit("error", error_event_text(failure));
  }
  co_await end_sequence(run);
}

Task<void> SessionController::start(Run& run, const std::string& typed_code,
                                    const std::string& key) {
  approved = false;
  ready = false;
  pending.clear();
  settled.clear();
  {
    std::lock_guard lock(submit_mutex);
    if (stop_requested)
      throw Cancelled();
  }
  if (is_client()) {
    emit("status", "Wykrywanie bazy przez USB…");
    const Json info = co_await device->detect();
    emit("device", info);
    client = std::make_unique<ClientSide>(device, emit, settings);
    catalogue = client->catalogue();
  }
  run.http = std::make_unique<RelayClient>(url, settings);
  SessionTicket ticket;
  if (is_client()) {
    ticket = co_await run.http->request_session();
  } else {
    const auto code = normalize_code(typed_code);
    if (!code || !usable_key(key))
      throw ValidationError(kBadCode);
    ticket = SessionTicket{*code, key};
  }
  run.ws = co_await run.http->open(ticket.code, role, ticket.token);
  if (is_client())
    emit("code", ticket.code);
  emit("status", "Oczekiwanie na połączenie i zgodę klienta…");
  co_await serve(run);
}

Task<void> SessionController::serve(Run& run) {
  auto ex = co_await asio::this_coro::executor;
  auto ring = [&run] { run.wake.cancel(); };
  run.reader = SpawnedTask::start(ex, reader(*run.ws), ring);
  run.writer = SpawnedTask::start(ex, writer(*run.ws), ring);
  while (!run.reader->done() && !run.writer->done()) {
    co_await run.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
  }
  // The other task goes on until the end sequence cancels it.
  if (run.reader->done() && run.reader->failure())
    std::rethrow_exception(run.reader->failure());
  if (run.writer->done() && run.writer->failure())
    std::rethrow_exception(run.writer->failure());
}

Task<void> SessionController::end_sequence(Run& run) {
  approved = false;
  ready = false;
  if (run.reader)
    run.reader->cancel();
  if (run.writer)
    run.writer->cancel();
  if (run.reader)
    co_await run.reader->wait();
  if (run.writer)
    co_await run.writer->wait();
  catalogue.clear();
  client.reset();
  for (auto& [id, slot] : pending)
    slot->cancel();
  pending.clear();
  {
    std::lock_guard lock(submit_mutex);
    loop = nullptr;
    commands.reset();
  }
  emit("ended", "Sesja zakończona. Kolejne połączenie wymaga nowego kodu i zgody.");
}

}  // namespace drovane

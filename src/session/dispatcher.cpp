#include "session/dispatcher.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "session/controller.hpp"
#include "session/relay_link.hpp"

namespace drovane {

namespace {

const ClientOperation* find_operation(const Catalogue& catalogue, const Json& request) {
  const auto op = request.find("op");
  if (op == request.end() || !op->is_string())
    return nullptr;
  const auto& name = op->get_ref<const std::string&>();
  const auto row = std::find_if(catalogue.begin(), catalogue.end(),
                                [&](const ClientOperation& o) { return o.name == name; });
  return row == catalogue.end() ? nullptr : &*row;
}

void test_gate(OperationGate gate, const TransferStaging& staging) {
  switch (gate) {
    case OperationGate::none:
      return;
    case OperationGate::no_map_transfer:
      if (staging.map_upload || staging.map_fetch) {
        throw ValidationError("Najpierw zakończ przesyłanie mapy.");
      }
      return;
    case OperationGate::no_map_upload:
      if (staging.map_upload)
        throw ValidationError("Najpierw zakończ wgrywanie paczki.");
      return;
  }
}

}  // namespace

Task<Json> dispatch(const Catalogue& catalogue, const TransferStaging& staging, const Json& request,
                    const ProgressReporter& report, const Emit& emit) {
  const ClientOperation* operation = find_operation(catalogue, request);
  if (operation == nullptr)
    throw ValidationError(kUnsupported);
  test_gate(operation->gate, staging);
  Json result = co_await operation->handler(request, report);
  if (!operation->label.empty())
    emit("status", "Zakończono operację: " + operation->label);
  co_return result;
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return decode_utf8(e.what());
  } catch (...) {
    return "Nieznany błąd.";
  }
}

Task<void> SessionController::respond(RelaySocket& ws, Json data) {
  const auto id = data.find("id");
  if (id == data.end() || !id->is_string() || code_points(id->get_ref<const std::string&>()) > 64) {
    throw ValidationError("Nieprawidłowy identyfikator.");
  }
  Json reply = Json::object();
  reply["id"] = *id;
  const ProgressReporter report = [this, &ws](std::string text) -> Task<void> {
    emit("status", text);
    Json progress = Json::object();
    progress["event"] = "progress";
    progress["text"] = std::move(text);
    co_await ws.send_binary(dump_ascii(progress));
  };
  std::exception_ptr failure;
  try {
    Json result = co_await dispatch(catalogue, client->staging(), data, report, emit);
    reply["result"] = std::move(result);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled request (the session is ending) answers nothing and reports nothing.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (is_cancellation(failure) || state.cancelled() != asio::cancellation_type::none) {
    if (failure)
      std::rethrow_exception(failure);
    throw Cancelled();
  }
  if (failure) {
    const std::string text = cut(failure_text(failure));
    reply["error"] = text;
    emit("error", text);
  }
  // The request's and the reply's big texts (a chunk's data) serve the next chunk.
  reuse_strings(data);
  if (approved && ready) {
    std::string frame = dump_utf8(reply);
    reuse_strings(reply);
    co_await ws.send_binary(std::move(frame));
  }
}

}  // namespace drovane

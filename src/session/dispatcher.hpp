#pragma once

// The client's request dispatcher: the operation catalogue and how one request is carried out.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"
#include "session/connection.hpp"

namespace drovane {

inline constexpr char kUnsupported[] = "Ta operacja nie jest obsługiwana w wersji testowej.";

// Reports one phase of a long operation: a status line here and a progress event to the operator.
using ProgressReporter = std::function<Task<void>(std::string text)>;

// Carries out one operation on the request as received; returns its result record.
using OperationHandler =
    std::function<Task<Json>(const Json& request, const ProgressReporter& report)>;

// What keeps an operation out while a transfer is in progress.
enum class OperationGate {
  none,
  no_map_transfer,  // refused while a map upload is staged or a map download is prepared
  no_map_upload,    // refused while a map upload is staged
};

struct ClientOperation {
  std::string name;
  OperationGate gate = OperationGate::none;
  OperationHandler handler;
  std::string label;  // after success: status "Zakończono operację: " + label; empty for none
};

// The complete list of what an operator may ask a client to do; the first row of a name applies.
using Catalogue = std::vector<ClientOperation>;

// The receivers' transfers that the gates look at.
struct TransferStaging {
  bool map_upload = false;  // a map upload is staged
  bool map_fetch = false;   // a map download is prepared and not yet ended
};

// Finds the request's operation, tests its gate, runs its handler and emits its label line.
// Failures (an unknown operation, a refused gate, the handler's) are the caller's.
Task<Json> dispatch(const Catalogue& catalogue, const TransferStaging& staging, const Json& request,
                    const ProgressReporter& report, const Emit& emit);

// The text of a failure for a reply or an event, as valid UTF-8 and not yet cut: its message,
// empty for a passed deadline.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace drovane

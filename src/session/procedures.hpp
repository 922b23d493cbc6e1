#pragma once

// The operator's multi-step procedures, run by the writer: map upload ("upload" commands), the
// personalization run ("personalize") and the map download (manage "map_download"). Each talks
// to the client through SessionController::rpc, emits its own events and, for its clean-up
// requests, looks at SessionController::ready first.

#include <functional>

#include "common/async.hpp"
#include "common/json.hpp"

namespace drovane {

class SessionController;
class RelaySocket;

struct OperatorProcedures {
  std::function<Task<void>(SessionController& session, RelaySocket& ws, const Json& cmd)> send_maps;
  std::function<Task<void>(SessionController& session, RelaySocket& ws, const Json& cmd)>
      send_personal;
  // Returns the result record that the writer reports.
  std::function<Task<Json>(SessionController& session, RelaySocket& ws, const Json& cmd)>
      download_map;
};

// The procedures of this build; one not yet built refuses with the text for unsupported
// operations.
OperatorProcedures operator_procedures();

}  // namespace drovane

#pragma once

#include "common/async.hpp"
#include "common/json.hpp"

namespace drovane {

class SessionController;
class RelaySocket;

// Operator: carries out one "upload" command. Names the selected packages as the parts of one
// map, checks each archive locally, then sends them one after another in part order as staged
// uploads (map_begin, map_chunk..., map_commit). Nothing is caught: the first failure ends the
// command, and packages committed before it stay on the base.
Task<void> send_maps(SessionController& session, RelaySocket& ws, const Json& cmd);

}  // namespace drovane

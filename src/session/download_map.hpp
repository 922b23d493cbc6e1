#pragma once

#include "common/async.hpp"
#include "common/json.hpp"

namespace drovane {

class SessionController;
class RelaySocket;

// Operator: carries out one manage "map_download" command. Copies the listed package that
// `fields` names from the client into the new local file `destination`, through a hidden
// temporary file beside it, checking every piece and the whole digest, and publishes it by a hard
// link that never overwrites. Returns {downloaded, sha256}. On every way out the temporary file
// is gone, and while the session is ready the client has been asked to release its copy.
Task<Json> download_map(SessionController& session, RelaySocket& ws, const Json& cmd);

}  // namespace drovane

#pragma once

#include "common/async.hpp"
#include "common/json.hpp"

namespace drovane {

class SessionController;
class RelaySocket;

// Operator: carries out one "personalize" command. Checks one to three local files, asks the
// client whether it can finish with a restart, sends the files one after another (begin,
// chunks, commit), releasing each upload on the client afterwards, and ends with one
// personal_finish. The first failure ends the command; files committed before it stay written.
Task<void> send_personal(SessionController& session, RelaySocket& ws, const Json& cmd);

}  // namespace drovane

#pragma once

#include <chrono>

#include "common/async.hpp"
#include "common/json.hpp"

namespace drovane {

class SessionController;
class RelaySocket;

// How long the operator waits for the client's final restart. The client's worst case is its
// sync (60 s), the boot identity (15 s), the restart (30 s), the wait for the base (180 s) and,
// after a protection-app commit, the confirmation of its shortcut (about 240 s more): about
// 523 s, well past the 300 s a slow but successful restart would otherwise be cut off at.
inline constexpr std::chrono::seconds kPersonalFinishWorstCase{523};
inline constexpr std::chrono::seconds kPersonalFinishMargin{120};
inline constexpr auto kPersonalFinishDeadline = kPersonalFinishWorstCase + kPersonalFinishMargin;

// Operator: carries out one "personalize" command. Checks one to three local files, asks the
// client whether it can finish with a restart, sends the files one after another (begin,
// chunks, commit), releasing each upload on the client afterwards, and ends with one
// personal_finish. The first failure ends the command; files committed before it stay written.
Task<void> send_personal(SessionController& session, RelaySocket& ws, const Json& cmd);

}  // namespace drovane

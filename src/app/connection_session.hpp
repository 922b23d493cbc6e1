#pragma once

#include "app/session.hpp"

namespace drovane {

// Sessions backed by the real `Connection`; for the client role each one gets a new `Device`,
// created here on the GUI thread and used only on the session's worker thread.
SessionFactory connection_sessions();

// The same with other settings: the demo's windows trust the demo's own payload digests.
SessionFactory connection_sessions(const SessionSettings& settings);

}  // namespace drovane

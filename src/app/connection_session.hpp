#pragma once

#include "app/session.hpp"

namespace drovane {

// Sessions backed by the real `Connection`; for the client role each one gets a new `Device`,
// created here on the GUI thread and used only on the session's worker thread.
SessionFactory connection_sessions();

}  // namespace drovane

#pragma once

#include <chrono>
#include <optional>

namespace drovane::demo {

struct DemoOptions {
  // The upload of the sample map and the steps on the packages in the base's map cache; without
  // them the demo stops after the device read.
  bool upload = true;
  // The client drives the real adb client, which talks to the simulated base over loopback,
  // instead of fakeadb.
  bool real_adb = false;
};

// The whole system on this computer: a relay over TLS on 127.0.0.1, a simulated base, a client
// session and an operator session, then the link test, the device read, the upload of a
// three-part map, the listing, rename, download and deletion of its packages, and the maps
// application's status and installation from a stand-in payload, each verified. Cleans up
// everything it started on every way out, a stop signal included. Returns the process's exit
// status: 0 only when every step verified.
int run_demo(const DemoOptions& options);

// The relay and the simulated base as above, with the real client window and operator panel
// opened on them: the panel gets the key and the client's code filled in, the person clicks the
// rest ("Rozpocznij", "Zezwól", the panel's commands). Ends when both windows are closed, on a
// stop signal, or `exit_after` after both sides are connected; cleans up on every way out.
// Without a display it says so and returns 1. With `exit_after`, 0 only when both sides
// connected.
int run_gui_demo(std::optional<std::chrono::seconds> exit_after);

}  // namespace drovane::demo

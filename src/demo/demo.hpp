#pragma once

namespace drovane::demo {

struct DemoOptions {
  // The upload of the sample map and the steps on the packages in the base's map cache; without
  // them the demo stops after the device read.
  bool upload = true;
};

// The whole system on this computer: a relay over TLS on 127.0.0.1, a simulated base, a client
// session and an operator session, then the link test, the device read, the upload of a
// three-part map, the listing, rename, download and deletion of its packages, and the maps
// application's status and installation from a stand-in payload, each verified. Cleans up
// everything it started on every way out, a stop signal included. Returns the process's exit
// status: 0 only when every step verified.
int run_demo(const DemoOptions& options);

}  // namespace drovane::demo

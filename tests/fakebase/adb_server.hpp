#pragma once

namespace drovane::fakebase {

// The device side of the simulated bases for the real adb client: `fakeadb --serve` listens on a
// free loopback port, prints it on standard output and speaks the adb server's host protocol
// (requests with a four-hex-digit length, OKAY/FAIL answers), the shell protocol, the sync
// protocol of push and pull, the streamed install, root, remount and reboot. Every device
// command is carried out by fakeadb's own command line, so the sandbox, the command log and the
// fault table are the same as for fakeadb.
//
// The bases it serves are those of the fakeadb link named by DROVANE_FAKEBASE_ADB (its `.bases`
// file is read at every request, so that attaching and detaching take effect at once). It ends
// with its parent.
int serve();

// Set for the fakeadb commands the endpoint runs: a dropped connection ends them with
// kDroppedStatus, on which the endpoint closes the client's connection without an answer.
inline constexpr char kServedVariable[] = "DROVANE_FAKEBASE_SERVED";
inline constexpr int kDroppedStatus = 86;

}  // namespace drovane::fakebase

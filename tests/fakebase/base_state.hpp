#pragma once

// The simulated base as files: what `fakeadb`, the tools inside its sandbox and the C++ test API
// share. A base folder holds
//
//   state/state.json   configuration and running state (schema below)
//   state/lock         flock(2) lock taken for every read-modify-write of the state
//   state/log.jsonl    one JSON line per command the base received
//   state/boot_id      the boot identity, shown as /proc/sys/kernel/random/boot_id
//   tree/              the device's file tree; its top-level entries become / in the sandbox
//   ejected/           SD card folders while the card is out
//   resources/tools/   `adb` (a link to fakeadb) and `adb.bases` (the base folders it serves)
//   bin/               the tools' links to fakeadb, shown at /.fakebase/bin in the sandbox
//
// state.json:
//   serial, attached (cable plugged in), root (adbd runs as root), root_at_boot (adbd runs as
//   root again after a restart), root_allowed (the build lets adbd restart as root), verity
//   ("enabled" | "disabling" | "disabled"), system_writable,
//   boot {id, count, offline_until, completed_at (ms since the epoch), offline_ms, complete_ms},
//   properties {name: value},
//   packages {name: {version_name, version_code, path, hidden_system {version_name,
//   version_code}}}, remount_output (what a successful remount prints),
//   overlays {name: {target, enabled}},
//   launcher, running [package...], foreground,
//   volumes {id: {mounted}}, disks [{mount, filesystem, size_kib, used_kib, available_kib}],
//   labels [{pattern, context}] (default SELinux contexts, first full match wins),
//   shortcut_tools {class: {fix, verify, fixed_at_boot}},
//   faults [{scope, pattern, nth, seen, action, stdout, stderr, exit, seconds, line}]
//
// SELinux contexts and owners set on the base live in the user.drovane.* extended attributes of
// the real files, so that they follow a file through mv and ln exactly as on the device.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace drovane::fakebase {

using Json = nlohmann::ordered_json;

inline constexpr char kLauncher[] = "com.android.launcher3";
inline constexpr char kContextAttr[] = "user.drovane.selinux";
inline constexpr char kOwnerAttr[] = "user.drovane.owner";
// Marker that makes any file a test APK: the rest of its line is the package record in JSON.
inline constexpr char kApkMarker[] = "fakebase-apk ";
// Where the sandbox sees the base's state folder, the whole tree and the tools.
inline constexpr char kSandboxState[] = "/.fakebase/state";
inline constexpr char kSandboxTree[] = "/.fakebase/tree";
inline constexpr char kSandboxBin[] = "/.fakebase/bin";

struct Layout {
  explicit Layout(std::filesystem::path base_folder);
  std::filesystem::path folder, state_dir, state_file, lock_file, log_file, boot_id_file, tree,
      ejected, tools, bin;
};

std::int64_t now_ms();

// Holds the base's lock for its lifetime.
class StateLock {
 public:
  explicit StateLock(const Layout& layout);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_;
};

// Reads state.json; std::runtime_error when it is missing or malformed.
Json load_state(const Layout& layout);
// Replaces state.json in one rename, so that a reader never sees half a file.
void save_state(const Layout& layout, const Json& state);
// Read-modify-write of the state under the base's lock.
void update_state(const Layout& layout, const std::function<void(Json&)>& change);
void append_log(const Layout& layout, const Json& entry);
void write_boot_id(const Layout& layout, const std::string& id);

// Online: attached and not in the middle of a restart.
bool is_online(const Json& state, std::int64_t now);
bool boot_completed(const Json& state, std::int64_t now);

// A fresh boot identity: 36 characters of lower-case hex digits and hyphens.
std::string new_boot_id();

// Restarts the base: new boot identity, offline for the configured moment, root lost (kept with
// root_at_boot), system partitions locked again, launcher in the foreground, overlay files in
// /product/overlay taken up. `tree` is the device tree as the caller sees it.
void reboot(Json& state, const Layout& layout, const std::filesystem::path& tree, std::int64_t now);

// What a matching fault rule makes the command do.
struct FaultAction {
  enum class Kind { fail, print, hang, before, drop };
  Kind kind;
  std::string out, err;
  int exit_status = 0;
  double seconds = 0;
  std::string line;
};

// The first rule of `scope` ("adb", "shell" or "tool") whose pattern is found in `subject` and
// whose match count reaches its `nth` (every match when nth is 0). Every matching rule counts the
// match, so the caller must save the state afterwards.
std::optional<FaultAction> take_fault(Json& state, std::string_view scope,
                                      std::string_view subject);

// Carries out a fail or print action and exits; sleeps through a hang and returns; hands the line
// of a `before` action to `run_line` (which knows how to reach the base's shell) and returns. A
// drop is the caller's to carry out (it returns).
void perform(const FaultAction& action, const std::function<void(const std::string&)>& run_line);

// The default context of a device path from the label rules.
std::string default_context(const Json& state, std::string_view device_path);
// The context of a file: the one set on the base, else the default of its path.
std::string file_context(const Json& state, const std::filesystem::path& real,
                         std::string_view device_path);
std::optional<std::string> get_attr(const std::filesystem::path& real, const char* name);
// False with errno set when the attribute cannot be written.
bool set_attr(const std::filesystem::path& real, const char* name, std::string_view value);
bool valid_context(std::string_view context);

struct ApkManifest {
  std::string package, version_name;
  std::int64_t version_code = 0;
  std::string overlay_target;  // empty for an application
};

// The package record of a test APK; nothing when the file carries no marker.
std::optional<ApkManifest> read_apk_manifest(const std::filesystem::path& apk);

// Installs a test APK the way the package manager does: the file goes to a fresh folder under
// /data/app, the older one of the same package goes away, the data folder stays. `tree` is the
// device tree as the caller sees it. On failure the text after "Failure " and nothing changed.
std::optional<std::string> install_package(Json& state, const std::filesystem::path& tree,
                                           const std::filesystem::path& apk, bool allow_downgrade);

// Resolves a device path inside `tree` as the device would: symbolic links are followed with
// `tree` as the root. Components that do not exist are appended as they are.
std::filesystem::path resolve_in_tree(const std::filesystem::path& tree, std::string_view path);

}  // namespace drovane::fakebase

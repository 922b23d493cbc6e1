#pragma once

// A simulated base for tests and the demo: a device file tree in a temporary folder, served by
// `fakeadb`, which speaks the `adb` command line and runs every `adb shell` line in a real POSIX
// shell inside a bubblewrap sandbox whose / is that tree (see base_state.hpp for the layout).
//
// Typical use:
//
//   drovane::FakeBase base;                       // a standard base, not rooted
//   base.add_wallpaper(png);
//   drovane::Device device(base.adb());           // or set_resource_root(base.resource_root())
//   ... drive the device ...
//   EXPECT_EQ(base.digest("/data/system/users/0/wallpaper"), sha256_hex(png));
//
// What the base does:
//   - adb: -d/-s device selection (several bases when attached together), get-serialno, shell
//     (the words joined by single spaces, run by `sh -c`), push, pull, install [-r] [-d], root,
//     remount, reboot; errors in the real tool's words and with a non-zero status.
//   - Device tools simulated against the state: getprop, setprop, pm (path, list packages,
//     install), am (start, force-stop), cmd overlay (list, enable, disable), dumpsys package
//     (with a hidden system copy after the installed package),
//     restorecon, chcon, chown (recorded, not applied), ls -Z (other ls calls are the real ls),
//     df, id, app_process (the shortcut tools). Everything else is the host's sh, coreutils and
//     sqlite3. `pm path` of a package that is not installed prints nothing and exits with 1.
//   - Not rooted, the shell (uid 2000 to `id`) sees /data read-only but for /data/local/tmp;
//     the system partitions (/system, /product, /vendor, ...) are read-only until `adb root`
//     and `adb remount`; a restart locks them again and drops root (unless adbd runs as root
//     at every boot).
//   - /sdcard -> /storage/self/primary -> /storage/emulated/0 and /data/user/0 -> /data/data,
//     as on the device.
//
// Every method is synchronous and works on the files directly, so it may be called while
// commands run (from the loop thread or any other); the base's own lock keeps the state
// consistent with what fakeadb does meanwhile. Failures throw std::runtime_error or
// std::filesystem::filesystem_error (std::invalid_argument for a bad fault pattern). A base
// needs bubblewrap (`bwrap`) and a temporary folder that keeps user extended attributes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane {

// One file system as `df` reports it, in KiB.
struct DiskSpace {
  std::int64_t size_kib = 0;
  std::int64_t used_kib = 0;
  std::int64_t available_kib = 0;
};

// How a file is written into the base.
struct FileAttributes {
  unsigned mode = 0644;
  std::string owner;    // "user:group" as `chown` records it on the base; empty: none recorded
  std::string context;  // SELinux context; empty: the default of its path
};

// A record of the launcher's `icons` table.
struct IconRecord {
  std::string component_name;
  int profile_id = 0;
  std::string icon;  // the image bytes
  std::optional<std::string> mono_icon;
  std::optional<std::string> label;
};

struct PackageRecord {
  std::string version_name;
  std::int64_t version_code = 0;
  std::string path;  // what `pm path` shows after "package:"
};

// One command the base received: an `adb` invocation or a device tool run inside a shell line.
struct LogEntry {
  std::string source;             // "adb" or "tool"
  std::vector<std::string> args;  // adb: its whole argument vector; tool: name, then arguments
  std::string line;               // adb shell: the command line the words were joined into
};

// A rule of the base's fault table. The pattern is an ECMAScript regular expression searched in
// the subject of its scope:
//   adb:   the adb arguments after the device selection, joined by spaces ("push /a /b")
//   shell: the command line of an `adb shell` ("sha256sum /sdcard/x")
//   tool:  a simulated device tool (not a host tool such as sh or mv) run by a shell line, its
//          name and arguments joined by spaces ("chcon u:object_r:system_file:s0 /x")
// Every match is counted; a rule with `nth` fires on its n-th match only.
struct Fault {
  enum class Scope { adb, shell, tool };
  enum class Action {
    fail,    // print `err` (and `out`), exit with `exit_status` without running the command
    print,   // print `out` (and `err`), exit with `exit_status` without running the command
    hang,    // sleep `seconds`, then run the command as usual
    before,  // run `line` in the base's shell (its output dropped), then the command as usual
    drop,    // the tool's connection to the base drops before the command completes
  };
  Scope scope = Scope::adb;
  std::string pattern;
  int nth = 0;
  Action action = Action::fail;
  std::string out, err;
  int exit_status = 1;
  double seconds = 0;
  std::string line;

  static Fault fail(Scope scope, std::string pattern, std::string err, int exit_status = 1);
  static Fault print(Scope scope, std::string pattern, std::string out, int exit_status = 0);
  static Fault hang(Scope scope, std::string pattern, double seconds);
  // Something else changes the base just before the command: `line` runs as a shell line there
  // (it must succeed, or the command fails with its error).
  static Fault before(Scope scope, std::string pattern, std::string line);
  // The connection drops (scope adb): through the real client the endpoint closes it before
  // answering, and a push or pull leaves nothing behind; fakeadb says and does what the real
  // client then does (a push: "couldn't read from device" on standard output; anything else:
  // status 1 and no word).
  static Fault drop(Scope scope, std::string pattern);
  // The same rule, firing on its n-th match only (1 is the first).
  Fault at_match(int n) const;
};

class FakeBase {
 public:
  // How the product's `adb` reaches the base.
  enum class Link {
    fakeadb,   // the tool is fakeadb itself
    real_adb,  // the real adb client, talking to `fakeadb --serve` on a loopback port
  };
  // What the adb server reports for a device on USB.
  enum class UsbState { device, unauthorized, offline };

  struct Options {
    Link link = Link::fakeadb;
    std::string serial = "ERV5X2024A117";
    std::string model = "eRUVO X5";
    std::string android = "11";
    std::string manufacturer = "VQZ";
    bool root = false;  // adbd runs as root from the start
    // adbd comes back as root after every restart too (a build whose adbd always runs as root)
    bool root_at_boot = false;
    bool root_allowed = true;  // `adb root` works (a userdebug build)
    bool main_app = true;      // the base's main application is installed
    std::string main_app_version = "6.2.4";
    std::int64_t main_app_code = 624;
    double reboot_offline_seconds = 0.5;  // away from USB after `adb reboot`
    double boot_complete_seconds = 0.3;   // back on USB, sys.boot_completed not yet "1"

    // The same options reached through `link`.
    Options through(Link other) const {
      Options options = *this;
      options.link = other;
      return options;
    }
  };

  static constexpr char kMainApp[] = "com.vqz.bigdevice";
  static constexpr char kLauncher[] = "com.android.launcher3";
  static constexpr char kWallpaper[] = "/data/system/users/0/wallpaper";
  static constexpr char kBootAnimation[] = "/system/media/bootanimation.zip";
  static constexpr char kWelmiraTool[] = "pl.drovane.welmira.WelmiraIconFixInstall";

  // A standard base: the main application, the launcher and settings installed; internal
  // storage at /sdcard with plenty of room; no SD card; the shortcut tool of the protection
  // application known to app_process. The folder is a fresh temporary one.
  FakeBase();
  explicit FakeBase(Options options);
  // Removes the folder with everything in it.
  ~FakeBase();
  FakeBase(const FakeBase&) = delete;
  FakeBase& operator=(const FakeBase&) = delete;

  // ---- reaching it ----
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& serial() const { return serial_; }
  // The `adb` to give to Device(std::filesystem::path): resource_root()/tools/adb, fakeadb or the
  // real client (a small script that points it at this base's server, with HOME in the base's
  // folder so that it writes no keys elsewhere).
  std::filesystem::path adb() const;
  Link link() const { return link_; }
  // The loopback port of the endpoint the real client talks to; 0 with fakeadb.
  int adb_server_port() const { return server_port_; }
  // A resource folder holding tools/adb, for set_resource_root; tests may add payloads/ to it.
  std::filesystem::path resource_root() const;
  // Makes `other` a second device on this base's adb, as if two were plugged in.
  void attach(const FakeBase& other);
  // The fakeadb program: DROVANE_FAKEADB, else `fakeadb` beside the running program, else the
  // one this library was built with.
  static std::filesystem::path fakeadb();
  // The real adb client: DROVANE_REAL_ADB, else the one found at build time.
  static std::filesystem::path real_adb();

  // ---- configuration ----
  void set_attached(bool attached);  // the USB cable
  void set_usb_state(UsbState state);
  void set_root(bool root);
  // Whether adbd comes back as root after a restart.
  void set_root_at_boot(bool root);
  // With verity on, `adb remount` only disables it and the system stays read-only until the
  // next restart; the remount after that succeeds.
  void set_verity(bool enabled);
  void set_property(const std::string& name, const std::string& value);
  // What a successful `adb remount` prints (the real tool's wording by default).
  void set_remount_output(const std::string& text);
  // A copy of `package` on the system partition that an installed update hides: `dumpsys
  // package` shows it after the installed one, under "Hidden system packages:".
  void add_hidden_system_copy(const std::string& package, const std::string& version_name,
                              std::int64_t version_code);
  // Installs a test APK for `package`; returns its path on the base.
  std::string install(const std::string& package, const std::string& version_name,
                      std::int64_t version_code);
  void uninstall(const std::string& package);
  // An overlay package whose file lies at `device_path` (as the system finds it at boot).
  void add_overlay(const std::string& package, const std::string& target,
                   const std::string& device_path, bool enabled);
  // The `df` figures of a mount point; `filesystem` empty keeps the current name.
  void set_disk(const std::string& mount, DiskSpace space, const std::string& filesystem = "");
  // SD cards by volume id ("1234-ABCD"): inserted and mounted at /storage/{id}; ejected (its
  // files kept aside for a later insert); present but not mounted (df shows /storage, writes fail).
  void insert_sd(const std::string& id, DiskSpace space);
  void eject_sd(const std::string& id);
  void set_sd_mounted(const std::string& id, bool mounted);
  void set_reboot_time(double offline_seconds, double boot_complete_seconds);
  // Ends a restart in progress now: online with the boot completed.
  void finish_reboot();
  // A shortcut tool class for app_process: prints `fix` when run, `verify` when run with
  // "verify" after a restart that followed the fix.
  void add_shortcut_tool(const std::string& class_name, const std::string& fix,
                         const std::string& verify);
  void add_fault(const Fault& fault);
  void clear_faults();

  // ---- the device tree ----
  // Where a device path lies on this computer (links followed inside the tree).
  std::filesystem::path host_path(std::string_view device_path) const;
  void write_file(std::string_view device_path, std::string_view content,
                  const FileAttributes& attributes = {});
  void make_dir(std::string_view device_path);
  void make_link(std::string_view device_path, const std::string& target);
  // Removes a file, a link (not what it points to) or a folder with its content.
  void remove(std::string_view device_path);
  // The user's wallpaper (system:system, 600) and the boot animation (root:root, 644) with their
  // system contexts.
  void add_wallpaper(std::string_view content);
  void add_boot_animation(std::string_view content);
  // A launcher icon database with an `icons` table holding `records`.
  void create_icon_db(std::string_view device_path, const std::vector<IconRecord>& records);
  // Two records of the main application (two profiles), one of the settings app and one of
  // com.vqz.bigdevice.updater, a package whose name begins with the main application's.
  static std::vector<IconRecord> standard_icons();

  // ---- inspection ----
  bool exists(std::string_view device_path) const;
  // The bytes of a file; nothing when it does not exist.
  std::optional<std::string> read_file(std::string_view device_path) const;
  std::string digest(std::string_view device_path) const;
  unsigned mode(std::string_view device_path) const;
  std::string context(std::string_view device_path) const;  // as `ls -Z` shows it
  std::optional<std::string> owner(std::string_view device_path) const;
  std::vector<IconRecord> icon_records(std::string_view device_path) const;

  bool online() const;
  bool root() const;
  bool system_writable() const;
  std::string boot_id() const;
  int boot_count() const;
  bool boot_completed() const;
  std::string property(const std::string& name) const;
  std::optional<PackageRecord> package(const std::string& name) const;
  std::optional<bool> overlay_enabled(const std::string& package) const;
  bool running(const std::string& package) const;
  std::string foreground() const;
  // The boot count at which the shortcut tool last ran its fix.
  std::optional<int> shortcut_fixed_at_boot(const std::string& class_name) const;
  // How often the fault rule at `index` (in the order added) has matched.
  int fault_matches(std::size_t index) const;

  std::vector<LogEntry> log() const;
  // The command lines of the `adb shell` calls, in order.
  std::vector<std::string> shell_lines() const;
  void clear_log();

  // The content of a test APK: any file holding this record is one to `install -r` and `pm`.
  static std::string fake_apk(const std::string& package, const std::string& version_name,
                              std::int64_t version_code, const std::string& overlay_target = "");

 private:
  // Like host_path, but a link at the end stays itself.
  std::filesystem::path entry_path(std::string_view device_path) const;

  // The fakeadb that carries out the base's commands (tools/adb, or tools/fakeadb behind the
  // server).
  std::filesystem::path fakeadb_link() const;
  void start_server();

  std::filesystem::path folder_;
  std::string serial_;
  Link link_;
  std::vector<std::filesystem::path> served_;
  int server_pid_ = -1;
  int server_port_ = 0;
};

}  // namespace drovane

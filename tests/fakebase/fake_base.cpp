/*
 * Builds and drives a simulated device whose state lives in one temporary folder: a JSON state, a
 * device file tree, a log and a tools folder holding the adb to run. The constructor fills the
 * folder, starts a server if the real client is wanted, and then installs the standard packages.
 * Setters edit the JSON through update(), and state readers load it afresh through snapshot(), so
 * a change fakeadb makes shows up at the next call. File methods first turn a device path into a
 * host path inside the tree and then work on that file directly.
 */
#include "fakebase/fake_base.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/sha256.hpp"
#include "fakebase/base_state.hpp"

#ifndef DROVANE_FAKEADB_PATH
#error "DROVANE_FAKEADB_PATH must name the fakeadb program this library was built with"
#endif
#ifndef DROVANE_REAL_ADB_PATH
#error "DROVANE_REAL_ADB_PATH must name the real adb client"
#endif

extern char** environ;

namespace drovane {

namespace fs = std::filesystem;
using fakebase::Json;
using fakebase::Layout;

namespace {

constexpr std::int64_t kGiB = 1024 * 1024;  // in KiB

void update(const fs::path& folder, const std::function<void(Json&)>& change) {
  fakebase::update_state(Layout(folder), change);
}

Json snapshot(const fs::path& folder) {
  return fakebase::load_state(Layout(folder));
}

// Replaces the whole file. One check at the end is enough: a failed open or write leaves the
// stream failed, and the flush brings out errors that were still held in the buffer, such as a
// full disk.
void write_bytes(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

Json disk(const std::string& mount, const std::string& filesystem, DiskSpace space) {
  return {{"mount", mount},
          {"filesystem", filesystem},
          {"size_kib", space.size_kib},
          {"used_kib", space.used_kib},
          {"available_kib", space.available_kib}};
}

// Path patterns with their SELinux contexts, from narrow to broad, ending with one that matches
// any path. Several can match the same path: /data/system/users/0/wallpaper fits the first, the
// general /data rule and the last, so the order matters when a rule is added.
Json default_labels() {
  const std::pair<const char*, const char*> rules[] = {
      {"/data/system/users/0/wallpaper(_orig)?", "u:object_r:wallpaper_file:s0"},
      {"/data/local/tmp(/.*)?", "u:object_r:shell_data_file:s0"},
      {"/data/(data|user/0|user_de/0)/com\\.android\\.launcher3(/.*)?",
       "u:object_r:app_data_file:s0:c45,c256,c512,c768"},
      {"/data/(data|user/0|user_de/0)/[^/]+(/.*)?", "u:object_r:app_data_file:s0"},
      {"/data/app(/.*)?", "u:object_r:apk_data_file:s0"},
      {"/data(/.*)?", "u:object_r:system_data_file:s0"},
      {"/storage(/.*)?", "u:object_r:fuse:s0"},
      {"/(system|product|vendor)(/.*)?", "u:object_r:system_file:s0"},
      {".*", "u:object_r:rootfs:s0"},
  };
  Json labels = Json::array();
  for (const auto& [pattern, context] : rules) {
    labels.push_back({{"pattern", pattern}, {"context", context}});
  }
  return labels;
}

// The guard matters because server_pid_ starts at -1, and kill() with -1 would signal every
// process the user may signal, while 0 would hit the caller's own group. Waiting afterwards reaps
// the child, so no zombie stays behind; the wait is repeated when a signal interrupts it.
void stop_server(int pid) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

FakeBase::FakeBase() : FakeBase(Options{}) {}

// The order of steps is fixed by what each needs: the tree and state file come before install(),
// which edits them, and the fakeadb link and its list of bases come before the server, which is
// given the link's path.
FakeBase::FakeBase(Options options) : serial_(options.serial), link_(options.link) {
  // mkdtemp() writes the chosen name over the six X characters, so it needs a buffer it can
  // change.
  std::string name = (fs::temp_directory_path() / "drovane-fakebase-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder: " +
                             std::string(std::strerror(errno)));
  }
  folder_ = name;
  served_ = {folder_};
  try {
    const Layout layout(folder_);
    for (const auto& dir : {layout.state_dir, layout.tree, layout.ejected, layout.tools}) {
      fs::create_directories(dir);
    }
    // Owners and SELinux contexts are kept as extended attributes on the files, so a file system
    // without them is turned down here, with a clear message, rather than at the first labelled
    // file.
    if (!fakebase::set_attr(layout.tree, "user.drovane.probe", "1")) {
      throw std::runtime_error("the temporary folder keeps no user extended attributes: " +
                               std::string(std::strerror(errno)));
    }
    ::removexattr(layout.tree.c_str(), "user.drovane.probe");
    for (const char* dir :
         {"data/local/tmp", "data/system/users/0", "data/data", "data/app", "data/user",
          "data/user_de/0", "system/bin", "system/etc", "system/media", "product/overlay", "vendor",
          "storage/emulated/0/Android/data/com.vqz.bigdevice/files", "storage/self"}) {
      fs::create_directories(layout.tree / dir);
    }
    // The targets are absolute device paths, right only where the tree is /. Followed by the host
    // they would lead out of the tree, which is why device paths must go through host_path(). The
    // folder data/user exists by now, but its entry "0" must not.
    fs::create_symlink("/data/data", layout.tree / "data/user/0");
    fs::create_symlink("/storage/emulated/0", layout.tree / "storage/self/primary");
    fs::create_symlink("/storage/self/primary", layout.tree / "sdcard");
    fs::create_symlink("/system/etc", layout.tree / "etc");

    // Whole milliseconds, with any smaller fraction cut off: 0.5 seconds becomes 500.
    const auto offline_ms = static_cast<std::int64_t>(options.reboot_offline_seconds * 1000);
    const auto complete_ms = static_cast<std::int64_t>(options.boot_complete_seconds * 1000);
    // Shared by /data and /storage/emulated, which show the same internal storage: 24 GiB is
    // 25165824 KiB, of which 4 GiB are used and 20 GiB free. A later set_disk() on one of them
    // leaves the other as it was.
    const DiskSpace internal{24 * kGiB, 4 * kGiB, 20 * kGiB};
    // Later code relies on these keys being present: the readers index "boot", "properties",
    // "packages", "overlays", "running", "shortcut_tools" and "faults" without a fallback. Both
    // boot times at 0 mean that no restart is under way, and a null "fixed_at_boot" means that the
    // fix has not run.
    Json state = {
        {"serial", options.serial},
        {"attached", true},
        {"root", options.root},
        {"root_at_boot", options.root_at_boot},
        {"root_allowed", options.root_allowed},
        {"verity", "disabled"},
        {"system_writable", false},
        {"boot",
         {{"id", fakebase::new_boot_id()},
          {"count", 1},
          {"offline_until", 0},
          {"completed_at", 0},
          {"offline_ms", offline_ms},
          {"complete_ms", complete_ms}}},
        {"properties",
         {{"ro.product.model", options.model},
          {"ro.build.version.release", options.android},
          {"ro.product.manufacturer", options.manufacturer},
          {"ro.build.type", options.root_allowed ? "userdebug" : "user"}}},
        {"packages", Json::object()},
        {"overlays", Json::object()},
        {"launcher", kLauncher},
        {"running", Json::array({kLauncher})},
        {"foreground", kLauncher},
        {"volumes", Json::object()},
        {"disks",
         Json::array({disk("/", "/dev/block/dm-0", {3 * kGiB, 2 * kGiB + kGiB / 2, kGiB / 2}),
                      disk("/product", "/dev/block/dm-2", {kGiB, 900 * 1024, 100 * 1024}),
                      disk("/data", "/dev/block/dm-5", internal),
                      disk("/storage", "tmpfs", {kGiB, 0, kGiB}),
                      disk("/storage/emulated", "/dev/fuse", internal)})},
        {"labels", default_labels()},
        {"shortcut_tools",
         {{kWelmiraTool,
           {{"fix", "GOTOWE: skrót Welmiry zapisany w Launcher3"},
            {"verify", "SKROT_POTWIERDZONY: niebieska ikona Welmiry na pulpicie"},
            {"fixed_at_boot", nullptr}}}}},
        {"faults", Json::array()},
    };
    fakebase::write_boot_id(layout, state["boot"]["id"].get<std::string>());
    fakebase::save_state(layout, state);
    fs::create_symlink(fakeadb(), fakeadb_link());
    // Attaching the base to itself adds nothing to served_, which already holds its folder, but
    // writes the first list file.
    attach(*this);
    if (link_ == Link::real_adb)
      start_server();
    if (options.main_app)
      install(kMainApp, options.main_app_version, options.main_app_code);
    install(kLauncher, "13", 33);
    install("com.android.settings", "13", 33);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the server and the folder are cleaned
    // up here. If no server was started, the pid is still -1 and stop_server() does nothing.
    stop_server(server_pid_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw;
  }
}

// The server is stopped first so that it cannot write into the folder while it is being deleted.
// Errors go into error codes, as a destructor must not throw; remove_all() reports failure as the
// largest uintmax_t value.
FakeBase::~FakeBase() {
  stop_server(server_pid_);
  std::error_code ec;
  if (fs::remove_all(folder_, ec) != static_cast<std::uintmax_t>(-1) && !ec)
    return;
  // A shell line may have left folders without write permission: open them up and retry.
  for (fs::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so the permissions added here are
    // in place in time. Links are passed over because changing permissions follows them, and their
    // absolute targets would be folders of the host.
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(folder_, ec);
}

fs::path FakeBase::adb() const {
  return Layout(folder_).tools / "adb";
}

// With the real client, tools/adb is taken by the wrapper script, so fakeadb moves to a name of
// its own. Without it, this is the same path as adb().
fs::path FakeBase::fakeadb_link() const {
  return Layout(folder_).tools / (link_ == Link::real_adb ? "fakeadb" : "adb");
}

// Starts `fakeadb --serve`, learns its port from the first line of its standard output, and writes
// the script that sends the real client to that port.
void FakeBase::start_server() {
  int out[2];
  // Both ends close on exec, but the copy made on descriptor 1 does not inherit that flag, so the
  // child keeps the write end only as its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  std::vector<std::string> env{"DROVANE_FAKEBASE_ADB=" + fakeadb_link().string()};
  // An inherited value is dropped so that the child sees a single setting, the one for this base.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("DROVANE_FAKEBASE_ADB="))
      env.emplace_back(*e);
  }
  // These pointers lead into the strings of env, so env must not change between here and the
  // spawn. The closing null marks the end of the list.
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = fakeadb().string();
  std::string serve = "--serve";
  char* argv[] = {program.data(), serve.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  // posix_spawn() returns its error number instead of setting errno, so that value goes into the
  // exception. The parent's write end is closed right after: while it stayed open, the read below
  // would wait forever if the server died without printing a port.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::system_error(spawned, std::generic_category(), "fakeadb --serve");
  }
  // Stored before the port is checked, so that if the check throws, the constructor's handler can
  // still stop the server.
  server_pid_ = pid;
  std::string port;
  // Reads byte by byte up to the newline, so "37041\n" gives "37041". End of file or a read error
  // also ends the loop, and the check that follows turns down an empty or non-numeric result.
  for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';)
    port += c;
  ::close(out[0]);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("fakeadb --serve did not start");
  server_port_ = std::stoi(port);
  const fs::path home = folder_ / "home";
  fs::create_directories(home);
  // The client must never start a server of its own: with an address other than "localhost"
  // it does not try.
  write_bytes(adb(),
              "#!/bin/sh\n"
              "unset ANDROID_SERIAL ADB_TRACE ADB_VENDOR_KEYS\n"
              "export HOME='" +
                  home.string() +
                  "' ANDROID_ADB_SERVER_ADDRESS=127.0.0.1 "
                  "ANDROID_ADB_SERVER_PORT=" +
                  port +
                  "\n"
                  "exec '" +
                  real_adb().string() + "' \"$@\"\n");
  // The script was created as an ordinary file and can be run only after this.
  fs::permissions(adb(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

fs::path FakeBase::resource_root() const {
  return Layout(folder_).tools.parent_path();
}

// Rewrites the whole list, one folder per line, this base's own first. The link goes one way: the
// other base's list is not touched. Only its path is kept, so the other base must live as long as
// this one's adb is used to reach it.
void FakeBase::attach(const FakeBase& other) {
  if (&other != this)
    served_.push_back(other.folder_);
  std::string list;
  for (const auto& f : served_)
    list += f.string() + "\n";
  write_bytes(fakeadb_link().string() + ".bases", list);
}

fs::path FakeBase::fakeadb() {
  if (const char* env = std::getenv("DROVANE_FAKEADB"); env && *env)
    return env;
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "fakeadb";
  // If the link could not be read, `beside` is just the relative name "fakeadb", which might match
  // something in the current folder; testing the error first rules that out.
  if (!ec && fs::is_regular_file(beside, ec))
    return beside;
  return DROVANE_FAKEADB_PATH;
}

fs::path FakeBase::real_adb() {
  if (const char* env = std::getenv("DROVANE_REAL_ADB"); env && *env)
    return env;
  return DROVANE_REAL_ADB_PATH;
}

// The names are indexed by the enum's value, so they must stay in the order of UsbState:
// unauthorized is 1 and picks "unauthorized".
void FakeBase::set_usb_state(UsbState state) {
  const char* names[] = {"device", "unauthorized", "offline"};
  update(folder_, [&](Json& s) { s["usb_state"] = names[static_cast<int>(state)]; });
}

void FakeBase::set_attached(bool attached) {
  update(folder_, [&](Json& s) { s["attached"] = attached; });
}

void FakeBase::set_root(bool root) {
  update(folder_, [&](Json& s) { s["root"] = root; });
}

void FakeBase::set_root_at_boot(bool root) {
  update(folder_, [&](Json& s) { s["root_at_boot"] = root; });
}

void FakeBase::set_verity(bool enabled) {
  update(folder_, [&](Json& s) { s["verity"] = enabled ? "enabled" : "disabled"; });
}

void FakeBase::set_property(const std::string& name, const std::string& value) {
  update(folder_, [&](Json& s) { s["properties"][name] = value; });
}

void FakeBase::set_remount_output(const std::string& text) {
  update(folder_, [&](Json& s) { s["remount_output"] = text; });
}

// The package must be installed already. Without the check, indexing would quietly create a
// package record holding nothing but the hidden copy.
void FakeBase::add_hidden_system_copy(const std::string& package, const std::string& version_name,
                                      std::int64_t version_code) {
  update(folder_, [&](Json& s) {
    if (!s["packages"].contains(package))
      throw std::runtime_error("no package " + package);
    s["packages"][package]["hidden_system"] = {{"version_name", version_name},
                                               {"version_code", version_code}};
  });
}

// Writes a test APK to a passing file outside the device tree, installs it in one state update and
// removes the file whether or not that worked. A refusal comes back as text and is thrown only
// after the clean-up.
std::string FakeBase::install(const std::string& package, const std::string& version_name,
                              std::int64_t version_code) {
  const fs::path apk = folder_ / "install.apk";
  write_bytes(apk, fake_apk(package, version_name, version_code));
  std::optional<std::string> failure;
  update(folder_,
         [&](Json& s) { failure = fakebase::install_package(s, Layout(folder_).tree, apk, true); });
  std::error_code ec;
  fs::remove(apk, ec);
  if (failure)
    throw std::runtime_error("install " + package + ": " + *failure);
  // The qualifier is needed because the parameter `package` hides the method of that name.
  return FakeBase::package(package)->path;
}

// Removing a package that is not installed does nothing. The files, the package and overlay
// records and the running entries go in one update.
void FakeBase::uninstall(const std::string& package) {
  update(folder_, [&](Json& s) {
    if (!s["packages"].contains(package))
      return;
    const std::string path = s["packages"][package].value("path", "");
    std::error_code ec;
    if (path.starts_with("/data/app/")) {
      // An APK under /data/app is expected two folders deep: for /data/app/a/b/base.apk this
      // removes /data/app/a with all it holds. An APK anywhere else loses just its own file.
      fs::remove_all(host_path(path).parent_path().parent_path(), ec);
    } else if (!path.empty()) {
      fs::remove(host_path(path), ec);
    }
    s["packages"].erase(package);
    s["overlays"].erase(package);
    // erase() returns the iterator after the removed entry, so the loop steps forward only when it
    // keeps one. Repeated entries of the package all go.
    auto& running = s["running"];
    for (auto it = running.begin(); it != running.end();) {
      it = *it == package ? running.erase(it) : it + 1;
    }
  });
}

// Records the package directly instead of going through install(), so the path stays exactly
// `device_path`. The file is written first, so the state does not name one that is still to come.
void FakeBase::add_overlay(const std::string& package, const std::string& target,
                           const std::string& device_path, bool enabled) {
  write_file(device_path, fake_apk(package, "1.0", 1, target));
  update(folder_, [&](Json& s) {
    s["packages"][package] = {{"version_name", "1.0"}, {"version_code", 1}, {"path", device_path}};
    s["overlays"][package] = {{"target", target}, {"enabled", enabled}};
  });
}

// Replaces the row with this mount point or adds one, so a card inserted again under the same id
// does not get a second row. For a new row, an empty `filesystem` becomes /dev/block/dm-9.
void FakeBase::set_disk(const std::string& mount, DiskSpace space, const std::string& filesystem) {
  update(folder_, [&](Json& s) {
    for (auto& d : s["disks"]) {
      if (d.value("mount", "") == mount) {
        d = disk(mount, filesystem.empty() ? d.value("filesystem", "") : filesystem, space);
        return;
      }
    }
    s["disks"].push_back(disk(mount, filesystem.empty() ? "/dev/block/dm-9" : filesystem, space));
  });
}

void FakeBase::insert_sd(const std::string& id, DiskSpace space) {
  const Layout layout(folder_);
  const fs::path kept = layout.ejected / id;
  const fs::path mounted = layout.tree / "storage" / id;
  // A card ejected earlier gets its files back by a rename; a new one starts as an empty folder.
  if (fs::exists(kept)) {
    fs::rename(kept, mounted);
  } else {
    fs::create_directories(mounted);
  }
  // The disk row is written before the volume, so a card listed as mounted already has its
  // figures.
  set_disk("/storage/" + id, space, "/dev/block/vold/public:179,1");
  update(folder_, [&](Json& s) { s["volumes"][id] = {{"mounted", true}}; });
}

// An unknown card throws before any file is moved.
void FakeBase::eject_sd(const std::string& id) {
  const Layout layout(folder_);
  update(folder_, [&](Json& s) {
    if (!s["volumes"].contains(id))
      throw std::runtime_error("no SD card " + id);
    s["volumes"].erase(id);
  });
  std::error_code ec;
  // A rename cannot replace a folder that has content, so an older copy kept under this id goes
  // first.
  fs::remove_all(layout.ejected / id, ec);
  fs::rename(layout.tree / "storage" / id, layout.ejected / id);
}

void FakeBase::set_sd_mounted(const std::string& id, bool mounted) {
  update(folder_, [&](Json& s) {
    if (!s["volumes"].contains(id))
      throw std::runtime_error("no SD card " + id);
    s["volumes"][id]["mounted"] = mounted;
  });
}

// Changes only the stored durations; the end times of a restart already in progress stay as they
// are.
void FakeBase::set_reboot_time(double offline_seconds, double boot_complete_seconds) {
  update(folder_, [&](Json& s) {
    s["boot"]["offline_ms"] = static_cast<std::int64_t>(offline_seconds * 1000);
    s["boot"]["complete_ms"] = static_cast<std::int64_t>(boot_complete_seconds * 1000);
  });
}

// Puts back the two zeros a new base starts with.
void FakeBase::finish_reboot() {
  update(folder_, [&](Json& s) {
    s["boot"]["offline_until"] = 0;
    s["boot"]["completed_at"] = 0;
  });
}

// Adding a class that is already known replaces its record and forgets that its fix was run.
void FakeBase::add_shortcut_tool(const std::string& class_name, const std::string& fix,
                                 const std::string& verify) {
  update(folder_, [&](Json& s) {
    s["shortcut_tools"][class_name] = {
        {"fix", fix}, {"verify", verify}, {"fixed_at_boot", nullptr}};
  });
}

fs::path FakeBase::host_path(std::string_view device_path) const {
  return fakebase::resolve_in_tree(Layout(folder_).tree, device_path);
}

// Resolves the parent but not the last name: "/sdcard" gives the link itself, where host_path()
// would go on to storage/emulated/0. Pass no trailing slash, since "/sdcard/" has an empty last
// name and its parent, the link, is then followed.
fs::path FakeBase::entry_path(std::string_view device_path) const {
  const fs::path path = fs::path(std::string(device_path)).lexically_normal();
  return host_path(path.parent_path().string()) / path.filename();
}

// Creates missing parent folders. A link at the end of the path is followed, so its target is
// replaced and the link stays.
void FakeBase::write_file(std::string_view device_path, std::string_view content,
                          const FileAttributes& attributes) {
  const fs::path host = host_path(device_path);
  fs::create_directories(host.parent_path());
  std::error_code ec;
  // Removing the old file also drops its owner and context attributes, which a plain overwrite
  // would keep.
  fs::remove(host, ec);  // a new file, as a fresh write on the base would make
  write_bytes(host, content);
  // Set explicitly because the mode of a newly created file depends on the process's umask.
  fs::permissions(host, static_cast<fs::perms>(attributes.mode));
  const std::pair<const char*, const std::string*> attrs[] = {
      {fakebase::kOwnerAttr, &attributes.owner}, {fakebase::kContextAttr, &attributes.context}};
  for (const auto& [name, value] : attrs) {
    if (!value->empty() && !fakebase::set_attr(host, name, *value)) {
      throw std::runtime_error("cannot label " + host.string() + ": " + std::strerror(errno));
    }
  }
}

void FakeBase::make_dir(std::string_view device_path) {
  fs::create_directories(host_path(device_path));
}

// The target is stored as given and need not exist. An entry already at that path makes the call
// throw.
void FakeBase::make_link(std::string_view device_path, const std::string& target) {
  const fs::path host = entry_path(device_path);
  fs::create_directories(host.parent_path());
  fs::create_symlink(target, host);
}

// A path that does not exist is no error.
void FakeBase::remove(std::string_view device_path) {
  fs::remove_all(entry_path(device_path));
}

void FakeBase::add_wallpaper(std::string_view content) {
  write_file(kWallpaper, content, {0600, "system:system", "u:object_r:wallpaper_file:s0"});
}

void FakeBase::add_boot_animation(std::string_view content) {
  write_file(kBootAnimation, content, {0644, "root:root", "u:object_r:system_file:s0"});
}

// A path that cannot be examined counts as missing instead of throwing.
bool FakeBase::exists(std::string_view device_path) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(host_path(device_path), ec));
}

std::optional<std::string> FakeBase::read_file(std::string_view device_path) const {
  std::ifstream in(host_path(device_path), std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream s;
  // An empty file sets the fail state of `s`, because nothing was copied, but str() still gives
  // the right empty string.
  s << in.rdbuf();
  return s.str();
}

std::string FakeBase::digest(std::string_view device_path) const {
  return sha256_file(host_path(device_path));
}

unsigned FakeBase::mode(std::string_view device_path) const {
  return static_cast<unsigned>(fs::status(host_path(device_path)).permissions() & fs::perms::mask);
}

// The label is looked up by the path left after links are followed: /sdcard/x is judged as
// /storage/emulated/0/x.
std::string FakeBase::context(std::string_view device_path) const {
  const fs::path host = host_path(device_path);
  const fs::path tree = Layout(folder_).tree;
  const std::string canonical = "/" + host.lexically_relative(tree).generic_string();
  return fakebase::file_context(snapshot(folder_), host, canonical);
}

std::optional<std::string> FakeBase::owner(std::string_view device_path) const {
  return fakebase::get_attr(host_path(device_path), fakebase::kOwnerAttr);
}

// The answer depends on the clock as well as the state, so it can change between two calls without
// anything being written.
bool FakeBase::online() const {
  return fakebase::is_online(snapshot(folder_), fakebase::now_ms());
}

bool FakeBase::root() const {
  return snapshot(folder_).value("root", false);
}

bool FakeBase::system_writable() const {
  return snapshot(folder_).value("system_writable", false);
}

std::string FakeBase::boot_id() const {
  return snapshot(folder_)["boot"].value("id", "");
}

int FakeBase::boot_count() const {
  return snapshot(folder_)["boot"].value("count", 1);
}

bool FakeBase::boot_completed() const {
  return fakebase::boot_completed(snapshot(folder_), fakebase::now_ms());
}

std::string FakeBase::property(const std::string& name) const {
  const Json state = snapshot(folder_);
  return state["properties"].value(name, "");
}

std::optional<PackageRecord> FakeBase::package(const std::string& name) const {
  const Json state = snapshot(folder_);
  // Indexing a const Json with a missing key is undefined, so the key is tested first; the other
  // lookups by name do the same.
  if (!state["packages"].contains(name))
    return std::nullopt;
  const auto& p = state["packages"][name];
  // The type of the default decides the type value() returns: 0LL keeps 64 bits, where a plain 0
  // would cut large version codes to an int.
  return PackageRecord{p.value("version_name", ""), p.value("version_code", 0LL),
                       p.value("path", "")};
}

std::optional<bool> FakeBase::overlay_enabled(const std::string& package) const {
  const Json state = snapshot(folder_);
  if (!state["overlays"].contains(package))
    return std::nullopt;
  return state["overlays"][package].value("enabled", false);
}

bool FakeBase::running(const std::string& package) const {
  const Json state = snapshot(folder_);
  for (const auto& p : state["running"]) {
    if (p == package)
      return true;
  }
  return false;
}

std::string FakeBase::foreground() const {
  return snapshot(folder_).value("foreground", "");
}

// Nothing is returned both for an unknown class and for a known one whose fix has not run.
std::optional<int> FakeBase::shortcut_fixed_at_boot(const std::string& class_name) const {
  const Json state = snapshot(folder_);
  if (!state["shortcut_tools"].contains(class_name))
    return std::nullopt;
  const auto& fixed = state["shortcut_tools"][class_name]["fixed_at_boot"];
  if (!fixed.is_number_integer())
    return std::nullopt;
  return fixed.get<int>();
}

// An index past the last rule throws; a rule without a counter yet gives 0.
int FakeBase::fault_matches(std::size_t index) const {
  return snapshot(folder_)["faults"].at(index).value("seen", 0);
}

std::vector<LogEntry> FakeBase::log() const {
  std::vector<LogEntry> entries;
  std::ifstream in(Layout(folder_).log_file);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a bad line into a value that is not an object, so it is
    // skipped. The log is read without the lock, so a half-written last line is possible. A
    // missing log file gives an empty result.
    const Json record = Json::parse(line, nullptr, false);
    if (!record.is_object())
      continue;
    LogEntry e;
    e.source = record.value("source", "");
    for (const auto& a : record.value("args", Json::array()))
      e.args.push_back(a.get<std::string>());
    e.line = record.value("line", "");
    entries.push_back(std::move(e));
  }
  return entries;
}

// Keeps adb entries that have "shell" among at least three arguments; shorter calls, and tools run
// inside a shell line, are left out.
std::vector<std::string> FakeBase::shell_lines() const {
  std::vector<std::string> lines;
  for (const auto& e : log()) {
    if (e.source == "adb" && e.args.size() >= 3 &&
        std::find(e.args.begin(), e.args.end(), "shell") != e.args.end()) {
      lines.push_back(e.line);
    }
  }
  return lines;
}

// Takes the base's lock, unlike log(). Deleting the file is enough, since a missing log reads as
// empty.
void FakeBase::clear_log() {
  const Layout layout(folder_);
  fakebase::StateLock lock(layout);
  std::error_code ec;
  fs::remove(layout.log_file, ec);
}

std::string FakeBase::fake_apk(const std::string& package, const std::string& version_name,
                               std::int64_t version_code, const std::string& overlay_target) {
  Json record{{"package", package}, {"version_name", version_name}, {"version_code", version_code}};
  if (!overlay_target.empty())
    record["overlay_target"] = overlay_target;
  // The space after \x04 ends the hex escape; a hex digit there would be read as part of it.
  // dump() escapes newlines inside strings, so the record after the marker stays on one line.
  return std::string("PK\x03\x04 test package\n") + fakebase::kApkMarker + record.dump() + "\n";
}

}  // namespace drovane

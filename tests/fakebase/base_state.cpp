/*
 * Models an Android device as a JSON state file plus a folder tree, so that separate processes can
 * act on the same simulated base. A change goes through update_state, which locks, loads, lets a
 * callback edit the JSON and replaces the file; the functions taking a mutable Json only edit that
 * in-memory copy and rely on the caller to save it. Some of them also touch the tree on disk at
 * once, as install_package does, and device paths reach real files through resolve_in_tree.
 * Readiness after a restart is no stored flag: is_online and boot_completed compare the current
 * time with deadlines that reboot wrote.
 */
#include "fakebase/base_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace drovane::fakebase {

namespace fs = std::filesystem;

namespace {

std::string random_hex(std::size_t digits) {
  // Seeded once per thread. 16 divides the engine's 2^64 range evenly, so the modulo favours no
  // digit.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i)
    out += kHex[engine() % 16];
  return out;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_atomically(const fs::path& path, std::string_view content) {
  // The temporary file sits beside its target, which keeps the rename within one filesystem. Its
  // name is fixed, so two writers of the same path must not overlap; for the state, update_state's
  // lock sees to that.
  const fs::path temp = path.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The flush also reveals an earlier failed write, so a short file is never renamed over the
    // good one. The enclosing block closes the stream before the rename.
    if (!out.flush())
      throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

constexpr char kOverlayFolder[] = "/product/overlay";

// Overlay files placed in /product/overlay are picked up by the system at boot.
void scan_overlays(Json& state, const fs::path& tree) {
  auto& packages = state["packages"];
  auto& overlays = state["overlays"];
  // First pass: forget packages whose overlay file has gone. Packages installed elsewhere, such as
  // under /data/app, fail the prefix test and stay.
  for (auto it = packages.begin(); it != packages.end();) {
    const std::string path = it.value().value("path", "");
    std::error_code ec;
    if (path.starts_with(std::string(kOverlayFolder) + "/") &&
        !fs::exists(resolve_in_tree(tree, path), ec)) {
      overlays.erase(it.key());
      it = packages.erase(it);
    } else {
      ++it;
    }
  }
  std::error_code ec;
  const fs::path folder = resolve_in_tree(tree, kOverlayFolder);
  // Second pass: register what is there now. A missing folder sets ec, and the loop then runs zero
  // times.
  for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
    if (d->path().extension() != ".apk" || !d->is_regular_file(ec))
      continue;
    const auto manifest = read_apk_manifest(d->path());
    if (!manifest || manifest->overlay_target.empty())
      continue;
    packages[manifest->package] = {
        {"version_name", manifest->version_name},
        {"version_code", manifest->version_code},
        {"path", std::string(kOverlayFolder) + "/" + d->path().filename().string()}};
    // The package record is refreshed on each scan, but an existing overlay entry is kept so that
    // its enabled flag survives a restart. A new overlay starts disabled.
    if (!overlays.contains(manifest->package)) {
      overlays[manifest->package] = {{"target", manifest->overlay_target}, {"enabled", false}};
    }
  }
}

}  // namespace

// Members initialise in the order the struct declares them, and later ones are built from folder
// and state_dir, so those two must stay declared ahead of their users.
Layout::Layout(fs::path base_folder)
    : folder(std::move(base_folder)),
      state_dir(folder / "state"),
      state_file(state_dir / "state.json"),
      lock_file(state_dir / "lock"),
      log_file(state_dir / "log.jsonl"),
      boot_id_file(state_dir / "boot_id"),
      tree(folder / "tree"),
      ejected(folder / "ejected"),
      tools(folder / "resources" / "tools"),
      bin(folder / "bin") {}

// Wall-clock time, because the deadlines are stored in the state file and compared by other
// processes.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

StateLock::StateLock(const Layout& layout)
    : fd_(::open(layout.lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ < 0) {
    throw std::runtime_error("cannot open " + layout.lock_file.string() + ": " +
                             std::strerror(errno));
  }
  // Blocks until the current holder lets go, and retries when a signal interrupts the wait. Each
  // StateLock opens the file anew, so a second one taken while the first is alive waits for it
  // even within one process.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

StateLock::~StateLock() {
  ::close(fd_);
}

Json load_state(const Layout& layout) {
  const std::string text = read_whole(layout.state_file);
  // With exceptions turned off, bad JSON comes back as a discarded value; an empty file ends up
  // there too.
  Json state = Json::parse(text, nullptr, false);
  if (state.is_discarded() || !state.is_object()) {
    throw std::runtime_error("malformed " + layout.state_file.string());
  }
  return state;
}

void save_state(const Layout& layout, const Json& state) {
  // dump throws on a string that is not valid UTF-8, and it does so before the file is touched.
  write_atomically(layout.state_file, state.dump(1));
}

// If the callback throws, nothing is saved and the lock is released on unwinding. The callback
// must not call update_state for the same base, as it would wait for its own lock.
void update_state(const Layout& layout, const std::function<void(Json&)>& change) {
  StateLock lock(layout);
  Json state = load_state(layout);
  change(state);
  save_state(layout, state);
}

void append_log(const Layout& layout, const Json& entry) {
  // Invalid UTF-8 is replaced here instead of throwing, since command text may hold arbitrary
  // bytes. Newlines inside strings are escaped, so an entry stays on one line.
  const std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  const int fd = ::open(layout.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return;
  // The whole line goes out in one appending write, so entries from concurrent processes go to the
  // end of the file without taking the state lock.
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;  // a lost log line must not fail the command itself
  ::close(fd);
}

void write_boot_id(const Layout& layout, const std::string& id) {
  write_atomically(layout.boot_id_file, id + "\n");
}

// The state must contain "boot". The deadline itself counts as online: with offline_until 5000,
// 4999 is offline and 5000 is online.
bool is_online(const Json& state, std::int64_t now) {
  return state.value("attached", true) && now >= state["boot"].value("offline_until", 0LL);
}

bool boot_completed(const Json& state, std::int64_t now) {
  return is_online(state, now) && now >= state["boot"].value("completed_at", 0LL);
}

std::string new_boot_id() {
  return random_hex(8) + "-" + random_hex(4) + "-" + random_hex(4) + "-" + random_hex(4) + "-" +
         random_hex(12);
}

// Edits the state in memory but writes the boot_id file itself, so the caller has to save the
// state for the two to agree.
void reboot(Json& state, const Layout& layout, const fs::path& tree, std::int64_t now) {
  auto& boot = state["boot"];
  boot["id"] = new_boot_id();
  boot["count"] = boot.value("count", 1) + 1;
  boot["offline_until"] = now + boot.value("offline_ms", 0LL);
  // Built on the deadline just stored, so the order matters. With now 10000, offline_ms 2000 and
  // complete_ms 3000, the base is online at 12000 and fully booted at 15000.
  boot["completed_at"] = boot["offline_until"].get<std::int64_t>() + boot.value("complete_ms", 0LL);
  state["root"] = state.value("root_at_boot", false);
  state["system_writable"] = false;
  // A requested verity change takes effect only across a restart; "enabled" is left alone.
  if (state.value("verity", "disabled") == "disabling")
    state["verity"] = "disabled";
  const std::string launcher = state.value("launcher", kLauncher);
  state["running"] = Json::array({launcher});
  state["foreground"] = launcher;
  scan_overlays(state, tree);
  write_boot_id(layout, boot["id"].get<std::string>());
}

std::optional<FaultAction> take_fault(Json& state, std::string_view scope,
                                      std::string_view subject) {
  std::optional<FaultAction> chosen;
  if (!state.contains("faults"))
    return chosen;
  for (auto& rule : state["faults"]) {
    if (rule.value("scope", "adb") != scope)
      continue;
    // The pattern may match anywhere in the subject, so a rule without one matches every subject
    // of its scope.
    const std::regex pattern(rule.value("pattern", ""));
    if (!std::regex_search(subject.begin(), subject.end(), pattern))
      continue;
    // Counted before the choice and even when an earlier rule has already been chosen. With nth 2
    // the first match gives seen 1 and passes, the second fires, and the third passes again.
    const int seen = rule.value("seen", 0) + 1;
    rule["seen"] = seen;
    const int nth = rule.value("nth", 0);
    if (chosen || (nth != 0 && nth != seen))
      continue;
    const std::string action = rule.value("action", "fail");
    FaultAction a{action == "print"    ? FaultAction::Kind::print
                  : action == "hang"   ? FaultAction::Kind::hang
                  : action == "before" ? FaultAction::Kind::before
                  : action == "drop"   ? FaultAction::Kind::drop
                                       : FaultAction::Kind::fail,
                  rule.value("stdout", ""),
                  rule.value("stderr", ""),
                  rule.value("exit", 0),
                  rule.value("seconds", 0.0),
                  rule.value("line", "")};
    chosen = a;
  }
  return chosen;
}

void perform(const FaultAction& action, const std::function<void(const std::string&)>& run_line) {
  if (action.kind == FaultAction::Kind::hang) {
    std::this_thread::sleep_for(std::chrono::duration<double>(action.seconds));
    return;
  }
  if (action.kind == FaultAction::Kind::before) {
    run_line(action.line);
    return;
  }
  if (action.kind == FaultAction::Kind::drop)
    return;
  // Fail and print share this path and differ only in the data they carry. _Exit runs no
  // destructors and flushes no streams, hence the explicit flushes.
  std::cout << action.out << std::flush;
  std::cerr << action.err << std::flush;
  std::_Exit(action.exit_status);
}

std::string default_context(const Json& state, std::string_view device_path) {
  if (state.contains("labels")) {
    for (const auto& rule : state["labels"]) {
      const std::regex pattern(rule.value("pattern", ""));
      // The whole path must match, unlike the search in take_fault, so a rule for a folder's
      // contents needs something like "/data/.*".
      if (std::regex_match(device_path.begin(), device_path.end(), pattern)) {
        return rule.value("context", "");
      }
    }
  }
  return "u:object_r:unlabeled:s0";
}

std::string file_context(const Json& state, const fs::path& real, std::string_view device_path) {
  if (auto set = get_attr(real, kContextAttr))
    return *set;
  return default_context(state, device_path);
}

std::optional<std::string> get_attr(const fs::path& real, const char* name) {
  char buffer[512];
  // Reads the attribute of a symbolic link itself, not of its target. A value longer than the
  // buffer fails with ERANGE and is reported as absent.
  const ssize_t n = ::lgetxattr(real.c_str(), name, buffer, sizeof buffer);
  if (n < 0)
    return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool set_attr(const fs::path& real, const char* name, std::string_view value) {
  return ::lsetxattr(real.c_str(), name, value.data(), value.size(), 0) == 0;
}

bool valid_context(std::string_view context) {
  // Accepts three names, then s0 and optional categories: "u:object_r:unlabeled:s0" and
  // "u:r:shell:s0:c1,c2" pass, while a context lacking s0 does not.
  static const std::regex pattern("[A-Za-z0-9_]+:[A-Za-z0-9_]+:[A-Za-z0-9_]+:s0(:[c,0-9.-]*)?");
  return std::regex_match(context.begin(), context.end(), pattern);
}

std::optional<ApkManifest> read_apk_manifest(const fs::path& apk) {
  std::ifstream in(apk, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string line;
  // The first line with the marker decides: if its record is malformed or names no package, later
  // lines are not tried.
  while (std::getline(in, line)) {
    const auto at = line.find(kApkMarker);
    if (at == std::string::npos)
      continue;
    const Json record = Json::parse(line.substr(at + std::strlen(kApkMarker)), nullptr, false);
    if (!record.is_object() || !record.contains("package"))
      return std::nullopt;
    ApkManifest m;
    m.package = record.value("package", "");
    m.version_name = record.value("version_name", "");
    m.version_code = record.value("version_code", 0LL);
    m.overlay_target = record.value("overlay_target", "");
    if (m.package.empty())
      return std::nullopt;
    return m;
  }
  return std::nullopt;
}

// An empty result means success; a string is the failure text. The caller saves the state.
std::optional<std::string> install_package(Json& state, const fs::path& tree, const fs::path& apk,
                                           bool allow_downgrade) {
  const auto manifest = read_apk_manifest(apk);
  if (!manifest)
    return "[INSTALL_PARSE_FAILED_NOT_APK: Failed to parse " + apk.string() + "]";
  auto& packages = state["packages"];
  std::string old_path;
  if (packages.contains(manifest->package)) {
    const auto& old = packages[manifest->package];
    // Only a strictly lower version is refused: 5 over 5 installs, 4 over 5 needs allow_downgrade.
    if (!allow_downgrade && manifest->version_code < old.value("version_code", 0LL)) {
      return "[INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code " +
             std::to_string(manifest->version_code) + " is older than current " +
             std::to_string(old.value("version_code", 0LL)) + "]";
    }
    old_path = old.value("path", "");
  }
  const std::string folder =
      "/data/app/~~" + random_hex(22) + "==/" + manifest->package + "-" + random_hex(22) + "==";
  std::error_code ec;
  const fs::path host_folder = resolve_in_tree(tree, folder);
  fs::create_directories(host_folder, ec);
  if (!ec)
    fs::copy_file(apk, host_folder / "base.apk", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove_all(host_folder.parent_path(), ec);
    return "[INSTALL_FAILED_INSUFFICIENT_STORAGE: " + ec.message() + "]";
  }
  // Runs only once the new copy is in place. Going up two levels from base.apk reaches the "~~"
  // folder, so a recorded path must have that depth. A package stored outside /data/app keeps its
  // file.
  if (old_path.starts_with("/data/app/")) {
    fs::remove_all(resolve_in_tree(tree, old_path).parent_path().parent_path(), ec);
  }
  fs::create_directories(resolve_in_tree(tree, "/data/data/" + manifest->package), ec);
  // An update leaves the system partition's copy hidden behind it.
  const Json hidden = packages.contains(manifest->package)
                          ? packages[manifest->package].value("hidden_system", Json())
                          : Json();
  packages[manifest->package] = {{"version_name", manifest->version_name},
                                 {"version_code", manifest->version_code},
                                 {"path", folder + "/base.apk"}};
  if (!hidden.is_null())
    packages[manifest->package]["hidden_system"] = hidden;
  if (!manifest->overlay_target.empty() && !state["overlays"].contains(manifest->package)) {
    state["overlays"][manifest->package] = {{"target", manifest->overlay_target},
                                            {"enabled", false}};
  }
  return std::nullopt;
}

// Walks the path one component at a time: pending is a stack of what is left, done holds what is
// resolved. If /sdcard links to /data/media/0, "/sdcard/x" pops sdcard, pushes 0, media and data
// above x, and ends as tree/data/media/0/x.
fs::path resolve_in_tree(const fs::path& tree, std::string_view path) {
  std::vector<std::string> pending;
  for (const auto& part : fs::path(std::string(path)).relative_path()) {
    pending.push_back(part.string());
  }
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      // At the root ".." is dropped, as on a real system: "/a/../../b" gives tree/b.
      if (!done.empty())
        done.pop_back();
      continue;
    }
    fs::path here = tree;
    for (const auto& d : done)
      here /= d;
    here /= part;
    std::error_code ec;
    // After 40 followed links a further link is kept as a plain name, which ends link cycles.
    if (links < 40 && fs::is_symlink(here, ec)) {
      ++links;
      const fs::path target = fs::read_symlink(here, ec);
      // An absolute target restarts at the tree's root; a relative one continues from the link's
      // own folder, since the link's name was never added to done.
      if (target.is_absolute())
        done.clear();
      std::vector<std::string> parts;
      for (const auto& p : target.relative_path())
        parts.push_back(p.string());
      // Pushed in reverse so that the target's first component is popped next, ahead of the rest
      // of the original path.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        pending.push_back(*it);
      continue;
    }
    done.push_back(std::move(part));
  }
  fs::path out = tree;
  for (const auto& d : done)
    out /= d;
  return out;
}

}  // namespace drovane::fakebase

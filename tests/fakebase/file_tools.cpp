// File tools of the base: SELinux labels, owners, ls -Z and the df table.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <regex>
#include <set>
#include <system_error>

#include "fakebase/sandbox.hpp"
#include "fakebase/tool_support.hpp"

namespace drovane::fakebase::tools {

namespace fs = std::filesystem;

// ---- restorecon, chcon, chown, ls -Z ----

int restorecon(const Json& state, const std::vector<std::string>& args) {
  bool recursive = false;
  bool dry = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    // Flags may stand anywhere among the paths and may be joined, so -Rn sets both. Other letters
    // are accepted without effect, and a lone "-" is a path.
    if (a.starts_with("-") && a.size() > 1) {
      recursive = recursive || a.find('R') != std::string::npos;
      dry = dry || a.find('n') != std::string::npos;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty())
    return fail("usage: restorecon [-FRnv] PATH...");
  int status = 0;
  for (const auto& path : paths) {
    if (!exists_no_follow(path)) {
      // A failure is remembered in status while the loop goes on; a later success does not reset
      // it.
      status = fail("restorecon: " + path + ": No such file or directory");
      continue;
    }
    for_each_file(path, recursive, [&](const std::string& file) {
      if (fs::is_symlink(file))
        return;
      // Root is checked before the dry run, so -n without root fails as well. A state with no
      // "root" entry counts as not rooted.
      if (!state.value("root", false)) {
        status = fail("SELinux: Could not set context for " + file + ":  Permission denied");
        return;
      }
      if (dry)
        return;
      // The label is looked up by the path as the device sees it, but written to the file itself.
      if (!set_attr(file, kContextAttr, default_context(state, device_path(file)))) {
        status = fail("SELinux: Could not set context for " + file + ":  " + std::strerror(errno));
      }
    });
  }
  return status;
}

int chcon(const Json& state, const std::vector<std::string>& args) {
  bool recursive = false;
  std::vector<std::string> words;
  for (const auto& a : args) {
    // Flags count only before the first plain word. After the context, a word such as -R is taken
    // as a file name.
    if (a.starts_with("-") && a.size() > 1 && words.empty()) {
      recursive = recursive || a.find('R') != std::string::npos;
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < 2)
    return fail("usage: chcon [-hRv] CONTEXT FILE...");
  const std::string context = words[0];
  int status = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& path = words[i];
    // Records the failure without leaving the loop. During a recursive run it names the path from
    // the command line, not the file inside it that failed.
    auto refuse = [&](const char* why) {
      status = fail("chcon: '" + path + "' to " + context + ": " + why);
    };
    if (!exists_no_follow(path)) {
      refuse("No such file or directory");
    } else if (!state.value("root", false)) {
      // The order of the checks decides the message: without root, an invalid context still gives
      // "Permission denied".
      refuse("Permission denied");
    } else if (!valid_context(context)) {
      refuse("Invalid argument");
    } else {
      for_each_file(path, recursive, [&](const std::string& file) {
        // Symlinks are skipped, so a recursive run does not relabel what they point to. errno is
        // read right after the failed set_attr, before another call can change it.
        if (!fs::is_symlink(file) && !set_attr(file, kContextAttr, context)) {
          refuse(std::strerror(errno));
        }
      });
    }
  }
  return status;
}

namespace {

bool known_user(const std::string& name) {
  static const std::set<std::string> names{
      "root",     "system", "radio", "bluetooth", "graphics", "input", "audio", "camera",    "log",
      "compass",  "mount",  "wifi",  "adb",       "install",  "media", "dhcp",  "sdcard_rw", "vpn",
      "keystore", "usb",    "drm",   "media_rw",  "shell",    "cache", "nobody"};
  // regex_match needs the whole name to fit, so 2000 and u0_a123 pass, while u0_a123x does not.
  static const std::regex numeric("[0-9]+|u[0-9]+_a[0-9]+");
  return names.contains(name) || std::regex_match(name, numeric);
}

}  // namespace

int chown(const Json& state, const std::vector<std::string>& args) {
  bool recursive = false;
  bool no_follow = false;
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (a.starts_with("-") && a.size() > 1 && words.empty()) {
      recursive = recursive || a.find('R') != std::string::npos;
      no_follow = no_follow || a.find('h') != std::string::npos;
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < 2)
    return fail("usage: chown [-hR] OWNER[:GROUP] FILE...");
  const std::string& owner_arg = words[0];
  // Either ":" or "." separates the two parts. "shell:cache" gives user shell and group cache,
  // ":cache" leaves the user empty, and "shell" leaves the group empty.
  const auto cut = owner_arg.find_first_of(":.");
  const std::string user = owner_arg.substr(0, cut);
  const std::string group = cut == std::string::npos ? "" : owner_arg.substr(cut + 1);
  // An empty part means "keep the present one", so it is not checked. Both names are checked
  // before the loop, so a bad group changes no file.
  if (!user.empty() && !known_user(user))
    return fail("chown: bad user '" + user + "'");
  if (!group.empty() && !known_user(group))
    return fail("chown: bad group '" + group + "'");
  int status = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& path = words[i];
    auto refuse = [&](const char* why) {
      status = fail("chown: '" + path + "' to '" + owner_arg + "': " + why);
    };
    if (!exists_no_follow(path)) {
      refuse("No such file or directory");
      continue;
    }
    if (!state.value("root", false)) {
      refuse("Operation not permitted");
      continue;
    }
    for_each_file(path, recursive, [&](const std::string& file) {
      std::error_code ec;
      std::string real = file;
      if (fs::is_symlink(file, ec)) {
        // With -h a symlink is left alone and is no error; without it the owner is set on the file
        // the link leads to.
        if (no_follow)
          return;
        real = fs::canonical(file, ec).string();
      }
      // A file with no stored owner counts as root:root. The part not given is kept: ":cache"
      // turns system:system into system:cache, and "shell" turns it into shell:system.
      const std::string old = get_attr(real, kOwnerAttr).value_or("root:root");
      const auto colon = old.find(':');
      const std::string owner = (user.empty() ? old.substr(0, colon) : user) + ":" +
                                (group.empty() ? old.substr(colon + 1) : group);
      if (!set_attr(real, kOwnerAttr, owner))
        refuse(std::strerror(errno));
    });
  }
  return status;
}

int ls(const Json& state, const std::vector<std::string>& args) {
  // This first pass only looks for Z, which decides between the host's ls and the listing built
  // here. It stops at "--", since later words are names.
  bool context = false;
  for (const auto& a : args) {
    if (a == "--")
      break;
    if (a.starts_with("-") && !a.starts_with("--") && a.find('Z') != std::string::npos) {
      context = true;
    }
  }
  if (!context) {
    std::vector<std::string> real{"/bin/ls"};
    real.insert(real.end(), args.begin(), args.end());
    exec_command(real);
    // Reached only if exec_command comes back, that is, when /bin/ls could not be started; errno
    // then holds the reason.
    return fail(std::string("ls: ") + std::strerror(errno), 127);
  }
  bool directory_itself = false;
  bool all = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a.starts_with("-") && a.size() > 1) {
      for (char c : a.substr(1)) {
        if (c == 'd') {
          directory_itself = true;
        } else if (c == 'a') {
          all = true;
        } else if (c != 'Z' && c != '1') {
          // An option with no support here ends the call before anything is printed. 1 is accepted
          // without effect, as the output already has one name per line.
          return fail(std::string("ls: option -") + c + " is not simulated with -Z");
        }
      }
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty())
    paths.push_back(".");
  int status = 0;
  for (const auto& path : paths) {
    if (!exists_no_follow(path)) {
      status = fail("ls: " + path + ": No such file or directory");
      continue;
    }
    std::error_code ec;
    // Files, and folders under -d, are printed with the path as given. is_directory follows links,
    // so a link to a folder lists the folder's content.
    if (directory_itself || !fs::is_directory(path, ec)) {
      std::cout << file_context(state, path, device_path(path)) << " " << path << "\n";
      continue;
    }
    if (paths.size() > 1)
      std::cout << path << ":\n";
    // The set sorts the names, because directory iteration has no fixed order. The iterator does
    // not yield "." and "..", so they are absent even with -a.
    std::set<std::string> names;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (all || !name.starts_with("."))
        names.insert(name);
    }
    for (const auto& name : names) {
      const std::string file = (fs::path(path) / name).string();
      std::cout << file_context(state, file, device_path(file)) << " " << name << "\n";
    }
  }
  return status;
}

// ---- df, id ----

namespace {

std::string human(std::int64_t kib) {
  static constexpr const char* kUnits[] = {"K", "M", "G", "T", "P"};
  double value = static_cast<double>(kib);
  std::size_t unit = 0;
  // Stops at the last unit, so the index stays inside kUnits however large the value is.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Values below 10 keep one decimal, except in plain K, and both branches round up: 1536 gives
  // 1.5M, 1100 is about 1.07 and gives 1.1M, and 10240 gives 10M.
  if (value < 10 && unit > 0) {
    std::snprintf(text, sizeof text, "%.1f%s", std::ceil(value * 10) / 10, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.0f%s", std::ceil(value), kUnits[unit]);
  }
  return text;
}

}  // namespace

namespace {

// Disks that are mounted now: an SD card's only while its card is in and mounted.
std::vector<Json> active_disks(const Json& state) {
  std::vector<Json> disks;
  for (const auto& disk : state["disks"]) {
    const std::string mount = disk.value("mount", "");
    if (mount.starts_with("/storage/")) {
      // Cuts off the nine characters of "/storage/", leaving the volume's id.
      const std::string id = mount.substr(9);
      // A volume known to the state is hidden only if it is marked as not mounted; a missing mark
      // counts as mounted. An unknown one needs its folder to exist.
      if (state["volumes"].contains(id) && !state["volumes"][id].value("mounted", true))
        continue;
      if (!state["volumes"].contains(id) && !fs::is_directory(mount))
        continue;
    }
    disks.push_back(disk);
  }
  return disks;
}

}  // namespace

int df(const Json& state, const std::vector<std::string>& args) {
  bool readable = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a.starts_with("-") && a.size() > 1) {
      readable = readable || a.find('h') != std::string::npos;
    } else {
      paths.push_back(a);
    }
  }
  const auto disks = active_disks(state);
  std::vector<Json> rows;
  int status = 0;
  if (paths.empty())
    rows = disks;
  for (const auto& path : paths) {
    std::error_code ec;
    // Resolves links and relative parts, so the path can be compared with the mount points, and
    // fails if the path does not exist.
    const fs::path real = fs::canonical(path, ec);
    if (ec) {
      status = fail("df: " + path + ": No such file or directory");
      continue;
    }
    const Json* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& disk : disks) {
      const std::string mount = disk.value("mount", "");
      const std::string here = real.string();
      // The added slash keeps /data from claiming /database. The root needs its own test, since
      // "/" plus "/" would match no path.
      const bool inside = mount == "/" || here == mount || here.starts_with(mount + "/");
      // The longest mount wins: with disks at / and /data, the path /data/local belongs to /data.
      if (inside && (best == nullptr || mount.size() > best_length)) {
        best = &disk;
        best_length = mount.size();
      }
    }
    if (best != nullptr)
      rows.push_back(*best);
  }
  // When no path gave a row, not even the header is printed.
  if (rows.empty())
    return status;
  char line[512];
  std::snprintf(line, sizeof line, "%-16s %10s %10s %10s %4s %s\n", "Filesystem",
                readable ? "Size" : "1K-blocks", "Used", readable ? "Avail" : "Available", "Use%",
                "Mounted on");
  std::cout << line;
  for (const auto& disk : rows) {
    // The default is 0LL because its type sets the type value() returns; a plain 0 would read the
    // size as int.
    const std::int64_t size = disk.value("size_kib", 0LL);
    const std::int64_t used = disk.value("used_kib", 0LL);
    const std::int64_t avail = disk.value("available_kib", 0LL);
    // Rounds up, so a disk that is barely used shows 1%: used 1 of 1000 gives (100 + 999) / 1000 =
    // 1. A size of zero gives 0 instead of a division by zero.
    const std::int64_t percent = size > 0 ? (used * 100 + size - 1) / size : 0;
    auto show = [&](std::int64_t kib) { return readable ? human(kib) : std::to_string(kib); };
    std::snprintf(line, sizeof line, "%-16s %10s %10s %10s %3lld%% %s\n",
                  disk.value("filesystem", "").c_str(), show(size).c_str(), show(used).c_str(),
                  show(avail).c_str(), static_cast<long long>(percent),
                  disk.value("mount", "").c_str());
    std::cout << line;
  }
  return status;
}

}  // namespace drovane::fakebase::tools

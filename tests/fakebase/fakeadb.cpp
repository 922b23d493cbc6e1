// fakeadb: the `adb` command line against simulated bases, and (called by another name inside
// the sandbox) the base's own tools.
//
// The bases it serves: the lines of the file "<program path>.bases", so that a resource folder
// can carry `tools/adb` as a link to this program with `tools/adb.bases` beside it; without that
// file, the folders listed in DROVANE_FAKEBASE (separated by ':').

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "fakebase/adb_server.hpp"
#include "fakebase/base_state.hpp"
#include "fakebase/device_tools.hpp"
#include "fakebase/sandbox.hpp"
#include "fakebase/tool_support.hpp"

namespace drovane::fakebase {

namespace fs = std::filesystem;

namespace {

constexpr char kReceive[] = "--fakebase-recv";
constexpr char kSend[] = "--fakebase-send";

int fail(const std::string& message, int status = 1) {
  std::cerr << message << "\n";
  return status;
}

// The real client reports a failed push or pull on standard output.
int fail_transfer(const std::string& message) {
  std::cout << message << "\n";
  return 1;
}

using tools::join;

fs::path self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

std::vector<fs::path> configured_bases(const std::string& program) {
  std::vector<fs::path> bases;
  const fs::path file =
      (program.find('/') != std::string::npos ? fs::path(program) : self_path()).string() +
      ".bases";
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty())
      bases.emplace_back(line);
  }
  if (!bases.empty())
    return bases;
  const std::string list = std::getenv("DROVANE_FAKEBASE") ? std::getenv("DROVANE_FAKEBASE") : "";
  for (std::size_t start = 0; start < list.size();) {
    const auto end = std::min(list.find(':', start), list.size());
    if (end > start)
      bases.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (bases.empty()) {
    throw std::runtime_error("no base configured: list the base folders in " + file.string() +
                             " or in DROVANE_FAKEBASE");
  }
  return bases;
}

struct Selected {
  Layout layout;
  Json state;
};

// The base a command addresses, as the adb server picks a device: by serial, or the only one
// there is (on USB with -d), in a state that takes commands.
std::variant<Selected, std::string> select_base(const std::vector<fs::path>& bases,
                                                const std::optional<std::string>& serial,
                                                bool usb) {
  const auto now = now_ms();
  std::vector<Selected> online;
  for (const auto& folder : bases) {
    Layout layout(folder);
    Json state = load_state(layout);
    if (is_online(state, now) && (!serial || state.value("serial", "") == *serial))
      online.push_back({std::move(layout), std::move(state)});
  }
  if (online.empty()) {
    if (serial)
      return "error: device '" + *serial + "' not found";
    return std::string(usb ? "error: no devices found" : "error: no devices/emulators found");
  }
  if (online.size() > 1)
    return std::string(usb ? "error: more than one device"
                           : "error: more than one device/emulator");
  const std::string usb_state = online.front().state.value("usb_state", "device");
  if (usb_state == "unauthorized") {
    return std::string(
        "error: device unauthorized.\n"
        "This adb server's $ADB_VENDOR_KEYS is not set\n"
        "Try 'adb kill-server' if that seems wrong.\n"
        "Otherwise check for a confirmation dialog on your device.");
  }
  if (usb_state == "offline")
    return std::string("error: device offline");
  return std::move(online.front());
}

std::string transfer_summary(const std::string& what, const char* verb, std::uintmax_t bytes,
                             std::chrono::steady_clock::time_point start, bool done = true) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[256];
  std::snprintf(text, sizeof text, ": %s %s, 0 skipped. %.1f MB/s (%ju bytes in %.3fs)",
                done ? "1 file" : "0 files", verb,
                seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0, bytes, seconds);
  return what + text;
}

// What a dropped connection leaves: the real client's words for a push, silence otherwise.
[[noreturn]] void drop_connection(const std::string& command,
                                  const std::vector<std::string>& operands) {
  if (std::getenv(kServedVariable) != nullptr)
    std::_Exit(kDroppedStatus);
  if (command == "push" && operands.size() == 2) {
    std::cout << "adb: error: failed to copy '" << operands[0] << "' to '" << operands[1]
              << "': couldn't read from device\n"
              << transfer_summary(operands[0], "pushed", 0, std::chrono::steady_clock::now(), false)
              << "\n"
              << std::flush;
  }
  std::_Exit(1);
}

// Counts and carries out the fault rules that match this command; returns after a hang.
void apply_faults(Selected& base, const std::string& command, const std::string* line,
                  const std::string& name, const std::vector<std::string>& operands) {
  if (!base.state.contains("faults") || base.state["faults"].empty())
    return;
  std::optional<FaultAction> fault;
  {
    StateLock lock(base.layout);
    base.state = load_state(base.layout);
    fault = take_fault(base.state, "adb", command);
    if (line != nullptr) {
      auto on_line = take_fault(base.state, "shell", *line);
      if (!fault)
        fault = on_line;
    }
    save_state(base.layout, base.state);
  }
  if (fault && fault->kind == FaultAction::Kind::drop)
    drop_connection(name, operands);
  if (fault) {
    perform(*fault, [&base](const std::string& side_line) {
      run_quietly(
          sandbox_command(base.layout, base.state, self_path(), {"/bin/sh", "-c", side_line}));
    });
    base.state = load_state(base.layout);
  }
}

int push(const Selected& base, const std::vector<std::string>& operands) {
  if (operands.size() != 2)
    return fail("adb: usage: push LOCAL REMOTE");
  const std::string& local = operands[0];
  const std::string& remote = operands[1];
  struct stat st;
  if (::stat(local.c_str(), &st) != 0) {
    return fail_transfer("adb: error: cannot stat '" + local + "': " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode))
    return fail_transfer("adb: error: fakeadb pushes files only: '" + local + "'");
  const int in = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return fail_transfer("adb: error: cannot open '" + local + "': " + std::strerror(errno));
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
  const auto start = std::chrono::steady_clock::now();
  const auto done = run_command(sandbox_command(base.layout, base.state, self_path(),
                                                {std::string(kSandboxBin) + "/fakeadb", kReceive,
                                                 remote, mode, std::to_string(st.st_mtime), local}),
                                in, out);
  ::close(in);
  ::close(out);
  if (done.status != 0) {
    std::string why = done.err;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
      why.pop_back();
    fail_transfer("adb: error: " + why);
    std::cout << transfer_summary(local, "pushed", 0, start, false) << "\n";
    return 1;
  }
  std::cout << transfer_summary(local, "pushed", static_cast<std::uintmax_t>(st.st_size), start)
            << "\n";
  return 0;
}

int pull(const Selected& base, const std::vector<std::string>& operands) {
  if (operands.size() != 2)
    return fail("adb: usage: pull REMOTE LOCAL");
  const std::string& remote = operands[0];
  fs::path local = operands[1];
  std::error_code ec;
  if (fs::is_directory(local, ec))
    local /= fs::path(remote).filename();
  const fs::path partial = local.string() + ".fakeadb-part";
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    return fail_transfer("adb: error: cannot create '" + local.string() +
                         "': " + std::strerror(errno));
  }
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto start = std::chrono::steady_clock::now();
  const auto done = run_command(
      sandbox_command(base.layout, base.state, self_path(),
                      {std::string(kSandboxBin) + "/fakeadb", kSend, remote, local.string()}),
      in, out);
  ::close(in);
  ::close(out);
  if (done.status != 0) {
    fs::remove(partial, ec);
    std::string why = done.err;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
      why.pop_back();
    return fail_transfer("adb: error: " + why);
  }
  const auto size = fs::file_size(partial, ec);
  fs::rename(partial, local, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail_transfer("adb: error: cannot create '" + local.string() + "': " + ec.message());
  }
  std::cout << transfer_summary(remote, "pulled", size, start) << "\n";
  return 0;
}

int install(Selected& base, const std::vector<std::string>& operands) {
  bool downgrade = false;
  std::vector<std::string> files;
  for (const auto& o : operands) {
    if (o == "-d") {
      downgrade = true;
    } else if (!o.starts_with("-")) {
      files.push_back(o);
    }
  }
  if (files.size() != 1)
    return fail("adb: usage: install [-r] [-d] PACKAGE");
  const std::string& apk = files[0];
  std::cout << "Performing Streamed Install" << std::endl;
  std::string lower = apk;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.ends_with(".apk") && !lower.ends_with(".apex"))
    return fail("adb: filename doesn't end .apk or .apex: " + apk);
  std::error_code ec;
  if (!fs::is_regular_file(apk, ec)) {
    return fail("adb: failed to stat " + apk + ": No such file or directory");
  }
  std::optional<std::string> failure;
  {
    StateLock lock(base.layout);
    Json state = load_state(base.layout);
    failure = install_package(state, base.layout.tree, apk, downgrade);
    if (!failure)
      save_state(base.layout, state);
  }
  if (failure)
    return fail("adb: failed to install " + apk + ": Failure " + *failure);
  std::cout << "Success\n";
  return 0;
}

int root(Selected& base) {
  StateLock lock(base.layout);
  Json state = load_state(base.layout);
  if (state.value("root", false)) {
    std::cout << "adbd is already running as root\n";
    return 0;
  }
  // adbd's refusal is its whole answer: the client shows it and succeeds.
  if (!state.value("root_allowed", true)) {
    std::cout << "adbd cannot run as root in production builds\n";
    return 0;
  }
  state["root"] = true;
  save_state(base.layout, state);
  std::cout << "restarting adbd as root\n";
  return 0;
}

int remount(Selected& base) {
  StateLock lock(base.layout);
  Json state = load_state(base.layout);
  if (!state.value("root", false))
    return fail("Not running as root. Try \"adb root\" first.");
  const std::string verity = state.value("verity", "disabled");
  if (verity != "disabled") {
    state["verity"] = "disabling";
    save_state(base.layout, state);
    std::cout << "Disabling verity for /system\n"
                 "Now reboot your device for settings to take effect\n";
    return 0;
  }
  state["system_writable"] = true;
  save_state(base.layout, state);
  std::cout << state.value("remount_output", "remount succeeded") << "\n";
  return 0;
}

int reboot_base(Selected& base) {
  StateLock lock(base.layout);
  Json state = load_state(base.layout);
  reboot(state, base.layout, base.layout.tree, now_ms());
  save_state(base.layout, state);
  return 0;
}

int shell(Selected& base, const std::vector<std::string>& args, std::size_t from) {
  const std::string line = join(args, from);
  const auto command =
      sandbox_command(base.layout, base.state, self_path(), {"/bin/sh", "-c", line});
  exec_command(command);
  return fail(std::string("fakeadb: cannot start bwrap: ") + std::strerror(errno));
}

int adb(const std::string& program, const std::vector<std::string>& args) {
  std::optional<std::string> serial;
  bool usb = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (args[i] == "-s" && i + 1 < args.size()) {
      serial = args[++i];
    } else if (args[i] == "-e") {
      return fail("error: no emulators found");
    } else if (args[i] == "-d") {
      usb = true;
    } else {
      return fail("adb: unknown option " + args[i]);
    }
  }
  if (i == args.size())
    return fail("adb: no command given");
  const std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  auto chosen = select_base(configured_bases(program), serial, usb);
  if (auto* error = std::get_if<std::string>(&chosen))
    return fail(*error);
  Selected& base = std::get<Selected>(chosen);

  // adb's own options of `shell` come before the command words.
  std::size_t words = 0;
  while (command == "shell" && words < rest.size() && rest[words].starts_with("-")) {
    const std::string& option = rest[words];
    ++words;
    if (option == "--")
      break;
    if (option != "-n" && option != "-t" && option != "-tt" && option != "-T" && option != "-x") {
      return fail("adb: unknown shell option " + option);
    }
  }
  const std::string line = join(rest, words);

  Json entry{{"time", now_ms()}, {"source", "adb"}, {"args", args}};
  if (command == "shell")
    entry["line"] = line;
  append_log(base.layout, entry);
  apply_faults(base, join(args, i), command == "shell" ? &line : nullptr, command, rest);

  if (command == "get-serialno") {
    std::cout << base.state.value("serial", "") << "\n";
    return 0;
  }
  if (command == "shell") {
    if (words == rest.size())
      return fail("fakeadb: an interactive shell is not simulated");
    return shell(base, rest, words);
  }
  if (command == "push")
    return push(base, rest);
  if (command == "pull")
    return pull(base, rest);
  if (command == "install")
    return install(base, rest);
  if (command == "root")
    return root(base);
  if (command == "remount")
    return remount(base);
  if (command == "reboot")
    return reboot_base(base);
  return fail("adb: unknown command " + command);
}

// ---- transfer ends inside the sandbox ----

// Standard input into REMOTE, as adbd receives a pushed file: missing folders are made, an old
// file is replaced by a new one, a failed transfer leaves nothing.
int receive(const std::vector<std::string>& args) {
  if (args.size() != 5)
    return fail("usage: fakeadb --fakebase-recv REMOTE MODE MTIME LOCAL");
  fs::path remote = args[1];
  const std::string& local = args[4];
  std::error_code ec;
  if (args[1].ends_with("/") || fs::is_directory(remote, ec)) {
    remote /= fs::path(local).filename();
  }
  const std::string prefix = "failed to copy '" + local + "' to '" + remote.string() + "': remote ";
  if (!remote.parent_path().empty()) {
    fs::create_directories(remote.parent_path(), ec);
    if (ec)
      return fail(prefix + "secure_mkdirs failed: " + ec.message());
  }
  struct stat st;
  if (::stat(remote.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail(prefix + "couldn't create file: Is a directory");
  }
  ::unlink(remote.c_str());
  const auto mode = static_cast<mode_t>(std::stoul(args[2], nullptr, 8));
  const int fd = ::open(remote.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (fd < 0)
    return fail(prefix + "couldn't create file: " + std::strerror(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0)
      break;
    if (n < 0 && errno == EINTR)
      continue;
    bool written = n > 0;
    for (ssize_t off = 0; written && off < n;) {
      const ssize_t w = ::write(fd, buffer + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR)
        continue;
      written = w > 0;
      off += std::max<ssize_t>(w, 0);
    }
    if (!written) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(remote.c_str());
      return fail(prefix + "write failed: " + why);
    }
  }
  ::fchmod(fd, mode & 07777);
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(std::stoll(args[3])), 0}};
  ::futimens(fd, times);
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(remote.c_str());
    return fail(prefix + "write failed: " + why);
  }
  return 0;
}

// REMOTE to standard output.
int send(const std::vector<std::string>& args) {
  if (args.size() != 3)
    return fail("usage: fakeadb --fakebase-send REMOTE LOCAL");
  const std::string& remote = args[1];
  struct stat st;
  if (::stat(remote.c_str(), &st) != 0) {
    return fail("failed to stat remote object '" + remote + "': " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode))
    return fail("fakeadb pulls files only: '" + remote + "'");
  const std::string prefix = "failed to copy '" + remote + "' to '" + args[2] + "': remote ";
  const int fd = ::open(remote.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(prefix + "open failed: " + std::strerror(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(prefix + "read failed: " + std::strerror(errno));
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(1, buffer + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return fail(std::string("local write failed: ") + std::strerror(errno));
      off += w;
    }
  }
  return 0;
}

}  // namespace

}  // namespace drovane::fakebase

int main(int argc, char** argv) {
  using namespace drovane::fakebase;
  try {
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto& tools = tool_names();
    if (std::find(tools.begin(), tools.end(), name) != tools.end())
      return run_tool(name, args);
    if (!args.empty() && args[0] == kReceive)
      return receive(args);
    if (!args.empty() && args[0] == kSend)
      return send(args);
    if (args.size() == 1 && args[0] == "--serve")
      return serve();
    return adb(argv[0], args);
  } catch (const std::exception& e) {
    std::cerr << "fakeadb: " << e.what() << "\n";
    return 1;
  }
}

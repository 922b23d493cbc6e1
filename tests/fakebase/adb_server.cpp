/*
 * Listens on a loopback port, speaks the adb server protocol and turns device requests into runs
 * of fakeadb against base folders on disk. Each accepted connection gets a detached thread that
 * reads length-prefixed requests. A host query is answered and the connection ends, while a
 * transport request binds the connection to one device and the next request is the service run on
 * it. A device's serial and state are read from its base at each lookup; just its transport id and
 * restart time are kept here, under one mutex. serve() must set the shared server pointer before
 * the first thread starts, because the helpers use it unchecked.
 */
#include "fakebase/adb_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "fakebase/base_state.hpp"

// Handed to posix_spawn so that fakeadb inherits this process's variables, kServedVariable from
// serve() among them.
extern char** environ;

namespace drovane::fakebase {

namespace fs = std::filesystem;

namespace {

// The version of the adb client this server answers (41 is adb 1.0.41, platform tools 29).
constexpr char kVersion[] = "0029";
// One list answers both the host's and a device's feature query. shell_v2 is backed by the packets
// in shell() and stat_v2 by STA2 and LST2 in sync(), so removing either branch means removing its
// name here.
constexpr char kFeatures[] =
    "shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,fixed_push_symlink_timestamp,remount_shell";
constexpr std::size_t kMaxRequest = 64 * 1024;
// Bounds a DATA message in both directions: sync_send() ends the session on a larger one, and
// sync_receive() cuts files into pieces of this size.
constexpr std::uint32_t kMaxSyncData = 64 * 1024;
// How long adbd is away while it restarts as root.
constexpr auto kAdbdRestart = std::chrono::milliseconds(200);
// The pause between two looks at the devices in wait_for(). Each look reads the state of every
// listed base again.
constexpr auto kPoll = std::chrono::milliseconds(20);

// The state shared by all connection threads. The mutex guards the two maps and the two counters;
// the three paths are written by serve() before it accepts anyone and are only read afterwards, so
// they need no lock.
struct Server {
  fs::path link;     // the fakeadb link whose `.bases` file lists the bases
  fs::path self;     // this program
  fs::path scratch;  // transfers in flight
  std::mutex mutex;
  std::map<std::string, std::uint64_t> transports;  // serial -> transport id while present
  // Until the time given here a serial is hidden from devices(), even when its base says it is
  // online.
  std::map<std::string, std::chrono::steady_clock::time_point> adbd_back;  // restarts
  // Starts at 1, which leaves 0 free as the id that matches no device.
  std::uint64_t next_transport = 1;
  std::uint64_t next_scratch = 1;
};

// Points at a static object in serve(), so detached threads can use it for as long as the process
// runs.
Server* server = nullptr;

// ---- the connection ----

// Repeats `step(offset, left)`, a send or a receive, until `size` bytes have passed; false when
// the peer left.
template <class Step>
bool whole(std::size_t size, Step step) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = step(done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero is the peer's orderly close. A negative result may also be the receive timeout set in
    // connection(), so a client that stays silent too long in the middle of a read counts as gone.
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& s) {
  return whole(s.size(), [&](std::size_t at, std::size_t left) {
    // Without MSG_NOSIGNAL a client that hung up would raise SIGPIPE, which by default ends the
    // whole process and all other connections with it.
    return ::send(fd, s.data() + at, left, MSG_NOSIGNAL);
  });
}

bool read_exact(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  return whole(size, [&](std::size_t at, std::size_t left) { return ::recv(fd, p + at, left, 0); });
}

// Pads to four digits, so 26 becomes "001a". The width is a minimum: n must stay below 65536, or a
// fifth digit would shift the payload the client reads.
std::string hex4(std::size_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%04zx", n);
  return text;
}

bool okay(int fd) {
  return write_all(fd, "OKAY");
}

// The length counts the payload alone: "0029" goes out as "OKAY00040029".
bool okay(int fd, const std::string& payload) {
  return write_all(fd, "OKAY" + hex4(payload.size()) + payload);
}

// The result of the send is dropped because the callers end the connection afterwards either way.
void refuse(int fd, const std::string& why) {
  write_all(fd, "FAIL" + hex4(why.size()) + why);
}

// One request; nothing when the length is not four hex digits, too long, or the peer left.
std::optional<std::string> read_request(int fd) {
  // The fifth byte stays zero and ends the string for stoul below.
  char head[5] = {};
  if (!read_exact(fd, head, 4))
    return std::nullopt;
  // Checked digit by digit because stoul would also take leading spaces or a sign, and would throw
  // on text that is no number.
  for (int i = 0; i < 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(head[i]))) {
      refuse(fd, "invalid request length");
      return std::nullopt;
    }
  }
  const std::size_t size = std::stoul(head, nullptr, 16);
  if (size == 0 || size > kMaxRequest) {
    refuse(fd, "invalid request length");
    return std::nullopt;
  }
  std::string request(size, '\0');
  if (!read_exact(fd, request.data(), size))
    return std::nullopt;
  return request;
}

// Whether the client has gone (its end closed or reset); data it sends is dropped.
bool peer_gone(int fd) {
  // An end of stream shows only once the bytes before it are read, so those bytes are consumed.
  // Call this just where no further input from the client is needed.
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0)
      continue;
    if (n == 0)
      return true;
    // Nothing to read means the client is still there. An interrupted call says the same, and the
    // caller's next poll round asks again.
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// ---- the devices ----

struct Device {
  std::string serial;
  std::string state;  // device, unauthorized, offline
  std::uint64_t transport = 0;
};

// The list is read afresh on each call, so bases added or taken away while the server runs are
// noticed. A missing file gives no folders.
std::vector<fs::path> base_folders() {
  std::vector<fs::path> folders;
  std::ifstream in(server->link.string() + ".bases");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty())
      folders.emplace_back(line);
  }
  return folders;
}

// The devices on USB now, in the order attached; a device that was away gets a new transport.
std::vector<Device> devices() {
  std::vector<Device> found;
  const auto now = now_ms();
  const auto clock = std::chrono::steady_clock::now();
  // Held over the whole scan, file reads included, so that two requests at once cannot give a
  // newly seen serial two different ids.
  std::lock_guard lock(server->mutex);
  std::map<std::string, std::uint64_t> present;
  for (const auto& folder : base_folders()) {
    Json state;
    try {
      state = load_state(Layout(folder));
    } catch (const std::exception&) {
      continue;  // a base being removed
    }
    const std::string serial = state.value("serial", "");
    if (!is_online(state, now))
      continue;
    if (auto back = server->adbd_back.find(serial); back != server->adbd_back.end()) {
      // A restarting device is left out of `present` too, so its old id is forgotten along with
      // it.
      if (clock < back->second)
        continue;
      server->adbd_back.erase(back);
    }
    auto known = server->transports.find(serial);
    const std::uint64_t id =
        known != server->transports.end() ? known->second : server->next_transport++;
    present[serial] = id;
    found.push_back({serial, state.value("usb_state", "device"), id});
  }
  // Replacing the map drops every serial not seen in this scan. With A as 1 and B as 2, a scan
  // without B leaves only A, and when B returns it draws 3.
  server->transports = std::move(present);
  return found;
}

// adbd goes away: the next time it is seen it is a new transport.
void device_left(const std::string& serial, bool adbd_restart) {
  std::lock_guard lock(server->mutex);
  // Erased here and not left to the next scan: if nobody asks for devices while this one is away,
  // devices() would never notice the gap and would keep the old id.
  server->transports.erase(serial);
  if (adbd_restart)
    server->adbd_back[serial] = std::chrono::steady_clock::now() + kAdbdRestart;
}

// Which device a request names, as the host prefix gives it.
struct Selector {
  // The kind decides which of the other two fields is read: `serial` only for Kind::serial,
  // `transport` only for Kind::transport.
  enum class Kind { any, usb, local, serial, transport } kind = Kind::any;
  std::string serial;
  std::uint64_t transport = 0;
};

// The device the selector picks, in a state that takes commands; else the server's error text.
std::variant<Device, std::string> acquire(const Selector& selector, bool any_state = false) {
  std::vector<Device> matching;
  for (auto& d : devices()) {
    // `any` and `usb` let every device through, since all of them are shown as USB devices.
    // `local` lets none through and so ends in "no emulators found".
    if ((selector.kind == Selector::Kind::serial && d.serial != selector.serial) ||
        (selector.kind == Selector::Kind::transport && d.transport != selector.transport) ||
        selector.kind == Selector::Kind::local) {
      continue;
    }
    matching.push_back(std::move(d));
  }
  using K = Selector::Kind;
  if (matching.empty()) {
    switch (selector.kind) {
      case K::serial:
        return "device '" + selector.serial + "' not found";
      case K::transport:
        return "no device with transport id '" + std::to_string(selector.transport) + "'";
      case K::local:
        return std::string("no emulators found");
      case K::usb:
        return std::string("no devices found");
      case K::any:
        return std::string("no devices/emulators found");
    }
  }
  // A selector by serial can end here as well, when two online bases carry the same serial.
  if (matching.size() > 1)
    return std::string(selector.kind == K::usb ? "more than one device"
                                               : "more than one device/emulator");
  Device& d = matching.front();
  // Callers that only report or wait for a state pass any_state, so an unauthorized or offline
  // device is returned to them instead of this text.
  if (!any_state && d.state == "unauthorized") {
    return std::string(
        "device unauthorized.\n"
        "This adb server's $ADB_VENDOR_KEYS is not set\n"
        "Try 'adb kill-server' if that seems wrong.\n"
        "Otherwise check for a confirmation dialog on your device.");
  }
  if (!any_state && d.state == "offline")
    return std::string("device offline");
  // `d` is a reference into the local vector, so without the explicit move the device would be
  // copied into the result.
  return std::move(d);
}

// ---- fakeadb's command line ----

struct Child {
  // The two descriptors are the read ends of the child's output pipes, and -1 marks a closed one.
  // Whoever holds the Child must close them and reap the pid; follow() does both.
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// fakeadb with `args` after "-s SERIAL", in its own process group; input from `in`.
Child start(const std::string& serial, const std::vector<std::string>& args, int in = -1) {
  int out[2], err[2];
  // Close-on-exec matters because other threads spawn children at the same time. A write end
  // leaked into one of those would keep this pipe from reaching its end until that child exits.
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const int null_in = in >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so the child keeps exactly these
  // three while the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, in >= 0 ? in : null_in, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which lets follow()
  // kill it together with its helpers through -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The link goes in as argv[0], while the file executed is server->self.
  std::vector<std::string> words{server->link.string(), "-s", serial};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of `words`, which must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  Child child;
  const int spawned =
      ::posix_spawn(&child.pid, server->self.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (null_in >= 0)
    ::close(null_in);
  // posix_spawn returns its error number, so that value and not errno goes into the exception.
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::system_error(spawned, std::generic_category(), "fakeadb");
  }
  // This process now holds only the read ends. Were a write end still open here, follow() would
  // never see the output end.
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Waits until the child ends. A child ended by a signal gives 128 plus its number, so SIGKILL (9)
// comes back as 137.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the child to its end, handing each piece of output to `sink` (1 standard output, 2
// standard error). The child and its group are killed when the client leaves first; nothing
// then.
template <class Sink>
std::optional<int> follow(int client, Child child, Sink&& sink) {
  bool gone = false;
  while (child.out >= 0 || child.err >= 0) {
    // poll skips negative descriptors and reports nothing for them, so a pipe that has ended can
    // stay in the array as -1.
    pollfd fds[3] = {{client, POLLIN, 0}, {child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      gone = true;
      break;
    }
    // The client is looked at before the output, so once it has left no further data is handed to
    // the sink.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && peer_gone(client)) {
      gone = true;
      break;
    }
    for (int i = 1; i <= 2; ++i) {
      int& fd = i == 1 ? child.out : child.err;
      // A hang-up is read like data: the bytes still in the pipe come out first, and only then
      // does read return 0 and close it.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else if (!sink(i, std::string(buffer, static_cast<std::size_t>(n)))) {
        gone = true;
        break;
      }
    }
    if (gone)
      break;
  }
  // The pid cannot have been given to another process yet, because the child is reaped only below.
  // Reaping after the kill keeps it from staying as a zombie.
  if (gone) {
    ::kill(-child.pid, SIGKILL);
    if (child.out >= 0)
      ::close(child.out);
    if (child.err >= 0)
      ::close(child.err);
    reap(child.pid);
    return std::nullopt;
  }
  // Both outputs have ended, so the child cannot be stuck on a full pipe while it is waited for.
  return reap(child.pid);
}

struct Outcome {
  int status = 0;
  std::string out, err;
};

// Collects both outputs in memory until the child ends, for services that must know the exit
// status before they answer.
std::optional<Outcome> run(int client, const std::string& serial,
                           const std::vector<std::string>& args, int in = -1) {
  Outcome outcome;
  const auto status =
      follow(client, start(serial, args, in), [&](int stream, const std::string& data) {
        (stream == 1 ? outcome.out : outcome.err) += data;
        return true;
      });
  // kDroppedStatus is treated like a client that left: the caller gets nothing and sends no
  // answer.
  if (!status || *status == kDroppedStatus)
    return std::nullopt;
  outcome.status = *status;
  return outcome;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  return s;
}

// What adbd itself says about a failed transfer: the client's error line of fakeadb without the
// client's frame.
std::string remote_reason(const Outcome& done) {
  // The first line that matches wins, and ": remote " is tried before the plain prefix. "adb:
  // error: failed to copy 'a' to 'b': remote no space" gives "no space", and "adb: error: no
  // space" gives the same. When no line matches, all of standard error is the reason.
  std::istringstream lines(done.out + done.err);
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find(": remote "); at != std::string::npos)
      return trimmed(line.substr(at + 9));
    if (line.starts_with("adb: error: "))
      return trimmed(line.substr(12));
  }
  return trimmed(done.err);
}

// ---- a scratch file for a transfer ----

class Scratch {
 public:
  // Each object has a numbered folder to itself, so two transfers of equally named files do not
  // meet and the file can keep its name. `name` must be a bare file name. It is empty for a path
  // such as "/sdcard/", and then "file" is used.
  explicit Scratch(const std::string& name) {
    std::uint64_t n;
    {
      std::lock_guard lock(server->mutex);
      n = server->next_scratch++;
    }
    folder_ = server->scratch / std::to_string(n);
    fs::create_directories(folder_);
    path_ = folder_ / (name.empty() ? "file" : name);
  }
  // Runs on every way out of a transfer, so half-received files go too. The error code keeps a
  // failed removal from throwing out of a destructor.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path folder_, path_;
};

// ---- services on a device ----

void put_packet(std::string& out, char id, const std::string& data) {
  // One id byte, the length as four bytes with the lowest first, then the data: id 1 with "hi"
  // becomes 01 02 00 00 00 68 69.
  const auto size = static_cast<std::uint32_t>(data.size());
  out += id;
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((size >> (8 * i)) & 0xff);
  out += data;
}

// `shell,v2,...:COMMAND` (and `shell:COMMAND` without the protocol): standard output, standard
// error and the exit status in packets of the shell protocol.
void shell(int client, const Device& device, const std::string& options,
           const std::string& command) {
  const bool v2 = options.find("v2") != std::string::npos;
  if (command.empty()) {
    refuse(client, "interactive shells are not simulated");
    return;
  }
  okay(client);
  // `adb remount` on a device that has the remount tool runs it through the shell.
  std::vector<std::string> args;
  if (command == "remount") {
    args = {"remount"};
  } else {
    args = {"shell"};
    // Keeps a command that starts with a dash from being read as an option of fakeadb.
    if (command.starts_with("-"))
      args.push_back("--");
    args.push_back(command);
  }
  const auto status =
      follow(client, start(device.serial, args), [&](int stream, const std::string& data) {
        // Without the protocol both streams go out as the same raw bytes, and the client learns no
        // exit status.
        if (!v2)
          return write_all(client, data);
        std::string packet;
        put_packet(packet, static_cast<char>(stream), data);
        return write_all(client, packet);
      });
  // The status travels as one byte in a packet with id 3. After a dropped run no such packet is
  // sent and the connection just closes.
  if (status && *status != kDroppedStatus && v2) {
    std::string packet;
    put_packet(packet, 3, std::string(1, static_cast<char>(*status & 0xff)));
    write_all(client, packet);
  }
}

// Works from the highest byte down, so 10 00 01 00 reads as 0x00010010, which is 65552. The cast
// to unsigned char keeps bytes from 0x80 up from being widened as negative numbers.
std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Inside a sync session the length is a binary number, not the hex digits refuse() writes, so the
// two cannot stand in for each other.
void sync_fail(int client, const std::string& why) {
  std::string packet = "FAIL";
  put32(packet, static_cast<std::uint32_t>(why.size()));
  write_all(client, packet + why);
}

// The file a device path names, as adbd sees it; stat or lstat on the base's tree.
std::optional<struct stat> device_stat(const Device& device, const std::string& path,
                                       bool follow_link, int& error) {
  // Takes the first base with this serial. `error` is set only when nothing is returned.
  for (const auto& folder : base_folders()) {
    const Layout layout(folder);
    Json state;
    try {
      state = load_state(layout);
    } catch (const std::exception&) {
      continue;
    }
    if (state.value("serial", "") != device.serial)
      continue;
    fs::path host = resolve_in_tree(layout.tree, path);
    // For lstat only the parent is resolved and the last name is added as it stands. Otherwise a
    // link at the end would already have been followed, and its target would be reported.
    if (!follow_link) {
      const fs::path parent = resolve_in_tree(layout.tree, fs::path(path).parent_path().string());
      host = parent / fs::path(path).filename();
    }
    struct stat st;
    const int done = follow_link ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st);
    if (done == 0)
      return st;
    error = errno;
    return std::nullopt;
  }
  // Reached when no listed base has the serial any more, which the client sees as a missing file.
  error = ENOENT;
  return std::nullopt;
}

// Receives SEND's data into a scratch file, then pushes it with fakeadb; false when the client
// left (nothing reaches the base then).
bool sync_send(int client, const Device& device, const std::string& path_and_mode) {
  // The last comma splits the two, so commas in the file name survive: "a,b.txt,33188" gives
  // "a,b.txt" and 33188, which is 0100644 and leaves 0644 after the mask below.
  const auto comma = path_and_mode.rfind(',');
  const std::string remote = path_and_mode.substr(0, comma);
  unsigned long mode = 0644;
  try {
    mode = comma == std::string::npos ? 0644 : std::stoul(path_and_mode.substr(comma + 1));
  } catch (const std::exception&) {
    sync_fail(client, "invalid mode in '" + path_and_mode + "'");
    // The client's DATA messages are still unread, so the session has to end: the next read would
    // take them for a request.
    return false;
  }
  Scratch file(fs::path(remote).filename().string());
  std::ofstream out(file.path(), std::ios::binary);
  std::uint32_t mtime = 0;
  for (;;) {
    char head[8];
    if (!read_exact(client, head, 8))
      return false;
    const std::uint32_t size = le32(head + 4);
    // In DONE the number is the modification time in seconds, not a length.
    if (std::memcmp(head, "DONE", 4) == 0) {
      mtime = size;
      break;
    }
    if (std::memcmp(head, "DATA", 4) != 0 || size > kMaxSyncData) {
      sync_fail(client, "invalid data message");
      return false;
    }
    std::string data(size, '\0');
    if (!read_exact(client, data.data(), size))
      return false;
    out.write(data.data(), static_cast<std::streamsize>(size));
  }
  // Closed before the check, so an error that shows only when the last buffered bytes are flushed
  // is caught too.
  out.close();
  if (!out) {
    sync_fail(client, "couldn't write file: " + std::string(std::strerror(errno)));
    // DONE has been read and the stream stands at the next request, so the session can go on after
    // a failure.
    return true;
  }
  ::chmod(file.path().c_str(), static_cast<mode_t>(mode & 07777));
  // UTIME_OMIT leaves the access time alone. Mode and time are set after the last write, which
  // would change the time again, and before the push that reads the file.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  ::utimensat(AT_FDCWD, file.path().c_str(), times, 0);
  const auto done = run(client, device.serial, {"push", file.path().string(), remote});
  if (!done)
    return false;
  if (done->status != 0) {
    sync_fail(client, remote_reason(*done));
    return true;
  }
  std::string reply = "OKAY";
  put32(reply, 0);
  return write_all(client, reply);
}

// Pulls with fakeadb into a scratch file, then sends it as DATA messages.
bool sync_receive(int client, const Device& device, const std::string& remote) {
  Scratch file(fs::path(remote).filename().string());
  // The whole file is pulled before the first DATA goes out, so a failed pull is answered by FAIL
  // alone.
  const auto done = run(client, device.serial, {"pull", remote, file.path().string()});
  if (!done)
    return false;
  if (done->status != 0) {
    sync_fail(client, remote_reason(*done));
    return true;
  }
  std::ifstream in(file.path(), std::ios::binary);
  std::string buffer(kMaxSyncData, '\0');
  // The last read is usually short and ends the loop, so gcount tells how much of it is valid. A
  // file of 150000 bytes goes out as 65536, 65536 and 18928; an empty one sends just DONE.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0)
      break;
    std::string packet = "DATA";
    put32(packet, static_cast<std::uint32_t>(n));
    packet.append(buffer, 0, n);
    if (!write_all(client, packet))
      return false;
  }
  std::string end = "DONE";
  put32(end, 0);
  return write_all(client, end);
}

// Serves requests one after another until QUIT or until a handler returns false. False means that
// the client left or that the position in the stream is no longer known.
void sync(int client, const Device& device) {
  okay(client);
  for (;;) {
    char head[8];
    if (!read_exact(client, head, 8))
      return;
    const std::string id(head, 4);
    const std::uint32_t size = le32(head + 4);
    if (id == "QUIT")
      return;
    if (size > 1024) {
      sync_fail(client, "path too long");
      return;
    }
    std::string path(size, '\0');
    if (!read_exact(client, path.data(), size))
      return;
    // This older form has no error field, so a missing file is answered with three zeros. A link
    // is reported as itself.
    if (id == "STAT") {
      int error = 0;
      const auto st = device_stat(device, path, false, error);
      std::string reply = "STAT";
      put32(reply, st ? st->st_mode : 0);
      put32(reply, st ? static_cast<std::uint32_t>(st->st_size) : 0);
      put32(reply, st ? static_cast<std::uint32_t>(st->st_mtime) : 0);
      if (!write_all(client, reply))
        return;
    } else if (id == "STA2" || id == "LST2") {
      // STA2 follows a link at the end of the path and LST2 does not. Order and width of the
      // fields are fixed by the protocol: 72 bytes with the id, all sent even when an error makes
      // the rest zero.
      int error = 0;
      const auto st = device_stat(device, path, id == "STA2", error);
      std::string reply = id;
      put32(reply, st ? 0 : static_cast<std::uint32_t>(error));
      put64(reply, st ? st->st_dev : 0);
      put64(reply, st ? st->st_ino : 0);
      put32(reply, st ? st->st_mode : 0);
      put32(reply, st ? static_cast<std::uint32_t>(st->st_nlink) : 0);
      put32(reply, st ? st->st_uid : 0);
      put32(reply, st ? st->st_gid : 0);
      put64(reply, st ? static_cast<std::uint64_t>(st->st_size) : 0);
      put64(reply, st ? static_cast<std::uint64_t>(st->st_atime) : 0);
      put64(reply, st ? static_cast<std::uint64_t>(st->st_mtime) : 0);
      put64(reply, st ? static_cast<std::uint64_t>(st->st_ctime) : 0);
      if (!write_all(client, reply))
        return;
    } else if (id == "SEND") {
      if (!sync_send(client, device, path))
        return;
    } else if (id == "RECV") {
      if (!sync_receive(client, device, path))
        return;
    } else {
      sync_fail(client, "unknown sync request '" + id + "'");
      return;
    }
  }
}

// `exec:cmd package 'install' ... -S SIZE`: the APK follows on the connection; the answer is
// the package manager's status line.
void streamed_install(int client, const Device& device, const std::vector<std::string>& words) {
  std::vector<std::string> options;
  std::optional<std::uintmax_t> size;
  // Starts after "cmd package install". The size is taken out of the options because fakeadb is
  // given a file path instead of a stream.
  for (std::size_t i = 3; i < words.size(); ++i) {
    if (words[i] == "-S" && i + 1 < words.size()) {
      try {
        size = std::stoull(words[++i]);
      } catch (const std::exception&) {
        size.reset();
      }
    } else {
      options.push_back(words[i]);
    }
  }
  if (!size) {
    okay(client);
    write_all(client, "Error: APK content must be streamed with -S\n");
    return;
  }
  okay(client);
  Scratch apk("base.apk");
  {
    // The inner block closes the stream before fakeadb opens the file, so no bytes are left in its
    // buffer.
    std::ofstream out(apk.path(), std::ios::binary);
    std::string buffer(65536, '\0');
    // Exactly the announced number of bytes is read: the client keeps the connection open for the
    // answer, so there is no end of stream to wait for.
    for (std::uintmax_t left = *size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, buffer.size()));
      if (!read_exact(client, buffer.data(), n))
        return;
      out.write(buffer.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  std::vector<std::string> args{"install"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(apk.path().string());
  const auto done = run(client, device.serial, args);
  if (!done)
    return;
  if (done->status == 0) {
    write_all(client, "Success\n");
    return;
  }
  const std::string err = trimmed(done->err);
  // Text before "Failure" is cut off, and an error without that word is wrapped: "adb: x: Failure
  // [Y]" gives "Failure [Y]", while "no space" gives "Failure [no space]".
  const auto failure = err.find("Failure");
  write_all(client,
            (failure == std::string::npos ? "Failure [" + err + "]" : err.substr(failure)) + "\n");
}

// The words of a command line quoted the way the adb client quotes them.
std::vector<std::string> unquote(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (const char c : line) {
    if (quoted) {
      if (c == '\'')
        quoted = false;
      else
        word += c;
    } else if (c == '\'') {
      // The quote itself starts a word, so '' yields an empty word instead of none.
      quoted = in_word = true;
    } else if (c == ' ') {
      // Several spaces in a row add no empty words.
      if (in_word)
        words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word)
    words.push_back(word);
  return words;
}

// adbd's text services (root:, reboot:, remount:, exec:): everything said, then the end.
void text_service(int client, const Device& device, const std::vector<std::string>& args) {
  okay(client);
  const auto done = run(client, device.serial, args);
  if (done)
    write_all(client, done->out + done->err);
}

void device_service(int client, const Device& device, const std::string& service) {
  if (service.starts_with("shell")) {
    // The first colon ends the options, and later ones belong to the command. "shell,v2:ls" gives
    // ",v2" and "ls".
    const auto colon = service.find(':');
    if (colon == std::string::npos) {
      refuse(client, "invalid shell service");
      return;
    }
    shell(client, device, service.substr(5, colon - 5), service.substr(colon + 1));
  } else if (service == "sync:") {
    sync(client, device);
  } else if (service.starts_with("exec:")) {
    const auto words = unquote(service.substr(5));
    if (words.size() >= 3 && words[0] == "cmd" && words[1] == "package" && words[2] == "install") {
      streamed_install(client, device, words);
    } else {
      // The text is passed on as received, not as the split words, so that its quoting is still
      // there for the shell.
      text_service(client, device, {"shell", service.substr(5)});
    }
  } else if (service == "root:") {
    okay(client);
    const auto done = run(client, device.serial, {"root"});
    if (!done)
      return;
    write_all(client, done->out + done->err);
    // Only an answer that speaks of a restart takes the device away; otherwise it keeps its
    // transport id.
    if (done->out.find("restarting") != std::string::npos)
      device_left(device.serial, true);
  } else if (service == "reboot:") {
    okay(client);
    if (run(client, device.serial, {"reboot"}))
      device_left(device.serial, false);
  } else if (service == "remount:") {
    text_service(client, device, {"remount"});
  } else {
    refuse(client, "unknown service " + service);
  }
}

// ---- host requests ----

std::string device_list(bool long_form) {
  std::string list;
  for (const auto& d : devices()) {
    if (long_form) {
      char line[512];
      std::snprintf(line, sizeof line, "%-22s %s usb:1-1 transport_id:%llu\n", d.serial.c_str(),
                    d.state.c_str(), static_cast<unsigned long long>(d.transport));
      list += line;
    } else {
      list += d.serial + "\t" + d.state + "\n";
    }
  }
  return list;
}

// Splits "host-serial:S:rest", "host-usb:rest", ... into the selector and the rest; the serial
// may itself hold colons (host:port), so the rest is taken after the last known service start.
std::optional<std::pair<Selector, std::string>> parse_host(const std::string& request) {
  Selector s;
  std::string rest;
  if (request.starts_with("host:")) {
    rest = request.substr(5);
  } else if (request.starts_with("host-usb:")) {
    s.kind = Selector::Kind::usb;
    rest = request.substr(9);
  } else if (request.starts_with("host-local:")) {
    s.kind = Selector::Kind::local;
    rest = request.substr(11);
  } else if (request.starts_with("host-serial:")) {
    s.kind = Selector::Kind::serial;
    const std::string tail = request.substr(12);
    // Taking the last colon turns "host-serial:box:5555:get-state" into "box:5555" and
    // "get-state". It also means that the service after a serial cannot hold a colon itself.
    const auto colon = tail.rfind(':');
    if (colon == std::string::npos || colon == 0)
      return std::nullopt;
    s.serial = tail.substr(0, colon);
    rest = tail.substr(colon + 1);
  } else if (request.starts_with("host-transport-id:")) {
    s.kind = Selector::Kind::transport;
    const std::string tail = request.substr(18);
    const auto colon = tail.find(':');
    if (colon == std::string::npos)
      return std::nullopt;
    try {
      s.transport = std::stoull(tail.substr(0, colon));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    rest = tail.substr(colon + 1);
  } else {
    return std::nullopt;
  }
  return std::make_pair(s, rest);
}

// wait-for-TRANSPORT-STATE: the second OKAY comes when the state is reached; the client's
// leaving ends the wait.
void wait_for(int client, Selector selector, const std::string& what) {
  static const std::regex form("wait-for-(any|usb|local)-(device|disconnect)");
  std::smatch m;
  if (!std::regex_match(what, m, form)) {
    refuse(client, "unsupported wait: " + what);
    return;
  }
  // The word in the request narrows only a plain "host:" selector. A serial or transport id from
  // the prefix stays in force.
  if (selector.kind == Selector::Kind::any && m[1] == "usb")
    selector.kind = Selector::Kind::usb;
  const bool disconnect = m[2] == "disconnect";
  // This first OKAY accepts the wait, so a client must not take it for the state being reached.
  okay(client);
  for (;;) {
    // Any state is accepted here, so an unauthorized device still counts as present for
    // "disconnect", while a wait for "device" checks the state itself below.
    const auto found = acquire(selector, true);
    const bool here = std::holds_alternative<Device>(found);
    if (disconnect ? !here : here && std::get<Device>(found).state == "device") {
      okay(client);
      return;
    }
    pollfd fd{client, POLLIN, 0};
    // poll doubles as the pause between looks and returns early when the client sends something or
    // leaves.
    if (::poll(&fd, 1, static_cast<int>(kPoll.count())) > 0 && peer_gone(client))
      return;
  }
}

void connection(int client) {
  // Limits how long a read may block, so an idle client does not hold its thread for good. Waits
  // through poll are not affected.
  timeval idle{60, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  // Empty while host requests are expected. Once it is set, the next request is a device service
  // and the last one on this connection.
  std::optional<Device> transport;
  for (;;) {
    const auto request = read_request(client);
    if (!request)
      return;
    try {
      if (transport) {
        device_service(client, *transport, *request);
        return;
      }
      const auto host = parse_host(*request);
      if (!host) {
        refuse(client, "unknown request");
        return;
      }
      const auto& [selector, what] = *host;
      if (what == "version") {
        okay(client, kVersion);
      } else if (what == "host-features") {
        okay(client, kFeatures);
      } else if (what == "devices" || what == "devices-l") {
        okay(client, device_list(what == "devices-l"));
      } else if (what == "features" || what == "get-serialno" || what == "get-state") {
        const auto found = acquire(selector, what == "get-state");
        if (const auto* error = std::get_if<std::string>(&found)) {
          refuse(client, *error);
        } else {
          const auto& d = std::get<Device>(found);
          okay(client, what == "features"       ? kFeatures
                       : what == "get-serialno" ? d.serial
                                                : d.state);
        }
      } else if (what.starts_with("wait-for-")) {
        wait_for(client, selector, what);
      } else if (selector.kind == Selector::Kind::any &&
                 (what.starts_with("tport:") || what.starts_with("transport"))) {
        Selector target;
        // Both forms pick a device, but after "tport:" the client also expects its transport id,
        // as eight bytes following the OKAY.
        const bool with_id = what.starts_with("tport:");
        const std::string kind = with_id ? what.substr(6) : what;
        if (kind == "usb" || kind == "transport-usb") {
          target.kind = Selector::Kind::usb;
        } else if (kind == "local" || kind == "transport-local") {
          target.kind = Selector::Kind::local;
        } else if (kind == "any" || kind == "transport-any") {
          target.kind = Selector::Kind::any;
        } else if (kind.starts_with("serial:")) {
          target = {Selector::Kind::serial, kind.substr(7), 0};
        } else if (kind.starts_with("transport:")) {
          target = {Selector::Kind::serial, kind.substr(10), 0};
        } else if (kind.starts_with("transport-id:")) {
          target.kind = Selector::Kind::transport;
          // Text that is no number gives 0, and since ids start at 1 the lookup then finds no
          // device.
          target.transport = std::strtoull(kind.substr(13).c_str(), nullptr, 10);
        } else {
          refuse(client, "unknown transport request " + what);
          return;
        }
        auto found = acquire(target);
        if (const auto* error = std::get_if<std::string>(&found)) {
          refuse(client, *error);
          return;
        }
        transport = std::get<Device>(std::move(found));
        okay(client);
        if (with_id) {
          std::string id;
          put64(id, transport->transport);
          write_all(client, id);
        }
        // The one path that keeps the connection open for another request.
        continue;
      } else {
        refuse(client, "unknown host service " + what);
      }
      return;
    } catch (const std::exception& e) {
      // An exception that left a detached thread would end the whole process, so it is caught here
      // and costs only this connection.
      refuse(client, std::string("internal error: ") + e.what());
      return;
    }
  }
}

}  // namespace

// Returns only on failure: 2 without a link in the environment, 1 when the listening socket cannot
// be set up or accept fails for good. The death signal set first has the kernel kill this server
// when its parent ends.
int serve() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* link = std::getenv("DROVANE_FAKEBASE_ADB");
  if (link == nullptr || *link == '\0') {
    std::cerr << "fakeadb --serve: DROVANE_FAKEBASE_ADB names no fakeadb link\n";
    return 2;
  }
  ::setenv(kServedVariable, "1", 1);
  // Static, so that the detached threads never outlive it while the process serves.
  static Server state;
  server = &state;
  state.link = link;
  state.self = fs::read_symlink("/proc/self/exe");
  // Three levels above the link's name: a link /t/a/b/adb puts transfers in /t/server. The folder
  // is emptied first because the scratch numbers begin at 1 again in each run.
  state.scratch = fs::path(link).parent_path().parent_path().parent_path() / "server";
  std::error_code ec;
  fs::remove_all(state.scratch, ec);
  fs::create_directories(state.scratch);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname then reads back into `address`.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::cerr << "fakeadb --serve: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Printed only after listen, so a client that connects at once is queued and not refused. endl
  // flushes, as a reader on a pipe would otherwise wait for a full buffer.
  std::cout << ntohs(address.sin_port) << std::endl;
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // These failures pass. When descriptors have run out, the loop tries again until some
      // connection closes.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
        continue;
      return 1;
    }
    // The descriptor is captured by value and belongs to the thread from here on, which closes it
    // once connection() returns.
    std::thread([client] {
      connection(client);
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    }).detach();
  }
}

}  // namespace drovane::fakebase

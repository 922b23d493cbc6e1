#include "fakebase/sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace drovane::fakebase {

namespace fs = std::filesystem;

namespace {

// Host folders the sandbox borrows; a device entry of the same name is not shown.
const std::set<std::string>& host_entries() {
  static const std::set<std::string> names{"usr",    "bin",  "lib",  "lib32", "lib64",
                                           "libx32", "sbin", "proc", "dev",   ".fakebase"};
  return names;
}

const std::set<std::string>& system_partitions() {
  static const std::set<std::string> names{"system", "product", "vendor", "system_ext", "odm"};
  return names;
}

void add(std::vector<std::string>& argv, std::initializer_list<std::string> words) {
  argv.insert(argv.end(), words);
}

// The distribution's bwrap, else the first on PATH: a long PATH costs a failed exec per entry.
std::string bwrap_program() {
  std::error_code ec;
  return fs::exists("/usr/bin/bwrap", ec) ? "/usr/bin/bwrap" : "bwrap";
}

// The folder of tool links, made on first use: one bind instead of one link per tool.
fs::path tool_folder(const Layout& layout) {
  std::error_code ec;
  if (fs::is_symlink(layout.bin / tool_names().back(), ec))
    return layout.bin;
  fs::create_directories(layout.bin, ec);
  const fs::path program = layout.bin / "fakeadb";
  if (!fs::exists(program, ec))
    std::ofstream(program.string()).flush();  // the mount point
  for (const auto& tool : tool_names())
    fs::create_symlink("fakeadb", layout.bin / tool, ec);
  return layout.bin;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv)
    out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

const std::vector<std::string>& tool_names() {
  static const std::vector<std::string> names{"getprop", "setprop",    "pm",         "am", "cmd",
                                              "dumpsys", "restorecon", "chcon",      "ls", "df",
                                              "id",      "chown",      "app_process"};
  return names;
}

std::vector<std::string> sandbox_command(const Layout& layout, const Json& state,
                                         const fs::path& self,
                                         const std::vector<std::string>& command) {
  std::vector<std::string> argv{bwrap_program(), "--die-with-parent", "--unshare-pid"};
  add(argv, {"--ro-bind", "/usr", "/usr"});
  for (const char* name : {"bin", "lib", "lib32", "lib64", "libx32", "sbin"}) {
    const fs::path host = fs::path("/") / name;
    std::error_code ec;
    if (fs::is_symlink(host, ec)) {
      add(argv, {"--symlink", fs::read_symlink(host, ec).string(), host.string()});
    } else if (fs::is_directory(host, ec)) {
      add(argv, {"--ro-bind", host.string(), host.string()});
    }
  }
  add(argv, {"--proc", "/proc", "--dev", "/dev"});
  add(argv, {"--ro-bind", layout.boot_id_file.string(), "/proc/sys/kernel/random/boot_id"});

  const bool root = state.value("root", false);
  const bool system_writable = state.value("system_writable", false);
  std::error_code ec;
  for (fs::directory_iterator it(layout.tree, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (host_entries().contains(name))
      continue;
    const std::string inside = "/" + name;
    std::error_code kind;
    if (it->is_symlink(kind)) {
      add(argv, {"--symlink", fs::read_symlink(it->path(), kind).string(), inside});
      continue;
    }
    const bool locked =
        (system_partitions().contains(name) && !system_writable) || (name == "data" && !root);
    add(argv, {locked ? "--ro-bind" : "--bind", it->path().string(), inside});
  }
  if (!root && fs::is_directory(layout.tree / "data/local/tmp", ec)) {
    add(argv, {"--bind", (layout.tree / "data/local/tmp").string(), "/data/local/tmp"});
  }
  if (state.contains("volumes")) {
    for (const auto& [id, volume] : state["volumes"].items()) {
      const fs::path folder = layout.tree / "storage" / id;
      if (!volume.value("mounted", true) && fs::is_directory(folder, ec)) {
        add(argv, {"--ro-bind", folder.string(), "/storage/" + id});
      }
    }
  }

  add(argv, {"--bind", layout.state_dir.string(), kSandboxState});
  add(argv, {"--bind", layout.tree.string(), kSandboxTree});
  const std::string bin = kSandboxBin;
  add(argv, {"--ro-bind", tool_folder(layout).string(), bin});
  add(argv, {"--ro-bind", self.string(), bin + "/fakeadb"});
  add(argv, {"--remount-ro", "/"});

  add(argv, {"--clearenv", "--chdir", "/"});
  add(argv, {"--setenv", "PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin:/system/bin:/system/xbin"});
  add(argv, {"--setenv", "HOME", "/"});
  add(argv, {"--setenv", "TMPDIR", "/data/local/tmp"});
  add(argv, {"--setenv", "SQLITE_TMPDIR", "/data/local/tmp"});
  add(argv, {"--setenv", "LANG", "C.UTF-8"});
  add(argv, {"--setenv", "ANDROID_ROOT", "/system"});
  add(argv, {"--setenv", "ANDROID_DATA", "/data"});
  add(argv, {"--setenv", "EXTERNAL_STORAGE", "/sdcard"});
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

void exec_command(const std::vector<std::string>& argv) {
  auto args = c_argv(argv);
  ::execvp(args[0], args.data());
}

Finished run_command(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  Finished done;
  if (spawned != 0) {
    ::close(err_pipe[0]);
    done.status = 127;
    done.err = argv[0] + ": " + std::strerror(spawned);
    return done;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      done.err.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return done;
}

void run_quietly(const std::vector<std::string>& argv) {
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Finished done;
  try {
    done = run_command(argv, in, out);
  } catch (...) {
    ::close(in);
    ::close(out);
    throw;
  }
  ::close(in);
  ::close(out);
  if (done.status != 0)
    throw std::runtime_error(done.err.empty() ? argv.back() + ": failed" : done.err);
}

}  // namespace drovane::fakebase

// A stand-in for the device tool in the runner's tests, built for the platform under test. Its
// first argument chooses what it does:
//   args LOG A B ...   writes A, B, ... one a line to the file LOG and exits with 0
//   exit N OUT ERR     writes OUT on standard output and ERR on standard error, exits with N
//   flood N            writes N bytes on each output, in turns of 4 KiB, exits with 0
//   sleep PIDS         appends its process id to the file PIDS, then sleeps for a minute
//   tree PIDS          starts `sleep PIDS` itself (a process of its own on POSIX, forked),
//                      waits for its line, then does the same
//   detach PIDS MS     (POSIX) leaves behind a child in a session of its own that keeps both
//                      outputs open, writes its id to PIDS, and after MS milliseconds prints
//                      "late" and ends; the tool itself ends at once
// Arguments and file names are UTF-8 (read as wide characters on Windows).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Needs windows.h first.
#include <shellapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

#ifdef _WIN32
std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(result.size() - 1);
  return result;
}

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i)
    args.push_back(utf8(wide[i]));
  LocalFree(wide);
  return args;
}

unsigned long own_id() {
  return GetCurrentProcessId();
}
#else
std::vector<std::string> arguments(int argc, char** argv) {
  return {argv, argv + argc};
}

unsigned long own_id() {
  return static_cast<unsigned long>(::getpid());
}
#endif

void record_and_sleep(const std::filesystem::path& pids) {
  std::ofstream(pids, std::ios::app) << own_id() << '\n';
  std::this_thread::sleep_for(60s);
}

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    ++n;
  return n;
}

#ifdef _WIN32
// The child inherits our outputs, as the device tool's server does.
void start_sleeper(const std::string& pids) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep \"" + path_of(pids).native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info))
    std::exit(70);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  for (int i = 0; i < 600 && lines_in(path_of(pids)) == 0; ++i)
    std::this_thread::sleep_for(50ms);
}
#else
// The child shares our outputs and our process group.
void start_sleeper(const std::string& pids) {
  const pid_t child = ::fork();
  if (child < 0)
    std::exit(70);
  if (child == 0) {
    record_and_sleep(path_of(pids));
    ::_exit(0);
  }
  for (int i = 0; i < 600 && lines_in(path_of(pids)) == 0; ++i)
    std::this_thread::sleep_for(50ms);
}

void leave_detached(const std::string& pids, int milliseconds) {
  const pid_t child = ::fork();
  if (child < 0)
    std::exit(70);
  if (child == 0) {
    ::setsid();
    std::ofstream(path_of(pids), std::ios::app) << own_id() << '\n';
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    std::fputs("late", stdout);
    std::fflush(stdout);
    ::_exit(0);
  }
  for (int i = 0; i < 600 && lines_in(path_of(pids)) == 0; ++i)
    std::this_thread::sleep_for(10ms);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const auto args = arguments(argc, argv);
  if (args.size() >= 3 && args[1] == "args") {
    std::ofstream log(path_of(args[2]), std::ios::binary);
    for (std::size_t i = 3; i < args.size(); ++i)
      log << args[i] << '\n';
    return 0;
  }
  if (args.size() == 5 && args[1] == "exit") {
    std::fwrite(args[3].data(), 1, args[3].size(), stdout);
    std::fwrite(args[4].data(), 1, args[4].size(), stderr);
    return std::atoi(args[2].c_str());
  }
  if (args.size() == 3 && args[1] == "flood") {
    const std::string out(4096, 'o');
    const std::string err(4096, 'e');
    for (std::size_t left = std::stoul(args[2]); left > 0;) {
      const std::size_t n = std::min(left, out.size());
      std::fwrite(out.data(), 1, n, stdout);
      std::fflush(stdout);
      std::fwrite(err.data(), 1, n, stderr);
      left -= n;
    }
    return 0;
  }
  if (args.size() == 3 && args[1] == "sleep") {
    record_and_sleep(path_of(args[2]));
    return 0;
  }
  if (args.size() == 3 && args[1] == "tree") {
    start_sleeper(args[2]);
    record_and_sleep(path_of(args[2]));
    return 0;
  }
#ifndef _WIN32
  if (args.size() == 4 && args[1] == "detach") {
    leave_detached(args[2], std::atoi(args[3].c_str()));
    std::fputs("done", stdout);
    return 0;
  }
#endif
  return 64;
}

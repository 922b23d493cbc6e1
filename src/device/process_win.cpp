// The Windows side of the child-process runner: CreateProcessW without a console window, the
// outputs on overlapped named pipes, and a job object so that a kill also ends what the child
// started (the device tool starts its server that way).

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/windows/object_handle.hpp>

#include "common/errors.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"
#include "device/child_process.hpp"
#include "device/command_line_win.hpp"
#include "device/process.hpp"

namespace drovane {

// Adds one argument, quoted so that the usual Windows argument parsing in the child gives back the
// same text. An argument without blanks or quotes goes in unchanged; an empty one becomes "", as
// it would otherwise vanish from the line.
void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty())
    line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so their run is counted until the next
    // character is known. Before a quote they are doubled and one more escapes the quote: a"b
    // becomes "a\"b". Before anything else they stay as they are.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

namespace {

// The empty text returns early because MultiByteToWideChar treats a zero length as an error. The
// first call measures and the second converts; as the length is given explicitly, no terminator is
// counted or written.
std::wstring wide(std::string_view text) {
  if (text.empty())
    return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

// Takes the error code as a value, so that a caller can save it before a cleanup call replaces the
// thread's last error.
[[noreturn]] void fail(const std::filesystem::path& program, DWORD code) {
  const auto reason =
      boost::system::error_code(static_cast<int>(code), boost::system::system_category()).message();
  throw LocalIoError(decode_utf8(path_utf8(program) + ": " + reason));
}

// Sole owner of a kernel handle. CreateFileW and CreateNamedPipeW report failure as
// INVALID_HANDLE_VALUE, CreateJobObjectW as null; both are stored as null, so one test covers them
// all.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_ != nullptr)
      CloseHandle(h_);
  }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  // The swap leaves the old handle in `other`, whose destructor closes it.
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose read end is ours (overlapped, for the loop) and whose write end the child
// inherits. Anonymous pipes cannot do overlapped reads, hence a uniquely named one.
struct Pipe {
  Handle read;
  Handle write;
};

Pipe make_pipe() {
  // The process id separates running instances, the atomic counter the pipes of one process, also
  // when several threads make them.
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\drovane-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter.fetch_add(1));
  Pipe pipe;
  pipe.read = Handle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  // Without a read end the write end is not attempted, so callers need to test only `write`.
  if (!pipe.read)
    return pipe;
  // Only the write end is inheritable. It is opened without the overlapped flag, so the child gets
  // an ordinary blocking handle.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  return pipe;
}

}  // namespace

std::filesystem::path find_program(const std::filesystem::path& name) {
  if (name.has_parent_path())
    return name;
  const wchar_t* path = _wgetenv(L"PATH");
  if (path == nullptr)
    return name;
  const std::wstring_view dirs(path);
  // For "a;b" the passes cover 0 to 1 and 2 to 3, then start is 4 and the loop ends. Empty entries
  // are skipped.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(L';', start), dirs.size());
    const std::filesystem::path dir(dirs.substr(start, end - start));
    start = end + 1;
    if (dir.empty())
      continue;
    // The name as given comes before the one with .exe in each folder. A folder that cannot be
    // read counts as no match, since the error goes to `ec`.
    for (const auto& candidate : {dir / name, dir / (name.native() + L".exe")}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec))
        return candidate;
    }
  }
  return name;
}

namespace detail {

// Owns the job and, through exit_signal, the process handle. The job has no kill-on-close limit,
// so closing it leaves running what the child started.
struct ChildProcess::Native {
  Native(const asio::any_io_executor& ex, Handle j, HANDLE process)
      : job(std::move(j)), exit_signal(ex, process) {}

  Handle job;
  asio::windows::object_handle exit_signal;
};

ChildProcess::ChildProcess(const asio::any_io_executor& ex, const std::filesystem::path& program,
                           const std::vector<std::string>& args, asio::readable_pipe& out,
                           asio::readable_pipe& err) {
  // The child reads end of file at once from the null device instead of waiting for input.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();
  if (!input || !out_pipe.write || !err_pipe.write)
    fail(program, GetLastError());

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job)
    fail(program, GetLastError());

  // Only the three standard handles are inherited, not whatever else another thread has made
  // inheritable at the same moment.
  HANDLE inherited[] = {input.get(), out_pipe.write.get(), err_pipe.write.get()};
  SIZE_T attributes_size = 0;
  // This call is meant to fail: it only reports the size of the buffer needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
  std::vector<char> attributes_buffer(attributes_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_buffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size))
    fail(program, GetLastError());
  // The attribute list refers to `inherited` instead of copying it, so the array has to live until
  // the list is deleted.
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof(inherited), nullptr, nullptr)) {
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    fail(program, error);
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, which goes together with EXTENDED_STARTUPINFO_PRESENT
  // below.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out_pipe.write.get();
  startup.StartupInfo.hStdError = err_pipe.write.get();
  startup.lpAttributeList = attributes;

  std::wstring line;
  // The program is also argument zero, as the child expects. CreateProcessW gets it separately
  // too, so it does not have to find the program by parsing the line.
  append_argument(line, program.native());
  for (const auto& arg : args)
    append_argument(line, wide(arg));

  // Started suspended so that it is in the job before it can start anything of its own.
  PROCESS_INFORMATION info{};
  // The line is passed as a writable buffer because CreateProcessW may modify it. Handle
  // inheritance must be TRUE for the handle list to work.
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_SUSPENDED |
                                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                      nullptr, nullptr, &startup.StartupInfo, &info);
  // Saved before the cleanup call, which may change the last error.
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started)
    fail(program, start_error);
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  // On failure the child is still suspended and has run nothing, so it is ended and waited for
  // here; no ChildProcess exists yet that could reap it.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    fail(program, error);
  }
  ResumeThread(thread.get());

  // The read ends now belong to the caller's pipes. Our copies of the write ends close when the
  // constructor returns; left open, they would keep the reads from ever reaching the end.
  out.assign(out_pipe.read.release());
  err.assign(err_pipe.read.release());
  native_ = std::make_unique<Native>(ex, std::move(job), process.release());
}

ChildProcess::~ChildProcess() = default;

// The whole job goes: the child and everything it started that is still running.
void ChildProcess::kill() {
  // Does nothing after reap() has seen the exit, so a server left behind by a child that ended by
  // itself keeps running.
  if (!reaped_)
    TerminateJobObject(native_->job.get(), 1);
}

// Polls without blocking, then waits on the loop and polls again: the wait returns its error as a
// value, so its end alone does not prove an exit. The empty cancellation slot keeps a cancelled
// caller from breaking off the wait, so a child that must end is killed first.
Task<int> ChildProcess::reap() {
  auto& exit_signal = native_->exit_signal;
  while (WaitForSingleObject(exit_signal.native_handle(), 0) != WAIT_OBJECT_0) {
    co_await exit_signal.async_wait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
  DWORD status = 0;
  GetExitCodeProcess(exit_signal.native_handle(), &status);
  reaped_ = true;
  // Statuses above the int range turn negative: 0xC0000005 is returned as -1073741819.
  co_return static_cast<int>(status);
}

}  // namespace detail

}  // namespace drovane

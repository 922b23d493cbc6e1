// A test-only adb.exe for the client under Wine: runs the simulated base's adb (a Linux program,
// named by DROVANE_FORWARD_ADB) with the same arguments, hands on its output and exits with its
// status. Wine starts a Linux program without waiting for it, without its exit status and
// without a way to the client's pipes, so a shell around it writes both outputs and then the
// status to files that this program waits for. Windows paths among the arguments (the client's
// files to push or to pull into) become the Linux paths they are.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "device/command_line_win.hpp"

namespace {

using UnixFileName = char*(__cdecl*)(LPCWSTR);

std::wstring wide(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

// Wine's own mapping of a Windows path to the Linux one (kernel32's wine_get_unix_file_name).
std::wstring unix_path(UnixFileName to_unix, const std::wstring& path) {
  char* name = to_unix(path.c_str());
  if (name == nullptr)
    return path;
  const std::wstring result = wide(name);
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

bool windows_absolute(std::wstring_view arg) {
  return arg.size() >= 3 && std::iswalpha(arg[0]) && arg[1] == L':' &&
         (arg[2] == L'\\' || arg[2] == L'/');
}

// Writes the file to `to` as it is, then removes it.
void pass_on(const std::wstring& file, HANDLE to) {
  std::ifstream in(std::filesystem::path(file), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  DWORD written = 0;
  for (std::size_t done = 0; done < bytes.size(); done += written) {
    if (!WriteFile(to, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr))
      break;
  }
  DeleteFileW(file.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* adb = _wgetenv(L"DROVANE_FORWARD_ADB");
  const auto to_unix = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (adb == nullptr || to_unix == nullptr) {
    std::fputs("adb.exe (test stand-in): needs Wine and DROVANE_FORWARD_ADB\n", stderr);
    return 127;
  }
  wchar_t temp[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, temp) == 0)
    return 127;
  const std::wstring status =
      std::wstring(temp) + L"forward-adb-" + std::to_wstring(GetCurrentProcessId()) + L".status";

  std::wstring line;
  drovane::append_argument(line, L"Z:\\bin\\sh");
  drovane::append_argument(line, L"-c");
  drovane::append_argument(line,
                           L"s=$1; shift; \"$@\" >\"$s.out\" 2>\"$s.err\"; echo $? >\"$s.part\"; "
                           L"mv \"$s.part\" \"$s\"");
  drovane::append_argument(line, L"forward-adb");
  drovane::append_argument(line, unix_path(to_unix, status));
  drovane::append_argument(line, adb);
  for (int i = 1; i < argc; ++i)
    drovane::append_argument(line,
                             windows_absolute(argv[i]) ? unix_path(to_unix, argv[i]) : argv[i]);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "adb.exe (test stand-in): cannot start /bin/sh (%lu)\n", GetLastError());
    return 127;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // No deadline of its own: the client's deadline for the tool ends this program.
  while (GetFileAttributesW(status.c_str()) == INVALID_FILE_ATTRIBUTES)
    Sleep(5);
  pass_on(status + L".out", GetStdHandle(STD_OUTPUT_HANDLE));
  pass_on(status + L".err", GetStdHandle(STD_ERROR_HANDLE));
  int code = 127;
  std::ifstream(std::filesystem::path(status)) >> code;
  DeleteFileW(status.c_str());
  return code;
}

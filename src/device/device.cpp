#include "device/device.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/errors.hpp"
#include "common/resource.hpp"
#include "common/text.hpp"
#include "device/process.hpp"

namespace drovane {

namespace {

constexpr char kMainPackage[] = "com.vqz.bigdevice";

constexpr char kNoSingleBase[] = "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB.";

Clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The tool's standard error without the lines it prints when it starts its own server: they
// say nothing about the command.
std::string error_text(std::string_view err) {
  std::string kept;
  for (const auto line : lines_of(err)) {
    if (!line.starts_with("* daemon ")) {
      kept.append(line);
      kept += '\n';
    }
  }
  return strip(kept);
}

// The tool's own report of a failed push or pull, which it prints on standard output: its
// "adb: error: " lines.
std::string client_error(std::string_view out) {
  std::string kept;
  for (const auto line : lines_of(out)) {
    if (line.starts_with("adb: error: ")) {
      kept.append(line);
      kept += '\n';
    }
  }
  return strip(kept);
}

// The serial query's ways of saying that not exactly one usable base is attached.
bool no_single_base(std::string_view error) {
  constexpr std::string_view kinds[] = {
      "error: no devices",          "error: more than one device",
      "error: device unauthorized", "error: device still authorizing",
      "error: device offline",
  };
  for (const auto line : lines_of(error)) {
    for (const auto kind : kinds) {
      if (line.starts_with(kind))
        return true;
    }
  }
  return false;
}

using Purposes = std::pair<std::string_view, std::string_view>;

constexpr Purposes kToolPurposes[] = {
    {"push", "przesyłanie pliku do bazy"},
    {"pull", "odczyt pliku z bazy"},
    {"install", "instalacja aplikacji w bazie"},
    {"root", "przełączenie ADB bazy w tryb root"},
    {"remount", "odblokowanie partycji systemowej bazy"},
    {"reboot", "restart bazy"},
    {"get-serialno", "wykrywanie bazy"},
};

// By the program a shell line starts with.
constexpr Purposes kShellPurposes[] = {
    {"sha256sum", "obliczanie sumy SHA-256 pliku w bazie"},
    {"sh", "skrypt instalacyjny w bazie"},
    {"cp", "kopiowanie pliku w bazie"},
    {"dumpsys", "odczyt wersji aplikacji w bazie"},
    {"sync", "zapis danych na dysk bazy"},
    {"sqlite3", "zapis bazy ikon"},
};

template <std::size_t N>
std::optional<std::string> purpose_in(const Purposes (&table)[N], std::string_view name) {
  for (const auto& [known, purpose] : table) {
    if (known == name)
      return std::string(purpose);
  }
  return std::nullopt;
}

// What a device command is for, in the operator's words: by the tool's subcommand and, for a
// shell line, by the program it starts with.
std::string purpose_of(const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at < args.size() && (args[at] == "-s" || args[at] == "-d")) {
    at += args[at] == "-s" ? 2 : 1;
  }
  if (at >= args.size())
    return "polecenie ADB";
  const std::string& command = args[at];
  if (auto purpose = purpose_in(kToolPurposes, command))
    return *purpose;
  if (command != "shell" || at + 1 >= args.size())
    return "polecenie ADB " + command;
  const auto words = split(args[at + 1]);
  const std::string program = words.empty() ? std::string() : words.front();
  return purpose_in(kShellPurposes, program)
      .value_or("polecenie w bazie (" + cut(program, 40) + ")");
}

// Whole seconds as they are; anything else with a decimal comma.
std::string seconds_text(double seconds) {
  if (seconds == static_cast<double>(static_cast<long long>(seconds)))
    return std::to_string(static_cast<long long>(seconds));
  std::string text = std::to_string(seconds);
  while (text.back() == '0')
    text.pop_back();
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

}  // namespace

std::string timeout_text(const std::vector<std::string>& args, double timeout_seconds) {
  return "Przekroczono czas oczekiwania na bazę (" + seconds_text(timeout_seconds) +
         " s): " + purpose_of(args) + ".";
}

Device::Device() : Device(bundled_adb()) {}

Device::Device(std::filesystem::path adb) : adb_(find_program(adb)) {}

Task<std::string> Device::run(std::vector<std::string> args, double timeout_seconds) {
  ProcessOutput output;
  try {
    output = co_await run_process(adb_, args, to_duration(timeout_seconds));
  } catch (const TimeoutExpired&) {
    throw TimeoutExpired(timeout_text(args, timeout_seconds));
  }
  if (output.exit_status != 0) {
    const std::string out = decode_utf8(output.out);
    std::string text = error_text(decode_utf8(output.err));
    if (text.empty())
      text = client_error(out);
    text = cut(text, 500);
    const bool silent = text.empty() && strip(out).empty();
    if (text.empty())
      text = "Błąd USB";
    throw ToolFailure(text, output.exit_status, silent);
  }
  co_return strip(decode_utf8(output.out));
}

Task<std::string> Device::package_paths(std::vector<std::string> args, double timeout_seconds) {
  try {
    co_return co_await run(std::move(args), timeout_seconds);
  } catch (const ToolFailure& e) {
    if (e.exit_status() != 1 || !e.silent())
      throw;
  }
  co_return std::string();
}

Task<Json> Device::detect() {
  std::vector<std::string> query{"-d", "get-serialno"};
  std::string serial;
  try {
    serial = co_await run(std::move(query));
  } catch (const OperationError& e) {
    if (!no_single_base(e.what()))
      throw;
  }
  if (serial.empty() || serial == "unknown")
    throw OperationError(kNoSingleBase);
  serial_ = serial;
  std::vector<std::string> path_query{"-s", serial, "shell", "pm", "path", kMainPackage};
  const bool installed = (co_await package_paths(std::move(path_query))).starts_with("package:");
  if (!installed) {
    serial_.reset();
    throw OperationError("Na podłączonym urządzeniu nie wykryto aplikacji eRUVO.");
  }
  co_return co_await info();
}

Task<Json> Device::info() {
  if (!serial_)
    throw OperationError("Brak wybranego urządzenia.");
  const std::string serial = *serial_;
  Json record = Json::object();
  record["serial"] = serial;
  const std::pair<const char*, const char*> properties[] = {
      {"model", "ro.product.model"},
      {"android", "ro.build.version.release"},
      {"manufacturer", "ro.product.manufacturer"},
  };
  for (const auto& [key, property] : properties) {
    std::vector<std::string> args{"-s", serial, "shell", "getprop", property};
    record[key] = co_await run(std::move(args));
  }
  std::vector<std::string> df{"-s", serial, "shell", "df", "-h", "/sdcard"};
  record["storage"] = co_await run(std::move(df));
  co_return record;
}

}  // namespace drovane

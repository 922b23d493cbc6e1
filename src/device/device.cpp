#include "device/device.hpp"

#include "common/errors.hpp"
#include "common/resource.hpp"
#include "common/text.hpp"
#include "device/process.hpp"

namespace drovane {

namespace {

constexpr char kMainPackage[] = "com.vqz.bigdevice";

Clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

}  // namespace

Device::Device() : Device(bundled_adb()) {}

Device::Device(std::filesystem::path adb) : adb_(find_program(adb)) {}

Task<std::string> Device::run(std::vector<std::string> args, double timeout_seconds) {
  ProcessOutput output = co_await run_process(adb_, args, to_duration(timeout_seconds));
  if (output.exit_status != 0) {
    std::string text = cut(strip(decode_utf8(output.err)), 500);
    if (text.empty())
      text = "Błąd USB";
    throw OperationError(text, output.exit_status);
  }
  co_return strip(decode_utf8(output.out));
}

Task<Json> Device::detect() {
  std::vector<std::string> query{"-d", "get-serialno"};
  const std::string serial = co_await run(std::move(query));
  if (serial.empty() || serial == "unknown") {
    throw OperationError("Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB.");
  }
  serial_ = serial;
  std::vector<std::string> path_query{"-s", serial, "shell", "pm", "path", kMainPackage};
  const std::string path = co_await run(std::move(path_query));
  if (!path.starts_with("package:")) {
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

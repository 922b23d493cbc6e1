#include "scripted_device.hpp"

#include "common/errors.hpp"

namespace drovane::testing {

namespace {

constexpr char kModel[] = "Baza łączności Ż-7";
constexpr char kStorage[] =
    "Filesystem Size Used Avail Use% Mounted on\n/dev/fuse 25G 3G 22G 12% /";

std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty())
      line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace

ScriptedDevice::ScriptedDevice() : Device(std::filesystem::path("/nonexistent/adb")) {
  static_assert(std::string_view(kSerial) == "SER123");
  const std::string on = "-s SER123 shell ";
  answer("-d get-serialno", kSerial);
  answer(on + "pm path com.vqz.bigdevice", "package:/system/priv-app/Base/Base.apk");
  answer(on + "getprop ro.product.model", kModel);
  answer(on + "getprop ro.build.version.release", "11");
  answer(on + "getprop ro.product.manufacturer", "Drovane");
  answer(on + "df -h /sdcard", kStorage);
}

Json ScriptedDevice::info_record() {
  Json record = Json::object();
  record["serial"] = kSerial;
  record["model"] = kModel;
  record["android"] = "11";
  record["manufacturer"] = "Drovane";
  record["storage"] = kStorage;
  return record;
}

void ScriptedDevice::answer(const std::string& line, std::string output) {
  std::lock_guard lock(mutex_);
  table_[line] = Reply{Reply::Kind::output, std::move(output)};
}

void ScriptedDevice::fail(const std::string& line, std::string message) {
  std::lock_guard lock(mutex_);
  table_[line] = Reply{Reply::Kind::failure, std::move(message)};
}

void ScriptedDevice::hang(const std::string& line) {
  std::lock_guard lock(mutex_);
  table_[line] = Reply{Reply::Kind::hang, {}};
}

Task<std::string> ScriptedDevice::run(std::vector<std::string> args, double) {
  const std::string line = joined(args);
  Reply reply{Reply::Kind::failure, "unexpected command: " + line};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    if (auto found = table_.find(line); found != table_.end())
      reply = found->second;
  }
  switch (reply.kind) {
    case Reply::Kind::output:
      co_return reply.text;
    case Reply::Kind::failure:
      throw OperationError(reply.text, 1);
    case Reply::Kind::hang:
      break;
  }
  if (on_hang)
    on_hang();
  bool cancelled = false;
  try {
    co_await sleep_for(std::chrono::hours(1));
  } catch (const Cancelled&) {
    cancelled = true;
  }
  {
    std::lock_guard lock(mutex_);
    hang_cancelled_ = cancelled;
  }
  throw Cancelled();
}

std::vector<std::string> ScriptedDevice::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool ScriptedDevice::hang_cancelled() const {
  std::lock_guard lock(mutex_);
  return hang_cancelled_;
}

}  // namespace drovane::testing

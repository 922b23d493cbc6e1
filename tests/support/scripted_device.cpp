#include "support/scripted_device.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace drovane::testing {

namespace {

constexpr char kModel[] = "Baza łączności Ż-7";
constexpr char kStorage[] =
    "Filesystem Size Used Avail Use% Mounted on\n/dev/fuse 25G 3G 22G 12% /";

std::string bracketed(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args)
    out += (out.empty() ? "[" : "] [") + a;
  return out + "]";
}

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
  const std::string on = std::string("-s ") + kSerial + " shell ";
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

void ScriptedDevice::select(const std::string& serial) {
  {
    std::lock_guard lock(mutex_);
    table_.clear();
  }
  expect({"-d", "get-serialno"}, kDefaultTimeout, serial);
  expect({"-s", serial, "shell", "pm", "path", "com.vqz.bigdevice"}, kDefaultTimeout,
         "package:/data/app/base.apk");
  for (const char* property :
       {"ro.product.model", "ro.build.version.release", "ro.product.manufacturer"}) {
    expect({"-s", serial, "shell", "getprop", property}, kDefaultTimeout, "x");
  }
  expect({"-s", serial, "shell", "df", "-h", "/sdcard"}, kDefaultTimeout, "x");
  run_blocking(detect());
  std::lock_guard lock(mutex_);
  calls_.clear();
  finished_ = 0;
}

ScriptedDevice::Step ScriptedDevice::command(std::vector<std::string> args, double timeout,
                                             std::string out) {
  Step step;
  step.args = std::move(args);
  step.timeout = timeout;
  step.out = std::move(out);
  return step;
}

ScriptedDevice::Step ScriptedDevice::shell_line(const std::string& line, double timeout,
                                                std::string out) const {
  return command({"-s", serial().value_or("?"), "shell", line}, timeout, std::move(out));
}

ScriptedDevice::Step& ScriptedDevice::expect(Step step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
  return steps_.back();
}

ScriptedDevice::Step& ScriptedDevice::expect(std::vector<std::string> args, double timeout,
                                             std::string out) {
  return expect(command(std::move(args), timeout, std::move(out)));
}

ScriptedDevice::Step& ScriptedDevice::expect_shell(const std::string& line, double timeout,
                                                   std::string out) {
  return expect(shell_line(line, timeout, std::move(out)));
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

Task<std::string> ScriptedDevice::run(std::vector<std::string> args, double timeout_seconds) {
  std::optional<Step> step;
  std::optional<Reply> answer;
  bool scripted_only = false;
  {
    std::lock_guard lock(mutex_);
    scripted_only = table_.empty();
    calls_.push_back(args);
    if (!steps_.empty() && steps_.front().args == args) {
      step = std::move(steps_.front());
      steps_.pop_front();
    } else if (auto found = table_.find(joined(args)); found != table_.end()) {
      answer = found->second;
    } else if (!steps_.empty()) {
      ADD_FAILURE() << "command " << bracketed(args) << "\n expected "
                    << bracketed(steps_.front().args);
      steps_.pop_front();
      throw OperationError("wrong command", 1);
    }
  }
  if (step)
    co_return co_await play(std::move(*step), args, timeout_seconds);
  if (answer)
    co_return co_await reply(std::move(*answer));
  if (scripted_only)
    ADD_FAILURE() << "unexpected command " << bracketed(args);
  throw OperationError("unexpected command: " + joined(args), 1);
}

Task<std::string> ScriptedDevice::play(Step step, const std::vector<std::string>& args,
                                       double timeout_seconds) {
  EXPECT_DOUBLE_EQ(timeout_seconds, step.timeout) << "deadline of " << bracketed(args);
  if (step.on_start)
    step.on_start();
  if (step.hang)
    co_await sleep_for(std::chrono::hours(1));
  if (step.delay != Clock::duration::zero())
    co_await sleep_for(step.delay);
  {
    std::lock_guard lock(mutex_);
    ++finished_;
  }
  if (step.status != 0) {
    throw ToolFailure(step.err.empty() ? "Błąd USB" : step.err, step.status,
                      step.err.empty() && step.out.empty());
  }
  co_return strip(step.out);
}

Task<std::string> ScriptedDevice::reply(Reply reply) {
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

std::size_t ScriptedDevice::pending() const {
  std::lock_guard lock(mutex_);
  return steps_.size();
}

std::vector<std::vector<std::string>> ScriptedDevice::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ScriptedDevice::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool ScriptedDevice::hang_cancelled() const {
  std::lock_guard lock(mutex_);
  return hang_cancelled_;
}

}  // namespace drovane::testing

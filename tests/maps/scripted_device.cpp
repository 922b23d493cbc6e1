#include "scripted_device.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace drovane::testing {

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args)
    out += (out.empty() ? "[" : "] [") + a;
  return out + "]";
}

}  // namespace

ScriptedDevice::ScriptedDevice() : Device(std::filesystem::path("/nonexistent/adb")) {}

void ScriptedDevice::select(const std::string& serial) {
  expect({"-d", "get-serialno"}, kDefaultTimeout, serial);
  expect({"-s", serial, "shell", "pm", "path", "com.vqz.bigdevice"}, kDefaultTimeout,
         "package:/data/app/base.apk");
  for (const char* property :
       {"ro.product.model", "ro.build.version.release", "ro.product.manufacturer"}) {
    expect({"-s", serial, "shell", "getprop", property}, kDefaultTimeout, "x");
  }
  expect({"-s", serial, "shell", "df", "-h", "/sdcard"}, kDefaultTimeout, "x");
  run_blocking(detect());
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

Task<std::string> ScriptedDevice::run(std::vector<std::string> args, double timeout_seconds) {
  calls_.push_back(args);
  if (steps_.empty()) {
    ADD_FAILURE() << "unexpected command " << joined(args);
    throw OperationError("unexpected command", 1);
  }
  Step step = std::move(steps_.front());
  steps_.pop_front();
  if (args != step.args) {
    ADD_FAILURE() << "command " << joined(args) << "\n expected " << joined(step.args);
    throw OperationError("wrong command", 1);
  }
  EXPECT_DOUBLE_EQ(timeout_seconds, step.timeout) << "deadline of " << joined(args);
  if (step.on_start)
    step.on_start();
  if (step.hang)
    co_await sleep_for(std::chrono::hours(1));
  if (step.delay != Clock::duration::zero())
    co_await sleep_for(step.delay);
  ++finished_;
  if (step.status != 0) {
    throw ToolFailure(step.err.empty() ? "Błąd USB" : step.err, step.status,
                      step.err.empty() && step.out.empty());
  }
  co_return strip(step.out);
}

}  // namespace drovane::testing

#pragma once

// Drives a simulated base through the production Device bridge, one blocking call at a time.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/errors.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "fakebase/links.hpp"

namespace drovane::fakebase_testing {

struct Failure {
  std::string message;
  std::optional<int> status;
};

class BaseTest : public ::testing::Test {
 protected:
  explicit BaseTest(FakeBase::Options options = {})
      : base(std::move(options)), device(base.adb()) {}
  explicit BaseTest(FakeBase::Link link) : BaseTest(FakeBase::Options{.link = link}) {}

  // Device::run with `args` as given; its trimmed output.
  std::string run(std::vector<std::string> args, double timeout = 15) {
    return run_blocking(device.run(std::move(args), timeout));
  }

  // "-s SERIAL" then `args`.
  std::string adb(std::vector<std::string> args, double timeout = 15) {
    args.insert(args.begin(), {"-s", base.serial()});
    return run(std::move(args), timeout);
  }

  // One shell line, as the receivers send it: "-s SERIAL shell LINE".
  std::string sh(const std::string& line, double timeout = 15) {
    return adb({"shell", line}, timeout);
  }

  // The OperationError of a call that must fail.
  Failure fails(std::vector<std::string> args, bool on_base = true) {
    if (on_base)
      args.insert(args.begin(), {"-s", base.serial()});
    try {
      const std::string out = run(args);
      ADD_FAILURE() << "succeeded with: " << out;
    } catch (const OperationError& e) {
      return {e.what(), e.exit_status()};
    }
    return {};
  }

  Failure sh_fails(const std::string& line) { return fails({"shell", line}); }

  bool real_adb() const { return base.link() == FakeBase::Link::real_adb; }

  FakeBase base;
  Device device;
};

using LinkedBaseTest = testing::BothLinks<BaseTest>;

}  // namespace drovane::fakebase_testing

// The sweep as tests, one per operation. By default each runs the short form (every failure, and
// hangs and stops at a fixed subset of the commands); DROVANE_SWEEP=full runs every kind at every
// command. The table of all operations run is printed at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "sweep.hpp"

namespace drovane::sweep {
namespace {

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (auto part : {map_rows(), session_rows(), personal_rows(), welmira_rows(), service_rows()}) {
    for (auto& r : part)
      rows.push_back(std::move(r));
  }
  return rows;
}

bool full_sweep() {
  const char* mode = std::getenv("DROVANE_SWEEP");
  return mode != nullptr && std::string(mode) == "full";
}

class Reports : public ::testing::Environment {
 public:
  void add(RowReport report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }

  void SetUp() override { start_ = std::chrono::steady_clock::now(); }

  void TearDown() override {
    if (reports_.empty())
      return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::cout << "\nFault-injection sweep (" << (full_sweep() ? "full" : "short") << ")\n"
              << table(reports_, seconds) << std::flush;
    // One line per operation for a script that runs the operations side by side.
    if (const char* file = std::getenv("DROVANE_SWEEP_RECORD")) {
      std::ofstream out(file, std::ios::app);
      for (const auto& r : reports_)
        out << record_line(r) << "\n";
    }
  }

 private:
  std::mutex mutex_;
  std::vector<RowReport> reports_;
  std::chrono::steady_clock::time_point start_;
};

Reports* const reports = static_cast<Reports*>(::testing::AddGlobalTestEnvironment(new Reports));

std::string test_name(const std::string& row) {
  std::string name;
  for (const char c : row) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      name += c;
  }
  return name;
}

class Sweep : public ::testing::TestWithParam<Row> {};

TEST_P(Sweep, EveryFaultAtEveryCommandKeepsTheInvariants) {
  Plan plan;
  plan.full = full_sweep();
  RowReport report = sweep_row(GetParam(), plan);
  EXPECT_FALSE(report.commands.empty()) << "no device commands recorded";
  for (const auto& what : report.violations)
    ADD_FAILURE() << GetParam().name << ": " << what;
  reports->add(std::move(report));
}

INSTANTIATE_TEST_SUITE_P(Operations, Sweep, ::testing::ValuesIn(all_rows()),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace drovane::sweep

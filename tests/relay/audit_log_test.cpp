#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "relay/audit.hpp"

namespace drovane {
namespace {

// Two runs of the relay appended to one file, as the relay writes it.
std::vector<std::string> two_runs() {
  std::vector<std::string> lines;
  for (int run = 0; run < 2; ++run) {
    std::string previous;
    if (!lines.empty())
      previous = lines.back().substr(lines.back().size() - 64);
    AuditLog log([&](std::string_view line) { lines.emplace_back(line); }, previous);
    log.write("created", {{"code", mask_code("7A1B2C3D4E", 1)}, {"addr", "192.0.2.1"}});
    log.write("connected", {{"role", "client"}, {"key", "Anna K."}});
    log.write("closed", {{"reason", "closed"}});
  }
  return lines;
}

AuditLogCheck check(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  std::istringstream in(text);
  return check_audit_log(in);
}

TEST(AuditLogTest, LinesCarryAChainThatVerifies) {
  const auto lines = two_runs();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[0].find(" log_start chain="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" created code=7********* addr=192.0.2.1 chain="), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" key=\"Anna K.\" chain="), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find(" log_continued chain="), std::string::npos) << lines[4];
  const AuditLogCheck intact = check(lines);
  EXPECT_EQ(intact.lines, 8u);
  EXPECT_FALSE(intact.broken_line.has_value());
  EXPECT_FALSE(check({}).broken_line.has_value());
}

TEST(AuditLogTest, FindsTheFirstLineThatWasTamperedWith) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> tamper;
    std::size_t broken_line;
  };
  const Case cases[] = {
      {"one character of a field", [](auto& l) { l[2][l[2].find("client")] = 'C'; }, 3},
      {"one character of the time", [](auto& l) { l[6][3] = l[6][3] == '9' ? '8' : '9'; }, 7},
      {"one digit of a chain value", [](auto& l) { l[1].back() = l[1].back() == '0' ? '1' : '0'; },
       2},
      {"a line removed", [](auto& l) { l.erase(l.begin() + 2); }, 3},
      {"the last line of the first run removed", [](auto& l) { l.erase(l.begin() + 3); }, 4},
      {"the first line removed", [](auto& l) { l.erase(l.begin()); }, 1},
      {"the start of the second run removed", [](auto& l) { l.erase(l.begin() + 4); }, 5},
      {"the first run removed", [](auto& l) { l.erase(l.begin(), l.begin() + 4); }, 1},
      {"two lines swapped", [](auto& l) { std::swap(l[1], l[2]); }, 2},
      {"two runs swapped", [](auto& l) { std::rotate(l.begin(), l.begin() + 4, l.end()); }, 1},
      {"a line added", [](auto& l) { l.insert(l.begin() + 2, l[1]); }, 3},
      {"the chain field cut off", [](auto& l) { l[5] = l[5].substr(0, l[5].find(" chain=")); }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = two_runs();
    c.tamper(lines);
    EXPECT_EQ(check(lines).broken_line, c.broken_line);
  }
}

}  // namespace
}  // namespace drovane

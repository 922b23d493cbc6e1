#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "relay/audit.hpp"

namespace drovane {
namespace {

constexpr std::string_view kKey = "audit-log-test-key-0123456789abcdef0123456789";

using Fault = AuditLogCheck::Fault;
using Problems = std::vector<AuditLogCheck::Problem>;

// One run of the relay appending to `lines`, as the relay writes it.
void run(std::vector<std::string>& lines, std::string_view key = kKey) {
  std::string previous;
  if (!lines.empty())
    previous = lines.back().substr(lines.back().size() - 64);
  AuditLog log([&](std::string_view line) { lines.emplace_back(line); }, std::string(key),
               previous);
  log.write("created", {{"code", mask_code("7A1B2C3D4E", 1)}, {"addr", "192.0.2.1"}});
  log.write("connected", {{"role", "client"}, {"key", "Anna K."}});
  log.write("closed", {{"reason", "closed"}});
}

std::vector<std::string> two_runs() {
  std::vector<std::string> lines;
  run(lines);
  run(lines);
  return lines;
}

std::string text_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

AuditLogCheck check_text(const std::string& text) {
  std::istringstream in(text);
  return check_audit_log(in, kKey);
}

AuditLogCheck check(const std::vector<std::string>& lines) {
  return check_text(text_of(lines));
}

TEST(AuditLogTest, LinesCarryAKeyedChainThatVerifies) {
  const auto lines = two_runs();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines[0].find(" log_start chain="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" created code=7********* addr=192.0.2.1 chain="), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" key=\"Anna K.\" chain="), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find(" log_end chain="), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find(" log_continued chain="), std::string::npos) << lines[5];
  const AuditLogCheck intact = check(lines);
  EXPECT_EQ(intact.lines, 10u);
  EXPECT_EQ(intact.problems, Problems{});
  EXPECT_TRUE(intact.intact());
  for (const auto& line : lines)
    EXPECT_EQ(line.find(kKey), std::string::npos);
}

// Every way of changing the log shows, also the ones that keep each line well-formed.
TEST(AuditLogTest, FindsWhatWasChangedRemovedOrCut) {
  // A whole log rewritten and its chain recomputed, as anyone without the key would.
  const auto recomputed = [](std::vector<std::string>& l) {
    std::string previous;
    for (auto& line : l) {
      const std::string body = line.substr(0, line.size() - 71);
      const std::string edited = body.find("192.0.2.1") != std::string::npos
                                     ? body.substr(0, body.find("192.0.2.1")) + "192.0.2.99"
                                     : body;
      previous = sha256_hex(previous + "\n" + edited);
      line = edited + " chain=" + previous;
    }
  };
  const auto p = [](std::size_t line, Fault fault) { return AuditLogCheck::Problem{line, fault}; };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> tamper;
    Problems problems;
    bool ended;
  };
  const Case cases[] = {
      {"one character of a field",
       [](auto& l) { l[2][l[2].find("client")] = 'C'; },
       {p(3, Fault::changed)},
       true},
      {"one character of the time",
       [](auto& l) { l[7][3] = l[7][3] == '9' ? '8' : '9'; },
       {p(8, Fault::changed)},
       true},
      {"a line removed", [](auto& l) { l.erase(l.begin() + 2); }, {p(3, Fault::changed)}, true},
      {"the first line removed", [](auto& l) { l.erase(l.begin()); }, {p(1, Fault::changed)}, true},
      {"the start of the second run removed",
       [](auto& l) { l.erase(l.begin() + 5); },
       {p(6, Fault::changed)},
       true},
      {"two lines swapped",
       [](auto& l) { std::swap(l[1], l[2]); },
       {p(2, Fault::changed), p(3, Fault::changed), p(4, Fault::changed)},
       true},
      {"a line added",
       [](auto& l) { l.insert(l.begin() + 2, l[1]); },
       {p(3, Fault::changed)},
       true},
      {"rewritten with the chain recomputed",
       recomputed,
       {p(1, Fault::changed), p(2, Fault::changed), p(3, Fault::changed), p(4, Fault::changed),
        p(5, Fault::changed), p(6, Fault::changed), p(7, Fault::changed), p(8, Fault::changed),
        p(9, Fault::changed), p(10, Fault::changed)},
       true},
      {"the last lines removed", [](auto& l) { l.resize(8); }, {}, false},
      {"only the first line left", [](auto& l) { l.resize(1); }, {}, false},
      {"the chain field cut off",
       [](auto& l) { l[6] = l[6].substr(0, l[6].find(" chain=")); },
       {p(7, Fault::damaged), p(8, Fault::changed)},
       true},
      // A second run that goes on where lines of the first were cut off: its start shows it.
      {"the end of the first run removed before the second",
       [](auto& l) { l.erase(l.begin() + 3, l.begin() + 5); },
       {p(4, Fault::changed)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = two_runs();
    c.tamper(lines);
    const AuditLogCheck result = check(lines);
    EXPECT_EQ(result.problems, c.problems);
    EXPECT_EQ(result.ended, c.ended);
    EXPECT_FALSE(result.intact());
  }
  EXPECT_FALSE(check_text("").intact());
  EXPECT_EQ(check_text("").lines, 0u);
}

// The relay stopped in the middle of a line, and its next run appended after it: the cut line
// and the run without an end show, and everything after them is still checked.
TEST(AuditLogTest, ARunAfterACutLineIsCheckedOnItsOwnFreshLine) {
  const auto folder = std::filesystem::temp_directory_path() / "drovane-audit-test";
  std::filesystem::create_directories(folder);
  const auto file = folder / "audit.log";
  std::vector<std::string> first;
  run(first);
  first.pop_back();  // the run was killed: no end
  const std::string cut = text_of(first) + first.back().substr(0, 30);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;

  const AuditLogTail tail = audit_log_tail(file);
  EXPECT_TRUE(tail.cut);
  EXPECT_EQ(tail.chain, first.back().substr(first.back().size() - 64));
  std::vector<std::string> lines = first;
  run(lines);
  std::string text = cut + "\n";
  for (std::size_t i = first.size(); i < lines.size(); ++i)
    text += lines[i] + "\n";
  std::filesystem::remove_all(folder);

  const AuditLogCheck result = check_text(text);
  EXPECT_EQ(result.lines, first.size() + 1 + 5);
  EXPECT_EQ(result.problems,
            (Problems{{first.size() + 1, Fault::damaged}, {first.size() + 2, Fault::unended_run}}));
  EXPECT_TRUE(result.ended);
  // A log that ends cleanly is found whole.
  EXPECT_FALSE(audit_log_tail(folder / "missing.log").cut);
}

// A line beyond the bound is damaged and is not kept whole while it is read past.
TEST(AuditLogTest, AnOverlongLineIsDamagedAndTheRestStillChecked) {
  auto lines = two_runs();
  lines.insert(lines.begin() + 3, std::string(kMaxAuditLine + 10, 'x') + lines[2].substr(30));
  const AuditLogCheck result = check(lines);
  EXPECT_EQ(result.problems, (Problems{{4, Fault::damaged}}));
  EXPECT_TRUE(result.ended);
}

}  // namespace
}  // namespace drovane

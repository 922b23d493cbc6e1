#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>

#include "app/event_queue.hpp"
#include "app/image.hpp"
#include "app/key_file.hpp"
#include "app/window.hpp"

namespace drovane {
namespace {

std::string chars(std::size_t n, const std::string& c = "k") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += c;
  return s;
}

struct KeyCase {
  const char* name;
  std::string file;
  std::optional<std::string> key;
};

TEST(KeyFile, TakesTheKeyByTheFileRules) {
  const std::string k40 = chars(40);
  const std::string other = chars(40, "z");
  const KeyCase cases[] = {
      {"39 characters", chars(39), std::nullopt},
      {"40 characters", k40, k40},
      {"256 characters", chars(256), chars(256)},
      {"257 characters", chars(257), std::nullopt},
      {"40 two-byte characters count as 40", chars(40, "ż"), chars(40, "ż")},
      {"inner blank", chars(20) + " " + chars(20), std::nullopt},
      {"inner no-break space", chars(20) + "\u00a0" + chars(20), std::nullopt},
      {"white space around the content", " \t\n" + k40 + "\r\n\n", k40},
      {"byte-order mark", "\xEF\xBB\xBF" + k40, k40},
      {"byte-order mark before a key line", "\xEF\xBB\xBFOPERATOR_KEY=" + k40 + "\n", k40},
      {"key line", "OPERATOR_KEY=" + k40, k40},
      {"key line among others", "# klucz\nRELAY=x\nOPERATOR_KEY=" + k40 + "\nOTHER=1\n", k40},
      {"key line with CRLF", "A=1\r\nOPERATOR_KEY=" + k40 + "\r\nB=2", k40},
      {"blanks after the equals sign are trimmed", "OPERATOR_KEY=  " + k40 + "  \nX=1", k40},
      {"of two key lines the first counts", "OPERATOR_KEY=" + k40 + "\nOPERATOR_KEY=" + other, k40},
      {"the first key line counts even when invalid", "OPERATOR_KEY=short\nOPERATOR_KEY=" + other,
       std::nullopt},
      {"blanks around the equals sign", "OPERATOR_KEY = " + k40, std::nullopt},
      {"indented key line after the first", "A=1\n  OPERATOR_KEY=" + k40, std::nullopt},
      {"indented first line is trimmed with the content", "   OPERATOR_KEY=" + k40, k40},
      {"empty key line does not fall back to the content", "OPERATOR_KEY=\n" + k40, std::nullopt},
      {"the prefix is case-sensitive", "operator_key=" + k40, "operator_key=" + k40},
      {"a form feed starts a line", "A=1\fOPERATOR_KEY=" + k40, k40},
      {"not UTF-8", "\xFF" + k40, std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(parse_key_file(c.file), c.key) << c.name;
  }
}

TEST(EventQueue, HandsOutEventsInOrderAcrossThreads) {
  EventQueue queue;
  EXPECT_FALSE(queue.try_pop().has_value());

  constexpr int kPerThread = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&queue, t] {
      for (int i = 0; i < kPerThread; ++i)
        queue.push(Event{std::to_string(t), i});
    });
  }
  for (auto& w : writers)
    w.join();

  int next[4] = {0, 0, 0, 0};
  int total = 0;
  while (auto event = queue.try_pop()) {
    const int t = std::stoi(event->kind);
    EXPECT_EQ(event->data.get<int>(), next[t]) << "writer " << t;
    next[t] = event->data.get<int>() + 1;
    ++total;
  }
  EXPECT_EQ(total, 4 * kPerThread);
}

TEST(CodeFormat, JoinsTwoGroupsWithAHyphen) {
  EXPECT_EQ(format_code("ABCDE12345"), "ABCDE-12345");
  EXPECT_EQ(format_code("ABC"), "ABC-");
  EXPECT_EQ(format_code(""), "-");
  EXPECT_EQ(format_code("ŁÓDŹŻ12"), "ŁÓDŹŻ-12");
}

TEST(WrapLength, FollowsTheCanvasWithAFloor) {
  EXPECT_EQ(wrap_length_for(400), 300);
  EXPECT_EQ(wrap_length_for(430), 300);
  EXPECT_EQ(wrap_length_for(431), 301);
  EXPECT_EQ(wrap_length_for(1000), 870);
}

TEST(Subsample, KeepsEverySeventhPixelStartingWithTheFirst) {
  QImage image(15, 8, QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, qRgba(x, y, 0, 255));
  }
  const QImage reduced = subsample(image, 7);
  ASSERT_EQ(reduced.size(), QSize(3, 2));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(reduced.pixel(x, y), qRgba(7 * x, 7 * y, 0, 255)) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace drovane

// The whole-job progress of the service tools and the way they write sizes and times.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tools_format.hpp"
#include "app/tools_job.hpp"
#include "common/errors.hpp"
#include "common/progress.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = JobProgress::Clock;

TEST(ToolsFormat, SizesCountsAndTimesInOnePolishSystem) {
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"},          {999, "999 B"},          {1000, "1,0 kB"},
      {1048576, "1,0 MB"}, {262144000, "262,1 MB"}, {2100000000, "2,1 GB"},
  };
  for (const auto& [bytes, text] : sizes)
    EXPECT_EQ(size_text(bytes), QString::fromUtf8(text)) << bytes;
  EXPECT_EQ(exact_size_text(4231549), QString::fromUtf8("4\u00A0231\u00A0549\u00A0B"));
  EXPECT_EQ(exact_size_text(999), QString::fromUtf8("999\u00A0B"));
  EXPECT_EQ(bytes_of_text(1200000000, 2100000000), QString("1,2 z 2,1 GB"));
  EXPECT_EQ(bytes_of_text(500000, 2100000000), QString("0,0 z 2,1 GB"));
  EXPECT_EQ(duration_text(41s), QString("0:41"));
  EXPECT_EQ(duration_text(725s), QString("12:05"));
  EXPECT_EQ(duration_text(3723s), QString("1:02:03"));
}

TEST(ToolsFormat, LocalChecksSayWhatIsWrongAndWhatToDoInPolish) {
  const auto text = [](auto failure) {
    return local_check_text(std::make_exception_ptr(failure), "mapa.zip");
  };
  EXPECT_EQ(text(BadArchive("Not a zip archive")),
            QString("mapa.zip: to nie jest archiwum ZIP albo plik jest uszkodzony. Wybierz "
                    "właściwy plik ZIP."));
  EXPECT_EQ(text(LocalIoError("/x/mapa.zip: No such file or directory")),
            QString("mapa.zip: nie można odczytać pliku na tym komputerze. Sprawdź, czy plik "
                    "istnieje i czy jest dostępny, i wybierz go ponownie."));
  // The checks' own refusals are Polish already and keep their words.
  EXPECT_EQ(text(ValidationError("Paczka nie zawiera kafelków mapy.")),
            QString("mapa.zip: Paczka nie zawiera kafelków mapy."));
}

TEST(ToolsFormat, ARefusalWithoutANextStepGetsOne) {
  const QString missing = with_next_step("Brak paczki Map w Panelu Klienta.");
  EXPECT_TRUE(missing.startsWith("Brak paczki Map w Panelu Klienta.\nPrzyczyna: "));
  EXPECT_NE(missing.indexOf("Co dalej: "), -1);
  EXPECT_NE(with_next_step("Plik serwisowy nie przeszedł kontroli integralności: help.apk")
                .indexOf("Co dalej: "),
            -1);
  // A text that says what to do already stays as it is.
  EXPECT_EQ(with_next_step("Paczka zmieniła się od odczytu listy. Odśwież listę."),
            QString("Paczka zmieniła się od odczytu listy. Odśwież listę."));
}

Event progress(std::int64_t done, std::int64_t total) {
  return Event{"progress", transfer_progress(done, total, "Przesyłanie do klienta: a.zip")};
}

// Two packages of 10 MB: each is sent in 10 s and then handled by the client for 30 s.
TEST(JobProgress, AnUploadCountsTheClientsWorkAfterTheLastByte) {
  constexpr std::int64_t kSize = 10'000'000;
  JobProgress job;
  Clock::time_point now{1h};
  job.start(JobProgress::Kind::upload, {{"A_zip1.zip", kSize}, {"A_zip2.zip", kSize}}, "Wgrywanie",
            now);
  const auto send_package = [&] {
    for (int second = 0; second <= 10; ++second) {
      job.follow(progress(kSize * second / 10, kSize), now);
      if (second < 10)
        now += 1s;
    }
    job.follow(Event{"progress", Json{{"value", 100.0}, {"text", "Zapis i weryfikacja w eRUVO…"}}},
               now);
  };

  send_package();
  // All bytes of the first package are sent, yet the job is far from done: until the client's
  // pace is known it counts as fast as the sending, so half of the first package's work is left.
  JobProgress::View view = job.view(now);
  EXPECT_EQ(view.percent, 25);
  EXPECT_EQ(view.phase, QString("Zapis i weryfikacja w eRUVO…"));
  EXPECT_NE(view.detail.indexOf("10,0 z 20,0 MB"), -1) << view.detail.toStdString();
  EXPECT_NE(view.detail.indexOf("paczka 1 z 2"), -1);
  // Time left: 10 s of client work on package 1, 10 s of sending and 10 s of client on 2.
  EXPECT_NE(view.detail.indexOf("zostało około 0:30 (całe zadanie)"), -1)
      << view.detail.toStdString();

  job.follow(Event{"status", "Zapisywanie mapy w eRUVO przez USB…"}, now);
  now += 30s;
  EXPECT_EQ(job.view(now).phase, QString("Zapisywanie mapy w eRUVO przez USB…"));
  // Past the estimate the bar waits short of the package's end for the client's word.
  EXPECT_LT(*job.view(now).percent, 50);
  job.follow(Event{"result", Json{{"id", "x"}, {"result", Json::object()}}}, now);
  EXPECT_EQ(job.committed(), 1u);

  // The client took three times as long as the sending: the rest is weighed by that.
  view = job.view(now);
  EXPECT_EQ(view.percent, 50);
  EXPECT_NE(view.detail.indexOf("paczka 2 z 2"), -1);
  EXPECT_NE(view.detail.indexOf("zostało około 0:40"), -1) << view.detail.toStdString();

  send_package();
  view = job.view(now);
  EXPECT_EQ(view.percent, 62);
  EXPECT_NE(view.detail.indexOf("20,0 z 20,0 MB"), -1);
  EXPECT_NE(view.detail.indexOf("zostało około 0:30"), -1) << view.detail.toStdString();
  now += 15s;
  EXPECT_NE(job.view(now).detail.indexOf("zostało około 0:15"), -1);
  EXPECT_LT(*job.view(now).percent, 100);
}

TEST(JobProgress, ADownloadShowsItsBytesAndNeverGoesBack) {
  JobProgress job;
  Clock::time_point now{1h};
  job.start(JobProgress::Kind::download, {{"A.zip", 4'000'000}}, "Pobieranie", now);
  job.follow(Event{"status", "Pobieranie paczki z eRUVO klienta…"}, now);
  JobProgress::View view = job.view(now);
  EXPECT_EQ(view.phase, QString("Pobieranie paczki z eRUVO klienta…"));
  EXPECT_EQ(view.percent, 0);
  EXPECT_NE(view.detail.indexOf("pozostały czas: obliczanie…"), -1);
  job.follow(progress(1'000'000, 4'000'000), now);
  now += 1s;
  job.follow(progress(2'000'000, 4'000'000), now);
  view = job.view(now);
  EXPECT_EQ(view.percent, 50);
  EXPECT_NE(view.detail.indexOf("2,0 z 4,0 MB"), -1);
  EXPECT_NE(view.detail.indexOf("MB/s"), -1);
  EXPECT_NE(view.detail.indexOf("zostało około 0:02"), -1) << view.detail.toStdString();
  // A report that goes back (a repeated chunk) does not move the bar back.
  job.follow(progress(1'500'000, 4'000'000), now);
  EXPECT_EQ(job.view(now).percent, 50);
}

TEST(JobProgress, AJobWithoutBytesShowsWhatTheSessionReports) {
  JobProgress job;
  const Clock::time_point now{1h};
  job.start(JobProgress::Kind::other, {}, "Personalizacja bazy…", now);
  EXPECT_EQ(job.view(now).percent, std::nullopt);
  EXPECT_EQ(job.view(now).detail, QString());
  job.follow(Event{"progress", Json{{"value", 40.0}, {"text", "Zapis tapety"}}}, now);
  EXPECT_EQ(job.view(now).percent, 40);
  EXPECT_EQ(job.view(now).phase, QString("Zapis tapety"));
}

}  // namespace
}  // namespace drovane::testing

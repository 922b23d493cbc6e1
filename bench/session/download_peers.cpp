// The product's download path: both Connection sessions as the windows run them, the client's
// over a simulated base that holds the package, a listing and one download command.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/base_state.hpp"
#include "fakebase/fake_base.hpp"
#include "figures.hpp"
#include "maps/maps.hpp"
#include "roles.hpp"
#include "support/relay_fixture.hpp"
#include "tapped_session.hpp"

namespace drovane::bench {

namespace {

namespace fs = std::filesystem;

constexpr char kPackageName[] = "Bench_zip1.zip";

// The texts the product shows along a download.
constexpr std::string_view kReading = "Odczyt i weryfikacja paczki w eRUVO…";
constexpr std::string_view kPrepared = "Zakończono operację: przygotowanie paczki do pobrania";
constexpr std::string_view kReleased = "Zakończono operację: pobieranie paczki";
constexpr std::string_view kReceiving = "Pobieranie: ";

// When the base received its first command that `matches`, at or after `from` (ms since the
// epoch, as the base stamps its log); nothing when it never did.
template <class Match>
std::optional<std::int64_t> received(const FakeBase& base, std::int64_t from, Match matches) {
  std::ifstream in(fakebase::Layout(base.folder()).log_file);
  for (std::string line; std::getline(in, line);) {
    const auto entry = parse_json(line);
    if (!entry || !entry->is_object())
      continue;
    const std::int64_t time = entry->value("time", std::int64_t{0});
    if (time >= from && matches(*entry))
      return time;
  }
  return std::nullopt;
}

double seconds_between(std::int64_t from_ms, std::optional<std::int64_t> to_ms, const char* what) {
  if (!to_ms)
    throw std::runtime_error(std::string("the base never received ") + what);
  return static_cast<double>(*to_ms - from_ms) / 1e3;
}

}  // namespace

int run_download_client(const RoleArgs& args) {
  FakeBase base;
  const std::string cache(CACHE);
  base.make_dir(cache);
  fs::copy_file(args.package, base.host_path(cache + "/" + kPackageName));
  // Two marks: the copy prepared, the copy released; the pieces are handed out between them.
  ChunkMeter meter;
  std::int64_t reading_ms = 0;
  std::int64_t prepared_ms = 0;
  const auto tap = [&](const std::string& kind, const Json& data) {
    if (kind != "status")
      return false;
    const std::string text = json_text(data);
    if (text == kReading) {
      reading_ms = fakebase::now_ms();
    } else if (text == kPrepared) {
      prepared_ms = fakebase::now_ms();
      meter.mark();
    } else if (text == kReleased) {
      meter.mark();
    }
    return true;
  };
  const auto until = after(args.deadline_s);
  bool consented = false;
  {
    TappedSession session("client", std::make_shared<Device>(base.adb()), args.base_url, tap);
    session.start();
    wait_for(session, until, "end of the client's session", [&](const Event& event) {
      if (event.kind == "code") {
        print_code(json_text(event.data));
      } else if (event.kind == "consent") {
        session.submit("accept");
        consented = true;
      }
      return event.kind == "ended";
    });
  }
  if (!consented)
    throw std::runtime_error("the session ended without a consent request");
  Json figures = meter.figures();
  figures["peak_rss_kib"] = peak_rss_kib();
  // The phases of the preparation, from the base's own log of what it was asked when.
  const auto digest_ms = received(base, reading_ms, [](const Json& e) {
    return e.value("line", std::string()).starts_with("sha256sum ");
  });
  const auto pull_ms = received(base, reading_ms, [](const Json& e) {
    const Json args = e.value("args", Json::array());
    return std::find(args.begin(), args.end(), Json("pull")) != args.end();
  });
  const auto recheck_ms = received(base, pull_ms.value_or(reading_ms) + 1, [](const Json& e) {
    return e.value("line", std::string()).starts_with("if [ -f ");
  });
  figures["base_digest_s"] = seconds_between(digest_ms.value_or(reading_ms), pull_ms, "a pull");
  figures["pull_s"] = seconds_between(pull_ms.value_or(reading_ms), recheck_ms, "a re-check");
  figures["local_check_s"] =
      static_cast<double>(prepared_ms - recheck_ms.value_or(prepared_ms)) / 1e3;
  figures["prepare_s"] = static_cast<double>(prepared_ms - reading_ms) / 1e3;
  // The receiver's temporary folder, the prepared copy with it, went with the session.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("drovane-remote-"))
      throw std::runtime_error("a receiver's temporary folder is left: " + entry.path().string());
  }
  print_result(figures);
  return 0;
}

int run_download_operator(const RoleArgs& args) {
  ChunkMeter meter;
  Timeline timeline;
  int commands = 0;  // touched on the session's thread only
  std::optional<Clock::time_point> last_piece;
  const auto tap = [&](const std::string& kind, const Json& data) {
    if (kind == "progress") {
      if (json_text(data.value("text", Json(""))).starts_with(kReceiving)) {
        meter.mark();
        timeline.mark("first_piece");
        last_piece = Clock::now();
      }
      return true;
    }
    if (kind == "status")
      return true;
    if (kind == "busy" && data == true && ++commands == 2)
      timeline.mark("busy");
    return false;
  };
  const auto until = after(args.deadline_s);
  const fs::path destination =
      fs::temp_directory_path() / ("download-" + std::to_string(::getpid()) + ".zip");
  const auto size = static_cast<std::int64_t>(fs::file_size(args.package));
  std::optional<Json> result;
  std::optional<Clock::time_point> result_at;
  {
    TappedSession session("operator", nullptr, args.base_url, tap);
    session.start(args.code, std::string(testing::kTestOperatorKey));
    wait_for(session, std::min(until, Clock::now() + kReadyDeadline), "ready",
             [](const Event& event) { return event.kind == "ready"; });
    Json list = Json::object();
    list["action"] = "manage";
    list["op"] = "map_list";
    list["fields"] = Json{{"storage", "internal"}};
    session.submit(list);
    std::string entry_id;
    wait_for(session, until, "the listing", [&](const Event& event) {
      if (event.kind == "action_error")
        throw std::runtime_error("map_list: " + json_text(event.data));
      if (event.kind != "action_result")
        return false;
      for (const auto& row : event.data["result"].value("maps", Json::array())) {
        if (row.value("name", "") == kPackageName)
          entry_id = row.value("id", "");
      }
      return true;
    });
    Json download = Json::object();
    download["action"] = "manage";
    download["op"] = "map_download";
    download["fields"] = Json{{"entry_id", entry_id}};
    download["destination"] = destination.string();
    download["size"] = size;
    session.submit(download);
    wait_for(session, until, "the download", [&](const Event& event) {
      if (event.kind == "action_error")
        throw std::runtime_error("map_download: " + json_text(event.data));
      if (event.kind != "action_result")
        return false;
      result_at = Clock::now();
      result = event.data["result"];
      return true;
    });
    session.submit("stop");
    wait_for(session, Clock::now() + kStopDeadline, "end of the operator's session",
             [](const Event& event) { return event.kind == "ended"; });
  }
  const std::string digest = sha256_file(args.package);
  if (!result || result->value("sha256", "") != digest || sha256_file(destination) != digest)
    throw std::runtime_error("the downloaded file differs from the package");
  fs::remove(destination);

  Json figures = meter.figures();
  const double to_first = timeline.seconds("busy", "first_piece");
  figures["command_s"] = to_first + figures["phase_wall_s"].get<double>() +
                         std::chrono::duration<double>(*result_at - *last_piece).count();
  figures["before_transfer_s"] = to_first;
  figures["after_transfer_s"] = std::chrono::duration<double>(*result_at - *last_piece).count();
  figures["peak_rss_kib"] = peak_rss_kib();
  print_result(figures);
  return 0;
}

}  // namespace drovane::bench

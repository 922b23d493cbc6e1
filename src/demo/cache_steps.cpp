// The demo's steps on the packages already in the base's map cache: list, rename, download and
// delete, each checked against the base and the local files.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "demo/demo_error.hpp"
#include "demo/harness.hpp"
#include "maps/maps.hpp"

namespace drovane::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kManageDeadline = 100s;
// The client's preparation of a download may take its digest and pull; the pieces follow.
constexpr auto kDownloadDeadline = 300s;
constexpr char kRenamed[] = "Mazury_serwis_zip1.zip";
// The operator's progress text while a package arrives, before the file name.
constexpr char kReceiving[] = "Pobieranie: ";

// Whether two local files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  if (!x || !y)
    return false;
  std::vector<char> p(1 << 16), q(1 << 16);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
      return false;
    if (x.gcount() == 0)
      return true;
  }
}

// The name and size of each listed row, in order.
std::vector<std::pair<std::string, std::int64_t>> rows(const Json& listing) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& row : listing.value("maps", Json::array()))
    out.emplace_back(row.value("name", std::string()), row.value("size", std::int64_t{-1}));
  return out;
}

std::string entry_id(const Json& listing, const std::string& name) {
  for (const auto& row : listing.value("maps", Json::array())) {
    if (row.value("name", std::string()) == name)
      return row.value("id", std::string());
  }
  throw DemoError("Lista map nie zawiera paczki " + name + ".");
}

Json manage_command(const std::string& op, Json fields) {
  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = op;
  cmd["fields"] = std::move(fields);
  return cmd;
}

}  // namespace

Json Harness::manage(Json cmd, const std::string& what, const Handler& handler,
                     Clock::duration deadline) {
  const std::string op = cmd.value("op", std::string());
  std::optional<Json> result;
  std::optional<std::string> refused;
  operator_command(cmd, deadline, what, [&](const Event& event) {
    if (event.side == "client")
      return event.kind == "status";
    if (event.kind == "action_result" && event.data.value("op", std::string()) == op) {
      result = event.data.value("result", Json());
      return true;
    }
    if (event.kind == "action_error") {
      refused = json_text(event.data);
      return true;
    }
    return handler && handler(event);
  });
  if (refused)
    throw DemoError(what + ": operator zgłosił błąd: " + *refused);
  if (!result)
    throw DemoError(what + ": brak wyniku operacji " + op + ".");
  return *result;
}

Json Harness::list_cache(const std::string& what) {
  const Json listing = manage(manage_command("map_list", Json{{"storage", "internal"}}), what,
                              nullptr, kManageDeadline);
  for (const auto& [name, size] : rows(listing))
    line("w bazie: " + name + " (" + megabytes(size) + ")");
  return listing;
}

void Harness::list_maps() {
  begin_step("Lista paczek w pamięci wewnętrznej eRUVO");
  const Json listing = list_cache("lista map");
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (const auto& package : uploaded_)
    expected.emplace_back(package.name, package.size);
  if (rows(listing) != expected)
    throw DemoError("Lista map nie zgadza się z wysłanymi paczkami (nazwy, rozmiary, kolejność).");
  pass_step(std::to_string(expected.size()) +
            " paczki z rozmiarami zgodnymi z wysłanymi, w kolejności nazw");
  listing_ = listing;
}

void Harness::rename_map() {
  const ExpectedPackage& package = uploaded_.front();
  begin_step("Zmiana nazwy paczki " + package.name + " na " + kRenamed);
  const Json fields = {{"entry_id", entry_id(listing_, package.name)}, {"name", kRenamed}};
  const Json result =
      manage(manage_command("map_rename", fields), "zmiana nazwy", nullptr, kManageDeadline);
  if (result != Json{{"renamed", package.name}, {"name", kRenamed}})
    throw DemoError("Zmiana nazwy: nieoczekiwany wynik " + dump_utf8(result) + ".");
  const std::string cache(CACHE);
  if (base_->exists(cache + "/" + package.name))
    throw DemoError("Zmiana nazwy: stara nazwa nadal istnieje w bazie.");
  if (base_->digest(cache + "/" + kRenamed) != package.sha256)
    throw DemoError("Zmiana nazwy: paczka pod nową nazwą różni się od wysłanej.");
  line("w bazie: " + std::string(kRenamed) + ", SHA-256 bez zmian, starej nazwy brak");
  pass_step(package.name + " → " + kRenamed + ", zawartość bez zmian");
}

void Harness::download_map() {
  const ExpectedPackage& package = uploaded_.front();
  begin_step(std::string("Pobieranie paczki ") + kRenamed + " z eRUVO do nowego pliku");
  // The rename forgot the package's entry: a new listing names it again.
  listing_ = list_cache("lista map przed pobraniem");
  const fs::path folder = folder_->path() / "pobrane";
  fs::create_directory(folder);
  const fs::path destination = folder / kRenamed;
  Json cmd = manage_command("map_download", Json{{"entry_id", entry_id(listing_, kRenamed)}});
  cmd["destination"] = destination.string();
  cmd["size"] = package.size;
  struct FinishBar {
    ProgressBar& bar;
    ~FinishBar() { bar.finish(); }
  } finish_bar{bar_};
  const auto started = Clock::now();
  bar_.take_rate();
  const Json result = manage(
      cmd, "pobieranie paczki",
      [&](const Event& event) {
        const std::string text = event.data.is_object() ? event.data.value("text", "") : "";
        if (event.kind != "progress" || !text.starts_with(kReceiving))
          return false;
        if (!bar_.active())
          bar_.begin(text.substr(std::string_view(kReceiving).size()), package.size);
        bar_.update(event.data.value("value", 0.0));
        return true;
      },
      kDownloadDeadline);
  const auto took = Clock::now() - started;
  bar_.finish();
  if (result != Json{{"downloaded", destination.string()}, {"sha256", package.sha256}})
    throw DemoError("Pobieranie: nieoczekiwany wynik " + dump_utf8(result) + ".");
  if (!same_bytes(destination, package.local)) {
    throw DemoError("Pobrany plik " + destination.string() + " różni się od wysłanej paczki " +
                    package.local.string() + ".");
  }
  std::vector<std::string> present;
  for (const auto& entry : fs::directory_iterator(folder))
    present.push_back(entry.path().filename().string());
  if (present != std::vector<std::string>{kRenamed})
    throw DemoError("Pobieranie: w folderze docelowym zostały pliki tymczasowe.");
  line("zapisano: " + destination.string());
  line("identyczny bajt w bajt z wysłanym plikiem " + package.local.filename().string() +
       ", brak plików tymczasowych");
  const double seconds = std::chrono::duration<double>(took).count();
  const std::optional<double> receiving = bar_.take_rate();
  pass_step(megabytes(package.size) + " w " + seconds_text(took) + " (pobieranie od klienta " +
            (receiving ? rate_text(*receiving) : std::string("-,- MB/s")) +
            " jak na pasku; całość z odczytem i weryfikacją w bazie " +
            rate_text(static_cast<double>(package.size) / seconds) + "); plik zgodny bajt w bajt");
}

void Harness::delete_map() {
  begin_step(std::string("Usunięcie paczki ") + kRenamed + " w eRUVO i ponowna lista");
  const Json result =
      manage(manage_command("map_delete", Json{{"entry_id", entry_id(listing_, kRenamed)}}),
             "usunięcie paczki", nullptr, kManageDeadline);
  if (result != Json{{"deleted", kRenamed}})
    throw DemoError("Usunięcie: nieoczekiwany wynik " + dump_utf8(result) + ".");
  if (base_->exists(std::string(CACHE) + "/" + kRenamed))
    throw DemoError("Usunięcie: paczka nadal jest w bazie.");
  const Json listing = list_cache("lista map po usunięciu");
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (std::size_t i = 1; i < uploaded_.size(); ++i)
    expected.emplace_back(uploaded_[i].name, uploaded_[i].size);
  if (rows(listing) != expected)
    throw DemoError("Lista map po usunięciu nie zgadza się z oczekiwaną.");
  pass_step(std::string(kRenamed) + " usunięta; na liście " + std::to_string(expected.size()) +
            " paczki");
}

}  // namespace drovane::demo

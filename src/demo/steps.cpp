// The demo's steps, each printed as it goes and verified before it counts as passed.

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/resource.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "demo/demo_error.hpp"
#include "demo/harness.hpp"
#include "demo/progress_bar.hpp"
#include "demo/sample_map.hpp"
#include "device/device.hpp"
#include "maps/map_names.hpp"
#include "maps/maps.hpp"
#include "service/service_apps.hpp"
#include "session/settings.hpp"

namespace drovane::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kRelayStart = 15s;
constexpr auto kReadyDeadline = 60s;
// The client gives its device read up to 60 s; the operator's request waits 90 s.
constexpr auto kCommandDeadline = 100s;
constexpr auto kUploadDeadline = 300s;
constexpr auto kMapsAppDeadline = 120s;
constexpr char kMapsBefore[] = "0.6.3";

constexpr char kMapName[] = "Mazury";
constexpr char kSdVolume[] = "1234-ABCD";
// The operator's progress text while a package goes to the client, before its name.
constexpr char kSending[] = "Przesyłanie do klienta: ";

// `df -h` of the base as a Polish line: "wolne 20 GB z 24 GB (zajęte 17%)"; its last line as it
// is when it cannot be read so.
std::string storage_summary(const std::string& df) {
  std::vector<std::string> lines;
  std::istringstream text(df);
  for (std::string each; std::getline(text, each);) {
    if (!strip(each).empty())
      lines.push_back(each);
  }
  if (lines.empty())
    return "(brak odczytu)";
  std::vector<std::string> words;
  std::istringstream last(lines.back());
  for (std::string word; last >> word;)
    words.push_back(word);
  const auto amount = [](std::string word) {
    // df -h counts in powers of 1024; its "G" is written "GB" here as the panel writes it.
    if (!word.empty() && std::string("KMGT").find(word.back()) != std::string::npos)
      word = word.substr(0, word.size() - 1) + " " + word.back() + "B";
    for (char& ch : word) {
      if (ch == '.')
        ch = ',';
    }
    return word;
  };
  if (words.size() < 5)
    return lines.back();
  return "wolne " + amount(words[3]) + " z " + amount(words[1]) + " (zajęte " + words[4] + ")";
}

std::string milliseconds_text(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

std::string read_local(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw DemoError("Nie można odczytać pliku " + path.string() + ".");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void Harness::prepare() {
  begin_step(std::string("Przygotowanie: folder roboczy, certyfikat TLS, klucz serwisowy, paczki "
                         "Map i Welmiry") +
             (options_.upload ? ", mapa przykładowa" : ""));
  folder_ = std::make_unique<WorkFolder>();
  line("folder roboczy: " + folder_->path().string());
  certificates_ = make_certificates(folder_->path());
  // Both sessions verify the relay with the platform's defaults, which honour this variable.
  ::setenv("SSL_CERT_FILE", certificates_.ca_file.c_str(), 1);
  line("jednorazowy urząd certyfikacji i certyfikat serwera dla 127.0.0.1 i localhost");
  credentials_ = make_operator_key(folder_->path());
  line("nowy losowy klucz serwisowy (nie jest wyświetlany; serwer zna tylko jego SHA-256)");
  std::string detail =
      "certyfikat TLS, klucz serwisowy i zastępcze paczki Map i Welmiry (z własną tabelą "
      "zatwierdzonych skrótów) gotowe";
  // The demo's client takes its payloads from a resource folder of its own.
  const fs::path resources = folder_->path() / "zasoby";
  maps_payload_ = make_maps_payload(resources);
  set_resource_root(resources);
  line("zastępcza paczka programu Map 0.6.4 zbudowana dla demo: " + maps_payload_.package.string() +
       " (SHA-256 " + maps_payload_.sha256.substr(0, 16) + "…)");
  line(
      "Demo: skrót tej paczki trafia do klienta demo tak, jak testy podają swoje; klient "
      "wydawany zna tylko skróty z manifestu wdrożenia i tej paczki by nie przyjął.");
  welmira_package_ = make_welmira_package(folder_->path());
  line(
      "zastępcza paczka Welmira i SOS 0.1.20 zbudowana przez demo (zatwierdzonej wersji demo nie "
      "zawiera): " +
      welmira_package_.package.string() + " (SHA-256 " + welmira_package_.sha256.substr(0, 16) +
      "…)");
  line("Demo: własna tabela zatwierdzonych skrótów SHA-256 (welmira.apk " +
       welmira_package_.approved.apk.substr(0, 16) + "…, shortcut-fix.jar " +
       welmira_package_.approved.jar.substr(0, 16) +
       "…) trafia do klienta i operatora demo tak, jak testy podają swoją; klient wydawany zna "
       "tylko skróty z manifestu wdrożenia i tej paczki by nie przyjął.");
  if (options_.upload) {
    const fs::path maps = folder_->path() / "mapa";
    fs::create_directory(maps);
    map_files_ = make_sample_map(maps);
    std::int64_t total = 0;
    std::string names;
    for (const auto& file : map_files_) {
      total += static_cast<std::int64_t>(fs::file_size(file));
      names += (names.empty() ? "" : ", ") + file.filename().string();
    }
    line("mapa przykładowa: " + names + " (kafle PNG 256×256 w układzie zoom/x_y.png, " +
         megabytes(total) + ")");
    detail += "; mapa z trzech paczek ZIP (" + megabytes(total) + ")";
  }
  pass_step(detail);
}

void Harness::start_relay() {
  begin_step("Serwer pośredniczący: drovane-relay z TLS na 127.0.0.1");
  RelayProcess::Options options;
  options.program = relay_program();
  options.tls_cert = certificates_.cert_file;
  options.tls_key = certificates_.key_file;
  options.operator_keys = credentials_.keys_file;
  options.log = folder_->path() / "relay.log";
  relay_ = std::make_unique<RelayProcess>(std::move(options), kRelayStart);
  pass_step("przyjmuje połączenia: " + relay_->base_url() + " (PID " +
            std::to_string(relay_->pid()) + ")");
}

void Harness::build_base() {
  begin_step("Symulowana baza eRUVO podłączona przez USB");
  if (options_.real_adb)
    base_options_.link = FakeBase::Link::real_adb;
  try {
    base_ = std::make_unique<FakeBase>(base_options_);
    base_->insert_sd(kSdVolume, DiskSpace{32 * 1024 * 1024, 1024 * 1024, 31 * 1024 * 1024});
  } catch (const std::exception& e) {
    throw DemoError("Nie można zbudować symulowanej bazy: " + std::string(e.what()));
  }
  base_->install(MAPS, kMapsBefore, 63);
  const auto app = base_->package(FakeBase::kMainApp);
  if (!app)
    throw DemoError("W symulowanej bazie brak aplikacji głównej.");
  line("numer seryjny " + base_->serial() + ", " + base_options_.model + ", Android " +
       base_options_.android);
  line(std::string("aplikacja główna ") + FakeBase::kMainApp + " " + app->version_name +
       ", karta SD " + kSdVolume + " zamontowana, wolne miejsce w obu pamięciach");
  line(std::string("program Map ") + MAPS + " " + kMapsBefore);
  if (options_.real_adb) {
    line("klient używa prawdziwego adb (" + FakeBase::real_adb().string() +
         "), który łączy się z symulowaną bazą przez 127.0.0.1");
  }
  pass_step("baza " + base_->serial() + " gotowa");
}

void Harness::connect() {
  begin_step("Sesja: klient, operator i zgoda klienta");
  show_client_status_ = true;
  SessionSettings client_settings;
  client_settings.trusted_payloads = maps_payload_.trusted;
  client_settings.approved_welmira = welmira_package_.approved;
  SessionSettings operator_settings;
  operator_settings.approved_welmira = welmira_package_.approved;
  client_ = std::make_unique<SessionThread>("client", hub_.emitter("client"),
                                            std::make_shared<Device>(base_->adb()),
                                            relay_->base_url(), client_settings);
  client_->start();
  std::string code;
  bool client_ready = false;
  bool operator_ready = false;
  bool consented = false;
  wait_for(
      [&](const Event& event) {
        const bool client = event.side == "client";
        if (client && event.kind == "device") {
          line("klient: wykryto bazę " + event.data.value("serial", std::string()));
        } else if (client && event.kind == "code" && !operator_) {
          code = json_text(event.data);
          line("klient: kod sesji " + code + " (klient podaje go technikowi)");
          operator_ = std::make_unique<SessionThread>("operator", hub_.emitter("operator"), nullptr,
                                                      relay_->base_url(), operator_settings);
          operator_->start(code, credentials_.key);
          line("operator: łączenie z kodem " + code + " i kluczem serwisowym");
        } else if (client && event.kind == "consent") {
          line("klient: prośba o zgodę: „" + json_text(event.data) + "”");
          line(
              "Demo: klient wyraża zgodę — program demonstracyjny klika „Zezwól” za klienta "
              "(program klienta nigdy nie zgadza się sam).");
          client_->submit("accept");
          consented = true;
        } else if (event.kind == "ready") {
          line(side_name(event.side) + ": " + json_text(event.data));
          (client ? client_ready : operator_ready) = true;
        } else {
          show(event);
        }
        return client_ready && operator_ready;
      },
      Clock::now() + kReadyDeadline, "gotowość sesji po obu stronach");
  show_client_status_ = false;
  if (!consented || !client_->ready() || !operator_->ready())
    throw DemoError("Sesja zgłosiła gotowość bez zgody klienta.");
  pass_step("kod " + code + ", zgoda klienta, obie strony połączone przez TLS");
}

void Harness::link_test() {
  begin_step("Test połączenia (ping)");
  const auto started = Clock::now();
  std::optional<Json> reply;
  operator_command("ping", kCommandDeadline, "odpowiedź na test połączenia",
                   [&](const Event& event) {
                     if (event.side != "operator" || event.kind != "result")
                       return false;
                     reply = event.data;
                     return true;
                   });
  if (!reply || !reply->contains("result") || !(*reply)["result"].is_object() ||
      (*reply)["result"].value("connection", std::string()) != "ok") {
    fail("Test połączenia: nieoczekiwana odpowiedź " +
         (reply ? dump_utf8(*reply) : std::string("(brak)")) + ".");
  }
  line("odpowiedź klienta: Połączenie: " + (*reply)["result"].value("connection", std::string()));
  pass_step("połączenie działa (" + milliseconds_text(Clock::now() - started) + ")");
}

void Harness::device_read() {
  begin_step("Odczyt informacji o urządzeniu");
  std::optional<Json> reply;
  operator_command("device_info", kCommandDeadline, "informacje o urządzeniu",
                   [&](const Event& event) {
                     if (event.side != "operator" || event.kind != "result")
                       return false;
                     reply = event.data;
                     return true;
                   });
  if (!reply || !reply->contains("result") || !(*reply)["result"].is_object())
    fail("Odczyt urządzenia: odpowiedź bez rekordu urządzenia.");
  const Json& info = (*reply)["result"];
  // The labels the panel's log gives the same fields.
  const std::pair<const char*, const char*> labels[] = {{"serial", "Numer"},
                                                        {"model", "Model"},
                                                        {"android", "Android"},
                                                        {"manufacturer", "Producent"}};
  for (const auto& [key, label] : labels)
    line(std::string(label) + ": " + info.value(key, std::string()));
  line("Pamięć wewnętrzna: " + storage_summary(info.value("storage", std::string())));
  if (info.value("serial", std::string()) != base_->serial() ||
      info.value("model", std::string()) != base_options_.model) {
    throw DemoError("Odczyt urządzenia: numer seryjny lub model nie zgadza się z bazą.");
  }
  pass_step(base_->serial() + ", " + base_options_.model + ", Android " +
            info.value("android", std::string()));
}

void Harness::upload_map() {
  begin_step(std::string("Wysyłanie mapy „") + kMapName + "” do pamięci wewnętrznej eRUVO");
  std::vector<Json> items;
  Json files = Json::array();
  for (const auto& file : map_files_) {
    Json item = Json::object();
    item["local_path"] = file.string();
    item["file_name"] = file.filename().string();
    items.push_back(item);
    files.push_back(file.string());
  }
  std::vector<ExpectedPackage> expected;
  std::map<std::string, std::int64_t> sizes;
  std::int64_t total = 0;
  for (const Json& named : named_map_files(items, kMapName)) {
    ExpectedPackage package;
    package.name = named["file_name"].get<std::string>();
    package.local = named["local_path"].get<std::string>();
    package.size = static_cast<std::int64_t>(fs::file_size(package.local));
    package.sha256 = sha256_file(package.local);
    line("wybrany plik " + package.local.filename().string() + " → " + package.name);
    sizes[package.name] = package.size;
    total += package.size;
    expected.push_back(package);
  }

  Json cmd = Json::object();
  cmd["action"] = "upload";
  cmd["name"] = kMapName;
  cmd["storage"] = "internal";
  cmd["files"] = files;
  std::vector<Json> results;
  std::optional<Json> complete;
  const auto started = Clock::now();
  struct FinishBar {
    ProgressBar& bar;
    ~FinishBar() { bar.finish(); }
  } finish_bar{bar_};
  bar_.take_rate();
  operator_command(cmd, kUploadDeadline, "wysłanie mapy", [&](const Event& event) {
    if (event.side == "client")
      return event.kind == "status" || event.kind == "progress";
    if (event.kind == "progress") {
      const std::string text = event.data.value("text", std::string());
      const double value = event.data.value("value", 0.0);
      if (text.starts_with(kSending)) {
        const std::string name = text.substr(std::string_view(kSending).size());
        if (!bar_.active() || bar_.label() != name)
          bar_.begin(name, sizes.contains(name) ? sizes[name] : 0);
        bar_.update(value);
      } else {
        if (bar_.active()) {
          bar_.update(value);
          bar_.finish();
        }
        line("operator: " + text);
      }
      return true;
    }
    if (event.kind == "result") {
      results.push_back(event.data);
      const Json result = event.data.value("result", Json::object());
      line("zapisano w bazie: " + result.value("saved", std::string()) + " (SHA-256 " +
           result.value("sha256", std::string()).substr(0, 16) + "…)");
      return true;
    }
    if (event.kind == "upload_complete") {
      complete = event.data;
      return true;
    }
    return false;
  });
  const auto took = Clock::now() - started;

  if (!complete || *complete != static_cast<std::int64_t>(expected.size())) {
    fail("Wysyłanie mapy: operator nie potwierdził zapisu wszystkich paczek.");
  }
  if (results.size() != expected.size())
    fail("Wysyłanie mapy: liczba potwierdzeń nie zgadza się z liczbą paczek.");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json result = results[i].value("result", Json::object());
    if (result.value("saved", std::string()) != expected[i].name ||
        result.value("sha256", std::string()) != expected[i].sha256 ||
        result.value("storage", std::string()) != "internal") {
      throw DemoError("Wysyłanie mapy: potwierdzenie paczki " + expected[i].name +
                      " nie zgadza się z plikiem lokalnym.");
    }
  }
  verify_on_base(expected);
  uploaded_ = expected;
  const double seconds = std::chrono::duration<double>(took).count();
  const std::optional<double> sending = bar_.take_rate();
  pass_step(std::to_string(expected.size()) + " paczki, " + megabytes(total) + " w " +
            seconds_text(took) + " (przesyłanie do klienta " +
            (sending ? rate_text(*sending) : std::string("-,- MB/s")) +
            " jak na paskach; całość z zapisem i weryfikacją w bazie " +
            rate_text(static_cast<double>(total) / seconds) +
            "); pliki w bazie zgodne bajt w bajt");
}

void Harness::verify_on_base(const std::vector<ExpectedPackage>& expected) {
  const std::string cache(CACHE);
  std::set<std::string> wanted;
  for (const auto& package : expected) {
    const auto on_base = base_->read_file(cache + "/" + package.name);
    if (!on_base)
      throw DemoError("W bazie brak paczki " + package.name + ".");
    if (*on_base != read_local(package.local)) {
      throw DemoError("Paczka " + package.name + " w bazie różni się od pliku lokalnego " +
                      package.local.string() + ".");
    }
    wanted.insert(package.name);
  }
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(base_->host_path(cache)))
    present.insert(entry.path().filename().string());
  if (present != wanted) {
    std::string listed;
    for (const auto& name : present)
      listed += (listed.empty() ? "" : ", ") + name;
    throw DemoError("Folder map w bazie zawiera coś innego niż wysłane paczki: " + listed + ".");
  }
  line("sprawdzono w bazie: " + std::to_string(expected.size()) +
       " pliki identyczne bajt w bajt z paczkami lokalnymi, żadnych plików tymczasowych");
}

Json Harness::maps_status() {
  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = "app_maps_status";
  std::optional<Json> result;
  operator_command(cmd, kCommandDeadline, "stan programu Map", [&](const Event& event) {
    if (event.side != "operator" || event.kind != "action_result")
      return false;
    result = event.data.value("result", Json());
    return true;
  });
  if (!result || !result->is_object())
    fail("Stan programu Map: brak wyniku.");
  line("operator: " + result->value("message", std::string()));
  return *result;
}

void Harness::maps_application() {
  begin_step("Program Map w bazie: stan, instalacja z paczki serwisowej, stan po instalacji");
  if (maps_status().value("version", Json()) != kMapsBefore)
    throw DemoError(std::string("Stan programu Map: oczekiwano wersji ") + kMapsBefore + ".");

  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = "app_install_maps";
  std::optional<Json> result;
  show_client_status_ = true;
  operator_command(cmd, kMapsAppDeadline, "instalacja programu Map", [&](const Event& event) {
    if (event.side != "operator" || event.kind != "action_result")
      return false;
    result = event.data.value("result", Json());
    return true;
  });
  show_client_status_ = false;
  if (!result || !result->is_object() || result->value("version", Json()) != "0.6.4")
    fail("Instalacja programu Map: brak potwierdzenia wersji 0.6.4.");
  line("operator: " + result->value("message", std::string()));
  std::string details = result->value("details", std::string());
  for (std::size_t at = details.find('\n'); at != std::string::npos; at = details.find('\n', at))
    details.replace(at, 1, " | ");
  line("operator: wynik skryptu instalacji: " + details);

  const Json after = maps_status();
  const auto installed = base_->package(MAPS);
  if (after.value("version", Json()) != "0.6.4" || !installed ||
      installed->version_name != "0.6.4" ||
      base_->property("init.svc.drovane_map_writer") != "running") {
    throw DemoError("Program Map w bazie nie ma wersji 0.6.4 z uruchomionym autostartem.");
  }
  line("sprawdzono w bazie: " + std::string(MAPS) + " " + installed->version_name +
       ", autostart drovane_map_writer: running");
  pass_step(std::string("program Map ") + kMapsBefore + " → 0.6.4, zainstalowany i sprawdzony");
}

}  // namespace drovane::demo

// drovane-demo --gui: the relay and the simulated base as in the demo, with the real client
// window and operator panel on them for a person to click through.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "demo/credentials.hpp"
#include "demo/demo.hpp"
#include "demo/demo_error.hpp"
#include "demo/interrupt.hpp"
#include "demo/maps_app.hpp"
#include "demo/relay_process.hpp"
#include "demo/sample_map.hpp"
#include "demo/samples.hpp"
#include "demo/welmira_app.hpp"
#include "demo/window_program.hpp"
#include "demo/work_folder.hpp"
#include "fakebase/fake_base.hpp"

namespace drovane::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kRelayStart = 15s;
constexpr auto kPoll = 100ms;
// Unattended (--gui-exit-after), a session that is not connected by then will not be.
constexpr auto kUnattendedConnect = 120s;
constexpr char kSdVolume[] = "1234-ABCD";
// Where the two windows stand on the screen: side by side, the client on the left.
constexpr char kClientPosition[] = "0,0";
constexpr char kPanelPosition[] = "1010,0";

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return true;
  }
  return false;
}

// The last lines a window program wrote to its standard output and error.
std::string log_tail(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!strip(line).empty())
      lines.push_back(line);
  }
  std::string tail;
  for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i)
    tail += (tail.empty() ? "" : " | ") + lines[i];
  return tail.empty() ? "(brak komunikatu)" : tail;
}

// The lines a window program adds to its event log, taken as they are completed.
class EventLogReader {
 public:
  explicit EventLogReader(fs::path path) : path_(std::move(path)) {}

  std::vector<Json> new_lines() {
    std::ifstream in(path_, std::ios::binary);
    std::vector<Json> lines;
    if (!in)
      return lines;
    in.seekg(static_cast<std::streamoff>(read_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof())
        break;  // not finished yet
      read_ += line.size() + 1;
      Json parsed = Json::parse(line, nullptr, false);
      if (parsed.is_object())
        lines.push_back(std::move(parsed));
    }
    return lines;
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::size_t read_ = 0;
};

class GuiDemo {
 public:
  GuiDemo(std::ostream& out, std::optional<std::chrono::seconds> exit_after)
      : out_(out), exit_after_(exit_after) {}
  ~GuiDemo() { shut_down(); }

  GuiDemo(const GuiDemo&) = delete;
  GuiDemo& operator=(const GuiDemo&) = delete;

  // Returns once both windows are closed (or at --gui-exit-after); true when both sides were
  // connected at some point.
  bool run();
  void shut_down();

 private:
  void prepare();
  void prepare_samples();
  void prepare_base();
  void open_client();
  void open_panel(const std::string& code);
  // One line of a window's event log.
  void follow(const std::string& side, const Json& line);
  void say(const std::string& text) { out_ << text << '\n' << std::flush; }

  std::ostream& out_;
  std::optional<std::chrono::seconds> exit_after_;
  bool shut_down_ = false;
  bool client_ready_ = false;
  bool operator_ready_ = false;
  int panels_ = 0;

  std::unique_ptr<WorkFolder> folder_;
  DemoCertificates certificates_;
  fs::path key_file_;
  fs::path samples_;
  fs::path digests_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<FakeBase> base_;
  fs::path resources_;
  fs::path client_output_;
  fs::path panel_output_;
  std::unique_ptr<EventLogReader> client_log_;
  std::unique_ptr<EventLogReader> operator_log_;
  std::unique_ptr<WindowProgram> client_;
  std::unique_ptr<WindowProgram> panel_;
};

void GuiDemo::prepare() {
  folder_ = std::make_unique<WorkFolder>();
  say("folder roboczy: " + folder_->path().string());
  certificates_ = make_certificates(folder_->path());
  // Both windows verify the relay with the platform's defaults, which honour this variable.
  ::setenv("SSL_CERT_FILE", certificates_.ca_file.c_str(), 1);
  const OperatorCredentials credentials = make_operator_key(folder_->path());
  key_file_ = folder_->path() / "klucz-serwisowy.env";
  {
    std::ofstream key(key_file_, std::ios::binary);
    key << "OPERATOR_KEY=" << credentials.key << '\n';
  }
  ::chmod(key_file_.c_str(), 0600);

  prepare_samples();

  RelayProcess::Options options;
  options.program = relay_program();
  options.tls_cert = certificates_.cert_file;
  options.tls_key = certificates_.key_file;
  options.operator_keys = credentials.keys_file;
  options.log = folder_->path() / "relay.log";
  relay_ = std::make_unique<RelayProcess>(std::move(options), kRelayStart);
  say("serwer pośredniczący: " + relay_->base_url() + " (PID " + std::to_string(relay_->pid()) +
      ")");

  prepare_base();

  // The client's resource folder: its own images, the simulated base's adb as its tool, and the
  // demo's stand-in of the maps update that "Zainstaluj Mapy 0.6.4" installs.
  resources_ = folder_->path() / "zasoby-klienta";
  fs::create_directory(resources_);
  fs::create_directory_symlink(base_->resource_root() / "tools", resources_ / "tools");
  const fs::path assets = window_program().parent_path() / "resources" / "assets";
  std::error_code ec;
  if (fs::is_directory(assets, ec))
    fs::create_directory_symlink(fs::canonical(assets), resources_ / "assets");
  const StandInMapsPayload maps_payload = make_maps_payload(resources_);
  const StandInWelmiraPackage welmira = make_welmira_package(samples_);
  // Both windows trust the demo's stand-ins and nothing else, as the console demo's sessions do.
  Json digests = Json::object();
  digests["payloads"] = Json::object();
  for (const auto& [name, digest] : maps_payload.trusted)
    digests["payloads"][name] = digest;
  digests["welmira"] = Json{{"apk", welmira.approved.apk}, {"jar", welmira.approved.jar}};
  digests_ = folder_->path() / "skroty-demo.json";
  std::ofstream(digests_, std::ios::binary) << dump_utf8(digests) << '\n';
  say("zastępcze paczki serwisowe demo: " + maps_payload.package.filename().string() +
      " (dla „Zainstaluj Mapy 0.6.4”) i " + welmira.package.filename().string() +
      " (Welmira 0.1.20, zakładka „Personalizacja”); oba okna ufają tylko ich skrótom");
}

// Files for every tab of the service tools, where their file dialogs open.
void GuiDemo::prepare_samples() {
  samples_ = folder_->path() / "probki";
  fs::create_directory(samples_);
  const fs::path maps = samples_ / "mapa";
  fs::create_directory(maps);
  std::string names;
  for (const auto& file : make_sample_map(maps))
    names += (names.empty() ? "" : ", ") + file.filename().string();
  std::ofstream(samples_ / "tapeta.png", std::ios::binary) << render_tile(12, 2290, 1380);
  std::ofstream(samples_ / "ikona.png", std::ios::binary) << render_tile(12, 2292, 1381, 72);
  write_boot_animation(samples_ / "bootanimation.zip", 2291);
  std::ofstream(samples_ / "to-nie-jest-mapa.zip", std::ios::binary) << "notatki, nie mapa\n";
  say("pliki do wypróbowania: " + samples_.string() + " — mapa/ (" + names +
      "), tapeta.png, ikona.png (72×72), bootanimation.zip, to-nie-jest-mapa.zip; tam otwierają "
      "się okna wyboru plików narzędzi serwisowych");
}

// The simulated base as a serviced one looks: rooted like the console demo's, with a wallpaper,
// a boot animation, the launcher's icons and an older protection app to be replaced.
void GuiDemo::prepare_base() {
  try {
    FakeBase::Options options;
    options.root = true;
    options.root_at_boot = true;
    base_ = std::make_unique<FakeBase>(options);
    base_->insert_sd(kSdVolume, DiskSpace{32 * 1024 * 1024, 1024 * 1024, 31 * 1024 * 1024});
    base_->add_wallpaper(render_tile(12, 2300, 1390));
    base_->add_boot_animation(write_boot_animation(folder_->path() / "stara_animacja.zip", 2310));
    base_->create_icon_db(kLauncherIconDb, FakeBase::standard_icons());
    base_->install(welmira::PACKAGE, "0.1.10", 10);
  } catch (const std::exception& e) {
    throw DemoError("Nie można zbudować symulowanej bazy: " + std::string(e.what()));
  }
  say("symulowana baza eRUVO " + base_->serial() +
      " podłączona przez USB (z dostępem root, jak w demo konsolowym)");
}

void GuiDemo::open_client() {
  client_output_ = folder_->path() / "klient.log";
  client_log_ = std::make_unique<EventLogReader>(folder_->path() / "zdarzenia-klienta.jsonl");
  const fs::path app_data = folder_->path() / "LocalAppData";
  fs::create_directories(app_data);
  client_ = std::make_unique<WindowProgram>(
      window_program(),
      std::vector<std::string>{
          "DROVANE_DEMO_ROLE=client", "DROVANE_DEMO_DIGESTS=" + digests_.string(),
          "DROVANE_RELAY_URL=" + relay_->base_url(), "DROVANE_RESOURCES=" + resources_.string(),
          "DROVANE_WINDOW_POSITION=" + std::string(kClientPosition),
          "LOCALAPPDATA=" + app_data.string(), "DROVANE_EVENT_LOG=" + client_log_->path().string()},
      client_output_);
  say("okno klienta otwarte (PID " + std::to_string(client_->pid()) +
      "); zdarzenia klienta: " + client_log_->path().string());
  say("Kliknij „Rozpocznij” w oknie klienta.");
}

void GuiDemo::open_panel(const std::string& code) {
  // A panel opened again for a later session writes files of its own.
  const std::string number = ++panels_ == 1 ? "" : "-" + std::to_string(panels_);
  panel_output_ = folder_->path() / ("panel" + number + ".log");
  operator_log_ = std::make_unique<EventLogReader>(folder_->path() /
                                                   ("zdarzenia-operatora" + number + ".jsonl"));
  panel_.reset();
  panel_ = std::make_unique<WindowProgram>(
      window_program(),
      std::vector<std::string>{
          "DROVANE_DEMO_ROLE=operator", "DROVANE_DEMO_DIGESTS=" + digests_.string(),
          "DROVANE_FILES_FOLDER=" + samples_.string(),
          "DROVANE_WINDOW_POSITION=" + std::string(kPanelPosition),
          "DROVANE_RELAY_URL=" + relay_->base_url(),
          "DROVANE_SERVICE_KEY_FILE=" + key_file_.string(), "DROVANE_SESSION_CODE=" + code,
          "DROVANE_EVENT_LOG=" + operator_log_->path().string()},
      panel_output_);
  say("panel operatora otwarty (PID " + std::to_string(panel_->pid()) + ") z wpisanym kodem " +
      code + " i wczytanym kluczem serwisowym; łączy się samo.");
}

void GuiDemo::follow(const std::string& side, const Json& line) {
  const std::string kind = line.value("kind", std::string());
  const Json& data = line.contains("data") ? line["data"] : Json();
  const bool client = side == "client";
  const std::string who = client ? "klient" : "operator";
  if (client && kind == "code") {
    const std::string code = json_text(data);
    say("klient: kod sesji " + code);
    if (!panel_ || panel_->exited()) {
      open_panel(code);
    } else {
      say("Panel jest otwarty: wpisz w nim ten kod i kliknij „Połącz”.");
    }
  } else if (client && kind == "consent") {
    say("klient: prośba o zgodę: „" + json_text(data) + "”");
    say("Kliknij „Zezwól” w oknie klienta: zgoda należy do klienta.");
  } else if (kind == "ready") {
    say(who + ": " + json_text(data));
    (client ? client_ready_ : operator_ready_) = true;
    if (client_ready_ && operator_ready_) {
      say("Obie strony połączone: sesja gotowa w oknie klienta i w panelu operatora.");
      say("Do wypróbowania w panelu: „Narzędzia serwisowe” — mapy w bazie (wgraj mapa/part1.zip "
          "i part2.zip, spróbuj to-nie-jest-mapa.zip: zostanie odrzucony bez końca sesji), "
          "personalizacja (tapeta, ikona, animacja; baza uruchomi się ponownie) i aplikacje "
          "serwisowe (stan, „Zainstaluj Mapy 0.6.4”).");
    }
  } else if (kind == "error" || kind == "ended") {
    say(who + ": " + json_text(data));
  }
}

bool GuiDemo::run() {
  say("Demo Drovane z oknami: serwer pośredniczący i symulowana baza eRUVO na 127.0.0.1, okno "
      "klienta i panel operatora.");
  prepare();
  open_client();
  say(exit_after_ ? "Okna zamkną się " + std::to_string(exit_after_->count()) +
                        " s po połączeniu obu stron (--gui-exit-after)."
                  : "Zamknij oba okna (albo naciśnij Ctrl+C), aby zakończyć demo.");
  const auto started = Clock::now();
  std::optional<Clock::time_point> close_at;
  for (;;) {
    throw_if_interrupted();
    for (const Json& line : client_log_->new_lines())
      follow("client", line);
    if (operator_log_) {
      for (const Json& line : operator_log_->new_lines())
        follow("operator", line);
    }
    const bool connected = client_ready_ && operator_ready_;
    if (exit_after_ && connected && !close_at)
      close_at = Clock::now() + *exit_after_;
    if (close_at && Clock::now() >= *close_at) {
      say("Zamykam oba okna (--gui-exit-after).");
      return true;
    }
    if (exit_after_ && !connected && Clock::now() - started > kUnattendedConnect)
      throw DemoError("Sesja nie połączyła obu stron w wyznaczonym czasie.");
    const bool client_gone = client_->exited();
    const bool panel_gone = !panel_ || panel_->exited();
    if (client_gone && panel_gone) {
      say("Oba okna zamknięte (klient: " + client_->exit_text() +
          (panel_ ? ", panel: " + panel_->exit_text() : std::string()) + ").");
      if (!client_->succeeded())
        throw DemoError("Okno klienta zakończyło się błędem: " + log_tail(client_output_));
      if (panel_ && !panel_->succeeded())
        throw DemoError("Panel operatora zakończył się błędem: " + log_tail(panel_output_));
      return connected || !exit_after_;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void GuiDemo::shut_down() {
  if (shut_down_)
    return;
  shut_down_ = true;
  std::vector<std::string> done;
  if (panel_ || client_) {
    if (panel_)
      panel_->stop();
    if (client_)
      client_->stop();
    panel_.reset();
    client_.reset();
    done.push_back("okna zamknięte");
  }
  if (relay_) {
    const pid_t pid = relay_->pid();
    relay_.reset();
    done.push_back("serwer" + (pid > 0 ? " (PID " + std::to_string(pid) + ")" : std::string()) +
                   " zatrzymany");
  }
  if (base_) {
    base_.reset();
    done.push_back("symulowana baza usunięta");
  }
  if (folder_) {
    folder_.reset();
    done.push_back("folder roboczy usunięty");
  }
  if (done.empty())
    return;
  std::string text;
  for (const auto& part : done)
    text += (text.empty() ? "" : ", ") + part;
  say("Sprzątanie: " + text + ".");
}

}  // namespace

int run_gui_demo(std::optional<std::chrono::seconds> exit_after) {
  if (!has_display()) {
    std::cerr << "drovane-demo: --gui potrzebuje ekranu, a nie ma ani DISPLAY, ani "
                 "WAYLAND_DISPLAY. Uruchom je w sesji graficznej (albo pod Xvfb) lub bez --gui.\n";
    return 1;
  }
  catch_stop_signals();
  GuiDemo demo(std::cout, exit_after);
  int status = 0;
  try {
    status = demo.run() ? 0 : 1;
  } catch (const Interrupted& stop) {
    std::cout << "Przerwano sygnałem " << stop.signal << ".\n";
    status = 128 + stop.signal;
  } catch (const DemoError& e) {
    std::cout << "Demo nie powiodło się: " << e.what() << '\n';
    status = 1;
  } catch (const std::exception& e) {
    std::cout << "Demo nie powiodło się: nieoczekiwany błąd: " << e.what() << '\n';
    status = 1;
  }
  demo.shut_down();
  return status;
}

}  // namespace drovane::demo

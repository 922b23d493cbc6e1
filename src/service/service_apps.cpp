#include "service/service_apps.hpp"

#include <system_error>
#include <utility>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/resource.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "device/device.hpp"
#include "service/map_package.hpp"

namespace drovane {

namespace {

constexpr char kMapsPackage[] = "payloads/Mapy_0.6.4.dvupdate";
constexpr char kOverlayPayload[] = "payloads/DrovanePL_6_2_4.apk";
constexpr char kSosPayload[] = "payloads/Drovane_Welmira_SOS_0.2.17.apk";
constexpr char kHelpFolder[] = "payloads/eruvo_help_0.1.9.2";
constexpr const char* kHelpFiles[] = {"help.apk", "setup.sh", "drovane-remote-maps.sh",
                                      "drovane_remote_maps.rc", "shortcut-fix.jar"};

// A private folder for the checked copies of one installation's payloads.
constexpr char kPayloadCopies[] = "drovane-payload-";

constexpr char kMapsStage[] = "/data/local/tmp/drovane-map-update";
constexpr char kHelpStage[] = "/data/local/tmp/drovane-remote-setup";
constexpr char kOverlayStaged[] = "/product/overlay/DrovanePL_6_2_4.apk.new";

constexpr char kMapsVersion[] = "0.6.4";
constexpr char kSosVersion[] = "0.2.17";
constexpr char kHelpVersion[] = "0.1.9";
constexpr std::size_t kMapsDetails = 300;
constexpr std::size_t kHelpDetails = 200;

constexpr char kNotInstalled[] = "nie zainstalowano";
constexpr char kNone[] = "brak";

bool is_payload_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The last `limit` characters of valid UTF-8, all of it when shorter.
std::string last_characters(std::string_view text, std::size_t limit) {
  const std::u32string chars = to_u32(text);
  if (chars.size() <= limit)
    return std::string(text);
  return to_utf8(std::u32string_view(chars).substr(chars.size() - limit));
}

Json version_value(const std::optional<std::string>& version) {
  return version ? Json(*version) : Json(nullptr);
}

// A service state from getprop: the trimmed value, "brak" when there is none.
std::string state_or_none(const std::string& output) {
  const std::string state = strip(output);
  return state.empty() ? kNone : state;
}

// `cmd overlay list` shows the overlay itself enabled: its own line, not one that merely starts
// with its name (the test build's does too).
bool overlay_line_enabled(std::string_view listing) {
  const std::string wanted = std::string("[x] ") + OVERLAY;
  std::size_t start = 0;
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos)
      end = listing.size();
    if (strip(listing.substr(start, end - start)) == wanted)
      return true;
    start = end + 1;
  }
  return false;
}

Task<void> delayed_reboot(std::shared_ptr<Device> device, std::vector<std::string> args,
                          Clock::duration wait, double deadline) {
  co_await sleep_for(wait);
  try {
    co_await device->run(std::move(args), deadline);
  } catch (...) {
    // The base is going down anyway or the operator restarts it by hand: nothing to report.
  }
}

}  // namespace

std::optional<std::string> version_in(std::string_view dumpsys) {
  constexpr std::string_view key = "versionName=";
  for (std::size_t at = dumpsys.find(key); at != std::string_view::npos;
       at = dumpsys.find(key, at + 1)) {
    const std::u32string rest = to_u32(decode_utf8(dumpsys.substr(at + key.size())));
    std::size_t length = 0;
    while (length < rest.size() && !is_space(rest[length]))
      ++length;
    if (length > 0)
      return to_utf8(std::u32string_view(rest).substr(0, length));
  }
  return std::nullopt;
}

struct ServiceApps::PendingRestart {
  asio::cancellation_signal signal;
  bool done = false;
};

ServiceApps::ServiceApps(std::shared_ptr<Device> device, Emit emit, Trusted trusted,
                         ServiceTimings timings)
    : device_(std::move(device)),
      emit_(emit ? std::move(emit) : Emit([](const std::string&, const Json&) {})),
      trusted_(std::move(trusted)),
      timings_(timings) {}

// Goes with the session, on its loop: a restart that has not yet run goes with it.
ServiceApps::~ServiceApps() {
  for (const auto& restart : restarts_) {
    if (!restart->done)
      restart->signal.emit(asio::cancellation_type::terminal);
  }
}

std::vector<std::string> ServiceApps::on_base(std::vector<std::string> args) const {
  const auto& serial = device_->serial();
  if (!serial)
    throw ValidationError("Brak wybranej bazy.");
  std::vector<std::string> full{"-s", *serial};
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return full;
}

Task<std::string> ServiceApps::adb(std::vector<std::string> args, double timeout) {
  auto full = on_base(std::move(args));
  co_return co_await device_->run(std::move(full), timeout);
}

Task<std::string> ServiceApps::shell(std::string command, std::optional<double> timeout) {
  std::vector<std::string> args{"shell", std::move(command)};
  co_return co_await adb(std::move(args), timeout.value_or(timings_.shell));
}

Task<std::string> ServiceApps::overlay_paths() {
  auto args = on_base({"shell", std::string("pm path ") + OVERLAY});
  co_return co_await device_->package_paths(std::move(args), timings_.shell);
}

Task<void> ServiceApps::root() {
  std::vector<std::string> args{"root"};
  co_await adb(std::move(args), timings_.root);
  co_await sleep_for(timings_.root_settle);
  if (strip(co_await shell("id -u")) != "0")
    throw OperationError("ADB klienta nie uzyskało uprawnień root.");
}

Task<std::optional<std::string>> ServiceApps::version(std::string package) {
  std::vector<std::string> args{"shell", "dumpsys", "package", std::move(package)};
  co_return version_in(co_await adb(std::move(args), timings_.version));
}

Task<Json> ServiceApps::operation(std::string name) {
  using Method = Task<Json> (ServiceApps::*)();
  static constexpr std::pair<std::string_view, Method> kOperations[] = {
      {"app_maps_status", &ServiceApps::maps_status},
      {"app_install_maps", &ServiceApps::maps_install_bundled},
      {"language_status", &ServiceApps::overlay_status},
      {"language_install", &ServiceApps::overlay_install},
      {"language_enable", &ServiceApps::overlay_enable},
      {"language_disable", &ServiceApps::overlay_disable},
      {"sos_status", &ServiceApps::sos_status},
      {"sos_install", &ServiceApps::sos_install},
      {"help_status", &ServiceApps::help_status},
      {"help_install", &ServiceApps::help_install},
  };
  for (const auto& [operation_name, method] : kOperations) {
    if (operation_name == name)
      co_return co_await (this->*method)();
  }
  throw ValidationError("Niedozwolona operacja serwisowa.");
}

// ---- maps application ---------------------------------------------------------------------------

Task<Json> ServiceApps::maps_status() {
  const auto version = co_await this->version(MAPS);
  const std::string state = state_or_none(co_await shell("getprop init.svc.drovane_map_writer"));
  Json result = Json::object();
  result["message"] = "Mapy Drovane: " + version.value_or(kNotInstalled) + "; autostart: " + state;
  result["version"] = version_value(version);
  result["autostart"] = state;
  co_return result;
}

Task<Json> ServiceApps::maps_install_bundled() {
  const auto package = resource(kMapsPackage);
  if (!is_payload_file(package))
    throw OperationError("Brak paczki Map w Panelu Klienta.");
  // The checked copy is the one unpacked: a package replaced meanwhile never reaches the base.
  ScopedTempDir checked(kPayloadCopies);
  const auto copy = verified_copy(trusted_, package, checked.path());
  // Nothing goes to the operator while the installation runs: the lines are the client's.
  Progress progress = [this](std::string text) -> Task<void> {
    emit_("status", text);
    co_return;
  };
  co_return co_await install_maps(copy, std::move(progress));
}

Task<Json> ServiceApps::install_maps(std::filesystem::path package, Progress progress) {
  co_await root();
  // Removed with everything in it on every way out, a failure or a stop included.
  ScopedTempDir local("drovane-map-update-");
  unpack_map_package(package, local.path());

  const std::string stage = kMapsStage;
  co_await shell("rm -rf " + stage + " && mkdir -p " + stage);
  for (const auto name : MAP_FILES) {
    if (name == "manifest.txt" || name == "manifest.sig")
      continue;
    co_await progress("Przesyłanie składnika Map: " + std::string(name));
    std::vector<std::string> push{"push", utf8_path(local.path() / name),
                                  stage + "/" + std::string(name)};
    co_await adb(std::move(push), timings_.push);
  }
  co_await shell("chmod 700 " + stage + "/*.sh");
  co_await progress("Sprawdzanie urządzenia i instalacja programu Map…");
  co_await shell("sh " + stage + "/install.sh preflight", timings_.maps_preflight);
  const std::string output =
      co_await shell("sh " + stage + "/install.sh install", timings_.maps_install);
  co_await shell("sh " + stage + "/install.sh icon", timings_.maps_icon);
  local.remove();

  const auto version = co_await this->version(MAPS);
  if (version != kMapsVersion)
    throw OperationError("Nie potwierdzono wersji Map 0.6.4.");
  Json result = Json::object();
  result["message"] = "Program Map 0.6.4 zainstalowany i sprawdzony.";
  result["version"] = *version;
  result["data_preserved"] = true;
  result["details"] = last_characters(output, kMapsDetails);
  co_return result;
}

// ---- language overlay ---------------------------------------------------------------------------

Task<Json> ServiceApps::overlay_status() {
  const std::string paths = co_await overlay_paths();
  const std::string listing = co_await shell(std::string("cmd overlay list --user 0 ") + TARGET);
  const bool installed = contains(paths, OVERLAY_REMOTE);
  const bool enabled = contains(listing, std::string("[x] ") + OVERLAY);
  Json result = Json::object();
  result["message"] = std::string("Nakładka: ") + (installed ? "zainstalowana" : "brak") +
                      "; stan: " + (enabled ? "włączona" : "wyłączona");
  result["installed"] = installed;
  result["enabled"] = enabled;
  co_return result;
}

Task<Json> ServiceApps::overlay_install() {
  const auto ex = co_await asio::this_coro::executor;
  co_await root();
  const auto payload = resource(kOverlayPayload);
  if (!is_payload_file(payload))
    throw OperationError("Brak nakładki w Panelu Klienta.");
  // The digest that passed the check is the one the staged copy must have: a file swapped
  // meanwhile cannot pass on a digest of its own.
  const std::string digest = verified_digest(trusted_, payload);
  // The version as version() reads it, whole: 6.2.40 or a hidden system copy do not pass.
  const auto main_version = version_in(co_await shell(std::string("dumpsys package ") + TARGET));
  if (main_version != "6.2.4" && main_version != "6.2.6")
    throw OperationError("Nakładka jest przeznaczona dla eRUVO 6.2.4/6.2.6.");
  std::vector<std::string> remount{"remount"};
  if (!contains(lower_ascii(co_await adb(std::move(remount), timings_.remount)),
                "remount succeeded")) {
    throw OperationError("Nie udało się przygotować partycji systemowej do zapisu.");
  }
  std::vector<std::string> push{"push", utf8_path(payload), kOverlayStaged};
  co_await adb(std::move(push), timings_.overlay_push);
  const auto words = split(co_await shell(std::string("sha256sum ") + kOverlayStaged));
  if (words.empty() || lower_ascii(words.front()) != digest) {
    co_await shell(std::string("rm -f ") + kOverlayStaged);
    throw OperationError("Nakładka nie przeszła kontroli po przesłaniu.");
  }
  co_await shell(std::string("chmod 644 ") + kOverlayStaged + " && restorecon " + kOverlayStaged +
                 " && mv " + kOverlayStaged + " " + OVERLAY_REMOTE + " && sync");
  schedule_restart(ex);
  Json result = Json::object();
  result["message"] =
      "Nakładka została wgrana. Baza uruchomi się ponownie; po starcie połącz się ponownie i "
      "wybierz Włącz nakładkę.";
  result["restart_scheduled"] = true;
  co_return result;
}

Task<Json> ServiceApps::overlay_enable() {
  if (!contains(co_await overlay_paths(), OVERLAY_REMOTE))
    throw OperationError("System nie rozpoznał nakładki. Wgraj ją i poczekaj na restart.");
  co_await shell(std::string("cmd overlay enable --user 0 ") + OVERLAY);
  const std::string listing = co_await shell(std::string("cmd overlay list --user 0 ") + TARGET);
  if (!overlay_line_enabled(listing))
    throw OperationError("Nie potwierdzono włączenia nakładki.");
  if (contains(listing, OVERLAY_TEST))
    co_await shell(std::string("cmd overlay disable --user 0 ") + OVERLAY_TEST);
  Json result = Json::object();
  result["message"] = "Nakładka językowa została włączona.";
  result["enabled"] = true;
  co_return result;
}

Task<Json> ServiceApps::overlay_disable() {
  for (const char* package : {OVERLAY, OVERLAY_TEST}) {
    try {
      co_await shell(std::string("cmd overlay disable --user 0 ") + package);
    } catch (const OperationError&) {
      // Either may be missing on this base; a passed deadline still ends the operation.
    }
  }
  Json result = Json::object();
  result["message"] = "Nakładka językowa została wyłączona.";
  result["enabled"] = false;
  co_return result;
}

// ---- protection-and-SOS application -------------------------------------------------------------

Task<Json> ServiceApps::sos_status() {
  const auto version = co_await this->version(SOS);
  Json result = Json::object();
  result["message"] = "Welmira i SOS: " + version.value_or(kNotInstalled);
  result["version"] = version_value(version);
  co_return result;
}

Task<Json> ServiceApps::sos_install() {
  const auto payload = resource(kSosPayload);
  if (!is_payload_file(payload))
    throw OperationError("Brak APK Welmiry/SOS w Panelu Klienta.");
  ScopedTempDir checked(kPayloadCopies);
  const auto copy = verified_copy(trusted_, payload, checked.path());
  std::vector<std::string> install{"install", "-r", utf8_path(copy)};
  if (!contains(co_await adb(std::move(install), timings_.app_install), "Success"))
    throw OperationError("Android nie potwierdził instalacji Welmiry/SOS.");
  const auto version = co_await this->version(SOS);
  if (version != kSosVersion)
    throw OperationError("Nie potwierdzono wersji Welmira i SOS 0.2.17.");
  Json result = Json::object();
  result["message"] =
      "Welmira i SOS 0.2.17 zainstalowana. Zachowano przypisanie, ustawienia i numery SOS.";
  result["version"] = *version;
  result["data_preserved"] = true;
  co_return result;
}

// ---- help application ---------------------------------------------------------------------------

Task<Json> ServiceApps::help_status() {
  const auto version = co_await this->version(HELP);
  const std::string state = state_or_none(co_await shell("getprop init.svc.drovane_remote_maps"));
  Json result = Json::object();
  result["message"] = "Pomoc eRUVO: " + version.value_or(kNotInstalled) + "; usługa: " + state;
  result["version"] = version_value(version);
  result["service"] = state;
  co_return result;
}

Task<Json> ServiceApps::help_install() {
  const auto ex = co_await asio::this_coro::executor;
  co_await root();
  const auto folder = resource(kHelpFolder);
  // All five must be there before any of them is hashed.
  for (const char* name : kHelpFiles) {
    if (!is_payload_file(folder / name))
      throw OperationError("Brak kompletnego pakietu Pomocy eRUVO 0.1.9.2.");
  }
  // The checked copies are the ones pushed and installed.
  ScopedTempDir checked(kPayloadCopies);
  for (const char* name : kHelpFiles)
    verified_copy(trusted_, folder / name, checked.path());
  const std::string stage = kHelpStage;
  co_await shell("rm -rf " + stage + " && mkdir -p " + stage);
  for (const char* name : kHelpFiles) {
    emit_("status", std::string("Przesyłanie Pomocy eRUVO: ") + name);
    std::vector<std::string> push{"push", utf8_path(checked.path() / name), stage + "/" + name};
    co_await adb(std::move(push), timings_.push);
  }
  co_await shell("chmod 700 " + stage + "/setup.sh");
  co_await shell("sh " + stage + "/setup.sh preflight", timings_.help_preflight);
  std::vector<std::string> install{"install", "-r", utf8_path(checked.path() / "help.apk")};
  if (!contains(co_await adb(std::move(install), timings_.app_install), "Success"))
    throw OperationError("Android nie potwierdził instalacji Pomocy eRUVO.");
  std::vector<std::string> remount{"remount"};
  co_await adb(std::move(remount), timings_.remount);
  const std::string output =
      co_await shell("sh " + stage + "/setup.sh install", timings_.help_setup);
  const auto version = co_await this->version(HELP);
  if (version != kHelpVersion)
    throw OperationError("Nie potwierdzono Pomocy eRUVO 0.1.9.");
  schedule_restart(ex);
  Json result = Json::object();
  result["message"] = "Pomoc eRUVO 0.1.9 została zainstalowana. Baza uruchomi się ponownie.";
  result["version"] = *version;
  result["restart_scheduled"] = true;
  result["details"] = last_characters(output, kHelpDetails);
  co_return result;
}

// ---- delayed restart ----------------------------------------------------------------------------

void ServiceApps::schedule_restart(const asio::any_io_executor& ex) {
  std::erase_if(restarts_, [](const auto& restart) { return restart->done; });
  auto restart = std::make_shared<PendingRestart>();
  auto args = on_base({"reboot"});
  // The completion handler keeps the signal alive until asio is done with the task.
  asio::co_spawn(
      ex, delayed_reboot(device_, std::move(args), timings_.restart_delay, timings_.reboot),
      asio::bind_cancellation_slot(restart->signal.slot(),
                                   [restart](std::exception_ptr) { restart->done = true; }));
  restarts_.push_back(std::move(restart));
}

}  // namespace drovane

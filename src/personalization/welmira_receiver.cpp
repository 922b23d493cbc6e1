#include "personalization/welmira_receiver.hpp"

#include <regex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/quote.hpp"
#include "common/sha256.hpp"
#include "common/temp_dir.hpp"
#include "device/device.hpp"
#include "personalization/personal_commands.hpp"

namespace drovane {

namespace {

constexpr std::uintmax_t kLocalReserve = 134217728;  // 128 MiB

using commands::kAdbRootTimeout;
using commands::kApkPushTimeout;
using commands::kInstallTimeout;
using commands::kJarPushTimeout;
using commands::kRootCheckTimeout;
using commands::kStageTimeout;
using commands::kToolTimeout;
using commands::kVersionTimeout;

const std::string kStagedApk = std::string(welmira::STAGE) + "/" + welmira::APK;
const std::string kStagedJar = std::string(welmira::STAGE) + "/" + welmira::JAR;

// The shortcut tool, run by app_process with the staged jar as its class path; the confirmation
// adds " verify".
const std::string kShortcutFix = "CLASSPATH=" + kStagedJar +
                                 " app_process /system/bin pl.drovane.welmira.WelmiraIconFixInstall"
                                 " com.android.launcher3 " +
                                 kStagedApk;

bool contains(const std::string& text, const char* marker) {
  return text.find(marker) != std::string::npos;
}

// Each followed by a word boundary: 0.1.200 and 210 are other builds.
bool installed_version_confirmed(const std::string& dump) {
  static const std::regex name(R"(versionName=0\.1\.20\b)");
  static const std::regex code(R"(versionCode=21\b)");
  return std::regex_search(dump, name) && std::regex_search(dump, code);
}

}  // namespace

WelmiraReceiver::WelmiraReceiver(std::shared_ptr<Device> device, Emit emit, RestartTimings timings,
                                 WelmiraDigests approved)
    : PersonalizationReceiver(std::move(device), std::move(emit), timings),
      approved_(std::move(approved)) {}

Task<Json> WelmiraReceiver::begin(Json data) {
  if (member(data, "kind") != welmira::KIND)
    co_return co_await PersonalizationReceiver::begin(std::move(data));
  const auto size = whole_number(member(data, "size"));
  const Json& digest = member(data, "sha256");
  if (!size || *size <= 0 || *size > welmira::MAX_SIZE || !digest.is_string() ||
      !is_digest(digest.get_ref<const std::string&>())) {
    throw ValidationError("Nieprawidłowa paczka Welmiry.");
  }
  if (upload_)
    throw ValidationError("Inna operacja przesyłania już trwa.");
  co_await require_root();
  if (local_free() < static_cast<std::uintmax_t>(*size) + kLocalReserve)
    throw ValidationError("Za mało miejsca na komputerze klienta.");
  const UploadState& staged = stage_upload(welmira::KIND, *size, digest.get<std::string>());
  emit_("status", "Odbieranie zatwierdzonej paczki: " + staged.name);
  Json result = Json::object();
  result["upload_id"] = staged.id;
  result["offset"] = 0;
  co_return result;
}

Task<Json> WelmiraReceiver::commit(Json data, Progress progress) {
  UploadState& staged = get(data);
  if (staged.kind != welmira::KIND)
    co_return co_await PersonalizationReceiver::commit(std::move(data), std::move(progress));
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await commit_welmira(staged, progress);
  } catch (...) {
    failure = std::current_exception();
  }
  // The files in the stage stay for the confirmation; only this computer's copy goes.
  std::error_code ec;
  std::filesystem::remove(staged.local, ec);
  upload_.reset();
  if (failure)
    rethrow_as_category(failure);
  co_return result;
}

Task<Json> WelmiraReceiver::commit_welmira(UploadState& staged, Progress& progress) {
  co_await written();
  if (staged.offset != staged.size || staged.digest.hex_digest() != staged.sha256)
    throw ValidationError("Niekompletna paczka Welmiry lub niezgodna SHA-256.");
  validate_welmira(staged.local, approved_);
  co_await require_root();

  // What is installed and staged is what this extraction left, checked once more.
  ScopedTempDir unpacked("drovane-welmira-");
  unpack_welmira(staged.local, unpacked.path(), approved_);
  co_await progress("Instalowanie Welmira i SOS 0.1.20 bez kasowania danych…");
  std::vector<std::string> install{"-s", serial(), "install", "-r",
                                   utf8_path(unpacked.path() / welmira::APK)};
  if (!contains(co_await device_->run(std::move(install), kInstallTimeout), "Success"))
    throw ValidationError("Android nie potwierdził instalacji Welmiry.");
  const std::string dump =
      co_await shell(std::string("dumpsys package ") + welmira::PACKAGE, kVersionTimeout);
  if (!installed_version_confirmed(dump))
    throw ValidationError("Po instalacji nie potwierdzono Welmiry 0.1.20.");

  co_await shell("mkdir -p " + shell_quote(welmira::STAGE), kStageTimeout);
  std::vector<std::string> push_apk{"-s", serial(), "push",
                                    utf8_path(unpacked.path() / welmira::APK), kStagedApk};
  co_await device_->run(std::move(push_apk), kApkPushTimeout);
  std::vector<std::string> push_jar{"-s", serial(), "push",
                                    utf8_path(unpacked.path() / welmira::JAR), kStagedJar};
  co_await device_->run(std::move(push_jar), kJarPushTimeout);
  unpacked.remove();
  co_await check_staged();

  co_await progress("Pierwszy restart: przygotowanie Launcher3 do zmiany skrótu…");
  co_await restart_and_wait(progress);
  co_await root_after_restart();

  co_await progress("Zapisywanie niebieskiej ikony Welmiry bez podpisu…");
  co_await check_staged();
  if (!contains(co_await shell(kShortcutFix, kToolTimeout), "GOTOWE:"))
    throw ValidationError("Nie potwierdzono zapisu skrótu Welmiry.");
  welmira_verify_pending = true;

  Json result = Json::object();
  result["personalized"] = welmira::LABEL;
  result["sha256"] = staged.sha256;
  result["next_step"] = kNextStep;
  co_return result;
}

Task<void> WelmiraReceiver::check_staged() {
  // The stage lies where the shell user can write too: what runs as root must be what was sent.
  bool approved = co_await digest(kStagedApk) == approved_.apk;
  if (approved)
    approved = co_await digest(kStagedJar) == approved_.jar;
  if (!approved) {
    throw ValidationError(
        "Pliki Welmiry w bazie nie są zatwierdzoną wersją 0.1.20. Narzędzie skrótu nie zostało "
        "uruchomione.");
  }
}

Task<void> WelmiraReceiver::root_after_restart() {
  std::vector<std::string> root{"-s", serial(), "root"};
  co_await device_->run(std::move(root), kAdbRootTimeout);
  const auto until = Clock::now() + timings().root_deadline;
  while (true) {
    bool rooted = false;
    // adbd is away while it restarts as root.
    try {
      rooted = co_await shell("id -u", kRootCheckTimeout) == "0";
    } catch (const OperationError&) {
    } catch (const TimeoutExpired&) {
    }
    if (rooted)
      co_return;
    if (Clock::now() >= until)
      break;
    co_await sleep_for(timings().poll);
    if (Clock::now() >= until)
      break;
  }
  throw ValidationError("Po restarcie nie odzyskano dostępu root do bazy.");
}

Task<Json> WelmiraReceiver::finish(Json data, Progress progress) {
  const bool pending = welmira_verify_pending;
  // Its failure leaves the confirmation pending for the next accepted finish.
  Json result = co_await PersonalizationReceiver::finish(std::move(data), progress);
  if (!pending)
    co_return result;
  co_await root_after_restart();
  co_await progress("Weryfikowanie Welmiry i niebieskiego skrótu po drugim restarcie…");
  co_await check_staged();
  if (!contains(co_await shell(kShortcutFix + " verify", kToolTimeout), "SKROT_POTWIERDZONY:")) {
    throw ValidationError(
        "Welmira została zainstalowana, ale nie potwierdzono skrótu po restarcie.");
  }
  welmira_verify_pending = false;
  co_await shell("rm -f " + shell_quote(kStagedApk) + " " + shell_quote(kStagedJar), kStageTimeout);
  result["welmira_version"] = kVersion;
  result["shortcut_verified"] = true;
  result["data_preserved"] = true;
  co_return result;
}

}  // namespace drovane

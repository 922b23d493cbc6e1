// Root, the confirmed restart of the base and the unlocking of its system partition.

#include <algorithm>
#include <vector>

#include "common/errors.hpp"
#include "common/ids.hpp"
#include "device/device.hpp"
#include "personalization/personal_commands.hpp"
#include "personalization/personalization_receiver.hpp"

namespace drovane {

namespace {

using commands::kBootIdBefore;
using commands::kPackageTimeout;
using commands::kPollTimeout;
using commands::kProbeTimeout;
using commands::kRebootTimeout;
using commands::kRemountTimeout;
using commands::kRootTimeout;

constexpr char kNotBack[] =
    "Baza nie wróciła przez USB w ciągu 3 minut. Sprawdź zasilanie i kabel.";

// 36 characters, each a hexadecimal digit of either case or "-".
bool is_boot_id(const std::string& text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                  (c >= 'A' && c <= 'F');
         });
}

// Creates the probe inside a subshell with no-clobber set, so that an existing file is never
// truncated, and removes it again.
std::string write_probe() {
  const std::string probe = shell_quote("/system/media/.drovane-write-test-" + new_id());
  return "if ( set -C; : > " + probe + " ) 2>/dev/null; then rm -f " + probe +
         " && echo writable; else echo readonly; fi";
}

}  // namespace

Task<void> PersonalizationReceiver::require_root() {
  if (co_await shell("id -u", kRootTimeout) != "0") {
    throw ValidationError("Personalizacja wymaga dostępu root w bazie. Nie zmieniono plików.");
  }
}

Task<std::string> PersonalizationReceiver::boot_id(double timeout_seconds) {
  co_return co_await shell(commands::kBootId, timeout_seconds);
}

Task<bool> PersonalizationReceiver::back_after_restart(const std::string& before) {
  // The base is away or still starting while either read fails.
  try {
    const std::string now = co_await boot_id(kPollTimeout);
    const std::string booted = co_await shell("getprop sys.boot_completed", kPollTimeout);
    co_return now != before&& is_boot_id(now) && booted == "1";
  } catch (const OperationError&) {
  } catch (const TimeoutExpired&) {
  }
  co_return false;
}

Task<void> PersonalizationReceiver::poll_until_back(std::string before) {
  while (!co_await back_after_restart(before))
    co_await sleep_for(timings_.poll);
}

Task<void> PersonalizationReceiver::restart_and_wait(Progress progress) {
  const std::string before = co_await boot_id(kBootIdBefore);
  if (!is_boot_id(before))
    throw ValidationError("Nie można potwierdzić tożsamości uruchomienia bazy.");
  std::vector<std::string> reboot{"-s", serial(), "reboot"};
  co_await device_->run(std::move(reboot), kRebootTimeout);
  co_await progress("Oczekiwanie na ponowne uruchomienie tej samej bazy (do 3 minut)…");
  // The serial addresses every read, so only the same base can end the wait, and only a real
  // restart changes its boot identity.
  bool back = true;
  try {
    co_await with_timeout(poll_until_back(before), timings_.deadline);
  } catch (const TimeoutExpired&) {
    back = false;
  }
  if (!back)
    throw ValidationError(kNotBack);
}

Task<void> PersonalizationReceiver::remount() {
  std::vector<std::string> args{"-s", serial(), "remount"};
  try {
    co_await device_->run(std::move(args), kRemountTimeout);
  } catch (const OperationError&) {
    // The probe that follows tells whether the folder can be written.
  }
}

Task<bool> PersonalizationReceiver::animation_folder_writable() {
  co_return co_await shell(write_probe(), kProbeTimeout) == "writable";
}

Task<void> PersonalizationReceiver::prepare_animation_write(Progress progress) {
  co_await progress("Odblokowywanie i sprawdzanie zapisu animacji…");
  co_await remount();
  if (co_await animation_folder_writable())
    co_return;
  co_await progress(
      "System wymaga restartu. Automatycznie restartuję bazę; pozostaw kabel USB podłączony…");
  co_await restart_and_wait(progress);
  co_await require_root();
  std::string packages;
  try {
    packages = co_await shell("pm path com.vqz.bigdevice", kPackageTimeout);
  } catch (const OperationError& e) {
    // The base answers a package that is not installed with status 1 alone.
    if (e.exit_status() != 1)
      throw;
  }
  if (!packages.starts_with("package:"))
    throw ValidationError("Po restarcie nie potwierdzono aplikacji eRUVO. Zapis zatrzymany.");
  co_await progress("Baza uruchomiona. Ponowne odblokowywanie zapisu…");
  co_await remount();
  if (!co_await animation_folder_writable()) {
    throw ValidationError(
        "Po automatycznym restarcie system nadal jest tylko do odczytu. Animacja nie została "
        "zmieniona.");
  }
  co_await progress("Zapis odblokowany. Automatycznie kontynuuję podmianę animacji…");
}

}  // namespace drovane

// The launcher icon and label of the base's main application: written into the launcher's icon
// database in one self-checking transaction, behind a checked backup of the database, with the
// launcher stopped meanwhile and brought back to the home screen on every way out.

#include <exception>
#include <vector>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/quote.hpp"
#include "device/device.hpp"
#include "personalization/assets.hpp"
#include "personalization/personal_commands.hpp"
#include "personalization/personalization_receiver.hpp"

namespace drovane {

namespace {

using commands::kActivityTimeout;
using commands::kDatabaseWriteTimeout;
using commands::kIconPushTimeout;

// Tried in this order; the first regular file that is not a link is the launcher's database.
constexpr const char* kCandidates[commands::kIconDatabases] = {
    "/data/user_de/0/com.android.launcher3/databases/app_icons.db",
    "/data/user/0/com.android.launcher3/databases/app_icons.db",
    "/data/data/com.android.launcher3/databases/app_icons.db",
};

// The main application's records. The "/" ends the package name, so that packages whose names
// merely begin the same (com.vqz.bigdevice.updater) are left alone.
constexpr char kWhere[] = "instr(componentName,'com.vqz.bigdevice/')>0";

constexpr char kSettings[] = "am start -a android.settings.SETTINGS";
constexpr char kStopLauncher[] = "am force-stop com.android.launcher3";
constexpr char kHome[] = "am start -a android.intent.action.MAIN -c android.intent.category.HOME";

// The SQLite shell on one database with one SQL text; -bail stops at the first failing statement.
std::string sqlite(const std::string& database, const std::string& sql) {
  return "sqlite3 -bail " + shell_quote(database) + " " + shell_quote(sql);
}

std::string candidate_test(const std::string& path) {
  const std::string quoted = shell_quote(path);
  return "if [ -f " + quoted + " ] && [ ! -L " + quoted + " ]; then echo exists; fi";
}

std::string count_sql() {
  return std::string("SELECT count(*) FROM icons WHERE ") + kWhere + ";";
}

// One transaction that refuses to commit unless some record matched and every matching record
// now holds the new icon and label; -bail leaves it uncommitted at the refused insert.
std::string change_sql(const std::string& staged_icon) {
  const std::string where = kWhere;
  const std::string icon = "readfile('" + staged_icon + "')";
  return "BEGIN IMMEDIATE; CREATE TEMP TABLE dv_assert (value INTEGER CHECK(value=1)); "
         "INSERT INTO dv_assert SELECT CASE WHEN count(*)>0 THEN 1 ELSE 0 END FROM icons WHERE " +
         where + "; UPDATE icons SET icon=" + icon + ", mono_icon=NULL, label='Drovane' WHERE " +
         where +
         "; INSERT INTO dv_assert SELECT CASE WHEN count(*)=0 THEN 1 ELSE 0 END FROM icons WHERE " +
         where + " AND (icon IS NULL OR icon != " + icon +
         " OR label IS NULL OR label!='Drovane'); COMMIT;";
}

std::string verification_sql(const std::string& staged_icon) {
  return std::string("SELECT count(*) FROM icons WHERE ") + kWhere +
         " AND label='Drovane' AND icon=readfile('" + staged_icon + "');";
}

}  // namespace

Task<Json> PersonalizationReceiver::commit_icon(UploadState& staged, Progress& progress) {
  const std::string staged_icon = "/data/local/tmp/drovane-icon-" + staged.id + ".png";
  bool stopped = false;
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await change_icon(staged, progress, staged_icon, stopped);
  } catch (...) {
    failure = std::current_exception();
  }
  // The launcher must come back even after a stop; a second stop cannot cut the clean-up short.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await shielded_cleanup(restore_launcher(staged_icon, stopped));
  if (failure)
    std::rethrow_exception(failure);
  // A stop that came while the clean-up ran takes effect now that it is done.
  co_await throw_if_cancelled();
  co_return result;
}

Task<Json> PersonalizationReceiver::change_icon(UploadState& staged, Progress& progress,
                                                const std::string& staged_icon, bool& stopped) {
  if (staged.offset != staged.size || staged.digest.hex_digest() != staged.sha256)
    throw ValidationError("Niekompletny plik ikony lub błędna suma SHA-256.");
  // At most 1 MiB: checked on the loop itself.
  validate_asset(staged.local, "icon");
  co_await require_root();

  std::string database;
  for (const char* candidate : kCandidates) {
    if (co_await shell(candidate_test(candidate)) == "exists") {
      database = candidate;
      break;
    }
  }
  if (database.empty())
    throw ValidationError("Nie znaleziono obsługiwanej bazy ikon Launcher3.");
  const auto count = commands::decimal(co_await shell(sqlite(database, count_sql())));
  if (!count || *count < 1)
    throw ValidationError("Brak rekordu eRUVO w bazie ikon.");

  std::vector<std::string> push{"-s", serial(), "push", utf8_path(staged.local), staged_icon};
  co_await device_->run(std::move(push), kIconPushTimeout);
  if (co_await digest(staged_icon) != staged.sha256)
    throw ValidationError("Błędny plik ikony po przesłaniu USB.");

  co_await progress("Przygotowanie kopii bazy ikon…");
  // The settings screen takes the foreground from the launcher first: a home screen stopped in the
  // foreground would be started again at once. Stopped, it cannot write its database meanwhile.
  co_await shell(kSettings, kActivityTimeout);
  stopped = true;
  co_await shell(kStopLauncher, kActivityTimeout);

  const std::string backup = database + ".dvbackup-" + staged.id;
  co_await shell(sqlite(database, ".backup '" + backup + "'"), kDatabaseWriteTimeout);
  if (co_await shell(sqlite(backup, "PRAGMA integrity_check;")) != "ok")
    throw ValidationError("Kopia bazy ikon nie przeszła kontroli. Nie zmieniono ikony.");
  co_await progress("Kopia bazy ikon: " + backup);
  co_await progress("Zmiana ikony i nazwy eRUVO na Drovane…");

  co_await shell(sqlite(database, change_sql(staged_icon)), kDatabaseWriteTimeout);
  co_await shell("sync", commands::kSyncTimeout);
  if (commands::decimal(co_await shell(sqlite(database, verification_sql(staged_icon)))) != count) {
    throw ValidationError(
        "Nie potwierdzono zapisu wszystkich rekordów ikony i nazwy. Kopia bazy: " + backup);
  }
  co_await progress("Potwierdzono zmianę ikony i nazwy na Drovane. Liczba rekordów: " +
                    std::to_string(*count));
  co_await progress("Ikona Drovane została zapisana. Kopia bazy: " + backup);

  Json result = Json::object();
  result["personalized"] = staged.name;
  result["backup"] = backup;
  result["sha256"] = staged.sha256;
  co_return result;
}

Task<void> PersonalizationReceiver::restore_launcher(std::string staged_icon, bool stopped) {
  bool removed = true;
  try {
    co_await shell("rm -f " + shell_quote(staged_icon), commands::kRemoveTimeout);
  } catch (...) {
    removed = false;
  }
  if (!removed)
    emit_("status", "Pozostał tymczasowy plik ikony: " + staged_icon);
  if (!stopped)
    co_return;
  bool home = true;
  try {
    co_await shell(kHome, kActivityTimeout);
  } catch (...) {
    home = false;
  }
  if (!home)
    emit_("status", "Uruchom ponownie bazę, aby przywrócić pulpit.");
}

}  // namespace drovane

// The launcher's icon database, built and read with SQLite itself.

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "fakebase/fake_base.hpp"

namespace drovane {

namespace fs = std::filesystem;

namespace {

constexpr char kSchema[] =
    "CREATE TABLE icons (componentName TEXT NOT NULL, profileId INTEGER NOT NULL, "
    "lastUpdated INTEGER NOT NULL DEFAULT 0, version INTEGER NOT NULL DEFAULT 0, icon BLOB, "
    "mono_icon BLOB, icon_color INTEGER NOT NULL DEFAULT 0, label TEXT, system_state TEXT, "
    "keywords TEXT, PRIMARY KEY (componentName, profileId));";

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Db open_db(const fs::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("cannot open " + path.string() + ": " +
                             (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  return db;
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &raw, nullptr), sql);
  return Statement(raw);
}

void bind_text(sqlite3* db, sqlite3_stmt* s, int index, const std::optional<std::string>& v,
               bool blob) {
  if (!v) {
    check(db, sqlite3_bind_null(s, index), "bind");
  } else if (blob) {
    check(db, sqlite3_bind_blob64(s, index, v->data(), v->size(), SQLITE_TRANSIENT), "bind");
  } else {
    check(db, sqlite3_bind_text64(s, index, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8),
          "bind");
  }
}

std::optional<std::string> column(sqlite3_stmt* s, int index) {
  if (sqlite3_column_type(s, index) == SQLITE_NULL)
    return std::nullopt;
  const auto* data = static_cast<const char*>(sqlite3_column_blob(s, index));
  return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
}

}  // namespace

void FakeBase::create_icon_db(std::string_view device_path,
                              const std::vector<IconRecord>& records) {
  const fs::path host = host_path(device_path);
  fs::create_directories(host.parent_path());
  std::error_code ec;
  fs::remove(host, ec);
  Db db = open_db(host, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  check(db.get(), sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr), "schema");
  Statement insert = prepare(db.get(),
                             "INSERT INTO icons (componentName, profileId, icon, mono_icon, label) "
                             "VALUES (?, ?, ?, ?, ?)");
  for (const auto& r : records) {
    sqlite3_reset(insert.get());
    bind_text(db.get(), insert.get(), 1, r.component_name, false);
    check(db.get(), sqlite3_bind_int(insert.get(), 2, r.profile_id), "bind");
    bind_text(db.get(), insert.get(), 3, r.icon, true);
    bind_text(db.get(), insert.get(), 4, r.mono_icon, true);
    bind_text(db.get(), insert.get(), 5, r.label, false);
    check(db.get(), sqlite3_step(insert.get()), "insert");
  }
}

std::vector<IconRecord> FakeBase::icon_records(std::string_view device_path) const {
  Db db = open_db(host_path(device_path), SQLITE_OPEN_READONLY);
  Statement select =
      prepare(db.get(),
              "SELECT componentName, profileId, icon, mono_icon, label FROM icons ORDER BY rowid");
  std::vector<IconRecord> records;
  for (;;) {
    const int rc = sqlite3_step(select.get());
    check(db.get(), rc, "select");
    if (rc != SQLITE_ROW)
      break;
    IconRecord r;
    r.component_name = column(select.get(), 0).value_or("");
    r.profile_id = sqlite3_column_int(select.get(), 1);
    r.icon = column(select.get(), 2).value_or("");
    r.mono_icon = column(select.get(), 3);
    r.label = column(select.get(), 4);
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<IconRecord> FakeBase::standard_icons() {
  const std::string png = "\x89PNG\r\n\x1a\n old icon";
  return {
      {"ComponentInfo{com.vqz.bigdevice/com.vqz.bigdevice.MainActivity}", 0, png, "mono", "eRUVO"},
      {"ComponentInfo{com.vqz.bigdevice/com.vqz.bigdevice.MainActivity}", 10, png, std::nullopt,
       "eRUVO"},
      {"ComponentInfo{com.android.settings/com.android.settings.Settings}", 0, png, std::nullopt,
       "Ustawienia"},
      // Another package whose name begins with the main application's.
      {"ComponentInfo{com.vqz.bigdevice.updater/.U}", 0, png, "mono", "Aktualizacje"},
  };
}

}  // namespace drovane

// The launcher icon and label change on the simulated base, whose launcher database is a real
// SQLite file: what each way out leaves in the database, in its backup and in the launcher.

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>

#include "common/quote.hpp"
#include "personalization/personal_base_fixture.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr char kUserDe[] = "/data/user_de/0/com.android.launcher3/databases/app_icons.db";
constexpr char kUser[] = "/data/user/0/com.android.launcher3/databases/app_icons.db";
constexpr char kData[] = "/data/data/com.android.launcher3/databases/app_icons.db";
constexpr char kElsewhere[] = "/data/local/tmp/elsewhere.db";
constexpr char kSettings[] = "am start -a android.settings.SETTINGS";
constexpr char kStopLauncher[] = "am force-stop com.android.launcher3";
constexpr char kHome[] = "am start -a android.intent.action.MAIN -c android.intent.category.HOME";
constexpr char kWhere[] = "instr(componentName,'com.vqz.bigdevice/')>0";

std::string sqlite(const std::string& database, const std::string& sql) {
  return "sqlite3 -bail " + shell_quote(database) + " " + shell_quote(sql);
}

// A record as one comparable, printable line.
std::string row(const IconRecord& r) {
  return r.component_name + " | " + std::to_string(r.profile_id) + " | " + sha256_hex(r.icon) +
         " | " + r.mono_icon.value_or("NULL") + " | " + r.label.value_or("NULL");
}

std::vector<std::string> rows(const std::vector<IconRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(row(r));
  return out;
}

// The standard records after the change: the main application's with the new icon and label.
std::vector<std::string> changed_rows(const std::string& icon) {
  auto records = FakeBase::standard_icons();
  for (auto& r : records) {
    if (r.component_name.find("com.vqz.bigdevice/") != std::string::npos) {
      r.icon = icon;
      r.mono_icon.reset();
      r.label = "Drovane";
    }
  }
  return rows(records);
}

class PersonalIconOnBase : public PersonalOnBase {
 protected:
  explicit PersonalIconOnBase(FakeBase::Link link = FakeBase::Link::fakeadb)
      : PersonalOnBase(link) {
    base.create_icon_db(kUserDe, FakeBase::standard_icons());
  }

  static std::string staged_icon(const std::string& id) {
    return "/data/local/tmp/drovane-icon-" + id + ".png";
  }

  static std::string backup_of(const std::string& database, const std::string& id) {
    return database + ".dvbackup-" + id;
  }

  bool ran(const std::string& line) const {
    const auto lines = base.shell_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  bool pushed() const {
    for (const auto& entry : base.log()) {
      if (entry.source == "adb" &&
          std::find(entry.args.begin(), entry.args.end(), "push") != entry.args.end()) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> standard_rows() const { return rows(FakeBase::standard_icons()); }

  std::vector<std::string> reported() const {
    std::vector<std::string> texts;
    for (const auto& e : events) {
      if (e.kind == "report")
        texts.push_back(e.data.get<std::string>());
    }
    return texts;
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> texts;
    for (const auto& e : events) {
      if (e.kind == "status")
        texts.push_back(e.data.get<std::string>());
    }
    return texts;
  }

  // Nothing of the commit is left: no staged icon on the base, no upload, no local file.
  void expect_clean(const std::string& id) {
    EXPECT_FALSE(base.exists(staged_icon(id)));
    EXPECT_FALSE(receiver->upload().has_value());
    EXPECT_TRUE(fs::is_empty(receiver->temp()));
  }

  void expect_launcher_home() {
    EXPECT_TRUE(base.running(FakeBase::kLauncher));
    EXPECT_EQ(base.foreground(), FakeBase::kLauncher);
  }

  const std::string icon = png(72, 72);
};

// The main path also through the real adb client.
using PersonalIconThroughTool = BothLinks<PersonalIconOnBase>;
DROVANE_BOTH_LINKS(PersonalIconThroughTool);

TEST_P(PersonalIconThroughTool, TheFirstRegularCandidateGetsTheIconInTheMainRecordsOnly) {
  // The first candidate is a link to another database; the second is the launcher's own.
  base.remove(kUserDe);
  base.create_icon_db(kElsewhere, FakeBase::standard_icons());
  base.make_link(kUserDe, kElsewhere);
  base.create_icon_db(kUser, FakeBase::standard_icons());
  const std::string id = send("icon", icon);
  base.clear_log();
  events.clear();

  const Json result = commit(id);
  const std::string backup = backup_of(kUser, id);
  EXPECT_EQ(result, (Json{{"personalized", "Ikona i nazwa Drovane"},
                          {"backup", backup},
                          {"sha256", sha256_hex(icon)}}));
  EXPECT_EQ(rows(base.icon_records(kUser)), changed_rows(icon));
  EXPECT_EQ(rows(base.icon_records(backup)), standard_rows());
  EXPECT_EQ(rows(base.icon_records(kElsewhere)), standard_rows());
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "Przygotowanie kopii bazy ikon…",
                            "Kopia bazy ikon: " + backup,
                            "Zmiana ikony i nazwy eRUVO na Drovane…",
                            "Potwierdzono zmianę ikony i nazwy na Drovane. Liczba rekordów: 2",
                            "Ikona Drovane została zapisana. Kopia bazy: " + backup,
                        }));
  EXPECT_EQ(statuses(), std::vector<std::string>{});
  expect_launcher_home();
  expect_clean(id);

  const std::string staged = staged_icon(id);
  const std::string where = kWhere;
  const std::string change =
      "BEGIN IMMEDIATE; CREATE TEMP TABLE dv_assert (value INTEGER CHECK(value=1)); INSERT INTO "
      "dv_assert SELECT CASE WHEN count(*)>0 THEN 1 ELSE 0 END FROM icons WHERE " +
      where + "; UPDATE icons SET icon=readfile('" + staged +
      "'), mono_icon=NULL, label='Drovane' WHERE " + where +
      "; INSERT INTO dv_assert SELECT CASE WHEN count(*)=0 THEN 1 ELSE 0 END FROM icons WHERE " +
      where + " AND (icon IS NULL OR icon != readfile('" + staged +
      "') OR label IS NULL OR label!='Drovane'); COMMIT;";
  EXPECT_EQ(
      base.shell_lines(),
      (std::vector<std::string>{
          "id -u",
          std::string("if [ -f ") + kUserDe + " ] && [ ! -L " + kUserDe +
              " ]; then echo exists; fi",
          std::string("if [ -f ") + kUser + " ] && [ ! -L " + kUser + " ]; then echo exists; fi",
          sqlite(kUser, "SELECT count(*) FROM icons WHERE " + where + ";"),
          "sha256sum " + staged,
          kSettings,
          kStopLauncher,
          sqlite(kUser, ".backup '" + backup + "'"),
          sqlite(backup, "PRAGMA integrity_check;"),
          sqlite(kUser, change),
          "sync",
          sqlite(kUser, "SELECT count(*) FROM icons WHERE " + where +
                            " AND label='Drovane' AND icon=readfile('" + staged + "');"),
          "rm -f " + staged,
          kHome,
      }));
}

TEST_F(PersonalIconOnBase, RefusalsBeforeTheLauncherIsStoppedLeaveTheDatabaseAndTheLauncher) {
  const std::string no_candidate = "Nie znaleziono obsługiwanej bazy ikon Launcher3.";
  const std::string no_record = "Brak rekordu eRUVO w bazie ikon.";
  const struct Case {
    const char* label;
    std::function<void(FakeBase&)> prepare;
    std::string expected;
    std::string database;  // the database that must stay as it was
    bool complete = true;  // every byte of the icon sent before the commit
    bool pushed = false;
  } cases[] = {
      {"incomplete upload", [](FakeBase&) {}, "Niekompletny plik ikony lub błędna suma SHA-256.",
       kUserDe, false},
      {"no regular candidate",
       [](FakeBase& b) {
         b.remove(kUserDe);
         b.create_icon_db(kElsewhere, FakeBase::standard_icons());
         b.make_link(kUserDe, kElsewhere);
         b.make_dir(kData);
       },
       no_candidate, kElsewhere},
      {"no record of the main application",
       [](FakeBase& b) {
         auto others = FakeBase::standard_icons();
         std::erase_if(others, [](const IconRecord& r) {
           return r.component_name.find("com.vqz.bigdevice/") != std::string::npos;
         });
         b.create_icon_db(kUserDe, others);
       },
       no_record, ""},
      {"a count that is not a number",
       [](FakeBase& b) {
         b.add_fault(Fault::print(Fault::Scope::shell, "'SELECT count.*>0;'$", "2 rows\n"));
       },
       no_record, kUserDe},
      {"another icon on the base after the push",
       [](FakeBase& b) {
         b.add_fault(Fault::print(Fault::Scope::shell, "^sha256sum /data/local/tmp/drovane-icon-",
                                  std::string(64, '0') + "  x\n"));
       },
       "Błędny plik ikony po przesłaniu USB.", kUserDe, true, true},
      {"the settings screen does not start",
       [](FakeBase& b) {
         b.add_fault(Fault::fail(Fault::Scope::tool, "^am start -a android\\.settings\\.SETTINGS$",
                                 "Error: Activity not started"));
       },
       "OperationError: Error: Activity not started", kUserDe, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base.clear_faults();
    for (const char* path : {kUserDe, kData}) {
      if (base.exists(path))
        base.remove(path);
    }
    base.create_icon_db(kUserDe, FakeBase::standard_icons());
    c.prepare(base);
    const auto old_rows =
        c.database.empty() ? std::vector<std::string>{} : rows(base.icon_records(c.database));
    std::string id;
    if (c.complete) {
      id = send("icon", icon);
    } else {
      const Json begin{
          {"kind", "icon"}, {"size", icon.size() + 1}, {"sha256", sha256_hex(icon + "x")}};
      id = run(receiver->begin(begin))["upload_id"];
      run(receiver->chunk(Json{{"upload_id", id}, {"offset", 0}, {"data", base64_encode(icon)}}));
    }
    base.clear_log();
    events.clear();

    const std::string expected =
        c.expected.find(':') == std::string::npos ? "ValidationError: " + c.expected : c.expected;
    EXPECT_EQ(failure([&] { commit(id); }), expected);
    if (!c.database.empty()) {
      EXPECT_EQ(rows(base.icon_records(c.database)), old_rows);
      EXPECT_FALSE(base.exists(backup_of(c.database, id)));
    }
    EXPECT_EQ(pushed(), c.pushed);
    EXPECT_FALSE(ran(kStopLauncher));
    EXPECT_FALSE(ran(kHome));
    expect_launcher_home();
    expect_clean(id);
    EXPECT_EQ(statuses(), std::vector<std::string>{});
  }
}

TEST_F(PersonalIconOnBase, FailuresAfterTheLauncherIsStoppedBringItBack) {
  const struct Case {
    const char* label;
    Fault fault;
    std::string expected;  // "{backup}" stands for the backup's path
    bool backup = true;    // the backup was made
    bool changed = false;  // the change was committed
  } cases[] = {
      {"the launcher cannot be stopped",
       Fault::fail(Fault::Scope::tool, "^am force-stop com\\.android\\.launcher3$",
                   "Error: force-stop refused"),
       "OperationError: Error: force-stop refused", false},
      {"a damaged backup",
       Fault::print(Fault::Scope::shell, "dvbackup-[0-9a-f]+ 'PRAGMA integrity_check;'$",
                    "*** in database main ***\nPage 4: btreeInitPage() returns error code 11\n"),
       "ValidationError: Kopia bazy ikon nie przeszła kontroli. Nie zmieniono ikony."},
      // Without its staged icon the change would leave empty icons: its own check refuses it.
      {"the staged icon gone before the change",
       Fault::before(Fault::Scope::shell, "'BEGIN IMMEDIATE;",
                     "rm -f /data/local/tmp/drovane-icon-*"),
       "OperationError: Error: stepping, CHECK constraint failed"},
      {"fewer records confirmed than counted",
       Fault::print(Fault::Scope::shell, "AND label='\"'\"'Drovane'\"'\"' AND icon=", "1\n"),
       "ValidationError: Nie potwierdzono zapisu wszystkich rekordów ikony i nazwy. Kopia bazy: "
       "{backup}",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base.clear_faults();
    base.create_icon_db(kUserDe, FakeBase::standard_icons());
    base.add_fault(c.fault);
    const std::string id = send("icon", icon);
    base.clear_log();
    events.clear();
    const std::string backup = backup_of(kUserDe, id);
    std::string expected = c.expected;
    if (const auto at = expected.find("{backup}"); at != std::string::npos)
      expected.replace(at, 8, backup);

    EXPECT_THAT(failure([&] { commit(id); }), StartsWith(expected));
    EXPECT_EQ(rows(base.icon_records(kUserDe)), c.changed ? changed_rows(icon) : standard_rows());
    EXPECT_EQ(base.exists(backup), c.backup);
    if (c.backup)
      EXPECT_EQ(rows(base.icon_records(backup)), standard_rows());
    EXPECT_TRUE(ran(kHome));
    expect_launcher_home();
    expect_clean(id);
    EXPECT_EQ(statuses(), std::vector<std::string>{});
  }
}

TEST_F(PersonalIconOnBase, AStopDuringTheChangeStillRemovesTheIconAndStartsTheHomeScreen) {
  base.add_fault(Fault::hang(Fault::Scope::shell, "'BEGIN IMMEDIATE;", 5));
  const std::string id = send("icon", icon);
  on_report = [this](const std::string& text) {
    if (text == "Zmiana ikony i nazwy eRUVO na Drovane…")
      asio::post(loop, [this] { stop.emit(asio::cancellation_type::terminal); });
  };
  EXPECT_EQ(failure([&] { commit(id); }), "Cancelled");
  // The commit ended only after its clean-up: the home screen is back and the icon gone.
  EXPECT_TRUE(ran(kHome));
  expect_launcher_home();
  expect_clean(id);
  EXPECT_EQ(rows(base.icon_records(kUserDe)), standard_rows());
  EXPECT_EQ(rows(base.icon_records(backup_of(kUserDe, id))), standard_rows());
}

TEST_F(PersonalIconOnBase, AStopDuringTheCleanUpTakesEffectOnceItIsDone) {
  const std::string id = send("icon", icon);
  on_report = [this](const std::string& text) {
    if (text.starts_with("Ikona Drovane została zapisana."))
      asio::post(loop, [this] { stop.emit(asio::cancellation_type::terminal); });
  };
  EXPECT_EQ(failure([&] { commit(id); }), "Cancelled");
  EXPECT_TRUE(ran(kHome));
  expect_launcher_home();
  expect_clean(id);
  EXPECT_EQ(rows(base.icon_records(kUserDe)), changed_rows(icon));
  EXPECT_EQ(rows(base.icon_records(backup_of(kUserDe, id))), standard_rows());
}

TEST_F(PersonalIconOnBase, ACleanUpThatFailsOnlySaysSoAndKeepsTheResult) {
  base.add_fault(
      Fault::fail(Fault::Scope::shell, "^rm -f /data/local/tmp/drovane-icon-", "rm: denied"));
  base.add_fault(Fault::fail(Fault::Scope::tool, "android\\.intent\\.category\\.HOME$",
                             "Error: Activity not started"));
  const std::string id = send("icon", icon);
  events.clear();
  EXPECT_EQ(commit(id)["backup"], backup_of(kUserDe, id));
  EXPECT_EQ(rows(base.icon_records(kUserDe)), changed_rows(icon));
  EXPECT_EQ(statuses(), (std::vector<std::string>{
                            "Pozostał tymczasowy plik ikony: " + staged_icon(id),
                            "Uruchom ponownie bazę, aby przywrócić pulpit.",
                        }));
  EXPECT_TRUE(base.exists(staged_icon(id)));
  EXPECT_FALSE(base.running(FakeBase::kLauncher));
  EXPECT_FALSE(receiver->upload().has_value());
}

}  // namespace
}  // namespace drovane::testing

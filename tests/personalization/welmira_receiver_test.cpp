// The protection-app package on the simulated base: installation with the data kept, the two
// restarts, the shortcut tool's fix and confirmation, and what each failure leaves behind.

#include <algorithm>
#include <cctype>
#include <optional>

#include "personalization/personal_base_fixture.hpp"
#include "personalization/welmira_fixture.hpp"
#include "personalization/welmira_receiver.hpp"
#include "session/own_temp_folder.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kApp[] = "pl.drovane.welmira";
constexpr char kAppData[] = "/data/data/pl.drovane.welmira/shared_prefs/sos.xml";
constexpr char kStagedApk[] = "/data/local/tmp/drovane-welmira-icon/welmira.apk";
constexpr char kStagedJar[] = "/data/local/tmp/drovane-welmira-icon/shortcut-fix.jar";
constexpr char kBadPackage[] = "Nieprawidłowa paczka Welmiry.";
constexpr char kNotConfirmed[] =
    "Welmira została zainstalowana, ale nie potwierdzono skrótu po restarcie.";
constexpr char kStagedMismatch[] =
    "Pliki Welmiry w bazie nie są zatwierdzoną wersją 0.1.20. Narzędzie skrótu nie zostało "
    "uruchomione.";
const Json kConfirmed{{"restarted", true},
                      {"welmira_version", "0.1.20"},
                      {"shortcut_verified", true},
                      {"data_preserved", true}};

// Rooted, but adbd comes back without root after a restart: root is looked for again each time.
FakeBase::Options rooted_until_restart() {
  FakeBase::Options options = rooted();
  options.root_at_boot = false;
  return options;
}

StandInWelmira installable() {
  return StandInWelmira{.apk = FakeBase::fake_apk(kApp, "0.1.20", 21)};
}

// The on-base fixture with the receiver that the session uses, holding the stand-in build's
// digests as the approved ones.
class PersonalWelmiraOnBase : public PersonalOnBase {
 protected:
  explicit PersonalWelmiraOnBase(FakeBase::Link link = FakeBase::Link::fakeadb)
      : PersonalOnBase(rooted_until_restart().through(link)) {
    base.install(kApp, "0.1.10", 10);
    base.write_file(kAppData, "<numer>112</numer>");
    make_welmira_receiver();
  }

  void make_welmira_receiver(std::chrono::milliseconds root_deadline = std::chrono::seconds(20)) {
    RestartTimings timings = quick();
    timings.root_deadline = root_deadline;
    auto owned = std::make_unique<WelmiraReceiver>(
        device,
        [this](const std::string& kind, const Json& data) {
          events.push_back({kind, data});
        },
        timings, build.approved());
    welmira = owned.get();
    receiver = std::move(owned);
  }

  static Json begin_request(const std::string& kind, const std::string& content) {
    return Json{{"kind", kind}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
  }

  // A commit that succeeded, counted as the dispatcher counts it.
  Json commit(const std::string& id) {
    Json result = PersonalOnBase::commit(id);
    receiver->committed.insert(id);
    return result;
  }

  Json finish(const std::vector<std::string>& ids) {
    return run(receiver->finish(Json{{"upload_ids", ids}}, reporter()));
  }

  std::vector<std::string> reports() const {
    std::vector<std::string> texts;
    for (const auto& e : events) {
      if (e.kind == "report")
        texts.push_back(e.data.get<std::string>());
    }
    return texts;
  }

  // The local folders that the package's checks and the commit extract into, still there.
  std::vector<std::string> local_leftovers() const {
    std::vector<std::string> names;
    for (const auto& name : temp.names()) {
      if (name.starts_with("drovane-welmira-") || name.starts_with("drovane-check-"))
        names.push_back(name);
    }
    return names;
  }

  // The commands that ran the shortcut tool, as the base saw them.
  std::vector<std::string> tool_runs() const {
    std::vector<std::string> lines;
    for (const auto& line : base.shell_lines()) {
      if (line.find("app_process") != std::string::npos)
        lines.push_back(line.ends_with(" verify") ? "verify" : "fix");
    }
    return lines;
  }

  bool staged_on_base() const { return base.exists(kStagedApk) || base.exists(kStagedJar); }

  void expect_nothing_staged_here(const std::string& id) {
    EXPECT_FALSE(receiver->upload().has_value());
    EXPECT_FALSE(fs::exists(receiver->temp() / (id + ".asset")));
    EXPECT_EQ(local_leftovers(), std::vector<std::string>{});
  }

  OwnTempFolder temp;
  StandInWelmira build = installable();
  WelmiraReceiver* welmira = nullptr;  // the receiver, seen as what it is
};

// The main path also through the real adb client.
using PersonalWelmiraThroughTool = BothLinks<PersonalWelmiraOnBase>;
DROVANE_BOTH_LINKS(PersonalWelmiraThroughTool);

TEST_P(PersonalWelmiraThroughTool, InstallsKeepingDataThenOneFinishConfirmsWithAWallpaper) {
  const std::string package = build.package();
  const std::string id = send(welmira::KIND, package);
  const Event receiving{"status", "Odbieranie zatwierdzonej paczki: Welmira i SOS 0.1.20"};
  EXPECT_NE(std::find(events.begin(), events.end(), receiving), events.end());
  EXPECT_EQ(commit(id), (Json{{"personalized", "Welmira i SOS 0.1.20"},
                              {"sha256", sha256_hex(package)},
                              {"next_step", "Drugi restart i weryfikacja skrótu."}}));
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "Instalowanie Welmira i SOS 0.1.20 bez kasowania danych…",
                           "Pierwszy restart: przygotowanie Launcher3 do zmiany skrótu…",
                           "Oczekiwanie na ponowne uruchomienie tej samej bazy (do 3 minut)…",
                           "Zapisywanie niebieskiej ikony Welmiry bez podpisu…",
                       }));
  const auto installed = base.package(kApp);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version_name, "0.1.20");
  EXPECT_EQ(installed->version_code, 21);
  EXPECT_EQ(base.read_file(kAppData), "<numer>112</numer>");
  EXPECT_EQ(base.read_file(kStagedApk), build.apk);
  EXPECT_EQ(base.read_file(kStagedJar), build.jar);
  EXPECT_EQ(base.boot_count(), 2);
  EXPECT_EQ(base.shortcut_fixed_at_boot(FakeBase::kWelmiraTool), 2);
  EXPECT_TRUE(welmira->welmira_verify_pending);
  expect_nothing_staged_here(id);

  // The installed file is the commit's own extraction, not the received package (the real
  // client streams the file, so only fakeadb's log shows its local name).
  if (base.link() == FakeBase::Link::fakeadb) {
    bool installed_extraction = false;
    for (const auto& entry : base.log()) {
      if (entry.source == "adb" &&
          std::find(entry.args.begin(), entry.args.end(), "install") != entry.args.end()) {
        const fs::path apk = entry.args.back();
        installed_extraction =
            apk.filename() == welmira::APK &&
            apk.parent_path().filename().string().starts_with("drovane-welmira-");
      }
    }
    EXPECT_TRUE(installed_extraction);
  }

  const std::string wallpaper = send("wallpaper", wallpaper_bytes());
  commit(wallpaper);
  base.clear_log();
  events.clear();
  EXPECT_EQ(finish({id, wallpaper}), kConfirmed);
  EXPECT_EQ(base.boot_count(), 3);
  EXPECT_EQ(tool_runs(), std::vector<std::string>{"verify"});
  std::vector<std::string> order;
  for (const auto& entry : base.log()) {
    if (entry.source == "adb" && entry.args.size() > 2 && entry.args[2] == "reboot")
      order.push_back("reboot");
    if (entry.source == "tool" && entry.args.front() == "app_process")
      order.push_back("confirmation");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"reboot", "confirmation"}));
  EXPECT_EQ(reports().back(), "Weryfikowanie Welmiry i niebieskiego skrótu po drugim restarcie…");
  EXPECT_FALSE(staged_on_base());
  EXPECT_FALSE(welmira->welmira_verify_pending);
  EXPECT_EQ(base.read_file(kWallpaper), wallpaper_bytes());
  EXPECT_EQ(base.read_file(kAppData), "<numer>112</numer>");
}

TEST_F(PersonalWelmiraOnBase, FinishWithoutAPendingConfirmationOnlyRestarts) {
  const std::string wallpaper = send("wallpaper", wallpaper_bytes());
  commit(wallpaper);
  EXPECT_EQ(finish({wallpaper}), (Json{{"restarted", true}}));
  EXPECT_EQ(base.boot_count(), 2);
  EXPECT_EQ(tool_runs(), std::vector<std::string>{});
}

TEST_F(PersonalWelmiraOnBase, MissingMarkerSpendsTheIdsAndTheNextFinishRepeatsIt) {
  const std::string id = send(welmira::KIND, build.package());
  commit(id);
  base.add_fault(
      Fault::print(Fault::Scope::tool, "^app_process .* verify$", "NullPointerException\n"));
  EXPECT_EQ(failure([&] { finish({id}); }), "ValidationError: " + std::string(kNotConfirmed));
  EXPECT_EQ(base.boot_count(), 3);
  EXPECT_FALSE(receiver->committed.contains(id));
  EXPECT_TRUE(welmira->welmira_verify_pending);
  EXPECT_TRUE(base.exists(kStagedApk));
  EXPECT_TRUE(base.exists(kStagedJar));
  EXPECT_EQ(failure([&] { finish({id}); }),
            "ValidationError: Brak kompletu potwierdzonych zmian do restartu.");

  base.clear_faults();
  const std::string wallpaper = send("wallpaper", wallpaper_bytes());
  commit(wallpaper);
  EXPECT_EQ(finish({wallpaper}), kConfirmed);
  EXPECT_EQ(base.boot_count(), 4);
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{"fix", "verify", "verify"}));
  EXPECT_FALSE(welmira->welmira_verify_pending);
  EXPECT_FALSE(staged_on_base());
}

TEST_F(PersonalWelmiraOnBase, BeginChecksItsOwnFieldsAndAnyOtherUpload) {
  const std::string package = build.package();
  const std::string digest = sha256_hex(package);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const Json refusals[] = {
      {{"kind", welmira::KIND}, {"size", 8'388'609}, {"sha256", digest}},
      {{"kind", welmira::KIND}, {"size", 0}, {"sha256", digest}},
      {{"kind", welmira::KIND}, {"size", true}, {"sha256", digest}},
      {{"kind", welmira::KIND}, {"size", 100.0}, {"sha256", digest}},
      {{"kind", welmira::KIND}, {"size", 100}, {"sha256", upper}},
      {{"kind", welmira::KIND}, {"size", 100}},
  };
  for (const auto& request : refusals) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(failure([&] { run(receiver->begin(request)); }),
              "ValidationError: " + std::string(kBadPackage));
    EXPECT_FALSE(receiver->upload().has_value());
  }
  const std::string largest = run(receiver->begin(
      Json{{"kind", welmira::KIND}, {"size", 8'388'608}, {"sha256", digest}}))["upload_id"];
  receiver->release(Json{{"upload_id", largest}});

  // Another upload staged: this kind's own message, the other kinds' as before.
  const std::string wallpaper = send("wallpaper", wallpaper_bytes());
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request(welmira::KIND, package))); }),
            "ValidationError: Inna operacja przesyłania już trwa.");
  EXPECT_EQ(receiver->upload()->id, wallpaper);
  receiver->release(Json{{"upload_id", wallpaper}});
  const std::string id = send(welmira::KIND, package);
  EXPECT_EQ(failure([&] { run(receiver->begin(begin_request("wallpaper", wallpaper_bytes()))); }),
            "ValidationError: Personalizacja już trwa.");
  EXPECT_EQ(receiver->upload()->id, id);
  EXPECT_EQ(receiver->upload()->name, welmira::LABEL);
}

// Whatever stops a commit, the upload and its local copies are gone; what the base was left with
// depends on how far it came.
TEST_F(PersonalWelmiraOnBase, CommitFailuresLeaveWhatTheySay) {
  const std::string package = build.package();
  const std::string version_dump = "^dumpsys package pl.drovane.welmira$";
  const std::string stage_folder = "^mkdir -p /data/local/tmp/drovane-welmira-icon$";
  const struct {
    const char* label;
    std::vector<Fault> faults;
    std::string expected;
    const char* installed;  // the version on the base afterwards
  } cases[] = {
      {"install without Success",
       {Fault::print(Fault::Scope::adb, "^install -r ", "Performing Streamed Install\n")},
       "ValidationError: Android nie potwierdził instalacji Welmiry.",
       "0.1.10"},
      {"version name 0.1.200",
       {Fault::print(Fault::Scope::tool, version_dump,
                     "    versionCode=21 minSdk=26 targetSdk=30\n    versionName=0.1.200\n")},
       "ValidationError: Po instalacji nie potwierdzono Welmiry 0.1.20.",
       "0.1.20"},
      {"version code 210",
       {Fault::print(Fault::Scope::tool, version_dump,
                     "    versionCode=210 minSdk=26\n    versionName=0.1.20\n")},
       "ValidationError: Po instalacji nie potwierdzono Welmiry 0.1.20.",
       "0.1.20"},
      {"no version code",
       {Fault::print(Fault::Scope::tool, version_dump, "    versionName=0.1.20\n")},
       "ValidationError: Po instalacji nie potwierdzono Welmiry 0.1.20.",
       "0.1.20"},
      // Accepted: the commit goes on to the stage, which is made to fail here.
      {"version code followed by more fields",
       {Fault::print(Fault::Scope::tool, version_dump,
                     "    versionCode=21 minSdk=26 targetSdk=30\n    versionName=0.1.20\n"),
        Fault::fail(Fault::Scope::shell, stage_folder, "mkdir: Permission denied")},
       "OperationError: mkdir: Permission denied",
       "0.1.20"},
      {"version name at the end of the output",
       {Fault::print(Fault::Scope::tool, version_dump, "versionCode=21\nversionName=0.1.20"),
        Fault::fail(Fault::Scope::shell, stage_folder, "mkdir: Permission denied")},
       "OperationError: mkdir: Permission denied",
       "0.1.20"},
      {"the fix without its marker",
       {Fault::print(Fault::Scope::tool, "^app_process ", "Exception in thread main\n")},
       "ValidationError: Nie potwierdzono zapisu skrótu Welmiry.",
       "0.1.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base.clear_faults();
    base.uninstall(kApp);
    base.install(kApp, "0.1.10", 10);
    base.set_root(true);
    for (const auto& fault : c.faults)
      base.add_fault(fault);
    const std::string id = send(welmira::KIND, package);
    EXPECT_EQ(failure([&] { commit(id); }), c.expected);
    EXPECT_EQ(base.package(kApp)->version_name, c.installed);
    EXPECT_EQ(base.read_file(kAppData), "<numer>112</numer>");
    EXPECT_FALSE(welmira->welmira_verify_pending);
    expect_nothing_staged_here(id);
  }
}

TEST_F(PersonalWelmiraOnBase, RefusedBeforeTheBaseIsTouched) {
  const std::string package = build.package();
  // Sent whole but not the bytes announced.
  std::string id = run(receiver->begin(begin_request(welmira::KIND, package)))["upload_id"];
  run(receiver->chunk(Json{{"upload_id", id}, {"offset", 0}, {"data", base64_encode("PK")}}));
  // Another id: refused, and the staged upload stays as it was.
  EXPECT_EQ(failure([&] { commit(std::string(32, 'a')); }), "ValidationError: Nieznany transfer.");
  EXPECT_EQ(receiver->upload()->id, id);
  EXPECT_EQ(receiver->upload()->offset, 2);
  EXPECT_EQ(failure([&] { commit(id); }),
            "ValidationError: Niekompletna paczka Welmiry lub niezgodna SHA-256.");
  expect_nothing_staged_here(id);

  // Another build: refused by the receiver's own table of approved digests.
  const StandInWelmira other{.apk = FakeBase::fake_apk(kApp, "0.1.20", 21) + "x"};
  id = send(welmira::KIND, other.package());
  EXPECT_EQ(failure([&] { commit(id); }),
            "ValidationError: Paczka Welmiry nie jest zatwierdzoną wersją 0.1.20.");
  expect_nothing_staged_here(id);
  EXPECT_EQ(base.package(kApp)->version_name, "0.1.10");
  for (const auto& entry : base.log())
    EXPECT_EQ(std::count(entry.args.begin(), entry.args.end(), "install"), 0);
  EXPECT_EQ(base.boot_count(), 1);
}

// The stage lies where other users of the base can write: a staged file is read back against
// the approved digest before the tool runs as root with it.
class PersonalWelmiraStagedFile : public PersonalWelmiraOnBase,
                                  public ::testing::WithParamInterface<std::string> {};

TEST_P(PersonalWelmiraStagedFile, ChangedOnTheBaseIsNeverRun) {
  const std::string staged = GetParam();
  const std::string swap = "echo swapped > " + staged;
  const std::string id = send(welmira::KIND, build.package());

  // Swapped during the first restart: the fix does not run.
  base.add_fault(Fault::before(Fault::Scope::adb, "^reboot$", swap).at_match(1));
  EXPECT_EQ(failure([&] { commit(id); }), "ValidationError: " + std::string(kStagedMismatch));
  EXPECT_EQ(base.boot_count(), 2);
  EXPECT_EQ(tool_runs(), std::vector<std::string>{});
  EXPECT_FALSE(welmira->welmira_verify_pending);
  expect_nothing_staged_here(id);

  // Swapped during the second restart: the confirmation does not run and stays pending.
  base.clear_faults();
  const std::string again = send(welmira::KIND, build.package());
  commit(again);
  EXPECT_EQ(tool_runs(), std::vector<std::string>{"fix"});
  base.add_fault(Fault::before(Fault::Scope::adb, "^reboot$", swap));
  EXPECT_EQ(failure([&] { finish({again}); }), "ValidationError: " + std::string(kStagedMismatch));
  EXPECT_EQ(tool_runs(), std::vector<std::string>{"fix"});
  EXPECT_TRUE(welmira->welmira_verify_pending);
}

TEST_P(PersonalWelmiraStagedFile, PushedWrongStopsBeforeTheRestart) {
  base.add_fault(Fault::print(Fault::Scope::shell, "^sha256sum " + GetParam() + "$",
                              std::string(64, '0') + "  " + GetParam() + "\n"));
  const std::string id = send(welmira::KIND, build.package());
  EXPECT_EQ(failure([&] { commit(id); }), "ValidationError: " + std::string(kStagedMismatch));
  EXPECT_EQ(base.boot_count(), 1);
  EXPECT_EQ(tool_runs(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BothFiles, PersonalWelmiraStagedFile,
                         ::testing::Values(std::string(kStagedApk), std::string(kStagedJar)),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("Package") : "ShortcutTool";
                         });

TEST_F(PersonalWelmiraOnBase, RootAfterARestart) {
  const struct {
    const char* label;
    std::vector<Fault> faults;
    std::string expected;
    std::optional<std::size_t> root_checks;  // the "id -u" lines, where they are known
  } cases[] = {
      {"root at once", {}, "ok", 1},
      {"the shell away twice, then root",
       {Fault::fail(Fault::Scope::adb, "^shell id -u$", "error: closed").at_match(1),
        Fault::fail(Fault::Scope::adb, "^shell id -u$", "error: closed").at_match(2)},
       "ok",
       3},
      {"never root",
       {Fault::print(Fault::Scope::tool, "^id -u$", "2000\n")},
       "ValidationError: Po restarcie nie odzyskano dostępu root do bazy.",
       std::nullopt},
      {"adbd cannot restart as root",
       {Fault::fail(Fault::Scope::adb, "^root$", "adbd cannot run as root in production builds")},
       "OperationError: adbd cannot run as root in production builds",
       0},
  };
  make_welmira_receiver(std::chrono::milliseconds(400));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base.clear_faults();
    base.clear_log();
    base.set_root(false);
    for (const auto& fault : c.faults)
      base.add_fault(fault);
    EXPECT_EQ(failure([&] { run(welmira->root_after_restart()); }), c.expected);
    const auto lines = base.shell_lines();
    if (c.root_checks)
      EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "id -u")),
                *c.root_checks);
  }
}

}  // namespace
}  // namespace drovane::testing

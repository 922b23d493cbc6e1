// The service operations on the simulated base, with payloads built here: small install scripts
// that change the base's package state, and test APKs of chosen versions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "fakebase/links.hpp"
#include "service/service_apps.hpp"
#include "session/deadlines.hpp"
#include "support/processes.hpp"
#include "support/zip_fixture.hpp"
#include "test_payloads.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStage[] = "/data/local/tmp/drovane-map-update";
constexpr char kBadPackage[] = "Nieprawidłowa paczka aktualizacji Map.";

FakeBase::Options quick_restart() {
  FakeBase::Options options;
  options.reboot_offline_seconds = 0.1;
  options.boot_complete_seconds = 0.1;
  return options;
}

// The system's temporary folder moved to a fresh one for the length of a test, so that the
// installation's local folders ("drovane-map-update-…") are this test's alone to look at.
class OwnTempFolder {
 public:
  OwnTempFolder() {
    if (const char* previous = std::getenv("TMPDIR"))
      previous_ = previous;
    setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~OwnTempFolder() {
    if (previous_) {
      setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  OwnTempFolder(const OwnTempFolder&) = delete;
  OwnTempFolder& operator=(const OwnTempFolder&) = delete;

  // The installations' local folders that exist now.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("drovane-map-update-") || name.starts_with("drovane-payload-"))
        found.push_back(name);
    }
    return found;
  }

 private:
  TempDir folder_;
  std::optional<std::string> previous_;
};

class ServiceOnBase : public ::testing::Test {
 public:
  explicit ServiceOnBase(FakeBase::Link link = FakeBase::Link::fakeadb)
      : base(quick_restart().through(link)), payloads(base.resource_root()) {
    timings.root_settle = 0ms;
    timings.restart_delay = 0ms;
    device->detect_blocking();
  }

  void TearDown() override {
    EXPECT_EQ(temp.names(), std::vector<std::string>{});
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  // The simulated base's device tool; `before_command`, when set, runs before each command with
  // the number of commands that came before it. `deadlines` adds up the deadlines given to the
  // commands, a restart's left out (it comes after the reply).
  struct BaseDevice : Device {
    explicit BaseDevice(const FakeBase& base) : Device(base.adb()) {}
    void detect_blocking() { run_blocking(detect()); }
    Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override {
      if (before_command)
        before_command(commands);
      ++commands;
      if (std::find(args.begin(), args.end(), "reboot") == args.end())
        deadlines += timeout_seconds;
      co_return co_await Device::run(std::move(args), timeout_seconds);
    }
    std::function<void(int)> before_command;
    int commands = 0;
    double deadlines = 0;
  };

  Json run(const std::string& name) {
    ServiceApps apps(
        device,
        [this](const std::string& kind, const Json& data) { events.emplace_back(kind, data); },
        payloads.trusted, timings);
    return run_blocking(apps.operation(name));
  }

  // The failure of an operation that must fail: its category's name and its message.
  template <class Category>
  std::string fails(const std::string& name) {
    try {
      const Json result = run(name);
      ADD_FAILURE() << name << " succeeded: " << result;
    } catch (const Category& e) {
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << " failed otherwise: " << e.what();
    }
    return {};
  }

  void add_maps_package(const std::string& version) {
    payloads.add(kMapsPackage,
                 zip_of(map_members({{"mapy.apk", FakeBase::fake_apk(MAPS, version, 64)},
                                     {"install.sh", kMapsInstallScript}})));
  }

  void add_help(const std::string& version) {
    payloads.add_help({{"help.apk", FakeBase::fake_apk(HELP, version, 19)},
                       {"setup.sh", kHelpSetupScript},
                       {"drovane-remote-maps.sh", "echo mapy"},
                       {"drovane_remote_maps.rc", "service drovane_remote_maps /x"},
                       {"shortcut-fix.jar", "jar"}});
  }

  bool logged(const std::string& word) const {
    for (const auto& entry : base.log()) {
      if (entry.source == "adb" &&
          std::find(entry.args.begin(), entry.args.end(), word) != entry.args.end()) {
        return true;
      }
    }
    return false;
  }

  OwnTempFolder temp;
  FakeBase base;
  PayloadFolder payloads;
  std::shared_ptr<BaseDevice> device = std::make_shared<BaseDevice>(base);
  ServiceTimings timings;
  std::vector<std::pair<std::string, Json>> events;
};

// ---- maps application ---------------------------------------------------------------------------

// The main paths also through the real adb client.
using ServiceThroughTool = BothLinks<ServiceOnBase>;
DROVANE_BOTH_LINKS(ServiceThroughTool);

TEST_P(ServiceThroughTool, MapsInstallationUpdatesTheApplicationAndKeepsItsData) {
  base.install(MAPS, "0.6.3", 63);
  base.write_file("/data/data/pl.drovane.mapy/ulubione.db", "dane");
  add_maps_package("0.6.4");
  EXPECT_EQ(run("app_maps_status"), (Json{{"message", "Mapy Drovane: 0.6.3; autostart: brak"},
                                          {"version", "0.6.3"},
                                          {"autostart", "brak"}}));

  const Json result = run("app_install_maps");

  EXPECT_EQ(result, (Json{{"message", "Program Map 0.6.4 zainstalowany i sprawdzony."},
                          {"version", "0.6.4"},
                          {"data_preserved", true},
                          {"details", "Success\nzainstalowano z " + std::string(kStage)}}));
  EXPECT_EQ(base.package(MAPS)->version_name, "0.6.4");
  EXPECT_EQ(base.read_file("/data/data/pl.drovane.mapy/ulubione.db"), "dane");
  // The seven components stay staged; the two manifest files never leave the client.
  std::vector<std::string> staged;
  for (const auto& entry : fs::directory_iterator(base.host_path(kStage)))
    staged.push_back(entry.path().filename().string());
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"bootstrap.sh", "drovane-map-writer.sh",
                                              "drovane_map_writer.rc", "icon-fix.jar", "install.sh",
                                              "manage-autostart.sh", "mapy.apk"}));
  EXPECT_EQ(base.mode(std::string(kStage) + "/install.sh"), 0700u);
  EXPECT_EQ(run("app_maps_status")["message"], "Mapy Drovane: 0.6.4; autostart: running");
}

TEST_F(ServiceOnBase, TheNextInstallationEmptiesTheStagingFolderFirst) {
  add_maps_package("0.6.4");
  base.make_dir(kStage);
  base.write_file(std::string(kStage) + "/stary.sh", "stary");
  run("app_install_maps");
  EXPECT_FALSE(base.exists(std::string(kStage) + "/stary.sh"));
}

struct BadPackage {
  std::string name;
  std::string bytes;
  bool bad_archive = false;
};

void PrintTo(const BadPackage& p, std::ostream* out) {
  *out << p.name;
}

// A package whose one member's stored data is damaged after it was written.
std::string with_damaged_member() {
  std::string bytes = zip_of(map_members());
  const std::string content = "składnik bootstrap.sh\n";
  const auto at = bytes.find(content);
  bytes[at + 3] = 'X';
  return bytes;
}

class RefusedMapsPackage : public ServiceOnBase,
                           public ::testing::WithParamInterface<BadPackage> {};

TEST_P(RefusedMapsPackage, IsRefusedBeforeAnythingIsStagedAndLeavesNoLocalFolder) {
  payloads.add(kMapsPackage, GetParam().bytes);
  if (GetParam().bad_archive) {
    fails<BadArchive>("app_install_maps");
  } else {
    EXPECT_EQ(fails<ValidationError>("app_install_maps"), kBadPackage);
  }
  EXPECT_TRUE(base.root());
  EXPECT_FALSE(logged("push"));
  for (const auto& line : base.shell_lines())
    EXPECT_EQ(line.find("drovane-map-update"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RefusedMapsPackage,
    ::testing::Values(BadPackage{"OneMemberMore", zip_of(map_members({{"README.txt", "x"}}))},
                      BadPackage{"OneMemberLess",
                                 [] {
                                   auto members = map_members();
                                   members.erase("manifest.sig");
                                   return zip_of(members);
                                 }()},
                      BadPackage{"AMemberInsideAFolder",
                                 [] {
                                   auto members = map_members();
                                   members.erase("mapy.apk");
                                   members["app/mapy.apk"] = "apk";
                                   return zip_of(members);
                                 }()},
                      BadPackage{"AMemberTwice",
                                 [] {
                                   auto members = map_members();
                                   members.erase("manifest.sig");
                                   // Written under a name of the same length, then renamed in its
                                   // headers.
                                   members["mapy.apX"] = "druga kopia";
                                   std::string bytes = zip_of(members);
                                   for (auto at = bytes.find("mapy.apX"); at != std::string::npos;
                                        at = bytes.find("mapy.apX", at))
                                     bytes[at + 7] = 'k';
                                   return bytes;
                                 }()},
                      BadPackage{"AMemberFailingItsCrc", with_damaged_member()},
                      BadPackage{"NotAZipArchive", "to nie jest archiwum", true},
                      BadPackage{"AnEmptyFile", "", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServiceOnBase, AFailingScriptEndsTheInstallationWithItsErrorAndTheLocalFolderGoes) {
  payloads.add(kMapsPackage,
               zip_of(map_members({{"install.sh", "echo 'brak miejsca' >&2; exit 4"}})));
  EXPECT_EQ(fails<OperationError>("app_install_maps"), "brak miejsca");
  EXPECT_FALSE(base.package(MAPS));
}

TEST_F(ServiceOnBase, AFailingPushEndsTheInstallation) {
  add_maps_package("0.6.4");
  base.add_fault(Fault::fail(Fault::Scope::adb, "push .*/icon-fix\\.jar ",
                             "adb: error: failed to copy: no space left"));
  EXPECT_EQ(fails<OperationError>("app_install_maps"), "adb: error: failed to copy: no space left");
  EXPECT_FALSE(base.exists(std::string(kStage) + "/manage-autostart.sh"));
}

TEST_F(ServiceOnBase, AScriptPastItsDeadlineIsStoppedAndTheLocalFolderGoes) {
  add_maps_package("0.6.4");
  timings.maps_install = 0.5;
  base.add_fault(Fault::hang(Fault::Scope::shell, "install\\.sh install$", 30));
  try {
    run("app_install_maps");
    ADD_FAILURE() << "succeeded";
  } catch (const TimeoutExpired&) {
  }
  EXPECT_FALSE(base.package(MAPS));
}

TEST_F(ServiceOnBase, AnotherVersionAfterTheInstallationIsNotConfirmed) {
  add_maps_package("0.6.3");
  EXPECT_EQ(fails<OperationError>("app_install_maps"), "Nie potwierdzono wersji Map 0.6.4.");
  EXPECT_EQ(base.package(MAPS)->version_name, "0.6.3");
}

// ---- the operator's wait ------------------------------------------------------------------------

// The operator waits for each operation as long as the sum of the client's deadlines for it says
// (session/deadlines.hpp): a step that the sum does not count shows here.
TEST_F(ServiceOnBase, EveryOperationStaysWithinTheWorstCaseTheOperatorWaitsFor) {
  base.install(SOS, "0.2.16", 216);
  add_maps_package("0.6.4");
  payloads.add(kOverlayApk, FakeBase::fake_apk(OVERLAY, "6.2.4", 1, TARGET));
  payloads.add(kSosApk, FakeBase::fake_apk(SOS, "0.2.17", 217));
  add_help("0.1.9");
  SessionSettings settings;
  settings.service = timings;
  for (const char* op :
       {"app_maps_status", "app_install_maps", "sos_status", "sos_install", "language_status",
        "language_disable", "language_install", "language_enable", "help_status", "help_install"}) {
    SCOPED_TRACE(op);
    device->deadlines = 0;
    run(op);
    base.finish_reboot();
    const auto spent = std::chrono::duration_cast<Clock::duration>(Seconds(device->deadlines));
    EXPECT_GT(spent, Clock::duration::zero());
    EXPECT_LE(spent, client_worst_case(op, settings));
  }
}

// ---- the payload that was checked is the one used -----------------------------------------------

struct SwapCase {
  const char* operation;
  // Puts the trusted payload in place, then what replaces it later.
  std::function<void(ServiceOnBase&)> add;
  std::function<void(ServiceOnBase&)> swap;
  // The base shows what the trusted payload does and nothing of the replacement.
  std::function<void(ServiceOnBase&)> check;
};

// A maps package whose install script leaves a mark on the base.
constexpr char kMarkingScript[] = R"sh(touch /data/local/tmp/podmieniony; exit 0)sh";
constexpr char kMark[] = "/data/local/tmp/podmieniony";

class SwappedPayload : public ServiceOnBase, public ::testing::WithParamInterface<SwapCase> {};

void PrintTo(const SwapCase& c, std::ostream* out) {
  *out << c.operation;
}

TEST_P(SwappedPayload, AReplacementAtAnyStepNeverReachesTheBase) {
  const SwapCase& c = GetParam();
  // The commands of one undisturbed installation.
  c.add(*this);
  run(c.operation);
  base.finish_reboot();
  const int steps = device->commands;
  ASSERT_GT(steps, 0);
  for (int at = 0; at <= steps; ++at) {
    SCOPED_TRACE("replaced before command " + std::to_string(at));
    base.remove(kMark);
    c.add(*this);
    device->before_command = [this, &c, at](int count) {
      if (count == at)
        c.swap(*this);
    };
    device->commands = 0;
    if (at == steps) {
      // After the last command: the next installation checks the replacement and refuses it.
      run(c.operation);
      base.finish_reboot();
      c.swap(*this);
      EXPECT_NE(fails<OperationError>(c.operation).find("kontroli integralności"),
                std::string::npos);
    } else {
      try {
        run(c.operation);
      } catch (const OperationError& e) {
        // Replaced before the check: refused as altered.
        EXPECT_NE(std::string(e.what()).find("kontroli integralności"), std::string::npos)
            << e.what();
      }
    }
    device->before_command = nullptr;
    base.finish_reboot();
    EXPECT_FALSE(base.exists(kMark));
    c.check(*this);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Installers, SwappedPayload,
    ::testing::Values(
        SwapCase{"app_install_maps", [](ServiceOnBase& t) { t.add_maps_package("0.6.4"); },
                 [](ServiceOnBase& t) {
                   t.payloads.add(kMapsPackage,
                                  zip_of(map_members({{"install.sh", kMarkingScript}})), false);
                 },
                 [](ServiceOnBase& t) {
                   EXPECT_NE(t.base.read_file(std::string(kStage) + "/install.sh"), kMarkingScript);
                 }},
        SwapCase{"sos_install",
                 [](ServiceOnBase& t) {
                   t.payloads.add(kSosApk, FakeBase::fake_apk(SOS, "0.2.17", 217));
                 },
                 [](ServiceOnBase& t) {
                   t.payloads.add(kSosApk, FakeBase::fake_apk(SOS, "0.2.17", 666), false);
                 },
                 [](ServiceOnBase& t) {
                   const auto installed = t.base.package(SOS);
                   if (installed)
                     EXPECT_EQ(installed->version_code, 217);
                 }},
        SwapCase{"help_install", [](ServiceOnBase& t) { t.add_help("0.1.9"); },
                 [](ServiceOnBase& t) {
                   t.payloads.add(std::string(kHelpFolder) + "/setup.sh", kMarkingScript, false);
                   t.payloads.add(std::string(kHelpFolder) + "/help.apk",
                                  FakeBase::fake_apk(HELP, "0.1.9", 666), false);
                 },
                 [](ServiceOnBase& t) {
                   const auto installed = t.base.package(HELP);
                   if (installed)
                     EXPECT_EQ(installed->version_code, 19);
                 }}),
    [](const auto& info) { return std::string(info.param.operation); });

// ---- language overlay ---------------------------------------------------------------------------

TEST_P(ServiceThroughTool, OverlayInstalledThenTakenUpAtTheRestartThenEnabled) {
  base.set_remount_output("REMOUNT SUCCEEDED");
  base.add_overlay(OVERLAY_TEST, TARGET, "/product/overlay/DrovanePL_test.apk", true);
  const std::string overlay = FakeBase::fake_apk(OVERLAY, "6.2.4", 1, TARGET);
  payloads.add(kOverlayApk, overlay);
  // The test build's line also starts with "[x] " and the overlay's name.
  EXPECT_EQ(run("language_status")["message"], "Nakładka: brak; stan: włączona");
  EXPECT_EQ(fails<OperationError>("language_enable"),
            "System nie rozpoznał nakładki. Wgraj ją i poczekaj na restart.");

  // The loop runs until the delayed restart is done.
  EXPECT_EQ(run("language_install")["restart_scheduled"], true);
  EXPECT_EQ(base.read_file(OVERLAY_REMOTE), overlay);
  EXPECT_EQ(base.mode(OVERLAY_REMOTE), 0644u);
  EXPECT_FALSE(base.exists(std::string(OVERLAY_REMOTE) + ".new"));
  EXPECT_EQ(base.boot_count(), 2);
  base.finish_reboot();

  EXPECT_EQ(run("language_status"), (Json{{"message", "Nakładka: zainstalowana; stan: włączona"},
                                          {"installed", true},
                                          {"enabled", true}}));
  EXPECT_EQ(base.overlay_enabled(OVERLAY), false);
  EXPECT_EQ(run("language_enable")["enabled"], true);
  EXPECT_EQ(base.overlay_enabled(OVERLAY), true);
  EXPECT_EQ(base.overlay_enabled(OVERLAY_TEST), false);
  EXPECT_EQ(run("language_disable")["enabled"], false);
  EXPECT_EQ(base.overlay_enabled(OVERLAY), false);
}

TEST_F(ServiceOnBase, AnEnableThatDoesNothingBesideAnEnabledTestOverlayIsNotConfirmed) {
  base.add_overlay(OVERLAY, TARGET, OVERLAY_REMOTE, false);
  base.add_overlay(OVERLAY_TEST, TARGET, "/product/overlay/DrovanePL_test.apk", true);
  base.add_fault(Fault::print(Fault::Scope::tool, "^cmd overlay enable .*translation$", ""));
  EXPECT_EQ(run("language_status")["enabled"], true);
  EXPECT_EQ(fails<OperationError>("language_enable"), "Nie potwierdzono włączenia nakładki.");
  EXPECT_EQ(base.overlay_enabled(OVERLAY), false);
}

TEST_F(ServiceOnBase, OverlayForAnotherMainVersionIsRefusedBeforeTheRemount) {
  payloads.add(kOverlayApk, "nakładka");
  const struct {
    const char* version;
    const char* hidden;
  } cases[] = {{"6.2.5", nullptr}, {"6.2.40", nullptr}, {"6.3.0", "6.2.4"}};
  for (const auto& c : cases) {
    base.install(TARGET, c.version, 700);
    if (c.hidden)
      base.add_hidden_system_copy(TARGET, c.hidden, 624);
    EXPECT_EQ(fails<OperationError>("language_install"),
              "Nakładka jest przeznaczona dla eRUVO 6.2.4/6.2.6.")
        << c.version;
    EXPECT_FALSE(logged("remount")) << c.version;
    EXPECT_FALSE(base.system_writable());
  }
}

TEST_F(ServiceOnBase, AnUpperCaseDigestOfTheStagedOverlayIsAccepted) {
  const std::string overlay = FakeBase::fake_apk(OVERLAY, "6.2.4", 1, TARGET);
  payloads.add(kOverlayApk, overlay);
  std::string upper = sha256_hex(overlay);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  base.add_fault(Fault::print(Fault::Scope::shell, "^sha256sum ", upper + "  plik\n"));
  EXPECT_EQ(run("language_install")["restart_scheduled"], true);
  EXPECT_EQ(base.read_file(OVERLAY_REMOTE), overlay);
}

TEST_F(ServiceOnBase, DisablingWithNeitherOverlayOnTheBaseStillAnswers) {
  EXPECT_EQ(run("language_disable"),
            (Json{{"message", "Nakładka językowa została wyłączona."}, {"enabled", false}}));
}

// ---- protection-and-SOS application -------------------------------------------------------------

TEST_P(ServiceThroughTool, SosUpdateKeepsItsDataAndADowngradeIsRefusedByTheBase) {
  base.install(SOS, "0.2.16", 216);
  base.write_file("/data/data/pl.drovane.welmira/sos.xml", "numery");
  payloads.add(kSosApk, FakeBase::fake_apk(SOS, "0.2.17", 217));
  EXPECT_EQ(run("sos_status")["message"], "Welmira i SOS: 0.2.16");
  EXPECT_EQ(run("sos_install")["version"], "0.2.17");
  EXPECT_EQ(base.read_file("/data/data/pl.drovane.welmira/sos.xml"), "numery");
  EXPECT_EQ(run("sos_status")["message"], "Welmira i SOS: 0.2.17");

  base.install(SOS, "0.2.18", 218);
  EXPECT_NE(fails<OperationError>("sos_install").find("INSTALL_FAILED_VERSION_DOWNGRADE"),
            std::string::npos);
}

// ---- help application ---------------------------------------------------------------------------

TEST_F(ServiceOnBase, HelpInstalledWithItsServiceThenTheBaseRestarts) {
  add_help("0.1.9");
  EXPECT_EQ(run("help_status")["message"], "Pomoc eRUVO: nie zainstalowano; usługa: brak");
  const Json result = run("help_install");
  EXPECT_EQ(result["details"], "usługa uruchomiona");
  EXPECT_EQ(base.boot_count(), 2);
  base.finish_reboot();
  EXPECT_EQ(run("help_status")["message"], "Pomoc eRUVO: 0.1.9; usługa: running");
}

TEST_F(ServiceOnBase, HelpThatReportsAnOlderVersionSchedulesNoRestart) {
  add_help("0.1.8");
  EXPECT_EQ(fails<OperationError>("help_install"), "Nie potwierdzono Pomocy eRUVO 0.1.9.");
  // The loop has run out: nothing can restart the base any more.
  EXPECT_EQ(base.boot_count(), 1);
  EXPECT_FALSE(logged("reboot"));
}

}  // namespace
}  // namespace drovane::testing

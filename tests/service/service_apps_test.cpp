// The service operations against a scripted device: their exact commands, deadlines and order,
// the payload checks, the parsing of what the base answers, and the delayed restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <boost/asio/io_context.hpp>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "maps/run_stoppable.hpp"
#include "service/service_apps.hpp"
#include "support/scripted_device.hpp"
#include "support/zip_fixture.hpp"
#include "test_payloads.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSerial[] = "SER1";
// The installers append the bare file name of the payload that failed, so a bad help package ends
// in "help.apk" without its folder.
constexpr char kIntegrity[] = "Plik serwisowy nie przeszedł kontroli integralności: ";

// Windows joins a file's name to its folder with a backslash; the expected commands use '/'.
std::string with_slashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The local folders of an installation have random names: commands show the maps package's
// unpacked members as {local}, the checked copies of payloads as {payload}.
class MapsDevice : public ScriptedDevice {
 public:
  Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override {
    static const std::regex local(R"(^.*[/\\]drovane-map-update-[0-9a-f]{32})");
    static const std::regex payload(R"(^.*[/\\]drovane-payload-[0-9a-f]{32})");
    for (auto& arg : args) {
      std::smatch found;
      if (std::regex_search(arg, found, local)) {
        seen_local = found.str();
        arg = "{local}" + with_slashes(found.suffix().str());
      } else if (std::regex_search(arg, found, payload)) {
        seen_payload = found.str();
        arg = "{payload}" + with_slashes(found.suffix().str());
      }
    }
    return ScriptedDevice::run(std::move(args), timeout_seconds);
  }
  std::string seen_local;
  std::string seen_payload;
};

struct Outcome {
  std::string category;
  std::string message;
};

// Recovers the type by rethrowing, so the pointer must not be null. Anything outside the five
// listed types becomes "other", which no test expects.
std::string category_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ValidationError&) {
    return "ValidationError";
  } catch (const OperationError&) {
    return "OperationError";
  } catch (const LocalIoError&) {
    return "LocalIoError";
  } catch (const BadArchive&) {
    return "BadArchive";
  } catch (const TimeoutExpired&) {
    return "TimeoutExpired";
  } catch (...) {
    return "other";
  }
}

// Each test queues the commands it expects on the device, runs one operation by name and compares
// the reply, the error or the events. The device, payload folder, timings and events belong to the
// fixture and carry over between several runs in one test, while the ServiceApps object is made
// anew for each run.
class ServiceAppsScripted : public ::testing::Test {
 protected:
  ServiceAppsScripted() {
    device->select(kSerial);
    // Zero waits keep the tests from sleeping through the pause after the root request and the
    // delay before a restart. The worst-case test uses default timings instead, because it has to
    // count that pause.
    timings.root_settle = 0ms;
    timings.restart_delay = 0ms;
  }

  // Reads the digest table and the timings at the moment of the call, so a test has to change them
  // before it calls this, run() or fails(). The recorder holds a pointer to the fixture, so the
  // result must not outlive it.
  std::unique_ptr<ServiceApps> make() {
    auto record = [this](const std::string& kind, const Json& data) {
      events.emplace_back(kind, data);
    };
    return std::make_unique<ServiceApps>(device, record, payloads.trusted, timings);
  }

  Json run(const std::string& name) {
    auto apps = make();
    return run_blocking(apps->operation(name));
  }

  // Runs an operation that is expected to throw. If it succeeds, the failure is recorded without
  // ending the test and an empty Outcome comes back, so the caller's comparison with a message
  // fails as well. An exception not derived from std::exception leaves this function.
  Outcome fails(const std::string& name) {
    try {
      const Json result = run(name);
      ADD_FAILURE() << name << " succeeded: " << result;
    } catch (...) {
      // Kept as a pointer because the handler below sees only std::exception, while category_of
      // has to rethrow the same object to tell its real type.
      const auto error = std::current_exception();
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        return {category_of(error), e.what()};
      }
    }
    return {};
  }

  // The uid printed by `id -u` is what shows that root was granted: 0 here, 2000 in the test of a
  // refusal.
  void expect_root() {
    device->expect({"-s", kSerial, "root"}, 30, "restarting adbd as root");
    device->expect_shell("id -u", 90, "0");
  }

  // Puts the device selection in front: argv({"reboot"}) gives "-s", "SER1", "reboot".
  std::vector<std::string> argv(std::vector<std::string> rest) const {
    rest.insert(rest.begin(), {"-s", kSerial});
    return rest;
  }

  // These version queries pass dumpsys, package and the name as separate arguments with 45
  // seconds. The overlay installer's check of the main application is scripted with expect_shell
  // and 90 seconds, so the two cannot be swapped.
  void expect_version(const std::string& package, const std::string& dump) {
    device->expect(argv({"shell", "dumpsys", "package", package}), 45, dump);
  }

  // Has to stay above payloads: members are initialised in the order of declaration, and payloads
  // takes this folder's path.
  TempDir resources;
  PayloadFolder payloads{resources.path()};
  std::shared_ptr<MapsDevice> device = std::make_shared<MapsDevice>();
  ServiceTimings timings;
  std::vector<std::pair<std::string, Json>> events;
};

// Pins down where a version begins and ends. An empty value is skipped, and the search does not
// run on into the next line: "versionName=" followed by a line with "versionName=1.2 x" gives 1.2.
// The run stops at a carriage return, a space or a no-break space, and of several versions the
// first one counts. Without any value the result is nullopt rather than an empty string.
TEST(VersionIn, TheFirstNonEmptyRunAfterVersionName) {
  const struct {
    const char* dump;
    std::optional<std::string> version;
  } cases[] = {
      {"    versionName=0.6.4\n    dataDir=/x", "0.6.4"},
      {"versionName=0.6.4\r\n", "0.6.4"},
      {"versionName=6.3.0\nHidden system packages:\nversionName=6.2.4\n", "6.3.0"},
      {"versionName=\n  versionName=1.2 x", "1.2"},
      {"versionName=6.2.40", "6.2.40"},
      {"versionName=6.2.4.1 minSdk", "6.2.4.1"},
      {"versionName=wersja\u00a0beta", "wersja"},
      {"Unable to find package: pl.drovane.mapy", std::nullopt},
      {"versionName=   \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_in(c.dump), c.version) << c.dump;
}

// Names are matched exactly: wrong case, a missing "app_" prefix and the empty name are all
// refused. The empty call list shows that the refusal comes before even a root request.
TEST_F(ServiceAppsScripted, AnOperationOutsideTheTableIsRefusedWithoutTouchingTheBase) {
  for (const char* name : {"app_fix_maps_icon", "", "APP_MAPS_STATUS", "maps_status"}) {
    const Outcome outcome = fails(name);
    EXPECT_EQ(outcome.category, "ValidationError") << name;
    EXPECT_EQ(outcome.message, "Niedozwolona operacja serwisowa.") << name;
  }
  EXPECT_TRUE(device->calls().empty());
}

// Absence is a normal answer for a status, not an error. An empty property and one holding only
// whitespace both read as "brak", a missing version becomes null in the reply, and an empty
// overlay list means disabled.
TEST_F(ServiceAppsScripted, StatusWithNothingInstalled) {
  const std::string absent = "Unable to find package: x";
  expect_version("pl.drovane.mapy", absent);
  device->expect_shell("getprop init.svc.drovane_map_writer", 90, "");
  EXPECT_EQ(run("app_maps_status"),
            (Json{{"message", "Mapy Drovane: nie zainstalowano; autostart: brak"},
                  {"version", nullptr},
                  {"autostart", "brak"}}));
  expect_version("pl.drovane.welmira", absent);
  EXPECT_EQ(run("sos_status"),
            (Json{{"message", "Welmira i SOS: nie zainstalowano"}, {"version", nullptr}}));
  expect_version("pl.drovane.pomoc", absent);
  device->expect_shell("getprop init.svc.drovane_remote_maps", 90, " \n");
  EXPECT_EQ(run("help_status"), (Json{{"message", "Pomoc eRUVO: nie zainstalowano; usługa: brak"},
                                      {"version", nullptr},
                                      {"service", "brak"}}));
  // A base answers `pm path` of a package it does not have with status 1 and no output.
  device->expect_shell("pm path pl.drovane.vorquist.translation", 90).status = 1;
  device->expect_shell("cmd overlay list --user 0 com.vqz.bigdevice", 90, "");
  EXPECT_EQ(run("language_status"), (Json{{"message", "Nakładka: brak; stan: wyłączona"},
                                          {"installed", false},
                                          {"enabled", false}}));
  EXPECT_EQ(device->pending(), 0u);
}

// The first dump holds two versions, and the first one, 0.6.3, is reported. The newline after
// "running" is trimmed before the value goes into the message.
TEST_F(ServiceAppsScripted, StatusOfInstalledApplications) {
  expect_version("pl.drovane.mapy", "versionName=0.6.3\nversionName=0.6.4\n");
  device->expect_shell("getprop init.svc.drovane_map_writer", 90, "running\n");
  EXPECT_EQ(run("app_maps_status"), (Json{{"message", "Mapy Drovane: 0.6.3; autostart: running"},
                                          {"version", "0.6.3"},
                                          {"autostart", "running"}}));
  expect_version("pl.drovane.pomoc", "versionName=0.1.9");
  device->expect_shell("getprop init.svc.drovane_remote_maps", 90, "stopped");
  EXPECT_EQ(run("help_status")["message"], "Pomoc eRUVO: 0.1.9; usługa: stopped");
}

// The status accepts either overlay as enabled, although the plain one is marked "[ ]" here.
// language_enable is stricter: the same listing makes it fail in the test of enabling.
TEST_F(ServiceAppsScripted, OnlyTheTestOverlayEnabledCountsAsEnabledInTheStatus) {
  device->expect_shell("pm path pl.drovane.vorquist.translation", 90,
                       "package:/product/overlay/DrovanePL_6_2_4.apk");
  device->expect_shell("cmd overlay list --user 0 com.vqz.bigdevice", 90,
                       "com.vqz.bigdevice\n[ ] pl.drovane.vorquist.translation\n"
                       "[x] pl.drovane.vorquist.translation.test");
  EXPECT_EQ(run("language_status"), (Json{{"message", "Nakładka: zainstalowana; stan: włączona"},
                                          {"installed", true},
                                          {"enabled", true}}));
}

// Each installer's payload, its missing-payload message, and the root it asks for first.
struct Installer {
  std::string operation;
  std::string payload;
  std::string missing;
  // True if root is requested before the payload is examined. False does not mean that the
  // operation runs without root: app_install_maps requests it too, but only after its package has
  // passed the checks.
  bool root;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Installer.
// It makes a failure show the operation instead of the raw bytes of the struct.
void PrintTo(const Installer& installer, std::ostream* out) {
  *out << installer.operation;
}

// Runs every test below once for each of the four installers. They share the rule that a bad
// payload stops the operation before it changes the device: at most the root request goes out.
class MissingOrUntrustedPayload : public ServiceAppsScripted,
                                  public ::testing::WithParamInterface<Installer> {
 protected:
  void expect_root_if_asked() {
    if (GetParam().root)
      expect_root();
  }
};

TEST_P(MissingOrUntrustedPayload, MissingGivesItsOwnMessageBeforeAnyDigest) {
  // The table knows the file, so a digest comparison would have said something else.
  payloads.trusted[fs::path(GetParam().payload).filename().string()] = std::string(64, 'a');
  expect_root_if_asked();
  const Outcome outcome = fails(GetParam().operation);
  EXPECT_EQ(outcome.category, "OperationError");
  EXPECT_EQ(outcome.message, GetParam().missing);
  EXPECT_EQ(device->pending(), 0u);
}

// The path exists here but is not a file, so a mere test for existence would let it through to the
// digest check.
TEST_P(MissingOrUntrustedPayload, AFolderInPlaceOfThePayloadIsMissing) {
  fs::create_directories(payloads.path(GetParam().payload));
  expect_root_if_asked();
  EXPECT_EQ(fails(GetParam().operation).message, GetParam().missing);
}

TEST_P(MissingOrUntrustedPayload, AnAlteredPayloadFailsItsIntegrityCheck) {
  payloads.add(GetParam().payload, "oryginał");
  // The false leaves the table alone: it still holds the digest of the first content while the
  // file now has the second.
  payloads.add(GetParam().payload, "podmieniony", false);
  // Completes the help package. Without these four files help_install would stop at its
  // completeness test and not reach the digest of help.apk. The other three installers do not use
  // them.
  payloads.add_help({{"setup.sh", "s"},
                     {"drovane-remote-maps.sh", "m"},
                     {"drovane_remote_maps.rc", "r"},
                     {"shortcut-fix.jar", "j"}});
  expect_root_if_asked();
  const Outcome outcome = fails(GetParam().operation);
  EXPECT_EQ(outcome.category, "OperationError");
  EXPECT_EQ(outcome.message, kIntegrity + fs::path(GetParam().payload).filename().string());
  EXPECT_EQ(device->pending(), 0u);
}

// The file's content is known but its name is not, so this differs from an altered file: looking
// for the digest anywhere in the table would accept it.
TEST_P(MissingOrUntrustedPayload, APayloadWhoseNameIsNotInTheTableFailsItsIntegrityCheck) {
  payloads.add(GetParam().payload, "plik", false);
  payloads.add_help({{"setup.sh", "s"},
                     {"drovane-remote-maps.sh", "m"},
                     {"drovane_remote_maps.rc", "r"},
                     {"shortcut-fix.jar", "j"}});
  // A table entry under the right digest but another name does not vouch for it.
  payloads.trusted["inny.apk"] = sha256_hex("plik");
  expect_root_if_asked();
  EXPECT_EQ(fails(GetParam().operation).message,
            kIntegrity + fs::path(GetParam().payload).filename().string());
}

// The lambda turns the operation into the suffix of the test name. gtest needs these suffixes to
// be unique and accepts only letters, digits and underscores, which a new entry has to respect.
INSTANTIATE_TEST_SUITE_P(
    Installers, MissingOrUntrustedPayload,
    ::testing::Values(
        Installer{"app_install_maps", kMapsPackage, "Brak paczki Map w Panelu Klienta.", false},
        Installer{"language_install", kOverlayApk, "Brak nakładki w Panelu Klienta.", true},
        Installer{"sos_install", kSosApk, "Brak APK Welmiry/SOS w Panelu Klienta.", false},
        Installer{"help_install", std::string(kHelpFolder) + "/help.apk",
                  "Brak kompletnego pakietu Pomocy eRUVO 0.1.9.2.", true}),
    [](const auto& info) { return info.param.operation; });

// The absent file is shortcut-fix.jar, the last in the order of pushing, so checking and sending
// the files one by one would notice it too late.
TEST_F(ServiceAppsScripted, AHelpFolderWithFourOfItsFiveFilesIsRefusedBeforeAnyIsHashed) {
  // help.apk comes first and does not match: hashing before the completeness test would say so.
  payloads.add_help({{"help.apk", "a"},
                     {"setup.sh", "s"},
                     {"drovane-remote-maps.sh", "m"},
                     {"drovane_remote_maps.rc", "r"}});
  // Assigned after add_help so that this wrong digest is the one that stays in the table.
  payloads.trusted["help.apk"] = std::string(64, '0');
  expect_root();
  EXPECT_EQ(fails("help_install").message, "Brak kompletnego pakietu Pomocy eRUVO 0.1.9.2.");
  EXPECT_EQ(device->pending(), 0u);
}

// The overlay is in place, so only the refused root can stop the operation. Nothing is scripted
// after `id -u`: neither the version check nor the remount may follow.
TEST_F(ServiceAppsScripted, RootNotGrantedStopsTheInstallerFirst) {
  payloads.add(kOverlayApk, "nakładka");
  device->expect({"-s", kSerial, "root"}, 30, "adbd cannot run as root in production builds");
  device->expect_shell("id -u", 90, "2000");
  const Outcome outcome = fails("language_install");
  EXPECT_EQ(outcome.category, "OperationError");
  EXPECT_EQ(outcome.message, "ADB klienta nie uzyskało uprawnień root.");
}

// The full successful path. The order matters on the device: the stage is emptied before the
// pushes, preflight runs before the install script changes anything, and the version is read last
// to confirm the result.
TEST_F(ServiceAppsScripted, MapsInstallationCommandsInOrderWithTheirDeadlines) {
  payloads.add(kMapsPackage, zip_of(map_members()));
  // Filled by the on_start handlers while the operation runs, so it has to be declared outside the
  // loop that creates them.
  std::vector<std::string> local_at_push;
  expect_root();
  const std::string stage = "/data/local/tmp/drovane-map-update";
  device->expect_shell("rm -rf " + stage + " && mkdir -p " + stage, 90);
  std::vector<std::string> pushed;
  for (const char* name :
       {"mapy.apk", "install.sh", "bootstrap.sh", "icon-fix.jar", "manage-autostart.sh",
        "drovane-map-writer.sh", "drovane_map_writer.rc"}) {
    device->expect(argv({"push", std::string("{local}/") + name, stage + "/" + name}), 300)
        .on_start = [this, name, &local_at_push] {
      // The unpacked file has to be read while its push starts, since the local folder no longer
      // exists when run() returns.
      local_at_push.push_back(read_file(fs::path(device->seen_local) / name));
    };
    pushed.push_back(name);
  }
  device->expect_shell("chmod 700 " + stage + "/*.sh", 90);
  device->expect_shell("sh " + stage + "/install.sh preflight", 180, "ok");
  // The reply keeps the last 300 characters of the install script's output, counted as characters
  // and not bytes: 100 of "y", the two Polish letters and 198 of "x". Each of those letters takes
  // two bytes in UTF-8, so counting bytes would leave only 196 of "x". The "ok" printed by
  // preflight is not part of the details.
  const std::string output = std::string(250, 'x') + "ąę" + std::string(100, 'y');
  device->expect_shell("sh " + stage + "/install.sh install", 600, output);
  device->expect_shell("sh " + stage + "/install.sh icon", 180);
  expect_version("pl.drovane.mapy", "versionName=0.6.4\n");

  const Json result = run("app_install_maps");
  EXPECT_EQ(result, (Json{{"message", "Program Map 0.6.4 zainstalowany i sprawdzony."},
                          {"version", "0.6.4"},
                          {"data_preserved", true},
                          {"details", std::string(198, 'x') + "ąę" + std::string(100, 'y')}}));
  EXPECT_EQ(device->pending(), 0u);
  // The members were unpacked as they are; the folder is gone with the installation.
  ASSERT_EQ(local_at_push.size(), 7u);
  for (std::size_t i = 0; i < pushed.size(); ++i)
    EXPECT_EQ(local_at_push[i], map_members()[pushed[i]]);
  EXPECT_FALSE(fs::exists(device->seen_local));
  // Every phase is a status line on the client only.
  std::vector<std::pair<std::string, Json>> expected;
  // One line for each push and a single one for all the script steps together, which makes eight
  // events in all.
  for (const auto& name : pushed)
    expected.emplace_back("status", "Przesyłanie składnika Map: " + name);
  expected.emplace_back("status", "Sprawdzanie urządzenia i instalacja programu Map…");
  EXPECT_EQ(events, expected);
}

// The overlay installation up to its remount.
class OverlayInstall : public ServiceAppsScripted {
 protected:
  // Hashes the same text that expect_until_remount stores as the payload; the two have to change
  // together.
  OverlayInstall() { digest = sha256_hex("nakładka"); }

  // An empty remount_out scripts no remount at all. Tests pass it when the operation must stop at
  // the version check, or when they script a remount of their own.
  void expect_until_remount(const std::string& dump, const std::string& remount_out) {
    payloads.add(kOverlayApk, "nakładka");
    expect_root();
    device->expect_shell("dumpsys package com.vqz.bigdevice", 90, dump);
    if (!remount_out.empty())
      device->expect(argv({"remount"}), 180, remount_out);
  }

  // The overlay goes up under a ".new" name and is hashed there, so the file under the final name
  // stays untouched until the copy has been verified.
  void expect_push_and_digest(const std::string& sha256sum_out) {
    device->expect(argv({"push", payloads.path(kOverlayApk).string(),
                         "/product/overlay/DrovanePL_6_2_4.apk.new"}),
                   180);
    device->expect_shell("sha256sum /product/overlay/DrovanePL_6_2_4.apk.new", 90, sha256sum_out);
  }

  std::string digest;
};

// Also shows what is read loosely: the remount answer is matched whatever its case, and the digest
// is accepted in capitals with the path behind it.
TEST_F(OverlayInstall, CommandsInOrderThenTheRestartAfterTheReply) {
  expect_until_remount("versionName=6.2.6\n", "Using overlayfs\nREMOUNT Succeeded");
  std::string upper = digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expect_push_and_digest(upper + "  /product/overlay/DrovanePL_6_2_4.apk.new");
  // The && chain stops at the first failure, so the copy takes the final name only once its mode
  // and label are set. The sync comes before the restart that follows.
  device->expect_shell(
      "chmod 644 /product/overlay/DrovanePL_6_2_4.apk.new && restorecon "
      "/product/overlay/DrovanePL_6_2_4.apk.new && mv /product/overlay/DrovanePL_6_2_4.apk.new "
      "/product/overlay/DrovanePL_6_2_4.apk && sync",
      90);
  bool replied = false;
  bool replied_before_reboot = false;
  // Copies the flag at the moment the reboot starts. Checking it after the loop has ended would
  // prove nothing, since both events have happened by then.
  device->expect(argv({"reboot"}), 20).on_start = [&] { replied_before_reboot = replied; };

  // Driven by hand instead of through run(), because the test needs its own completion handler to
  // mark when the reply arrives.
  asio::io_context loop;
  std::optional<Json> result;
  auto apps = make();
  asio::co_spawn(loop, apps->operation("language_install"), [&](std::exception_ptr e, Json r) {
    EXPECT_FALSE(e);
    result = std::move(r);
    replied = true;
  });
  // Returns only when the delayed restart has finished as well, so apps has to stay alive past the
  // reply.
  loop.run();
  EXPECT_EQ(result, (Json{{"message",
                           "Nakładka została wgrana. Baza uruchomi się ponownie; po starcie "
                           "połącz się ponownie i wybierz Włącz nakładkę."},
                          {"restart_scheduled", true}}));
  EXPECT_TRUE(replied_before_reboot);
  EXPECT_EQ(device->pending(), 0u);
}

TEST_F(OverlayInstall, TheMainApplicationMustBeExactlyOneOfTheTwoVersions) {
  const char* refused[] = {
      "versionName=6.2.5\n",
      "versionName=6.2.40\n",
      "versionName=6.2.4.1\n",
      "versionName=6.3.0\nHidden system packages:\n  versionName=6.2.4\n",
      "Unable to find package: com.vqz.bigdevice",
  };
  for (const char* dump : refused) {
    expect_until_remount(dump, "");
    const Outcome outcome = fails("language_install");
    EXPECT_EQ(outcome.message, "Nakładka jest przeznaczona dla eRUVO 6.2.4/6.2.6.") << dump;
    // Refused before the partition is remounted.
    EXPECT_EQ(device->pending(), 0u) << dump;
  }
}

// The answer's text decides: it has to say that the remount succeeded, and nothing is pushed
// otherwise.
TEST_F(OverlayInstall, ARemountThatDoesNotSayItSucceededIsRefused) {
  expect_until_remount("versionName=6.2.4\n",
                       "Disabling verity for /system\nNow reboot your device");
  EXPECT_EQ(fails("language_install").message,
            "Nie udało się przygotować partycji systemowej do zapisu.");
  EXPECT_EQ(device->pending(), 0u);
}

// An empty answer counts as a mismatch, just like a wrong digest. In both cases the ".new" copy is
// deleted, and neither the rename nor the reboot is scripted.
TEST_F(OverlayInstall, AStagedCopyOfAnotherDigestIsRemovedAndNoRestartFollows) {
  for (const std::string& out : {sha256_hex("inna") + "  x", std::string()}) {
    expect_until_remount("versionName=6.2.4\n", "remount succeeded");
    expect_push_and_digest(out);
    device->expect_shell("rm -f /product/overlay/DrovanePL_6_2_4.apk.new", 90);
    EXPECT_EQ(fails("language_install").message, "Nakładka nie przeszła kontroli po przesłaniu.");
    EXPECT_EQ(device->pending(), 0u);
  }
}

TEST_F(OverlayInstall, ThePayloadIsCheckedAgainstTheDigestThatPassedNotAFreshOne) {
  // No remount is scripted here, because the test adds one with a handler of its own.
  expect_until_remount("versionName=6.2.4\n", "");
  // The payload is swapped once the check has passed (at the remount); the staged copy has the
  // new file's digest, which must not pass.
  device->expect(argv({"remount"}), 180, "remount succeeded").on_start = [this] {
    payloads.add(kOverlayApk, "podmiana", false);
  };
  expect_push_and_digest(sha256_hex("podmiana") + "  x");
  device->expect_shell("rm -f /product/overlay/DrovanePL_6_2_4.apk.new", 90);
  EXPECT_EQ(fails("language_install").message, "Nakładka nie przeszła kontroli po przesłaniu.");
}

// Three runs in a row: the overlay is not known to the system, then the enable has no effect, then
// it works.
TEST_F(ServiceAppsScripted, EnablingNeedsTheOverlayListedAndItsOwnLineEnabled) {
  const std::string list = "cmd overlay list --user 0 com.vqz.bigdevice";
  const std::string path = "package:/product/overlay/DrovanePL_6_2_4.apk";
  device->expect_shell("pm path pl.drovane.vorquist.translation", 90).status = 1;
  EXPECT_EQ(fails("language_enable").message,
            "System nie rozpoznał nakładki. Wgraj ją i poczekaj na restart.");

  // Only the test build is enabled, and the enable changed nothing.
  device->expect_shell("pm path pl.drovane.vorquist.translation", 90, path);
  // This command succeeds, yet the operation fails: the listing read afterwards is the proof, not
  // the status of the enable.
  device->expect_shell("cmd overlay enable --user 0 pl.drovane.vorquist.translation", 90);
  device->expect_shell(list, 90,
                       "com.vqz.bigdevice\n[ ] pl.drovane.vorquist.translation\n"
                       "[x] pl.drovane.vorquist.translation.test\n");
  EXPECT_EQ(fails("language_enable").message, "Nie potwierdzono włączenia nakładki.");
  EXPECT_EQ(device->pending(), 0u);

  device->expect_shell("pm path pl.drovane.vorquist.translation", 90, path);
  device->expect_shell("cmd overlay enable --user 0 pl.drovane.vorquist.translation", 90);
  // The plain name is the beginning of the test build's name, so its line has to match as a whole;
  // a search for part of it would have accepted the earlier listing too. The carriage return at
  // the line's end is tolerated.
  device->expect_shell(list, 90,
                       "com.vqz.bigdevice\n[x] pl.drovane.vorquist.translation\r\n"
                       "[x] pl.drovane.vorquist.translation.test\n");
  // The test build is switched off only after the real overlay is confirmed, so the failed run
  // above scripts no such command.
  device->expect_shell("cmd overlay disable --user 0 pl.drovane.vorquist.translation.test", 90);
  EXPECT_EQ(run("language_enable"),
            (Json{{"message", "Nakładka językowa została włączona."}, {"enabled", true}}));
  EXPECT_EQ(device->pending(), 0u);
}

// Overlays that are absent or already off make the commands fail, with status 1 and 255 here, and
// the reply is still a success. A passed deadline is different, since it leaves unknown what the
// device did.
TEST_F(ServiceAppsScripted, DisablingIgnoresFailedCommandsButNotAPassedDeadline) {
  device->expect_shell("cmd overlay disable --user 0 pl.drovane.vorquist.translation", 90).status =
      1;
  device->expect_shell("cmd overlay disable --user 0 pl.drovane.vorquist.translation.test", 90)
      .status = 255;
  EXPECT_EQ(run("language_disable"),
            (Json{{"message", "Nakładka językowa została wyłączona."}, {"enabled", false}}));

  // The timeout ends the operation at once: the disable of the test build is not scripted this
  // time.
  device->expect_shell("cmd overlay disable --user 0 pl.drovane.vorquist.translation", 90)
      .on_start = [] { throw TimeoutExpired(); };
  EXPECT_EQ(fails("language_disable").category, "TimeoutExpired");
}

TEST_F(ServiceAppsScripted, SosInstallationCommandsAndItsChecks) {
  payloads.add(kSosApk, "welmira");
  // The checked copy is installed, never the resource folder's file.
  const std::vector<std::string> install =
      argv({"install", "-r", std::string("{payload}/") + kSosApk});
  device->expect(install, 600, "Performing Streamed Install\nSuccess");
  expect_version("pl.drovane.welmira", "versionName=0.2.17\n");
  EXPECT_EQ(run("sos_install"),
            (Json{{"message",
                   "Welmira i SOS 0.2.17 zainstalowana. Zachowano przypisanie, ustawienia i "
                   "numery SOS."},
                  {"version", "0.2.17"},
                  {"data_preserved", true}}));

  device->expect(install, 600, "Performing Streamed Install\nFailure [X]");
  EXPECT_EQ(fails("sos_install").message, "Android nie potwierdził instalacji Welmiry/SOS.");
  device->expect(install, 600, "Success");
  expect_version("pl.drovane.welmira", "versionName=0.2.16\n");
  EXPECT_EQ(fails("sos_install").message, "Nie potwierdzono wersji Welmira i SOS 0.2.17.");
  EXPECT_EQ(device->pending(), 0u);
}

class HelpInstall : public ServiceAppsScripted {
 protected:
  HelpInstall() {
    payloads.add_help({{"help.apk", "a"},
                       {"setup.sh", "s"},
                       {"drovane-remote-maps.sh", "m"},
                       {"drovane_remote_maps.rc", "r"},
                       {"shortcut-fix.jar", "j"}});
  }

  void expect_until_version(const std::string& setup_out, const std::string& version) {
    const std::string stage = "/data/local/tmp/drovane-remote-setup";
    expect_root();
    device->expect_shell("rm -rf " + stage + " && mkdir -p " + stage, 90);
    for (const char* name : {"help.apk", "setup.sh", "drovane-remote-maps.sh",
                             "drovane_remote_maps.rc", "shortcut-fix.jar"}) {
      device->expect(argv({"push", std::string("{payload}/") + name, stage + "/" + name}), 300);
    }
    device->expect_shell("chmod 700 " + stage + "/setup.sh", 90);
    device->expect_shell("sh " + stage + "/setup.sh preflight", 180);
    device->expect(argv({"install", "-r", "{payload}/help.apk"}), 600,
                   "Performing Streamed Install\nSuccess\n");
    device->expect(argv({"remount"}), 180, "anything at all");
    device->expect_shell("sh " + stage + "/setup.sh install", 300, setup_out);
    expect_version("pl.drovane.pomoc", "versionName=" + version + "\n");
  }
};

TEST_F(HelpInstall, CommandsInOrderDetailsAndTheRestart) {
  // Here the details keep 200 characters, not the 300 of the maps: the newline and "koniec ✓" make
  // 9, which leaves 191 of "z". The check mark takes three bytes in UTF-8, so counting bytes would
  // leave 189.
  const std::string output = "start\n" + std::string(300, 'z') + "\nkoniec ✓";
  expect_until_version(output, "0.1.9");
  device->expect(argv({"reboot"}), 20).status = 1;  // a failed restart is no failure
  const Json result = run("help_install");
  EXPECT_EQ(
      result,
      (Json{{"message", "Pomoc eRUVO 0.1.9 została zainstalowana. Baza uruchomi się ponownie."},
            {"version", "0.1.9"},
            {"restart_scheduled", true},
            {"details", std::string(191, 'z') + "\nkoniec ✓"}}));
  EXPECT_EQ(device->pending(), 0u);
  std::vector<std::pair<std::string, Json>> expected;
  // Only the five pushes are reported; the script steps add no status line, as they do for the
  // maps.
  for (const char* name : {"help.apk", "setup.sh", "drovane-remote-maps.sh",
                           "drovane_remote_maps.rc", "shortcut-fix.jar"}) {
    expected.emplace_back("status", std::string("Przesyłanie Pomocy eRUVO: ") + name);
  }
  EXPECT_EQ(events, expected);
}

TEST_F(HelpInstall, AShortOutputIsKeptWholeAndAnOldVersionSchedulesNoRestart) {
  expect_until_version("ok", "0.1.8");
  // No reboot step: one would show as an unexpected command once the loop has run out.
  EXPECT_EQ(fails("help_install").message, "Nie potwierdzono Pomocy eRUVO 0.1.9.");
  EXPECT_EQ(device->pending(), 0u);
  // The version query is the last command sent, so the restart depends on its answer.
  EXPECT_EQ(device->calls().back(), (std::vector<std::string>{"-s", kSerial, "shell", "dumpsys",
                                                              "package", "pl.drovane.pomoc"}));

  expect_until_version("ok", "0.1.9");
  device->expect(argv({"reboot"}), 20);
  EXPECT_EQ(run("help_install")["details"], "ok");
}

TEST_F(HelpInstall, ARestartStillWaitingWhenTheSessionEndsIsNeverRequested) {
  // Set before make(), which passes the timings on.
  timings.restart_delay = 1h;
  expect_until_version("ok", "0.1.9");
  asio::io_context loop;
  auto apps = make();
  bool answered = false;
  asio::co_spawn(loop, apps->operation("help_install"), [&](std::exception_ptr e, Json) {
    EXPECT_FALSE(e);
    answered = true;
    // The session ends right after the reply.
    apps.reset();
  });
  // Returns once the pending restart has gone: an hour's wait would stall the test instead.
  loop.run();
  EXPECT_TRUE(answered);
  EXPECT_EQ(device->pending(), 0u);
  // Index 2 is the word after "-s" and the serial: "shell" for the version query, where a restart
  // would show "reboot".
  EXPECT_EQ(device->calls().back()[2], "shell");
}

// Follows the maps installation up to its longest script and stops it there. The icon step and the
// version query are not scripted, so nothing may be sent to the device after the stop.
TEST_F(ServiceAppsScripted, AStopWhileAScriptRunsRemovesTheLocalFolder) {
  payloads.add(kMapsPackage, zip_of(map_members()));
  const std::string stage = "/data/local/tmp/drovane-map-update";
  expect_root();
  device->expect_shell("rm -rf " + stage + " && mkdir -p " + stage, 90);
  for (const char* name :
       {"mapy.apk", "install.sh", "bootstrap.sh", "icon-fix.jar", "manage-autostart.sh",
        "drovane-map-writer.sh", "drovane_map_writer.rc"}) {
    device->expect(argv({"push", std::string("{local}/") + name, stage + "/" + name}), 300);
  }
  device->expect_shell("chmod 700 " + stage + "/*.sh", 90);
  device->expect_shell("sh " + stage + "/install.sh preflight", 180);
  asio::io_context loop;
  asio::cancellation_signal stop;
  bool folder_there = false;
  auto& install = device->expect_shell("sh " + stage + "/install.sh install", 600);
  // The step gives no answer of its own, so only the stop can end the wait.
  install.hang = true;
  install.on_start = [&] {
    folder_there = fs::is_directory(device->seen_local);
    // Posted rather than emitted directly, so that the handler returns and the operation gets to
    // its wait before the cancellation arrives.
    asio::post(loop, [&] { stop.emit(asio::cancellation_type::terminal); });
  };
  auto apps = make();
  // Only the fact that the operation ends with an exception is checked, not its type.
  EXPECT_THROW(run_stoppable(loop, stop, apps->operation("app_install_maps")), std::exception);
  EXPECT_TRUE(folder_there);
  // Together with the check made while the script ran, this shows that the folder existed and that
  // the stop removed it.
  EXPECT_FALSE(fs::exists(device->seen_local));
  EXPECT_EQ(device->pending(), 0u);
}

}  // namespace
}  // namespace drovane::testing

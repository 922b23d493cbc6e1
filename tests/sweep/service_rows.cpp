// Each service installation on the simulated base, from payloads built here, through
// `ServiceApps::operation` as the dispatcher calls it.

#include "common/sha256.hpp"
#include "service/service_apps.hpp"
#include "support/zip_fixture.hpp"
#include "sweep.hpp"
#include "test_payloads.hpp"

namespace drovane::sweep {
namespace {

using testing::PayloadFolder;

FakeBase::Options quick_restart() {
  FakeBase::Options options;
  options.reboot_offline_seconds = 0.1;
  options.boot_complete_seconds = 0.1;
  return options;
}

// The waits gone and every deadline cut, so that a hang ends in moments.
ServiceTimings quick_timings() {
  ServiceTimings t;
  t.root_settle = std::chrono::milliseconds(0);
  t.restart_delay = std::chrono::milliseconds(0);
  for (double* deadline :
       {&t.shell, &t.root, &t.version, &t.push, &t.maps_preflight, &t.maps_install, &t.maps_icon,
        &t.remount, &t.overlay_push, &t.app_install, &t.help_preflight, &t.help_setup, &t.reboot}) {
    *deadline = kDeadlineCap;
  }
  return t;
}

// What one installation expects of the base before and after it.
struct Install {
  std::string operation;
  std::function<void(FakeBase&, PayloadFolder&)> prepare;
  // The package and the version that a success leaves installed.
  std::string package, version;
  // The version installed before, if any.
  std::optional<std::string> old_version;
  // A success restarts the base shortly after the reply.
  bool restarts = false;
  // The application's data, which every installation keeps.
  std::string data_path, data;
};

class ServiceScenario : public Scenario {
 public:
  explicit ServiceScenario(Install install)
      : base_(quick_restart()),
        payloads_(base_.resource_root()),
        device_(std::make_shared<CappedDevice>(base_.adb())),
        install_(std::move(install)) {}

  FakeBase& base() override { return base_; }

  void prepare() override {
    run_blocking(device_->detect());
    install_.prepare(base_, payloads_);
    if (install_.old_version)
      base_.install(install_.package, *install_.old_version, 1);
    if (!install_.data_path.empty())
      base_.write_file(install_.data_path, install_.data);
    overlay_before_ = base_.read_file(OVERLAY_REMOTE);
    boots_before_ = base_.boot_count();
  }

  Outcome run(std::optional<int> stop_at) override {
    ServiceApps apps(
        device_, [this](const std::string& k, const Json& data) { events_.emplace_back(k, data); },
        payloads_.trusted, quick_timings());
    // The loop runs until the delayed restart, if any, has ended too.
    Outcome outcome = drive(loop_, base_, stop_at, apps.operation(install_.operation));
    outcome.events = events_;
    return outcome;
  }

  void check(const Outcome& outcome, Kind kind, Violations& v) override {
    if (!install_.data_path.empty())
      v.expect(base_.read_file(install_.data_path) == install_.data, "the application lost data");
    const auto installed = base_.package(install_.package);
    const std::optional<std::string> version =
        installed ? std::optional(installed->version_name) : std::nullopt;
    if (outcome.ok) {
      v.expect(version == install_.version, "reported installed, but the version differs");
    } else {
      v.expect(version == install_.old_version || version == install_.version,
               "a failed installation left another version");
    }
    const int boots = base_.boot_count() - boots_before_;
    if (!outcome.ok) {
      v.expect(boots == 0, "a failed installation restarted the base");
    } else if (install_.restarts) {
      // Only a failure or a stop of the restart command itself keeps the base up.
      v.expect(boots == 1 || (boots == 0 && kind != Kind::none),
               "the installation's restart did not happen once");
    } else {
      v.expect(boots == 0, "the installation restarted the base");
    }
    const auto overlay = base_.read_file(OVERLAY_REMOTE);
    v.expect(overlay == overlay_before_ || overlay == payloads_overlay(),
             "the overlay file is neither the old nor the new one");
    if (outcome.ok && install_.operation == "language_install") {
      v.expect(overlay == payloads_overlay(), "reported written, but the overlay differs");
      v.expect(!base_.exists(std::string(OVERLAY_REMOTE) + ".new"), "the staged overlay stayed");
    }
    // On this computer: the unpacked update package goes on every path.
    v.expect(snapshot(local_.temp()).empty(), "local temporary files left");
  }

 private:
  std::optional<std::string> payloads_overlay() const {
    std::error_code ec;
    const fs::path file = payloads_.path(testing::kOverlayApk);
    if (!fs::is_regular_file(file, ec))
      return std::nullopt;
    return testing::read_file(file);
  }

  FakeBase base_;
  OwnLocalFolders local_;
  PayloadFolder payloads_;
  std::shared_ptr<CappedDevice> device_;
  Install install_;
  std::vector<std::pair<std::string, Json>> events_;
  asio::io_context loop_;
  std::optional<std::string> overlay_before_;
  int boots_before_ = 0;
};

Row row(std::string name, Install install) {
  return {std::move(name), [install] { return std::make_unique<ServiceScenario>(install); }};
}

}  // namespace

std::vector<Row> service_rows() {
  using namespace testing;
  return {
      row("maps application",
          {"app_install_maps",
           [](FakeBase&, PayloadFolder& p) {
             p.add(kMapsPackage,
                   zip_of(map_members({{"mapy.apk", FakeBase::fake_apk(MAPS, "0.6.4", 64)},
                                       {"install.sh", kMapsInstallScript}})));
           },
           MAPS, "0.6.4", "0.6.3", false, "/data/data/pl.drovane.mapy/ulubione.db", "dane"}),
      row("language overlay", {"language_install",
                               [](FakeBase&, PayloadFolder& p) {
                                 p.add(kOverlayApk, FakeBase::fake_apk(OVERLAY, "1.0", 1, TARGET));
                               },
                               TARGET, "6.2.4", std::nullopt, true, "", ""}),
      row("protection app (SOS)",
          {"sos_install",
           [](FakeBase&, PayloadFolder& p) {
             p.add(kSosApk, FakeBase::fake_apk(SOS, "0.2.17", 217));
           },
           SOS, "0.2.17", "0.2.16", false, "/data/data/pl.drovane.welmira/sos.db", "numery"}),
      row("help application", {"help_install",
                               [](FakeBase&, PayloadFolder& p) {
                                 p.add_help(
                                     {{"help.apk", FakeBase::fake_apk(HELP, "0.1.9", 19)},
                                      {"setup.sh", kHelpSetupScript},
                                      {"drovane-remote-maps.sh", "echo mapy"},
                                      {"drovane_remote_maps.rc", "service drovane_remote_maps /x"},
                                      {"shortcut-fix.jar", "jar"}});
                               },
                               HELP, "0.1.9", std::nullopt, true, "", ""}),
  };
}

}  // namespace drovane::sweep

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"
#include "service/trusted.hpp"

namespace drovane {

class Device;

inline constexpr char TARGET[] = "com.vqz.bigdevice";
inline constexpr char MAPS[] = "pl.drovane.mapy";
inline constexpr char SOS[] = "pl.drovane.welmira";
inline constexpr char OVERLAY[] = "pl.drovane.vorquist.translation";
inline constexpr char OVERLAY_TEST[] = "pl.drovane.vorquist.translation.test";
inline constexpr char OVERLAY_REMOTE[] = "/product/overlay/DrovanePL_6_2_4.apk";
inline constexpr char HELP[] = "pl.drovane.pomoc";

// The waits and device deadlines (in seconds) of the service operations. Production uses these
// defaults; tests shorten them.
struct ServiceTimings {
  Clock::duration root_settle = std::chrono::seconds(2);    // after "adb root", before "id -u"
  Clock::duration restart_delay = std::chrono::seconds(2);  // before the delayed "adb reboot"
  double shell = 90;
  double root = 30;
  double version = 45;
  double push = 300;
  double maps_preflight = 180;
  double maps_install = 600;
  double maps_icon = 180;
  double remount = 180;
  double overlay_push = 180;
  double app_install = 600;
  double help_preflight = 180;
  double help_setup = 300;
  double reboot = 20;
};

// The ten allow-listed service operations on the session's base: status and installation of the
// maps application, the language overlay, the protection-and-SOS application and the help
// application, each installation from a payload in the resource folder checked against
// `trusted` first. Lives on the session's loop; a delayed restart still pending when it goes is
// cancelled.
class ServiceApps {
 public:
  using Emit = std::function<void(const std::string& kind, const Json& data)>;
  using Progress = std::function<Task<void>(std::string)>;

  ServiceApps(std::shared_ptr<Device> device, Emit emit, Trusted trusted,
              ServiceTimings timings = {});
  ~ServiceApps();

  ServiceApps(const ServiceApps&) = delete;
  ServiceApps& operator=(const ServiceApps&) = delete;

  // One shell line on the base; its trimmed output.
  Task<std::string> shell(std::string command, std::optional<double> timeout = std::nullopt);
  // "adb root", a pause, then "id -u" must print 0.
  Task<void> root();
  // The version name that `dumpsys package` shows first; nothing when it shows none.
  Task<std::optional<std::string>> version(std::string package);

  // The operation of that name; ValidationError "Niedozwolona operacja serwisowa." for any other.
  Task<Json> operation(std::string name);

  Task<Json> maps_status();
  Task<Json> maps_install_bundled();
  Task<Json> overlay_status();
  Task<Json> overlay_install();
  Task<Json> overlay_enable();
  Task<Json> overlay_disable();
  Task<Json> sos_status();
  Task<Json> sos_install();
  Task<Json> help_status();
  Task<Json> help_install();

  // Installs the maps application from a checked update package by its own install script.
  Task<Json> install_maps(std::filesystem::path package, Progress progress);

 private:
  struct PendingRestart;

  // "-s SERIAL" followed by `args`; refused while no base is selected.
  std::vector<std::string> on_base(std::vector<std::string> args) const;
  Task<std::string> adb(std::vector<std::string> args, double timeout);
  // The overlay's `pm path` answer; empty while it is not installed.
  Task<std::string> overlay_paths();
  // Starts the delayed restart beside the session and returns at once.
  void schedule_restart(const asio::any_io_executor& ex);

  std::shared_ptr<Device> device_;
  Emit emit_;
  Trusted trusted_;
  ServiceTimings timings_;
  std::vector<std::shared_ptr<PendingRestart>> restarts_;
};

// The run of non-white-space characters after the first "versionName=" that has any; nothing
// when there is none.
std::optional<std::string> version_in(std::string_view dumpsys);

}  // namespace drovane

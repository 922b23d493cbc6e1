#include "session/deadlines.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "maps/map_access.hpp"
#include "maps/map_receiver.hpp"
#include "personalization/personal_commands.hpp"

namespace drovane {

namespace {

using std::chrono::seconds;

// Device steps are counted in seconds, as the client gives them.
Clock::duration of(double device_seconds) {
  return std::chrono::duration_cast<Clock::duration>(Seconds(device_seconds));
}

// ---- maps: the receiver's and the access's steps ------------------------------------------------

constexpr double kReceiverShell = MapReceiver::kShellTimeout;
constexpr double kAccessShell = MapAccess::kShellTimeout;
// The storage's cache: for the SD card, the volume listing and its df.
constexpr double kTarget = 2 * kReceiverShell;
// A listed package found again: its storage, then its stamp.
constexpr double kChecked = kTarget + kAccessShell;

// Storage, mkdir, the name's existence, free space.
constexpr double kMapBegin = kTarget + 3 * kReceiverShell;
// Storage and free space; push; storage again and the size; the base's digest; the three steps
// of the move into place; the removal of the hidden file on the way out.
constexpr double kMapCommit = kTarget + kReceiverShell + MapReceiver::kPushTimeout + kTarget +
                              kReceiverShell + MapReceiver::kDigestTimeout + 3 * kReceiverShell +
                              MapReceiver::kRemoveTimeout;
constexpr double kMapList = kTarget + kAccessShell;
constexpr double kMapDelete = kChecked + 2 * kAccessShell;
// The existence of the new name, the move, the checks after it and, when a folder took the
// package in, the move back with its check.
constexpr double kMapRename = kChecked + 7 * kAccessShell;
// The base's digest, the type and size right before the pull, the pull, the package found again
// and the digest of the copy.
constexpr double kMapFetchBegin = kChecked + MapAccess::kDigestTimeout + kAccessShell +
                                  MapAccess::kPullTimeout + kChecked +
                                  MapAccess::kCopyDigestTimeout;

// ---- personalization ---------------------------------------------------------------------------

namespace c = commands;
constexpr double kShell = MapReceiver::kShellTimeout;  // the receiver's default shell deadline

Clock::duration restart_and_wait(const RestartTimings& t) {
  return of(c::kBootIdBefore + c::kRebootTimeout) + t.deadline;
}

// adb root, then "id -u" until the deadline: the last poll may begin just before it.
Clock::duration root_after_restart(const RestartTimings& t) {
  return of(c::kAdbRootTimeout + c::kRootCheckTimeout) + t.root_deadline + t.poll;
}

Clock::duration animation_unlock(const RestartTimings& t) {
  return of(c::kRemountTimeout + c::kProbeTimeout) + restart_and_wait(t) +
         of(c::kRootTimeout + c::kPackageTimeout + c::kRemountTimeout + c::kProbeTimeout);
}

Clock::duration animation_commit(const RestartTimings& t) {
  // Root; the unlock; link and existence tests; the old file's size, digest and context; free
  // space; the backup's pull; push, size, digest, owner, mode, context; the target's digest and
  // the move; the final digest and sync; the staged file's removal on the way out.
  return of(c::kRootTimeout) + animation_unlock(t) +
         of(10 * kShell + 4 * c::kDigestTimeout + 2 * c::kTransferTimeout + c::kSyncTimeout +
            c::kRemoveTimeout);
}

constexpr double kWallpaperCommit = c::kRootTimeout + 10 * kShell + c::kCopyTimeout +
                                    5 * c::kDigestTimeout + c::kTransferTimeout + c::kSyncTimeout +
                                    c::kRemoveTimeout;

// Root; the database's candidates and its record count; push and digest; the settings screen
// and the launcher's stop; backup and its check; the change, sync and its check; on the way out
// the staged icon's removal and the home screen.
constexpr double kIconCommit = c::kRootTimeout + (c::kIconDatabases + 1) * kShell +
                               c::kIconPushTimeout + c::kDigestTimeout + 2 * c::kActivityTimeout +
                               c::kDatabaseWriteTimeout + kShell + c::kDatabaseWriteTimeout +
                               c::kSyncTimeout + kShell + c::kRemoveTimeout + c::kActivityTimeout;

// The two staged files' digests.
constexpr double kStagedCheck = 2 * c::kDigestTimeout;

Clock::duration protection_app_commit(const RestartTimings& t) {
  return of(c::kRootTimeout + c::kInstallTimeout + c::kVersionTimeout + c::kStageTimeout +
            c::kApkPushTimeout + c::kJarPushTimeout + kStagedCheck) +
         restart_and_wait(t) + root_after_restart(t) + of(kStagedCheck + c::kToolTimeout);
}

// Sync and the final restart; after a protection-app commit, root again, the staged files'
// digests, the shortcut's confirmation and the stage's removal.
Clock::duration personal_finish(const RestartTimings& t) {
  return of(c::kSyncTimeout) + restart_and_wait(t) + root_after_restart(t) +
         of(kStagedCheck + c::kToolTimeout + c::kStageTimeout);
}

// ---- service applications -----------------------------------------------------------------------

Clock::duration service_root(const ServiceTimings& t) {
  return of(t.root + t.shell) + t.root_settle;
}

Clock::duration install_maps(const ServiceTimings& t) {
  // Root; the stage emptied; seven pushes; chmod; preflight, install and icon; the version.
  return service_root(t) + of(t.shell + 7 * t.push + t.shell + t.maps_preflight + t.maps_install +
                              t.maps_icon + t.version);
}

Clock::duration overlay_install(const ServiceTimings& t) {
  // Root; the main application's version; remount; push; the staged digest; then either the
  // move into place or the removal of the staged file.
  return service_root(t) + of(t.shell + t.remount + t.overlay_push + t.shell + t.shell);
}

Clock::duration help_install(const ServiceTimings& t) {
  // Root; the stage emptied; five pushes; chmod; preflight; install; remount; setup; version.
  return service_root(t) + of(t.shell + 5 * t.push + t.shell + t.help_preflight + t.app_install +
                              t.remount + t.help_setup + t.version);
}

// ---- the table ----------------------------------------------------------------------------------

struct Row {
  std::string_view op;
  // The wait published for this request before the client's worst case was taken into account;
  // absent: the session's default request deadline.
  std::optional<seconds> published;
  Clock::duration (*worst)(const SessionSettings&);
};

Clock::duration none(const SessionSettings&) {
  return Clock::duration::zero();
}

const std::array kRows = {
    Row{"ping", std::nullopt, none},
    Row{"device_info", std::nullopt,
        [](const SessionSettings& s) -> Clock::duration { return s.device_info_deadline; }},
    Row{"map_begin", seconds(90), [](const SessionSettings&) { return of(kMapBegin); }},
    Row{"map_chunk", seconds(90), none},
    Row{"map_commit", seconds(3500), [](const SessionSettings&) { return of(kMapCommit); }},
    Row{"map_list", std::nullopt, [](const SessionSettings&) { return of(kMapList); }},
    Row{"map_delete", std::nullopt, [](const SessionSettings&) { return of(kMapDelete); }},
    Row{"map_rename", std::nullopt, [](const SessionSettings&) { return of(kMapRename); }},
    Row{"map_fetch_begin", seconds(3600),
        [](const SessionSettings&) { return of(kMapFetchBegin); }},
    Row{"map_fetch_chunk", seconds(90), none},
    Row{"map_fetch_end", seconds(15), none},
    Row{"personal_status", std::nullopt,
        [](const SessionSettings&) { return of(c::kRootTimeout); }},
    Row{"personal_begin", seconds(90), [](const SessionSettings&) { return of(c::kRootTimeout); }},
    Row{"personal_chunk", seconds(90), none},
    Row{"personal_commit", seconds(1800),
        [](const SessionSettings& s) {
          return std::max({animation_commit(s.personal_restart), of(kWallpaperCommit),
                           of(kIconCommit), protection_app_commit(s.personal_restart)});
        }},
    Row{"personal_abort", seconds(15), none},
    Row{"personal_finish", seconds(300),
        [](const SessionSettings& s) { return personal_finish(s.personal_restart); }},
    Row{"app_maps_status", seconds(600),
        [](const SessionSettings& s) { return of(s.service.version + s.service.shell); }},
    Row{"app_install_maps", seconds(600),
        [](const SessionSettings& s) { return install_maps(s.service); }},
    // Not an operation of the client: refused at once.
    Row{"app_fix_maps_icon", seconds(600), none},
    Row{"language_status", seconds(600),
        [](const SessionSettings& s) { return of(2 * s.service.shell); }},
    Row{"language_install", seconds(600),
        [](const SessionSettings& s) { return overlay_install(s.service); }},
    Row{"language_enable", seconds(600),
        [](const SessionSettings& s) { return of(4 * s.service.shell); }},
    Row{"language_disable", seconds(600),
        [](const SessionSettings& s) { return of(2 * s.service.shell); }},
    Row{"sos_status", seconds(600), [](const SessionSettings& s) { return of(s.service.version); }},
    Row{"sos_install", seconds(600),
        [](const SessionSettings& s) { return of(s.service.app_install + s.service.version); }},
    Row{"help_status", seconds(600),
        [](const SessionSettings& s) { return of(s.service.version + s.service.shell); }},
    Row{"help_install", seconds(600),
        [](const SessionSettings& s) { return help_install(s.service); }},
};

const Row& row(std::string_view op) {
  const auto found =
      std::find_if(kRows.begin(), kRows.end(), [&](const Row& r) { return r.op == op; });
  if (found == kRows.end())
    throw std::invalid_argument("no deadline for operation " + std::string(op));
  return *found;
}

// A tenth of the client's worst case, at least half a minute: the relay's delays and the local
// checks, digests and writes that have no deadline of their own.
Clock::duration margin(Clock::duration worst) {
  if (worst == Clock::duration::zero())
    return worst;
  return std::max<Clock::duration>(seconds(30), worst / 10);
}

}  // namespace

std::span<const std::string_view> routed_operations() {
  static const auto names = [] {
    std::array<std::string_view, kRows.size()> all{};
    std::transform(kRows.begin(), kRows.end(), all.begin(), [](const Row& r) { return r.op; });
    return all;
  }();
  return names;
}

Clock::duration client_worst_case(std::string_view op, const SessionSettings& settings) {
  return row(op).worst(settings);
}

Clock::duration request_deadline(std::string_view op, const SessionSettings& settings) {
  const Row& r = row(op);
  const Clock::duration worst = r.worst(settings);
  const Clock::duration published =
      r.published ? Clock::duration(*r.published) : Clock::duration(settings.rpc_deadline);
  return std::max(published, worst + margin(worst));
}

}  // namespace drovane

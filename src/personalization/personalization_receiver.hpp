#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/async.hpp"
#include "common/json.hpp"
#include "maps/map_receiver.hpp"

namespace drovane {

// How long a restart of the base may take and how often it is looked for. Production uses these
// defaults; tests shorten them.
struct RestartTimings {
  // One deadline for the whole wait after `reboot`.
  std::chrono::milliseconds deadline{std::chrono::seconds(180)};
  // The pause between two looks at the base.
  std::chrono::milliseconds poll{std::chrono::seconds(2)};
  // How long root is looked for again after a restart that dropped it (the same pause between
  // two looks).
  std::chrono::milliseconds root_deadline{std::chrono::seconds(90)};
};

// The client's half of personalization: receives one file at a time like a map package, then
// writes it into its place on the base behind a verified backup, through a staged file checked
// by size and SHA-256, and confirms the result. `finish` restarts the base and waits until the
// same base has come back with a new boot identity.
class PersonalizationReceiver : public MapReceiver {
 public:
  static constexpr char kNextStep[] =
      "Oczekiwanie na zakończenie wybranych zmian i restart końcowy.";
  static constexpr char kFirstWallpaper[] = "Brak poprzedniej tapety — utworzono nowy plik.";

  PersonalizationReceiver(std::shared_ptr<Device> device, Emit emit, RestartTimings timings = {});

  // `personal_begin`: checks kind, size, digest, root and local space, stages an upload;
  // {upload_id, offset}.
  virtual Task<Json> begin(Json data);

  // `personal_commit` of a wallpaper or a boot animation: {personalized, sha256, backup,
  // next_step}. Whatever its outcome, nothing is staged afterwards, the local file is gone and no
  // staged file is left on the base (or a status line says that its removal failed).
  virtual Task<Json> commit(Json data, Progress progress);

  // `personal_finish`: consumes one to three committed ids, restarts the base and confirms the
  // restart; {restarted: true}.
  virtual Task<Json> finish(Json data, Progress progress);

  // Fails unless the base's shell runs as root.
  Task<void> require_root();

  // Restarts the base and returns once the same base is back with a new boot identity and has
  // finished booting.
  Task<void> restart_and_wait(Progress progress);

  // Makes the boot animation's folder writable, restarting the base once when a remount alone
  // does not do it.
  Task<void> prepare_animation_write(Progress progress);

  // The SHA-256 of a file on the base, in lower case.
  Task<std::string> digest(std::string path);

  // Releases the staged upload that `upload_id` names ("Nieznany transfer." for another id) and
  // deletes its local file; with nothing staged, nothing is tested or changed.
  void release(const Json& data);

  // The ids whose commit succeeded and that no finish has consumed yet.
  std::set<std::string> committed;

 protected:
  // `personal_commit` of the launcher icon and label, written into the launcher's icon database
  // behind a checked backup of it (launcher_icon.cpp): {personalized, backup, sha256}.
  virtual Task<Json> commit_icon(UploadState& staged, Progress& progress);

  // Stages a new upload of `kind` with an empty local file and a fresh running digest.
  UploadState& stage_upload(const std::string& kind, std::int64_t size, std::string sha256);

  const RestartTimings& timings() const { return timings_; }

  // Bytes available to this computer's file system that holds `folder`.
  virtual std::uintmax_t free_space_at(const std::filesystem::path& folder) const;

 private:
  // What the commit knows about the file it replaces.
  struct OldFile {
    bool exists = false;
    std::int64_t size = 0;
    std::string sha256;
    std::optional<std::string> context;
  };

  // Commit steps from the completeness check to the result; `staged_remote` names the staged
  // file on the base while it is this commit's to remove.
  Task<Json> write_asset(UploadState& staged, Progress& progress,
                         std::optional<std::string>& staged_remote);
  Task<OldFile> read_old_file(const std::string& target);
  Task<void> check_space(const UploadState& staged, const OldFile& old, const std::string& parent);
  // The old animation copied to this computer and verified; the full path of the copy.
  Task<std::string> back_up_animation(const UploadState& staged, const OldFile& old,
                                      const std::string& target, Progress& progress);
  Task<void> remove_staged(std::string staged);
  Task<std::string> boot_id(double timeout_seconds);
  // Whether the base is back: a new boot identity and a finished boot.
  Task<bool> back_after_restart(const std::string& before);
  Task<void> poll_until_back(std::string before);
  Task<void> remount();
  Task<bool> animation_folder_writable();
  // The icon commit's steps up to the result; `stopped` tells whether the launcher was stopped.
  Task<Json> change_icon(UploadState& staged, Progress& progress, const std::string& staged_icon,
                         bool& stopped);
  // Removes the staged icon and, when the launcher was stopped, starts the home screen again.
  Task<void> restore_launcher(std::string staged_icon, bool stopped);

  RestartTimings timings_;
};

// The folder of a boot animation's local backup: {local application data}/DrovaneRemote/Backups/
// {serial made safe for a folder name}/{upload id}.
std::filesystem::path animation_backup_folder(const std::filesystem::path& app_data,
                                              const std::string& serial, const std::string& id);

// The serial as a folder name: every character but A-Z, a-z, 0-9, "_" and "-" becomes "_", at most
// 80 characters, "device" when nothing is left.
std::string backup_serial(const std::string& serial);

// The text of informacje.json beside a boot animation's local backup.
std::string backup_record(const std::string& serial, const std::string& target,
                          const std::string& sha256, const std::string& context);

}  // namespace drovane

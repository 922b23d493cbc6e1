#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "common/write_behind.hpp"

namespace drovane {

class Device;

// One staged upload on the client: announced by a begin, filled by chunks, ended by a commit.
struct UploadState {
  std::string id;
  // The personalization kind; empty for a map package.
  std::string kind;
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::string storage;
  std::string cache;
  std::int64_t reserve = 0;
  std::filesystem::path local;
  std::int64_t offset = 0;
  Sha256 digest;
  // Each chunk's append and digest update, run while the next chunk is on its way; last, so that
  // it waits for a write in flight before the file's path and the digest go.
  WriteBehind writes;
};

// Where a storage puts its map cache on the base, and what must stay free there besides.
struct StorageTarget {
  std::string cache;
  std::int64_t reserve = 0;
};

// Where a move without overwriting left a file on the base.
struct MoveOutcome {
  enum class Placement {
    moved,      // the target is the file now: a regular file of its size, the source gone
    kept,       // the source is still there: the target was taken and nothing moved
    misplaced,  // the source is gone, but the target is not the file
  };
  Placement placement = Placement::kept;
  // Where a misplaced file went, when that is known: inside a folder found at the target.
  std::optional<std::string> stranded;
};

// The client's receiver of staged map uploads: assembles a package in a local temporary file,
// checks it, pushes it into a hidden file in the chosen map cache, verifies it on the base and
// moves it into place without overwriting anything. At most one upload is staged at a time.
class MapReceiver {
 public:
  using Emit = std::function<void(const std::string& kind, const Json& data)>;
  using Progress = std::function<Task<void>(std::string)>;

  static constexpr double kShellTimeout = 30.0;
  static constexpr double kPushTimeout = 3600.0;
  static constexpr double kDigestTimeout = 1800.0;
  static constexpr double kRemoveTimeout = 15.0;

  // Creates the temporary directory "drovane-remote-…" in the system's temporary folder.
  MapReceiver(std::shared_ptr<Device> device, Emit emit);
  virtual ~MapReceiver();

  MapReceiver(const MapReceiver&) = delete;
  MapReceiver& operator=(const MapReceiver&) = delete;

  // One shell line on the selected base; the trimmed output. ValidationError "Brak wybranej
  // bazy." when no base is selected; the device's own failures as it reports them.
  Task<std::string> shell(std::string command, double timeout_seconds = kShellTimeout);

  // The map cache folder and reserve of "internal" or "sd" (the one mounted SD volume), asked of
  // the base afresh on every call.
  Task<StorageTarget> target(std::string storage);

  // Bytes available on the base's file system that holds `cache`.
  Task<std::int64_t> free(std::string cache);

  // Moves the file `from` of `size` bytes to `to` on the base without overwriting anything
  // ("mv -n"), then confirms where it went: `mv` puts a file *into* a folder (or a link to one)
  // that it finds at `to`, where nobody would look for it.
  Task<MoveOutcome> move_into_place(std::string from, std::string to, std::int64_t size);

  // `map_begin`: checks name, size, digest and space, stages an upload; {upload_id, offset}.
  Task<Json> begin(Json data);

  // The staged upload that `upload_id` names; ValidationError "Nieznany transfer." otherwise.
  UploadState& get(const Json& data);

  // `map_chunk`: takes one Base64 chunk at the expected offset; {offset}. `data` must outlive the
  // task (a chunk is not copied). The bytes reach the staging file and the digest one chunk
  // behind: the next chunk, or `written`, fails with the error of a write that failed.
  Task<Json> chunk(const Json& data);

  // Waits until every chunk of the staged upload is in its staging file and its digest; fails
  // with the error of a write that failed. Every commit starts with it.
  Task<void> written();

  // `map_commit`: checks and writes the staged package to the base; {saved, storage, sha256}.
  // Whatever its outcome, nothing is staged afterwards and no temporary file is left.
  Task<Json> commit(Json data, Progress progress);

  // Removes the temporary directory with everything in it and drops the staged upload.
  void close();

  const std::optional<UploadState>& upload() const { return upload_; }
  const std::filesystem::path& temp() const { return temp_; }
  Device& device() const { return *device_; }
  const Emit& emit() const { return emit_; }

 protected:
  // Bytes available to this computer's file system that holds `temp`.
  virtual std::uintmax_t local_free() const;

  // The archive check of a staged package before it goes to the base; runs on the thread pool
  // while the commit waits for it.
  virtual void check_archive(const std::filesystem::path& local);

  // Appends one chunk's bytes at `offset` to the staging file; runs on the thread pool, one chunk
  // behind the replies.
  virtual void store(const std::filesystem::path& local, std::string_view bytes,
                     std::int64_t offset);

  // The selected base's serial; ValidationError "Brak wybranej bazy." when there is none.
  std::string serial() const;

  std::shared_ptr<Device> device_;
  Emit emit_;
  std::filesystem::path temp_;
  std::optional<UploadState> upload_;

 private:
  // Steps of a commit from the completeness check to the result. `hidden` names the hidden file
  // on the base while it is this commit's to remove.
  Task<Json> write_to_base(UploadState& staged, Progress& progress,
                           std::optional<std::string>& hidden);
  Task<void> remove_hidden(std::string hidden);
};

}  // namespace drovane

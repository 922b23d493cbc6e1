#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/async.hpp"
#include "common/json.hpp"
#include "maps/map_receiver.hpp"

namespace drovane {

// One package of the latest listing, as the base reported it then.
struct MapEntry {
  std::string storage;  // "internal" or "sd"
  std::string cache;    // the map cache folder that was listed
  std::string name;     // the file name in that folder
  // "size|mtime|ctime|inode" at listing time: any change to the file shows in it.
  std::string stamp;
  std::int64_t size = 0;
};

// One prepared download: a verified copy of the package on this computer, handed out in pieces.
struct FetchState {
  std::string id;
  std::filesystem::path local;  // "fetch-{random}.zip" in the receiver's temporary folder
  std::int64_t size = 0;
  std::int64_t offset = 0;  // bytes handed out so far
};

// The packages already in a map cache on the base: list, delete, rename, and prepare one for
// download. It acts only on what the latest listing reported, named by the entry ids it handed
// out, and re-reads a package's status before touching it, refusing a package that changed.
class MapAccess {
 public:
  using Progress = MapReceiver::Progress;

  static constexpr double kShellTimeout = 60.0;
  static constexpr double kDigestTimeout = 1800.0;
  static constexpr double kPullTimeout = 3600.0;
  // The digest of the pulled copy on this computer, bounded like the base's.
  static constexpr double kCopyDigestTimeout = 1800.0;

  explicit MapAccess(MapReceiver& receiver);
  virtual ~MapAccess();

  MapAccess(const MapAccess&) = delete;
  MapAccess& operator=(const MapAccess&) = delete;

  // The receiver's shell, with this part's deadline unless given.
  Task<std::string> shell(std::string command, double timeout_seconds = kShellTimeout);

  // The stamp of one package file; OperationError "Błąd USB" when it is not a regular file or is
  // a symbolic link.
  Task<std::string> stat(std::string path);

  // `map_list`: {maps: [{id, name, size}...] sorted by case-folded name, storage}. Replaces the
  // entries only when it succeeds.
  Task<Json> listing(Json data);

  // The entry that the request's `entry_id` names and its path on the base, after checking that
  // it is still the file the listing saw.
  Task<std::pair<MapEntry, std::string>> checked(Json data);

  // `map_delete`: {deleted}.
  Task<Json> remove(Json data);

  // `map_rename`: {renamed, name}. Never overwrites anything.
  Task<Json> rename(Json data);

  // `map_fetch_begin`: copies the package to this computer and checks the copy against the
  // base's digest; {fetch_id, size, sha256, name}. A failure prepares nothing and leaves no copy.
  Task<Json> begin(Json data, Progress progress);

  // `map_fetch_chunk`: the next piece of the prepared copy; {data, offset}.
  Json chunk(const Json& data);

  // `map_fetch_end`: releases the prepared download; {released: true}.
  Json end(const Json& data);

  // Deletes the copy of a prepared download and drops it; the entries stay.
  void close();

  const std::map<std::string, MapEntry>& entries() const { return entries_; }
  const std::optional<FetchState>& fetch() const { return fetch_; }

 protected:
  // Bytes available to this computer's file system that holds the receiver's temporary folder.
  virtual std::uintmax_t local_free() const;

 private:
  Task<std::string> exists(std::string path);
  // The stamp of `path` when it is a regular file, nothing otherwise; never fails for a missing
  // file.
  Task<std::optional<std::string>> stamp_if_file(std::string path);
  Task<Json> prepare(const Json& data, Progress& progress, const std::filesystem::path& local);

  MapReceiver& receiver_;
  std::map<std::string, MapEntry> entries_;
  std::optional<FetchState> fetch_;
};

}  // namespace drovane

#include "session/download_map.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/base64.hpp"
#include "common/buffers.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/local_path.hpp"
#include "common/progress.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/write_behind.hpp"
#include "maps/maps.hpp"
#include "session/controller.hpp"
#include "session/deadlines.hpp"

namespace drovane {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLocalReserve = 268435456;
constexpr std::size_t kChunkText = CHUNK * 4 / 3 + 4;

std::string system_text(int error) {
  return decode_utf8(std::generic_category().message(error));
}

// The hidden file that receives the package beside its destination: created new (never an
// existing file), removed when this object goes, whatever happened.
class PartFile {
 public:
  explicit PartFile(const fs::path& folder)
      : path_(folder / path_from_utf8(".drovane-" + new_id() + ".part")) {
#ifdef _WIN32
    file_ = _wfopen(path_.c_str(), L"wbx");
#else
    file_ = std::fopen(path_.c_str(), "wbx");
#endif
    if (!file_)
      throw LocalIoError(path_text(path_) + ": " + system_text(errno));
  }
  ~PartFile() {
    if (file_)
      std::fclose(file_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const fs::path& path() const {
    return path_;
  }

  void write(const std::string& bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      fail();
  }

  // Everything written reaches the disk before the file is published.
  void sync_and_close() {
    if (std::fflush(file_) != 0)
      fail();
#ifdef _WIN32
    const int synced = _commit(_fileno(file_));
#else
    const int synced = ::fsync(fileno(file_));
#endif
    if (synced != 0)
      fail();
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0)
      fail();
  }

 private:
  [[noreturn]] void fail() const {
    const int error = errno;
    throw LocalIoError(path_text(path_) + ": " +
                       (error ? system_text(error) : std::string("błąd zapisu.")));
  }

  fs::path path_;
  std::FILE* file_ = nullptr;
};

// Steps from the client's preparation to the published file. `fetch_id` is set as soon as the
// client has prepared the package, `part` while the temporary file exists.
Task<Json> transfer(SessionController& session, RelaySocket& ws, const Json& cmd,
                    const std::string& destination_text, const fs::path& destination,
                    std::int64_t size, Json& fetch_id, std::optional<PartFile>& part,
                    Sha256& digest, WriteBehind& writes) {
  const Json& given = member(cmd, "fields");
  const Json fields = given.is_object() ? given : Json::object();
  const Json begun = co_await session.rpc(
      ws, "map_fetch_begin", request_deadline("map_fetch_begin", session.settings), fields);
  const Json& prepared = member(begun, "result");
  fetch_id = member(prepared, "fetch_id");
  const Json& expected = member(prepared, "sha256");
  if (whole_number(member(prepared, "size")) != size || !expected.is_string() ||
      !is_digest(expected.get_ref<const std::string&>())) {
    throw ValidationError("Niezgodne informacje o pobieranej paczce.");
  }
  const std::string sha256 = expected.get<std::string>();

  part.emplace(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
  const std::string label = "Pobieranie: " + path_text(destination.filename());
  std::int64_t offset = 0;
  while (offset < size) {
    Json request = Json::object();
    request["fetch_id"] = fetch_id;
    request["offset"] = offset;
    Json reply = co_await session.rpc(
        ws, "map_fetch_chunk", request_deadline("map_fetch_chunk", session.settings), request);
    // The piece before is written first; its failure ends the download with its own error.
    co_await writes.settle();
    const Json& piece = member(reply, "result");
    const Json& text = member(piece, "data");
    // A text has no more code points than bytes: only a long one needs counting.
    if (!text.is_string() || (text.get_ref<const std::string&>().size() > kChunkText &&
                              code_points(text.get_ref<const std::string&>()) > kChunkText)) {
      throw ValidationError("Nieprawidłowy fragment paczki.");
    }
    std::string bytes = base64_decode(text.get_ref<const std::string&>());
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (length < 1 || length > CHUNK || offset + length > size)
      throw ValidationError("Nieprawidłowy rozmiar fragmentu.");
    offset += length;
    if (whole_number(member(piece, "offset")) != offset)
      throw ValidationError("Nieprawidłowa kolejność fragmentów.");
    reuse_strings(reply);
    auto write = [&part, &digest, bytes = std::move(bytes)]() mutable {
      part->write(bytes);
      digest.update(bytes);
      reuse(std::move(bytes));
    };
    co_await writes.then(std::move(write));
    session.emit("progress", transfer_progress(offset, size, label));
  }
  co_await writes.settle();
  part->sync_and_close();
  if (digest.hex_digest() != sha256)
    throw ValidationError("Niezgodna suma pobranej paczki. Plik nie został zapisany.");
  std::error_code ec;
  fs::create_hard_link(part->path(), destination, ec);
  if (ec)
    throw LocalIoError(path_text(destination) + ": " + decode_utf8(ec.message()));
  Json result = Json::object();
  result["downloaded"] = destination_text;
  result["sha256"] = sha256;
  co_return result;
}

// The folder that is to hold the destination. It must be a folder: the free space of a file's
// file system would pass for one, and the download would fail only after the client's hour.
fs::path destination_folder(const fs::path& destination) {
  const fs::path folder =
      destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  // A folder that does not exist fails at the free space check.
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (fs::exists(status) && !fs::is_directory(status))
    throw LocalIoError(path_text(folder) + ": to nie jest folder.");
  return folder;
}

}  // namespace

Task<Json> download_map(SessionController& session, RelaySocket& ws, const Json& cmd) {
  const Json& where = member(cmd, "destination");
  if (!where.is_string() || where.get_ref<const std::string&>().empty())
    throw ValidationError("Nie wskazano pliku docelowego.");
  const std::string destination_text = where.get<std::string>();
  const fs::path destination = path_from_utf8(destination_text);
  std::error_code ec;
  const auto status = fs::symlink_status(destination, ec);
  if (status.type() != fs::file_type::not_found) {
    if (ec)
      throw LocalIoError(path_text(destination) + ": " + decode_utf8(ec.message()));
    throw ValidationError("Plik docelowy już istnieje. Wybierz inną nazwę.");
  }
  const auto size = whole_number(member(cmd, "size"));
  if (!size || *size <= 0)
    throw ValidationError("Odśwież listę map.");
  const fs::path folder = destination_folder(destination);
  const auto space = fs::space(folder, ec);
  if (ec)
    throw LocalIoError(path_text(folder) + ": " + decode_utf8(ec.message()));
  if (space.available < static_cast<std::uintmax_t>(*size) + kLocalReserve)
    throw ValidationError("Za mało miejsca na komputerze serwisu.");
  session.emit("status", "Pobieranie paczki z eRUVO klienta…");

  Json fetch_id;
  std::optional<PartFile> part;
  Sha256 digest;
  WriteBehind writes;
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await transfer(session, ws, cmd, destination_text, destination, *size, fetch_id,
                               part, digest, writes);
  } catch (...) {
    failure = std::current_exception();
  }
  // A stop waits for the piece still being written before the temporary file goes.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await shielded_cleanup(writes.drained());
  part.reset();
  // The client's copy is released while the session lasts; a failure to release is not the
  // download's, but a stop must still end the writer.
  if (!fetch_id.is_null() && session.ready) {
    std::exception_ptr release_failure;
    try {
      Json release = Json::object();
      release["fetch_id"] = fetch_id;
      co_await session.rpc(ws, "map_fetch_end", request_deadline("map_fetch_end", session.settings),
                           std::move(release));
    } catch (...) {
      release_failure = std::current_exception();
    }
    if (release_failure && is_cancellation(release_failure))
      rethrow_as_category(release_failure);
  }
  if (failure)
    rethrow_as_category(failure);
  co_return result;
}

}  // namespace drovane

#include "session/send_maps.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/progress.hpp"
#include "common/sha256.hpp"
#include "maps/map_names.hpp"
#include "maps/maps.hpp"
#include "session/controller.hpp"
#include "session/deadlines.hpp"

namespace drovane {

namespace {

using namespace std::chrono_literals;

constexpr char kBadPath[] = "Nieprawidłowa ścieżka paczki mapy.";

// The map name as typed; anything but text counts as no name.
std::string map_name(const Json& cmd) {
  const auto name = cmd.find("name");
  return name != cmd.end() && name->is_string() ? name->get<std::string>() : std::string();
}

// The package items of the command: `items` when present, else one item per path of `files`.
// A list that is not one selects nothing; a path that is not text is refused rather than read
// as its JSON spelling.
std::vector<Json> package_items(const Json& cmd) {
  std::vector<Json> items;
  if (const auto given = cmd.find("items"); given != cmd.end() && !given->is_null()) {
    if (!given->is_array())
      return items;
    for (const auto& item : *given) {
      if (!item.is_object() || !item.contains("local_path") || !item.at("local_path").is_string())
        throw ValidationError(kBadPath);
      items.push_back(item);
    }
    return items;
  }
  const auto files = cmd.find("files");
  if (files == cmd.end() || !files->is_array())
    return items;
  for (const auto& path : *files) {
    if (!path.is_string())
      throw ValidationError(kBadPath);
    const std::string local = path.get<std::string>();
    Json item = Json::object();
    item["local_path"] = local;
    item["file_name"] = std::filesystem::path(local).filename().string();
    items.push_back(std::move(item));
  }
  return items;
}

// One local package file read piece by piece; at most one piece in memory.
class PackageReader {
 public:
  explicit PackageReader(const std::string& path)
      : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    if (!file_)
      throw LocalIoError(path + ": " + std::strerror(errno));
  }
  ~PackageReader() { std::fclose(file_); }
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // The next piece of at most CHUNK bytes; empty at the end.
  const std::string& next() {
    piece_.resize(static_cast<std::size_t>(CHUNK));
    const std::size_t n = std::fread(piece_.data(), 1, piece_.size(), file_);
    if (std::ferror(file_))
      throw LocalIoError(path_ + ": błąd odczytu pliku.");
    piece_.resize(n);
    return piece_;
  }

 private:
  std::string path_;
  std::FILE* file_;
  std::string piece_;
};

struct Digested {
  std::string sha256;
  std::int64_t size = 0;
};

// The digest pass: the whole file read from its start in pieces of CHUNK bytes. It gives up early
// once `abandoned` is set, when its outcome can no longer matter.
Digested digest_pass(const std::string& local, const std::atomic<bool>& abandoned) {
  Sha256 digest;
  Digested digested;
  PackageReader reader(local);
  for (;;) {
    const std::string& piece = reader.next();
    if (piece.empty() || abandoned)
      break;
    digest.update(piece);
    digested.size += static_cast<std::int64_t>(piece.size());
  }
  digested.sha256 = digest.hex_digest();
  return digested;
}

// The local archive check and the digest pass, side by side on the pool: the file is read by both
// at once, mostly from the page cache. The check's verdict comes first, as if it had run alone;
// a refused archive ends the digest pass early. Unshielded: a stop ends the wait at once while
// both run on in the pool and their outcomes are dropped.
Task<Digested> check_and_digest(const std::string& local) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto checked = [](std::string local, std::shared_ptr<std::atomic<bool>> abandoned) -> Task<void> {
    std::exception_ptr failure;
    try {
      auto check = [local] { validate_zip(local); };
      co_await run_in_pool(std::move(check), PoolWait::unshielded);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      abandoned->store(true);
      std::rethrow_exception(failure);
    }
  };
  auto digested = [](std::string local,
                     std::shared_ptr<std::atomic<bool>> abandoned) -> Task<Digested> {
    auto pass = [local, abandoned] { return digest_pass(local, *abandoned); };
    co_return co_await run_in_pool(std::move(pass), PoolWait::unshielded);
  };
  auto ex = co_await asio::this_coro::executor;
  auto [order, check_error, digest_error, result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, checked(local, abandoned), asio::deferred),
          asio::co_spawn(ex, digested(local, abandoned), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // The group resumes us from inside its completion: let it finish before awaiting on.
  co_await yield_to_loop();
  if (check_error)
    rethrow_as_category(check_error);
  if (digest_error)
    rethrow_as_category(digest_error);
  co_await throw_if_cancelled();
  co_return std::move(result);
}

// The result record of a reply. A client that answers without one gives an empty record, so that
// the missing fields are refused like wrong ones.
Json result_of(const Json& reply) {
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object())
    return Json::object();
  return *result;
}

Json progress(double value, const std::string& text) {
  Json data = Json::object();
  data["value"] = value;
  data["text"] = text;
  return data;
}

Task<void> send_package(SessionController& session, RelaySocket& ws, const Json& package,
                        const Json& storage) {
  const std::string file_name = json_text(package.value("file_name", Json("")));
  const std::string local = package.at("local_path").get<std::string>();
  session.emit("status", Json("Sprawdzanie wybranej mapy: " + file_name));

  const Digested digested = co_await check_and_digest(local);
  const std::int64_t size = digested.size;

  Json begin = Json::object();
  begin["name"] = file_name;
  begin["size"] = size;
  begin["sha256"] = digested.sha256;
  begin["storage"] = storage;
  const Json begun = co_await session.rpc(
      ws, "map_begin", request_deadline("map_begin", session.settings), std::move(begin));
  const Json upload_id = result_of(begun).value("upload_id", Json(""));

  PackageReader reader(local);
  std::int64_t offset = 0;
  for (;;) {
    const std::string& piece = reader.next();
    if (piece.empty())
      break;
    Json chunk = Json::object();
    chunk["upload_id"] = upload_id;
    chunk["offset"] = offset;
    chunk["data"] = base64_encode(piece);
    offset += static_cast<std::int64_t>(piece.size());
    const Json confirmed = co_await session.rpc(
        ws, "map_chunk", request_deadline("map_chunk", session.settings), std::move(chunk));
    const auto got = whole_number(result_of(confirmed).value("offset", Json()));
    if (got != offset)
      throw OperationError("Błąd potwierdzenia fragmentu mapy.");
    session.emit("progress",
                 transfer_progress(offset, size, "Przesyłanie do klienta: " + file_name));
  }

  session.emit("progress", progress(100, "Zapis i weryfikacja w eRUVO…"));
  Json commit = Json::object();
  commit["upload_id"] = upload_id;
  const Json committed = co_await session.rpc(
      ws, "map_commit", request_deadline("map_commit", session.settings), std::move(commit));
  session.emit("result", committed);
}

}  // namespace

Task<void> send_maps(SessionController& session, RelaySocket& ws, const Json& cmd) {
  const std::string name = map_name(cmd);
  // A name that leaves nothing usable is refused before anything about the files.
  safe_map_name(name);
  const std::vector<Json> packages = named_map_files(package_items(cmd), name);
  if (packages.empty())
    throw ValidationError("Nie wybrano paczek mapy.");
  // Passed on unchanged: the client validates it.
  const Json storage = cmd.value("storage", Json());
  for (const auto& package : packages) {
    co_await send_package(session, ws, package, storage);
  }
  session.emit("status", Json("Zapisano i zweryfikowano wszystkie wybrane paczki mapy."));
  session.emit("upload_complete", Json(packages.size()));
}

}  // namespace drovane

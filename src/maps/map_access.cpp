#include "maps/map_access.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "common/base64.hpp"
#include "common/buffers.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/local_path.hpp"
#include "common/quote.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "device/device.hpp"
#include "maps/maps.hpp"

namespace drovane {

namespace {

constexpr std::int64_t kMaxPackage = 34359738368;  // 32 GiB
constexpr std::uintmax_t kLocalReserve = 268435456;
constexpr int kOverLimitStatus = 2;

constexpr char kStale[] = "Paczka zmieniła się od odczytu listy. Odśwież listę.";
constexpr char kBadTransfer[] = "Nieprawidłowy transfer lub kolejność fragmentów.";

// The enumeration of a map cache: regular files ending in .zip in any letter case, links and
// hidden names left out, at most 1000 of them (a 1001st ends it with status 2).
std::string enumeration(const std::string& cache) {
  return "n=0; for f in " + shell_quote(cache) +
         "/*.[zZ][iI][pP]; do [ -f \"$f\" ] && [ ! -L \"$f\" ] || continue; n=$((n+1)); "
         "[ \"$n\" -le 1000 ] || exit 2; stat -c \"%s|%Y|%Z|%i|%n\" \"$f\"; done";
}

std::string stamp_command(const std::string& path, bool fail_when_absent) {
  const std::string quoted = shell_quote(path);
  return "if [ -f " + quoted + " ] && [ ! -L " + quoted + " ]; then stat -c \"%s|%Y|%Z|%i\" " +
         quoted + (fail_when_absent ? "; else exit 1; fi" : "; fi");
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits as a number, saturated far beyond any package.
std::int64_t decimal(std::string_view digits) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits)
    value = value > (limit - (c - '0')) / 10 ? limit : value * 10 + (c - '0');
  return value;
}

// The parts of `text` between its separators; at most `parts` of them, the last one taking the
// rest.
std::vector<std::string_view> split_at_bars(std::string_view text, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos)
      break;
    out.push_back(text.substr(0, bar));
    text.remove_prefix(bar + 1);
  }
  out.push_back(text);
  return out;
}

// Size, modification time and inode: what a rename keeps of a file's stamp.
bool same_file(const std::string& a, const std::string& b) {
  const auto x = split_at_bars(a, 4);
  const auto y = split_at_bars(b, 4);
  return x.size() == 4 && y.size() == 4 && x[0] == y[0] && x[1] == y[1] && x[3] == y[3];
}

std::string entry_id(const Json& data) {
  const Json& id = member(data, "entry_id");
  return id.is_string() ? id.get<std::string>() : std::string();
}

std::string system_text(int error) {
  return decode_utf8(std::generic_category().message(error));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
  File file(_wfopen(path.c_str(), L"rb"));
#else
  File file(std::fopen(path.c_str(), "rb"));
#endif
  if (!file)
    throw LocalIoError(path_text(path) + ": " + system_text(errno));
  return file;
}

// Removes whatever stands at `path`, a folder with its content too. Nothing there is no error.
void discard(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec)
    throw LocalIoError(path_text(path) + ": " + decode_utf8(ec.message()));
}

// Positions past 2 GiB too.
bool seek(std::FILE* file, std::int64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, offset, SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

}  // namespace

MapAccess::MapAccess(MapReceiver& receiver) : receiver_(receiver) {}

MapAccess::~MapAccess() {
  close();
}

std::uintmax_t MapAccess::local_free() const {
  std::error_code ec;
  const auto info = std::filesystem::space(receiver_.temp(), ec);
  if (ec)
    throw LocalIoError(path_text(receiver_.temp()) + ": " + decode_utf8(ec.message()));
  return info.available;
}

Task<std::string> MapAccess::shell(std::string command, double timeout_seconds) {
  co_return co_await receiver_.shell(std::move(command), timeout_seconds);
}

Task<std::string> MapAccess::exists(std::string path) {
  co_return co_await shell(exists_command(path));
}

Task<std::string> MapAccess::stat(std::string path) {
  const std::string stamp = strip(co_await shell(stamp_command(path, true)));
  const auto parts = split_at_bars(stamp, 5);
  if (parts.size() != 4 || !std::all_of(parts.begin(), parts.end(), all_digits)) {
    throw ValidationError("Nie można odczytać informacji o paczce.");
  }
  co_return stamp;
}

Task<std::optional<std::string>> MapAccess::stamp_if_file(std::string path) {
  const std::string stamp = strip(co_await shell(stamp_command(path, false)));
  if (stamp.empty())
    co_return std::nullopt;
  co_return stamp;
}

Task<Json> MapAccess::listing(Json data) {
  const Json& requested = member(data, "storage");
  const std::string storage = requested.is_string() ? requested.get<std::string>() : "";
  const StorageTarget where = co_await receiver_.target(storage);
  std::string output;
  try {
    output = co_await shell(enumeration(where.cache));
  } catch (const OperationError& e) {
    if (e.exit_status() == kOverLimitStatus)
      throw ValidationError("Lista może zawierać maksymalnie 1000 paczek.");
    throw;
  }
  struct Row {
    std::string folded;
    std::string id;
    MapEntry entry;
  };
  std::vector<Row> rows;
  const std::string prefix = where.cache + "/";
  // No output: a missing folder or one without packages.
  const auto listed_lines = output.empty() ? std::vector<std::string>() : output_lines(output);
  for (const auto& line : listed_lines) {
    const auto parts = split_at_bars(line, 5);
    if (parts.size() != 5 || !std::all_of(parts.begin(), parts.begin() + 4, all_digits)) {
      throw ValidationError("Nieprawidłowa lista map. Sprawdź nazwy plików w cache.");
    }
    if (!parts[4].starts_with(prefix))
      throw ValidationError("Plik poza katalogiem map.");
    const std::string name = valid_name(Json(std::string(parts[4].substr(prefix.size()))));
    if (windows_forbids(name))
      throw ValidationError("Nazwa mapy zawiera znaki niedozwolone w Windows.");
    Row row;
    row.folded = casefold(name);
    row.id = new_id();
    row.entry.storage = storage;
    row.entry.cache = where.cache;
    row.entry.name = name;
    row.entry.stamp = std::string(parts[0]) + "|" + std::string(parts[1]) + "|" +
                      std::string(parts[2]) + "|" + std::string(parts[3]);
    row.entry.size = decimal(parts[0]);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.folded < b.folded; });
  std::map<std::string, MapEntry> listed;
  Json maps = Json::array();
  for (auto& row : rows) {
    Json shown = Json::object();
    shown["id"] = row.id;
    shown["name"] = row.entry.name;
    shown["size"] = row.entry.size;
    maps.push_back(std::move(shown));
    listed.emplace(std::move(row.id), std::move(row.entry));
  }
  entries_ = std::move(listed);
  Json result = Json::object();
  result["maps"] = std::move(maps);
  result["storage"] = storage;
  co_return result;
}

Task<std::pair<MapEntry, std::string>> MapAccess::checked(Json data) {
  const auto found = entries_.find(entry_id(data));
  if (found == entries_.end())
    throw ValidationError("Odśwież listę i ponownie wybierz paczkę.");
  // A copy: the entry may be forgotten while the caller still works with it.
  const MapEntry entry = found->second;
  const StorageTarget where = co_await receiver_.target(entry.storage);
  if (where.cache != entry.cache)
    throw ValidationError("Zmieniono kartę SD. Odśwież listę.");
  std::string path = entry.cache + "/" + entry.name;
  if (co_await stat(path) != entry.stamp)
    throw ValidationError(kStale);
  co_return std::pair<MapEntry, std::string>(entry, std::move(path));
}

Task<Json> MapAccess::remove(Json data) {
  const auto [entry, path] = co_await checked(data);
  receiver_.emit()("status", "Usuwanie paczki: " + entry.name);
  co_await shell("rm -- " + shell_quote(path));
  if (co_await exists(path) == "exists")
    throw ValidationError("Nie udało się usunąć paczki.");
  entries_.erase(entry_id(data));
  Json result = Json::object();
  result["deleted"] = entry.name;
  co_return result;
}

Task<Json> MapAccess::rename(Json data) {
  const std::string name = valid_new_name(member(data, "name"));
  const auto [entry, path] = co_await checked(data);
  const std::string target = entry.cache + "/" + name;
  if (target == path)
    throw ValidationError("Podano tę samą nazwę.");
  if (co_await exists(target) == "exists")
    throw ValidationError("Nazwa jest już zajęta. Nie nadpisano pliku.");
  receiver_.emit()("status", "Zmiana nazwy paczki: " + entry.name);
  co_await shell("mv -n " + shell_quote(path) + " " + shell_quote(target));
  if (co_await exists(path) == "exists")
    throw ValidationError("Nie zmieniono nazwy. Odśwież listę.");
  // mv -n moves into a folder that appeared at the target since the check above: the package
  // must be the file under the new name, else it goes back where it was.
  const auto moved = co_await stamp_if_file(target);
  if (!moved || !same_file(*moved, entry.stamp)) {
    const std::string inside = target + "/" + entry.name;
    const auto swallowed = co_await stamp_if_file(inside);
    if (swallowed && same_file(*swallowed, entry.stamp)) {
      co_await shell("mv -n " + shell_quote(inside) + " " + shell_quote(path));
      if (co_await exists(inside) != "exists") {
        throw ValidationError(
            "Pod nową nazwą pojawił się folder. Nie zmieniono nazwy. Odśwież listę.");
      }
    }
    throw ValidationError(
        "Nie potwierdzono zmiany nazwy: pod nową nazwą nie ma przeniesionej paczki. Odśwież "
        "listę.");
  }
  entries_.erase(entry_id(data));
  Json result = Json::object();
  result["renamed"] = entry.name;
  result["name"] = name;
  co_return result;
}

Task<Json> MapAccess::begin(Json data, Progress progress) {
  if (fetch_)
    throw ValidationError("Inna paczka jest już pobierana.");
  const auto local = receiver_.temp() / ("fetch-" + new_id() + ".zip");
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await prepare(data, progress, local);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A folder pulled in place of the package goes too; the first failure is the one reported.
    std::error_code ec;
    std::filesystem::remove_all(local, ec);
    rethrow_as_category(failure);
  }
  co_return result;
}

Task<Json> MapAccess::prepare(const Json& data, Progress& progress,
                              const std::filesystem::path& local) {
  const auto [entry, path] = co_await checked(data);
  if (entry.size <= 0 || entry.size > kMaxPackage)
    throw ValidationError("Nieprawidłowy rozmiar paczki (limit 32 GB).");
  if (local_free() < static_cast<std::uintmax_t>(entry.size) + kLocalReserve) {
    throw ValidationError("Za mało miejsca tymczasowego na komputerze klienta.");
  }
  co_await progress("Odczyt i weryfikacja paczki w eRUVO…");
  const auto words = split(co_await shell("sha256sum " + shell_quote(path), kDigestTimeout));
  const std::string digest = words.empty() ? std::string() : ascii_lower(words.front());
  if (!is_digest(digest))
    throw ValidationError("Nieprawidłowa suma SHA-256.");
  const auto& serial = receiver_.device().serial();
  if (!serial)
    throw ValidationError("Brak wybranej bazy.");
  // Right before the pull: still the listed regular file of the listed size, so that nothing
  // else (a folder, a larger file) is pulled into this computer's temporary folder.
  if (co_await stamp_if_file(path) != entry.stamp)
    throw ValidationError(kStale);
  discard(local);
  std::vector<std::string> pull{"-s", *serial, "pull", path, utf8_path(local)};
  co_await receiver_.device().run(std::move(pull), kPullTimeout);
  co_await checked(data);
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(local)))
    throw ValidationError("Paczka zmieniła się podczas odczytu albo odczyt jest niekompletny.");

  Sha256 copy_digest;
  std::int64_t copied = 0;
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(kCopyDigestTimeout));
  {
    File file = open_for_reading(local);
    std::string piece(static_cast<std::size_t>(CHUNK), '\0');
    for (;;) {
      const std::size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
      if (std::ferror(file.get()))
        throw LocalIoError(path_text(local) + ": błąd odczytu pliku.");
      if (n == 0)
        break;
      copy_digest.update(piece.data(), n);
      copied += static_cast<std::int64_t>(n);
      if (Clock::now() > until)
        throw TimeoutExpired();
      co_await yield_to_loop();
    }
  }
  if (copied != entry.size || copy_digest.hex_digest() != digest) {
    throw ValidationError("Paczka zmieniła się podczas odczytu albo odczyt jest niekompletny.");
  }
  FetchState& prepared = fetch_.emplace();
  prepared.id = new_id();
  prepared.local = local;
  prepared.size = entry.size;
  prepared.offset = 0;
  Json result = Json::object();
  result["fetch_id"] = prepared.id;
  result["size"] = prepared.size;
  result["sha256"] = digest;
  result["name"] = entry.name;
  co_return result;
}

Json MapAccess::chunk(const Json& data) {
  const Json& id = member(data, "fetch_id");
  const auto offset = whole_number(member(data, "offset"));
  if (!fetch_ || !id.is_string() || id.get_ref<const std::string&>() != fetch_->id || !offset ||
      *offset != fetch_->offset) {
    throw ValidationError(kBadTransfer);
  }
  File file = open_for_reading(fetch_->local);
  std::string piece = reusable_buffer(static_cast<std::size_t>(CHUNK));
  piece.resize(static_cast<std::size_t>(CHUNK));
  std::size_t n = 0;
  if (seek(file.get(), fetch_->offset))
    n = std::fread(piece.data(), 1, piece.size(), file.get());
  if (std::ferror(file.get()) || (n == 0 && fetch_->offset < fetch_->size)) {
    throw LocalIoError(path_text(fetch_->local) + ": błąd odczytu pliku.");
  }
  piece.resize(n);
  fetch_->offset += static_cast<std::int64_t>(n);
  Json result = Json::object();
  result["data"] = base64_encode(piece);
  reuse(std::move(piece));
  result["offset"] = fetch_->offset;
  return result;
}

Json MapAccess::end(const Json& data) {
  const Json& id = member(data, "fetch_id");
  if (!fetch_ || !id.is_string() || id.get_ref<const std::string&>() != fetch_->id)
    throw ValidationError("Nieznany transfer.");
  close();
  Json result = Json::object();
  result["released"] = true;
  return result;
}

void MapAccess::close() {
  if (!fetch_)
    return;
  std::error_code ec;
  std::filesystem::remove_all(fetch_->local, ec);
  fetch_.reset();
}

}  // namespace drovane

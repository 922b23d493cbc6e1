#include "maps/map_receiver.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/buffers.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/local_file.hpp"
#include "common/local_path.hpp"
#include "common/progress.hpp"
#include "common/quote.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "device/device.hpp"
#include "maps/maps.hpp"

namespace drovane {

namespace {

constexpr std::int64_t kMaxPackage = 34359738368;  // 32 GiB
constexpr std::int64_t kInternalReserve = 2147483648;
constexpr std::int64_t kSdReserve = 134217728;
constexpr std::uintmax_t kLocalReserve = 268435456;
constexpr std::size_t kChunkText = CHUNK * 4 / 3 + 4;

std::string system_text(int error) {
  return decode_utf8(std::generic_category().message(error));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}`: how the base names an SD card volume.
bool is_volume(std::string_view line) {
  if (line.size() != 9 || line[4] != '-')
    return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i != 4 && !is_hex(line[i]))
      return false;
  }
  return true;
}

// Decimal digits as a number of 1-KiB blocks, saturated far beyond any real device.
std::optional<std::int64_t> kib_blocks(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1024;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value > (limit - (c - '0')) / 10 ? limit : value * 10 + (c - '0');
  }
  return value;
}

// Appends to the staging file; on a failed write the file is cut back to what it held, so that
// the same chunk can be sent again.
void append(const std::filesystem::path& path, std::string_view bytes, std::int64_t offset) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (out)
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out)
    out.close();
  if (out)
    return;
  const int error = errno;
  std::error_code ec;
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(offset), ec);
  throw LocalIoError(path_text(path) + ": " +
                     (error ? system_text(error) : std::string("błąd zapisu.")));
}

}  // namespace

MapReceiver::MapReceiver(std::shared_ptr<Device> device, Emit emit)
    : device_(std::move(device)), emit_(std::move(emit)), temp_(make_temp_dir("drovane-remote-")) {}

MapReceiver::~MapReceiver() {
  close();
}

std::string MapReceiver::serial() const {
  const auto& serial = device_->serial();
  if (!serial)
    throw ValidationError("Brak wybranej bazy.");
  return *serial;
}

std::uintmax_t MapReceiver::local_free() const {
  std::error_code ec;
  const auto info = std::filesystem::space(temp_, ec);
  if (ec)
    throw LocalIoError(path_text(temp_) + ": " + decode_utf8(ec.message()));
  return info.available;
}

void MapReceiver::check_archive(const std::filesystem::path& local) {
  validate_zip(local);
}

void MapReceiver::store(const std::filesystem::path& local, std::string_view bytes,
                        std::int64_t offset) {
  append(local, bytes, offset);
}

Task<std::string> MapReceiver::shell(std::string command, double timeout_seconds) {
  std::vector<std::string> args{"-s", serial(), "shell", std::move(command)};
  co_return co_await device_->run(std::move(args), timeout_seconds);
}

Task<StorageTarget> MapReceiver::target(std::string storage) {
  if (storage == "internal")
    co_return StorageTarget{std::string(CACHE), kInternalReserve};
  if (storage != "sd")
    throw ValidationError("Nieprawidłowa pamięć docelowa.");
  std::vector<std::string> volumes;
  const std::string listing = co_await shell("ls -1 /storage");
  for (auto& line : output_lines(listing)) {
    if (is_volume(line))
      volumes.push_back(std::move(line));
  }
  if (volumes.size() != 1)
    throw ValidationError("Włóż jedną kartę SD rozpoznawaną przez eRUVO.");
  const std::string root = "/storage/" + volumes.front();
  const auto report = output_lines(co_await shell("df -k " + shell_quote(root)));
  const auto fields = split(report.back());
  if (fields.size() < 6 || !fields.back().ends_with("/" + volumes.front())) {
    throw ValidationError("Karta SD nie jest zamontowana.");
  }
  co_return StorageTarget{root + "/cache", kSdReserve};
}

Task<std::int64_t> MapReceiver::free(std::string cache) {
  const auto report = output_lines(co_await shell("df -k " + shell_quote(cache)));
  for (auto line = report.rbegin(); line != report.rend(); ++line) {
    const auto fields = split(*line);
    if (fields.size() < 6)
      continue;
    if (const auto blocks = kib_blocks(fields[3]))
      co_return *blocks * 1024;
  }
  throw ValidationError("Nie można ustalić wolnego miejsca w bazie.");
}

Task<MoveOutcome> MapReceiver::move_into_place(std::string from, std::string to,
                                               std::int64_t size) {
  const std::string target = shell_quote(to);
  co_await shell("mv -n " + shell_quote(from) + " " + target);
  // mv -n never overwrites: a source still there means the target was taken.
  if (co_await shell(exists_command(from)) == "exists")
    co_return MoveOutcome{MoveOutcome::Placement::kept, std::nullopt};
  const std::string found =
      co_await shell("if [ -d " + target + " ]; then echo folder; elif [ -f " + target +
                     " ] && [ ! -L " + target + " ]; then stat -c %s " + target + "; fi");
  if (found == std::to_string(size))
    co_return MoveOutcome{MoveOutcome::Placement::moved, std::nullopt};
  std::optional<std::string> stranded;
  if (found == "folder")
    stranded = to + "/" + from.substr(from.rfind('/') + 1);
  co_return MoveOutcome{MoveOutcome::Placement::misplaced, std::move(stranded)};
}

Task<Json> MapReceiver::begin(Json data) {
  const std::string name = valid_name(member(data, "name"));
  const auto size = whole_number(member(data, "size"));
  if (!size || *size <= 0 || *size > kMaxPackage) {
    throw ValidationError("Nieprawidłowy rozmiar paczki (limit 32 GB).");
  }
  const Json& digest = member(data, "sha256");
  if (!digest.is_string() || !is_digest(digest.get_ref<const std::string&>())) {
    throw ValidationError("Nieprawidłowa suma kontrolna.");
  }
  if (upload_)
    throw ValidationError("Inna paczka jest już przesyłana.");
  const Json& storage = member(data, "storage");
  const std::string storage_text = storage.is_string() ? storage.get<std::string>() : "";
  const StorageTarget where = co_await target(storage_text);
  co_await shell("mkdir -p " + shell_quote(where.cache));
  if (co_await shell(exists_command(where.cache + "/" + name)) == "exists") {
    throw ValidationError("Mapa o tej nazwie już istnieje. Zmień nazwę przed wysłaniem.");
  }
  if (co_await free(where.cache) < *size + where.reserve) {
    throw ValidationError("Za mało miejsca w wybranej pamięci eRUVO.");
  }
  if (local_free() < static_cast<std::uintmax_t>(*size) + kLocalReserve) {
    throw ValidationError("Za mało miejsca na komputerze klienta na plik tymczasowy.");
  }
  const std::string id = new_id();
  const auto local = temp_ / (id + ".zip");
  create_new_file(local);
  UploadState& staged = upload_.emplace();
  staged.id = id;
  staged.name = name;
  staged.size = *size;
  staged.sha256 = digest.get<std::string>();
  staged.storage = storage_text;
  staged.cache = where.cache;
  staged.reserve = where.reserve;
  staged.local = local;
  emit_("status", "Odbieranie mapy: " + name);
  Json result = Json::object();
  result["upload_id"] = id;
  result["offset"] = 0;
  co_return result;
}

UploadState& MapReceiver::get(const Json& data) {
  const Json& id = member(data, "upload_id");
  if (!upload_ || !id.is_string() || id.get_ref<const std::string&>() != upload_->id) {
    throw ValidationError("Nieznany transfer.");
  }
  return *upload_;
}

Task<Json> MapReceiver::chunk(const Json& data) {
  UploadState& staged = get(data);
  // The chunk before is written first; its failure is this chunk's answer.
  co_await written();
  const auto offset = whole_number(member(data, "offset"));
  if (!offset || *offset != staged.offset)
    throw ValidationError("Niezgodna kolejność fragmentów.");
  const Json& text = member(data, "data");
  // A text has no more code points than bytes: only a long one needs counting.
  if (!text.is_string() || (text.get_ref<const std::string&>().size() > kChunkText &&
                            code_points(text.get_ref<const std::string&>()) > kChunkText)) {
    throw ValidationError("Zbyt duży fragment.");
  }
  const std::string bytes = base64_decode(text.get_ref<const std::string&>());
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length < 1 || length > CHUNK || staged.offset + length > staged.size) {
    throw ValidationError("Nieprawidłowy rozmiar fragmentu.");
  }
  auto write = [this, &staged, bytes = std::move(bytes), at = staged.offset]() mutable {
    store(staged.local, bytes, at);
    staged.digest.update(bytes);
    reuse(std::move(bytes));
  };
  co_await staged.writes.then(std::move(write));
  staged.offset += length;
  emit_("progress", transfer_progress(staged.offset, staged.size, "Odbieranie: " + staged.name));
  Json result = Json::object();
  result["offset"] = staged.offset;
  co_return result;
}

Task<void> MapReceiver::written() {
  if (upload_)
    co_await upload_->writes.settle();
}

Task<Json> MapReceiver::commit(Json data, Progress progress) {
  UploadState& staged = get(data);
  std::optional<std::string> hidden;
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await write_to_base(staged, progress, hidden);
  } catch (...) {
    failure = std::current_exception();
  }
  if (hidden) {
    // The clean-up still talks to the base after a stop, under its own deadline. A stopped
    // coroutine refuses every further co_await unless told otherwise; the clean-up restores that.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await shielded_cleanup(remove_hidden(*hidden));
  }
  std::error_code ec;
  std::filesystem::remove(staged.local, ec);
  upload_.reset();
  if (failure)
    rethrow_as_category(failure);
  co_return result;
}

Task<Json> MapReceiver::write_to_base(UploadState& staged, Progress& progress,
                                      std::optional<std::string>& hidden) {
  co_await written();
  if (staged.offset != staged.size || staged.digest.hex_digest() != staged.sha256) {
    throw ValidationError("Niekompletna paczka lub niezgodna suma SHA-256.");
  }
  co_await progress("Sprawdzanie archiwum na komputerze klienta…");
  // Shielded: a stop waits for the check to end, so neither the staging file nor the receiver
  // goes away under it.
  // A stop that came before must end the commit before the check starts, not beside it.
  co_await throw_if_cancelled();
  auto check = [this, local = staged.local] { check_archive(local); };
  co_await run_in_pool(std::move(check), PoolWait::shielded);

  const StorageTarget before = co_await target(staged.storage);
  if (before.cache != staged.cache)
    throw ValidationError("Zmieniono kartę SD podczas przesyłania.");
  if (co_await free(before.cache) < staged.size + before.reserve) {
    throw ValidationError("Za mało miejsca na zapis mapy.");
  }
  hidden = before.cache + "/.drovane-remote-" + staged.id + ".part";
  const std::string quoted = shell_quote(*hidden);

  co_await progress("Zapisywanie mapy w eRUVO przez USB…");
  std::vector<std::string> push{"-s", serial(), "push", utf8_path(staged.local), *hidden};
  co_await device_->run(std::move(push), kPushTimeout);
  const StorageTarget after = co_await target(staged.storage);
  if (after.cache != before.cache)
    throw ValidationError("Zmieniono kartę SD.");

  co_await progress("Sprawdzanie SHA-256 mapy zapisanej w eRUVO…");
  if (co_await shell("stat -c %s " + quoted) != std::to_string(staged.size)) {
    throw ValidationError("Niezgodny rozmiar pliku w eRUVO.");
  }
  const auto words = split(co_await shell("sha256sum " + quoted, kDigestTimeout));
  if (words.empty() || ascii_lower(words.front()) != staged.sha256) {
    throw ValidationError("Niezgodna suma SHA-256 w eRUVO.");
  }
  const MoveOutcome placed =
      co_await move_into_place(*hidden, before.cache + "/" + staged.name, staged.size);
  if (placed.placement != MoveOutcome::Placement::moved) {
    // The clean-up removes the hidden file from wherever it was left.
    if (placed.stranded)
      hidden = placed.stranded;
    throw ValidationError("Mapa docelowa już istnieje — nie została nadpisana.");
  }
  hidden.reset();

  Json done = Json::object();
  done["value"] = 100;
  done["text"] = "Mapa zapisana i zweryfikowana.";
  emit_("progress", done);
  co_await progress("Zapisano i zweryfikowano mapę: " + staged.name);
  Json result = Json::object();
  result["saved"] = staged.name;
  result["storage"] = staged.storage;
  result["sha256"] = staged.sha256;
  co_return result;
}

Task<void> MapReceiver::remove_hidden(std::string hidden) {
  std::exception_ptr error;
  try {
    co_await shell("rm -f " + shell_quote(hidden), kRemoveTimeout);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !is_cancellation(error)) {
    emit_("status", "Nie udało się usunąć niekompletnego pliku .part z bazy.");
  }
}

void MapReceiver::close() {
  upload_.reset();
  std::error_code ec;
  std::filesystem::remove_all(temp_, ec);
}

}  // namespace drovane

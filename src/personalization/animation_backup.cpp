// The copy of a replaced boot animation on the client's computer, with its description.

#include <system_error>
#include <vector>

#include "common/error_text.hpp"
#include "common/errors.hpp"
#include "common/folders.hpp"
#include "common/local_file.hpp"
#include "common/local_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "device/device.hpp"
#include "personalization/personal_commands.hpp"
#include "personalization/personalization_receiver.hpp"

namespace drovane {

namespace {

constexpr std::uintmax_t kBackupReserve = 16777216;  // 16 MiB
constexpr std::size_t kSerialLength = 80;

bool folder_safe(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'_' || c == U'-';
}

// Removes the transfer file on every way out of the copy.
class TransferFile {
 public:
  explicit TransferFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TransferFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TransferFile(const TransferFile&) = delete;
  TransferFile& operator=(const TransferFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void local_failure(const std::filesystem::path& path, const std::error_code& ec) {
  throw LocalIoError(path_text(path) + ": " + system_error_text(ec));
}

}  // namespace

std::string backup_serial(const std::string& serial) {
  std::u32string safe;
  for (char32_t c : to_u32(decode_utf8(serial))) {
    if (safe.size() == kSerialLength)
      break;
    safe += folder_safe(c) ? c : U'_';
  }
  return safe.empty() ? "device" : to_utf8(safe);
}

std::filesystem::path animation_backup_folder(const std::filesystem::path& app_data,
                                              const std::string& serial, const std::string& id) {
  return app_data / "DrovaneRemote" / "Backups" / backup_serial(serial) / id;
}

std::string backup_record(const std::string& serial, const std::string& target,
                          const std::string& sha256, const std::string& context) {
  Json record = Json::object();
  record["serial"] = serial;
  record["target"] = target;
  record["sha256"] = sha256;
  record["selinux"] = context;
  record["mode"] = "644";
  record["owner"] = "root:root";
  return record.dump(2, ' ', false, Json::error_handler_t::replace);
}

Task<std::string> PersonalizationReceiver::back_up_animation(const UploadState& staged,
                                                             const OldFile& old,
                                                             const std::string& target,
                                                             Progress& progress) {
  co_await progress("Zapisywanie kopii starej animacji na komputerze klienta…");
  const std::string base_serial = serial();
  const auto folder = animation_backup_folder(local_app_data(), base_serial, staged.id);
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec)
    local_failure(folder.parent_path(), ec);
  // A folder of this upload's own: an older backup is never written into.
  if (!std::filesystem::create_directory(folder, ec)) {
    if (!ec)
      ec = std::make_error_code(std::errc::file_exists);
    local_failure(folder, ec);
  }
  if (free_space_at(folder) < static_cast<std::uintmax_t>(old.size) + kBackupReserve)
    throw ValidationError("Za mało miejsca na kopię animacji na komputerze klienta.");

  const TransferFile part(folder / "bootanimation.zip.part");
  std::vector<std::string> pull{"-s", base_serial, "pull", target, utf8_path(part.path())};
  co_await device_->run(std::move(pull), commands::kTransferTimeout);
  const auto pulled = std::filesystem::file_size(part.path(), ec);
  if (ec || pulled != static_cast<std::uintmax_t>(old.size) ||
      sha256_file(part.path()) != old.sha256) {
    throw ValidationError(
        "Nie udało się zweryfikować kopii na komputerze klienta. Animacja nie została zmieniona.");
  }
  const auto copy = folder / "bootanimation.zip";
  std::filesystem::rename(part.path(), copy, ec);
  if (ec)
    local_failure(copy, ec);
  write_new_file(folder / "informacje.json",
                 backup_record(base_serial, target, old.sha256, old.context.value_or("")));
  const std::string path = path_text(copy);
  co_await progress("Kopia na komputerze klienta: " + path);
  co_return path;
}

}  // namespace drovane

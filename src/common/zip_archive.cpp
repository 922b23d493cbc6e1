#include "common/zip_archive.hpp"

#include <string>
#include <system_error>

#include <zip.h>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"

namespace drovane {

void ZipCloser::operator()(zip* za) const {
  zip_discard(za);
}

void ZipFileCloser::operator()(zip_file* f) const {
  zip_fclose(f);
}

void throw_zip_error(zip_error* error, const std::filesystem::path& path) {
  const std::string text = zip_error_strerror(error);
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOENT:
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_MEMORY:
      throw LocalIoError(path_text(path) + ": " + text);
    default:
      throw BadArchive(text);
  }
}

ZipArchive open_zip(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    throw LocalIoError(path_text(path) + ": " + decode_utf8(ec.message()));
  zip_error_t error;
  zip_error_init(&error);
  // Older readers took an empty file for an empty archive; it is none.
  if (size == 0) {
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw BadArchive(text);
  }
  zip_source_t* source = zip_source_file_create(utf8_path(path).c_str(), 0, -1, &error);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!za) {
    if (source)
      zip_source_free(source);
    try {
      throw_zip_error(&error, path);
    } catch (...) {
      zip_error_fini(&error);
      throw;
    }
  }
  zip_error_fini(&error);
  return ZipArchive(za);
}

std::uint64_t zip_entry_count(zip* za, const std::filesystem::path& path) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0)
    throw_zip_error(zip_get_error(za), path);
  return static_cast<std::uint64_t>(count);
}

bool zip_is_symlink(zip* za, std::uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
    return false;
  return ((attributes >> 16) & 0xF000) == 0xA000;
}

bool zip_is_encrypted(const struct zip_stat& st) {
  return (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
}

}  // namespace drovane

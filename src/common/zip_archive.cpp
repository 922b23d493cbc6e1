#include "common/zip_archive.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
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

namespace {

constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kDirectoryRecord = 46;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;

std::uint32_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8);
}

std::uint32_t le32(const char* p) {
  return le16(p) | (le16(p + 2) << 16);
}

bool read_at(std::ifstream& in, std::uint64_t offset, char* into, std::size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(into, static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> zip_local_header_offsets(
    zip* za, const std::filesystem::path& path) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in || size < kEndRecord)
    return std::nullopt;
  // The end record: the last one whose comment reaches exactly to the end of the file.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndRecord + 0xFFFF);
  std::string tail(tail_size, '\0');
  if (!read_at(in, size - tail_size, tail.data(), tail.size()))
    return std::nullopt;
  std::optional<std::size_t> end;
  for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    if (std::memcmp(tail.data() + at, "PK\x05\x06", 4) == 0 &&
        at + kEndRecord + le16(tail.data() + at + 20) == tail.size()) {
      end = at;
      break;
    }
  }
  if (!end)
    return std::nullopt;
  const char* record = tail.data() + *end;
  const std::uint64_t count = le16(record + 10);
  const std::uint64_t directory_size = le32(record + 12);
  const std::uint64_t directory_offset = le32(record + 16);
  if (count == 0xFFFF || directory_size == kZip64Marker || directory_offset == kZip64Marker ||
      count != zip_entry_count(za, path) ||
      directory_offset + directory_size > size - tail_size + *end)
    return std::nullopt;
  std::string directory(directory_size, '\0');
  if (!read_at(in, directory_offset, directory.data(), directory.size()))
    return std::nullopt;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(count);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + kDirectoryRecord > directory.size() ||
        std::memcmp(directory.data() + at, "PK\x01\x02", 4) != 0)
      return std::nullopt;
    const char* entry = directory.data() + at;
    const std::size_t name_size = le16(entry + 28);
    const std::size_t record_size =
        kDirectoryRecord + name_size + le16(entry + 30) + le16(entry + 32);
    const std::uint64_t compressed = le32(entry + 20);
    const std::uint64_t offset = le32(entry + 42);
    zip_stat_t st;
    zip_stat_init(&st);
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (at + record_size > directory.size() || compressed == kZip64Marker ||
        offset == kZip64Marker || !name || std::strlen(name) != name_size ||
        std::memcmp(name, entry + kDirectoryRecord, name_size) != 0 ||
        zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE) ||
        st.comp_size != compressed)
      return std::nullopt;
    offsets.push_back(offset);
    at += record_size;
  }
  return offsets;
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

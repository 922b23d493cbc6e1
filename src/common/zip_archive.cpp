#include "common/zip_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <system_error>

#include <zip.h>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"

namespace drovane {

namespace {

constexpr std::size_t kExtractPiece = 1 << 16;

}  // namespace

void ZipCloser::operator()(zip* za) const {
  zip_discard(za);
}

void ZipFileCloser::operator()(zip_file* f) const {
  zip_fclose(f);
}

bool zip_error_is_local(zip_error* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOENT:
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_MEMORY:
      return true;
    default:
      return false;
  }
}

void throw_zip_error(zip_error* error, const std::filesystem::path& path) {
  const std::string text = zip_error_strerror(error);
  if (zip_error_is_local(error))
    throw LocalIoError(path_text(path) + ": " + text);
  throw BadArchive(text);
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

void throw_zip_read_error(zip_error* error, const std::filesystem::path& path,
                          const char* damaged) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      throw ValidationError(damaged);
    default:
      throw_zip_error(error, path);
  }
}

void zip_read_entry(zip* za, std::uint64_t index, std::span<char> buffer,
                    const std::function<void(zip_error*)>& fail,
                    const std::function<void(const char*, std::size_t)>& sink) {
  ZipFile entry(zip_fopen_index(za, index, 0));
  if (!entry)
    fail(zip_get_error(za));
  zip_int64_t got = 0;
  while ((got = zip_fread(entry.get(), buffer.data(), buffer.size())) > 0) {
    if (sink)
      sink(buffer.data(), static_cast<std::size_t>(got));
  }
  if (got < 0)
    fail(zip_file_get_error(entry.get()));
}

void zip_extract_entry(zip* za, std::uint64_t index, const std::filesystem::path& target,
                       const std::function<void(zip_error*)>& fail) {
  const auto write_failure = [&target](int error) {
    return LocalIoError(path_text(target) + ": " +
                        decode_utf8(std::generic_category().message(error)));
  };
#ifdef _WIN32
  std::FILE* out = _wfopen(target.c_str(), L"wbx");
#else
  std::FILE* out = std::fopen(target.c_str(), "wbx");
#endif
  if (!out)
    throw write_failure(errno);
  std::exception_ptr failure;
  try {
    std::vector<char> piece(kExtractPiece);
    zip_read_entry(za, index, piece, fail, [&](const char* data, std::size_t size) {
      if (std::fwrite(data, 1, size, out) != size)
        throw write_failure(errno);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  const int close_error = std::fclose(out) == 0 ? 0 : errno;
  if (!failure && close_error != 0)
    failure = std::make_exception_ptr(write_failure(close_error));
  if (failure) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    std::rethrow_exception(failure);
  }
}

void zip_read_to_end(zip* za, std::uint64_t index, std::span<char> buffer,
                     const std::filesystem::path& path, const char* damaged) {
  zip_read_entry(za, index, buffer,
                 [&](zip_error* error) { throw_zip_read_error(error, path, damaged); });
}

bool zip_name_is_unsafe(std::string_view name) {
  if (name.starts_with('/'))
    return true;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    if (name.substr(start, slash - start) == "..")
      return true;
    if (slash == std::string_view::npos)
      return false;
    start = slash + 1;
  }
}

namespace {

constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint16_t kZip64Sizes = 0x0001;
constexpr std::uint16_t kUnicodePath = 0x7075;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
// The end record with the longest comment, and the ZIP64 locator before it.
constexpr std::size_t kTailSize = 0xFFFF + kEndRecordSize + kLocatorSize;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The payloads of the extra fields with this id.
std::vector<std::string_view> extra_fields(std::string_view extra, std::uint16_t id) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto length = static_cast<std::size_t>(little_endian(extra, at + 2, 2));
    if (at + 4 + length > extra.size())
      break;
    if (little_endian(extra, at, 2) == id)
      out.push_back(extra.substr(at + 4, length));
    at += 4 + length;
  }
  return out;
}

std::vector<std::string> unicode_paths(std::string_view extra) {
  std::vector<std::string> out;
  // Version 1, the CRC-32 of the stored name, then the name.
  for (const auto field : extra_fields(extra, kUnicodePath)) {
    if (field.size() >= 5 && field[0] == 1)
      out.emplace_back(field.substr(5));
  }
  return out;
}

// The reader's view of one entry, which a stored directory must match.
struct Reported {
  std::string name;
  std::uint64_t compressed = 0;
};

// Whether the reader's name of an entry is one it derives from the stored names.
bool reader_name_of(const StoredEntry& stored, const std::string& reported) {
  std::string spaced = stored.name;
  std::replace(spaced.begin(), spaced.end(), '\0', ' ');
  return reported == spaced ||
         (!stored.unicode_names.empty() && reported == stored.unicode_names.front());
}

class RawFile {
 public:
  explicit RawFile(const std::filesystem::path& path) : path_(path) {
    in_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    in_.open(path, std::ios::binary);
    if (!in_)
      fail();
  }

  bool seek(std::uint64_t offset) {
    in_.clear();
    return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(offset)));
  }

  // `size` bytes from `offset`; nothing when the file ends first.
  std::optional<std::string> read(std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    if (!seek(offset) || !next(bytes))
      return std::nullopt;
    return bytes;
  }

  // The next `bytes.size()` bytes; false when the file ends first.
  bool next(std::string& bytes) {
    in_.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in_.bad())
      fail();
    return static_cast<std::size_t>(in_.gcount()) == bytes.size();
  }

 private:
  [[noreturn]] void fail() const {
    throw LocalIoError(path_text(path_) + ": " +
                       decode_utf8(std::generic_category().message(errno)));
  }

  std::filesystem::path path_;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::ifstream in_;
};

// Reads the 64-bit values of a ZIP64 extended information field that stand in for the header's
// fields set to the marker, in the field's order; false when the field lacks one of them.
bool zip64_values(std::string_view extra, std::initializer_list<std::uint64_t*> values) {
  const auto fields = extra_fields(extra, kZip64Sizes);
  std::size_t at = 0;
  for (std::uint64_t* value : values) {
    if (*value != kZip64Marker)
      continue;
    if (fields.empty() || at + 8 > fields.front().size())
      return false;
    *value = little_endian(fields.front(), at, 8);
    at += 8;
  }
  return true;
}

// The entries of the central directory that the end record at `end` points to, as long as they
// are the ones the reader lists; nothing otherwise.
std::optional<StoredDirectory> stored_directory(RawFile& file, std::string_view tail,
                                                std::size_t end, std::uint64_t tail_at,
                                                const std::vector<Reported>& reported) {
  if (little_endian(tail, end + 4, 4) != 0)  // one disk only
    return std::nullopt;
  std::uint64_t size = little_endian(tail, end + 12, 4);
  std::uint64_t offset = little_endian(tail, end + 16, 4);
  if (end >= kLocatorSize && little_endian(tail, end - kLocatorSize, 4) == kZip64Locator) {
    const auto record =
        file.read(little_endian(tail, end - kLocatorSize + 8, 8), kZip64EndRecordSize);
    if (!record || little_endian(*record, 0, 4) != kZip64EndRecord)
      return std::nullopt;
    size = little_endian(*record, 40, 8);
    offset = little_endian(*record, 48, 8);
  }
  if (offset > tail_at + end || size > tail_at + end - offset)
    return std::nullopt;
  StoredDirectory entries;
  entries.reserve(reported.size());
  if (!file.seek(offset))
    return std::nullopt;
  std::string header(kCentralHeaderSize, '\0');
  for (std::uint64_t left = size; left > 0;) {
    if (left < kCentralHeaderSize || !file.next(header) ||
        little_endian(header, 0, 4) != kCentralHeader) {
      return std::nullopt;
    }
    const auto name_size = static_cast<std::size_t>(little_endian(header, 28, 2));
    const auto extra_size = static_cast<std::size_t>(little_endian(header, 30, 2));
    const auto comment_size = static_cast<std::size_t>(little_endian(header, 32, 2));
    const std::uint64_t entry_size = kCentralHeaderSize + name_size + extra_size + comment_size;
    if (entry_size > left || entries.size() == reported.size())
      return std::nullopt;
    std::string rest(name_size + extra_size + comment_size, '\0');
    if (!file.next(rest))
      return std::nullopt;
    const std::string_view extra = std::string_view(rest).substr(name_size, extra_size);
    std::uint64_t uncompressed = little_endian(header, 24, 4);
    std::uint64_t compressed = little_endian(header, 20, 4);
    std::uint64_t local_header = little_endian(header, 42, 4);
    if (!zip64_values(extra, {&uncompressed, &compressed, &local_header}))
      return std::nullopt;
    StoredEntry stored{rest.substr(0, name_size), unicode_paths(extra), local_header};
    const Reported& expected = reported[entries.size()];
    if (compressed != expected.compressed || !reader_name_of(stored, expected.name))
      return std::nullopt;
    entries.push_back(std::move(stored));
    left -= entry_size;
  }
  if (entries.size() != reported.size())
    return std::nullopt;
  return entries;
}

}  // namespace

std::vector<StoredDirectory> zip_stored_directories(zip* za, const std::filesystem::path& path) {
  const std::uint64_t count = zip_entry_count(za, path);
  std::vector<Reported> reported;
  reported.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (!name || zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0)
      throw_zip_error(zip_get_error(za), path);
    reported.push_back(Reported{name, (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0});
  }
  RawFile file(path);
  std::error_code ec;
  const auto length = std::filesystem::file_size(path, ec);
  if (ec)
    throw LocalIoError(path_text(path) + ": " + decode_utf8(ec.message()));
  const std::uint64_t tail_at = length > kTailSize ? length - kTailSize : 0;
  const std::string tail =
      file.read(tail_at, static_cast<std::size_t>(length - tail_at)).value_or("");
  const std::string_view signature("PK\x05\x06");
  std::vector<StoredDirectory> directories;
  for (auto end = tail.find(signature);
       end != std::string::npos && end + kEndRecordSize <= tail.size();
       end = tail.find(signature, end + 1)) {
    if (auto entries = stored_directory(file, tail, end, tail_at, reported))
      directories.push_back(std::move(*entries));
  }
  return directories;
}

bool zip_stored_name_is_unsafe(const std::vector<StoredDirectory>& directories, std::size_t index) {
  for (const auto& directory : directories) {
    const StoredEntry& entry = directory[index];
    if (zip_name_is_unsafe(entry.name) ||
        std::any_of(entry.unicode_names.begin(), entry.unicode_names.end(),
                    [](const std::string& name) { return zip_name_is_unsafe(name); }))
      return true;
  }
  return false;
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

#include "maps/maps.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <zip.h>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/ordered_runs.hpp"
#include "common/text.hpp"
#include "common/zip_archive.hpp"

namespace drovane {

namespace {

constexpr std::size_t kNameBytes = 230;
constexpr char kBadEntry[] = "ZIP zawiera niedozwolony wpis.";
constexpr char kDamaged[] = "Uszkodzone archiwum ZIP.";

// Entries are read in large pieces: the check is bound by memory bandwidth and CRC-32.
constexpr std::size_t kReadPiece = 1 << 20;

// The CRC test of a large archive is shared out among a few threads, each with a reader of its
// own, in runs of neighbouring entries; below this size one thread is quicker.
constexpr zip_uint64_t kBytesPerThread = 64ull << 20;
constexpr unsigned kMaxThreads = 4;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Skips one or more decimal digits; false when there is none.
bool skip_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n]))
    ++n;
  s.remove_prefix(n);
  return n > 0;
}

bool skip(std::string_view& s, std::string_view literal) {
  if (!s.starts_with(literal))
    return false;
  s.remove_prefix(literal.size());
  return true;
}

// `\d+/\d+_\d+\.png`, the whole name: a tile at the top level of the archive.
bool is_tile(std::string_view name) {
  return skip_digits(name) && skip(name, "/") && skip_digits(name) && skip(name, "_") &&
         skip_digits(name) && skip(name, ".png") && name.empty();
}

bool is_unsafe_name(std::string_view name) {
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

// A failure while an entry is read to its end. Damaged data is refused as damaged; what the
// reader cannot decode at all (an unsupported method) is not a ZIP archive it can check.
[[noreturn]] void fail_reading(zip_error_t* error, const std::filesystem::path& path) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      throw ValidationError(kDamaged);
    default:
      throw_zip_error(error, path);
  }
}

// ---- names as the central directory stores them ----
//
// The ZIP reader hands out a name with each NUL byte turned into a space, or the name of a
// Unicode path extra field in place of the stored one. Other readers see the stored bytes, or
// that field whatever it holds, so the entry rules are applied to all of them.

constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint16_t kUnicodePath = 0x7075;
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

// One entry's names as stored: its own, and those of its Unicode path fields.
struct StoredName {
  std::string name;
  std::vector<std::string> unicode;
};

std::vector<std::string> unicode_paths(std::string_view extra) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto id = little_endian(extra, at, 2);
    const auto length = static_cast<std::size_t>(little_endian(extra, at + 2, 2));
    if (at + 4 + length > extra.size())
      break;
    // Version 1, the CRC-32 of the stored name, then the name.
    if (id == kUnicodePath && length >= 5 && extra[at + 4] == 1)
      out.emplace_back(extra.substr(at + 9, length - 5));
    at += 4 + length;
  }
  return out;
}

// Whether the reader's name of an entry is one it derives from the stored names.
bool reader_name_of(const StoredName& stored, const std::string& reported) {
  std::string spaced = stored.name;
  std::replace(spaced.begin(), spaced.end(), '\0', ' ');
  return reported == spaced || (!stored.unicode.empty() && reported == stored.unicode.front());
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
    throw LocalIoError(path_text(path_) + ": " + system_text(errno));
  }

  static std::string system_text(int error) {
    return decode_utf8(std::generic_category().message(error));
  }

  std::filesystem::path path_;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::ifstream in_;
};

// The entries of the central directory that the end record at `end` points to, as long as they
// are the ones the reader lists; nothing otherwise.
std::optional<std::vector<StoredName>> stored_directory(RawFile& file, std::string_view tail,
                                                        std::size_t end, std::uint64_t tail_at,
                                                        const std::vector<std::string>& reported) {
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
  std::vector<StoredName> entries;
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
    StoredName stored{rest.substr(0, name_size),
                      unicode_paths(std::string_view(rest).substr(name_size, extra_size))};
    if (!reader_name_of(stored, reported[entries.size()]))
      return std::nullopt;
    entries.push_back(std::move(stored));
    left -= entry_size;
  }
  if (entries.size() != reported.size())
    return std::nullopt;
  return entries;
}

// Applies the entry rules to the stored names of every central directory that could be the one
// the reader took (an end record may also be found inside a comment). When none of them lists the
// reader's entries, the names cannot be known and the archive is refused.
void check_stored_names(const std::filesystem::path& path,
                        const std::vector<std::string>& reported) {
  RawFile file(path);
  std::error_code ec;
  const auto length = std::filesystem::file_size(path, ec);
  if (ec)
    throw LocalIoError(path_text(path) + ": " + decode_utf8(ec.message()));
  const std::uint64_t tail_at = length > kTailSize ? length - kTailSize : 0;
  const std::string tail =
      file.read(tail_at, static_cast<std::size_t>(length - tail_at)).value_or("");
  const std::string_view signature("PK\x05\x06");
  bool found = false;
  for (auto end = tail.find(signature);
       end != std::string::npos && end + kEndRecordSize <= tail.size();
       end = tail.find(signature, end + 1)) {
    const auto entries = stored_directory(file, tail, end, tail_at, reported);
    if (!entries)
      continue;
    found = true;
    for (const auto& entry : *entries) {
      if (is_unsafe_name(entry.name))
        throw ValidationError(kBadEntry);
      for (const auto& unicode : entry.unicode) {
        if (is_unsafe_name(unicode))
          throw ValidationError(kBadEntry);
      }
    }
  }
  if (!found)
    throw ValidationError(kBadEntry);
}

// Checks every entry's name and kind; returns the stored size of each entry.
std::vector<zip_uint64_t> check_entries(zip_t* za, zip_uint64_t count,
                                        const std::filesystem::path& path) {
  std::vector<zip_uint64_t> sizes;
  sizes.reserve(count);
  std::vector<std::string> names;
  names.reserve(count);
  bool tile = false;
  for (zip_uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (!name || zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) {
      throw_zip_error(zip_get_error(za), path);
    }
    if (is_unsafe_name(name) || zip_is_symlink(za, i) || zip_is_encrypted(st)) {
      throw ValidationError(kBadEntry);
    }
    tile = tile || is_tile(name);
    names.emplace_back(name);
    sizes.push_back((st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0);
  }
  check_stored_names(path, names);
  if (!tile)
    throw ValidationError("ZIP nie zawiera kafli mapy eRUVO w układzie zoom/x_y.png.");
  return sizes;
}

// Reads entries [begin, end) to their end. The reader reports a CRC mismatch only on the read
// after the last byte, so each entry is read until the reader itself says it is done. `stop`
// ends the run early once its outcome no longer matters.
void check_crcs(zip_t* za, zip_uint64_t begin, zip_uint64_t end, const std::filesystem::path& path,
                const std::function<bool()>& stop) {
  std::vector<char> piece(kReadPiece);
  for (zip_uint64_t i = begin; i < end && !stop(); ++i) {
    ZipFile entry(zip_fopen_index(za, i, 0));
    if (!entry)
      fail_reading(zip_get_error(za), path);
    zip_int64_t got = 0;
    do {
      got = zip_fread(entry.get(), piece.data(), piece.size());
    } while (got > 0);
    if (got < 0)
      fail_reading(zip_file_get_error(entry.get()), path);
  }
}

// The CRC test of the whole archive, with the outcome a single pass in entry order would have.
void check_all_crcs(zip_t* za, const std::vector<std::uint64_t>& sizes,
                    const std::filesystem::path& path) {
  run_in_order(
      sizes, RunPlan{kBytesPerThread, kMaxThreads},
      [&](std::size_t run, std::size_t begin, std::size_t end, const std::function<bool()>& stop) {
        ZipArchive own;
        zip_t* reader = za;
        if (run > 0) {
          own = open_zip(path);
          reader = own.get();
        }
        check_crcs(reader, begin, end, path, stop);
      });
}

}  // namespace

std::string valid_name(const Json& name) {
  const auto refuse = [] { return ValidationError("Nieprawidłowa nazwa paczki mapy."); };
  if (!name.is_string())
    throw refuse();
  const auto& text = name.get_ref<const std::string&>();
  if (text.size() > kNameBytes || text.size() < 4 || text.starts_with('.'))
    throw refuse();
  std::string tail = text.substr(text.size() - 4);
  for (char& c : tail)
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (tail != ".zip")
    throw refuse();
  for (char c : text) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      throw refuse();
  }
  return text;
}

void validate_zip(const std::filesystem::path& path) {
  const ZipArchive archive = open_zip(path);
  const auto sizes = check_entries(archive.get(), zip_entry_count(archive.get(), path), path);
  check_all_crcs(archive.get(), sizes, path);
}

}  // namespace drovane

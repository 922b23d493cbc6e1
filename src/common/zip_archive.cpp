#include "common/zip_archive.hpp"
#include "common/error_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <system_error>

#include <zip.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/ordered_runs.hpp"
#include "common/text.hpp"

namespace drovane {

namespace {

constexpr std::size_t kExtractPiece = 1 << 16;

// An error of our own making in the reader's terms, released however the handler leaves.
struct OwnedZipError {
  explicit OwnedZipError(int code) { zip_error_init_with_code(&error, code); }
  ~OwnedZipError() { zip_error_fini(&error); }
  OwnedZipError(const OwnedZipError&) = delete;
  OwnedZipError& operator=(const OwnedZipError&) = delete;
  zip_error_t error;
};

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
      return true;
    default:
      return false;
  }
}

std::string zip_error_text(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return "To nie jest archiwum ZIP.";
    case ZIP_ER_INCONS:
      return "Archiwum ZIP jest uszkodzone: jego spis nie zgadza się z zawartością.";
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
      return "Archiwum ZIP jest uszkodzone: dane pliku w archiwum są błędne.";
    case ZIP_ER_COMPNOTSUPP:
      return "Archiwum ZIP używa nieobsługiwanej metody kompresji.";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "Archiwum ZIP jest zaszyfrowane.";
    case ZIP_ER_MULTIDISK:
      return "Archiwa ZIP podzielone na części nie są obsługiwane.";
    case ZIP_ER_MEMORY:
      return "Za mało pamięci, by odczytać archiwum ZIP.";
    case ZIP_ER_NOENT:
      return "nie ma takiego pliku ani folderu.";
    case ZIP_ER_OPEN:
      return "nie można otworzyć pliku.";
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
      return "błąd odczytu pliku.";
    default: {
      OwnedZipError error(code);
      return std::string("Nie można odczytać archiwum ZIP (") + zip_error_strerror(&error.error) +
             ").";
    }
  }
}

void throw_zip_error(zip_error* error, const std::filesystem::path& path) {
  const std::string text = zip_error_text(zip_error_code_zip(error));
  if (zip_error_is_local(error))
    throw LocalIoError(path_text(path) + ": " + text);
  throw BadArchive(text);
}

ZipArchive open_zip(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    throw LocalIoError(path_text(path) + ": " + system_error_text(ec));
  zip_error_t error;
  zip_error_init(&error);
  // Older readers took an empty file for an empty archive; it is none.
  if (size == 0) {
    zip_error_fini(&error);
    throw BadArchive(zip_error_text(ZIP_ER_NOZIP));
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
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0)
    fail(zip_get_error(za));
  ZipFile entry(zip_fopen_index(za, index, 0));
  if (!entry)
    fail(zip_get_error(za));
  std::uint64_t left = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  zip_int64_t got = 0;
  while ((got = zip_fread(entry.get(), buffer.data(), buffer.size())) > 0) {
    if (static_cast<std::uint64_t>(got) > left) {
      OwnedZipError longer(ZIP_ER_INCONS);
      fail(&longer.error);
    }
    left -= static_cast<std::uint64_t>(got);
    if (sink)
      sink(buffer.data(), static_cast<std::size_t>(got));
  }
  if (got < 0)
    fail(zip_file_get_error(entry.get()));
  // Data that ends before the entry's size, which the reader lets pass when its CRC-32 matches.
  if (left != 0) {
    OwnedZipError shorter(ZIP_ER_INCONS);
    fail(&shorter.error);
  }
  // The reader checks no CRC-32 of an empty entry; that of no bytes is 0.
  if ((st.valid & ZIP_STAT_SIZE) && st.size == 0 && (st.valid & ZIP_STAT_CRC) && st.crc != 0) {
    OwnedZipError mismatch(ZIP_ER_CRC);
    fail(&mismatch.error);
  }
}

void zip_extract_entry(zip* za, std::uint64_t index, const std::filesystem::path& target,
                       const std::function<void(zip_error*)>& fail,
                       const std::function<void(const char*, std::size_t)>& written) {
  const auto write_failure = [&target](int error) {
    return LocalIoError(path_text(target) + ": " + system_error_text(error));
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
      if (written)
        written(data, size);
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
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint16_t kZip64Sizes = 0x0001;
constexpr std::uint16_t kUnicodePath = 0x7075;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr std::uint16_t kZip64Count = 0xFFFF;
constexpr std::uint16_t kDataDescriptor = 0x0008;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The end record with the longest comment, and the ZIP64 locator before it.
constexpr std::size_t kTailSize = 0xFFFF + kEndRecordSize + kLocatorSize;
// Local headers are read on up to four threads, one for each 2,048 entries.
constexpr RunPlan kHeaderRuns{2048, 4};
// More end records that look sound in themselves than this are refused without reading further.
constexpr std::size_t kMaxEndRecords = 4;
constexpr std::string_view kEndSignature("PK\x05\x06", 4);
constexpr std::string_view kLocatorSignature("PK\x06\x07", 4);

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

void add_unicode_paths(std::string_view extra, std::vector<std::string>& out) {
  // Version 1, the CRC-32 of the stored name, then the name.
  for (const auto field : extra_fields(extra, kUnicodePath)) {
    if (field.size() >= 5 && field[0] == 1)
      out.emplace_back(field.substr(5));
  }
}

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

// Whether the ZIP reader's name of an entry is one it derives from the stored names.
bool reader_name_of(const StoredEntry& stored, std::string_view reported) {
  std::string spaced = stored.name;
  std::replace(spaced.begin(), spaced.end(), '\0', ' ');
  return reported == spaced ||
         (!stored.unicode_names.empty() && reported == stored.unicode_names.front());
}

// `a + b`, held at the largest value rather than wrapping round.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Reads at offsets, each read straight from the file in one call where the system has one: the
// check reads many small headers far apart.
class RawFile {
 public:
  explicit RawFile(const std::filesystem::path& path) : path_(path) {
#ifdef _WIN32
    in_.rdbuf()->pubsetbuf(nullptr, 0);
    in_.open(path, std::ios::binary);
    if (!in_)
      fail();
#else
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      fail();
#endif
  }

#ifndef _WIN32
  ~RawFile() {
    ::close(fd_);
  }
#endif
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // `size` bytes from `offset`; nothing when the file ends first.
  std::optional<std::string> read(std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
#ifdef _WIN32
    in_.clear();
    if (!in_.seekg(static_cast<std::streamoff>(offset)))
      return std::nullopt;
    in_.read(bytes.data(), static_cast<std::streamsize>(size));
    if (in_.bad())
      fail();
    if (static_cast<std::size_t>(in_.gcount()) != size)
      return std::nullopt;
#else
    for (std::size_t done = 0; done < size;) {
      const ssize_t got =
          ::pread(fd_, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        fail();
      if (got == 0)
        return std::nullopt;
      done += static_cast<std::size_t>(got);
    }
#endif
    return bytes;
  }

 private:
  [[noreturn]] void fail() const {
    throw LocalIoError(path_text(path_) + ": " + system_error_text(errno));
  }

  std::filesystem::path path_;
#ifdef _WIN32
  std::ifstream in_;
#else
  int fd_ = -1;
#endif
};

// Where an end record says the central directory is.
struct EndRecord {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint64_t ends_at = 0;  // where the directory must end: at the (ZIP64) end record
};

// The layout of the file, read by hand.
class Layout {
 public:
  Layout(const std::filesystem::path& path, std::uint64_t length, const char* refused,
         const std::function<bool(const StoredEntry&)>& names_refused)
      : path_(path), file_(path), refused_(refused), names_refused_(names_refused) {
    tail_at_ = length > kTailSize ? length - kTailSize : 0;
    tail_ = file_.read(tail_at_, static_cast<std::size_t>(length - tail_at_)).value_or("");
  }

  // The entries of the one directory, or nothing when no end record parses at all.
  std::optional<std::vector<StoredEntry>> entries() {
    std::vector<std::size_t> found;
    for (auto at = tail_.find(kEndSignature); at != std::string::npos;
         at = tail_.find(kEndSignature, at + 1))
      found.push_back(at);
    if (found.empty())
      return std::nullopt;
    // Readers differ in which of several end records they take: the first sound one, the best
    // one, the last one. Only one may parse, and it must be the last.
    std::vector<std::size_t> sound;
    for (const auto at : found) {
      if (!looks_sound(at))
        continue;
      if (sound.size() == kMaxEndRecords)
        refuse();
      sound.push_back(at);
    }
    std::optional<EndRecord> chosen;
    std::size_t chosen_at = 0;
    for (const auto at : sound) {
      if (auto end = parse(at)) {
        if (chosen)
          refuse();
        chosen = end;
        chosen_at = at;
      }
    }
    if (!chosen)
      return std::nullopt;
    if (chosen_at != found.back())
      refuse();
    // Some readers look for a ZIP64 locator anywhere before the end record and follow it.
    const auto locator = tail_.rfind(kLocatorSignature);
    if (locator != std::string::npos && locator + kLocatorSize != chosen_at)
      refuse();
    return directory(*chosen);
  }

  [[noreturn]] void refuse() const { throw ValidationError(refused_); }

 private:
  // Bytes of the file, from the tail already read when they lie in it.
  std::optional<std::string> read(std::uint64_t offset, std::size_t size) {
    if (offset >= tail_at_ && offset - tail_at_ <= tail_.size() &&
        size <= tail_.size() - (offset - tail_at_))
      return tail_.substr(static_cast<std::size_t>(offset - tail_at_), size);
    return file_.read(offset, size);
  }

  std::uint64_t field(std::size_t at, std::size_t width) const {
    return little_endian(tail_, at, width);
  }

  bool has_locator(std::size_t at) const {
    return at >= kLocatorSize && field(at - kLocatorSize, 4) == kZip64Locator;
  }

  // Whether the end record at `at` is sound in itself, without reading anything else.
  bool looks_sound(std::size_t at) const {
    if (at + kEndRecordSize > tail_.size() ||
        field(at + 20, 2) > tail_.size() - at - kEndRecordSize)
      return false;
    if (has_locator(at)) {
      const std::size_t locator = at - kLocatorSize;
      return field(locator + 4, 4) == 0 && field(locator + 16, 4) == 1 &&
             add(field(locator + 8, 8), kZip64EndRecordSize) <= tail_at_ + locator;
    }
    return field(at + 4, 2) == 0 && field(at + 6, 2) == 0 &&
           field(at + 8, 2) == field(at + 10, 2) &&
           field(at + 16, 4) + field(at + 12, 4) <= tail_at_ + at;
  }

  // The directory that a sound end record describes, when it begins with a central header (or
  // is empty) and ends where the (ZIP64) end record begins.
  std::optional<EndRecord> parse(std::size_t at) {
    EndRecord end{field(at + 16, 4), field(at + 12, 4), field(at + 10, 2), tail_at_ + at};
    if (has_locator(at)) {
      const std::uint64_t record_at = field(at - kLocatorSize + 8, 8);
      const auto record = read(record_at, kZip64EndRecordSize);
      if (!record || little_endian(*record, 0, 4) != kZip64EndRecord ||
          add(add(record_at, 12), little_endian(*record, 4, 8)) != tail_at_ + at - kLocatorSize ||
          little_endian(*record, 16, 4) != 0 || little_endian(*record, 20, 4) != 0 ||
          little_endian(*record, 24, 8) != little_endian(*record, 32, 8))
        return std::nullopt;
      EndRecord wide{little_endian(*record, 48, 8), little_endian(*record, 40, 8),
                     little_endian(*record, 32, 8), record_at};
      // The classic record's fields are the markers or the same values.
      const auto agrees = [](std::uint64_t classic, std::uint64_t marker, std::uint64_t value) {
        return classic == marker || classic == value;
      };
      if (!agrees(field(at + 4, 2), kZip64Count, 0) || !agrees(field(at + 6, 2), kZip64Count, 0) ||
          !agrees(field(at + 8, 2), kZip64Count, wide.count) ||
          !agrees(end.count, kZip64Count, wide.count) ||
          !agrees(end.size, kZip64Marker, wide.size) ||
          !agrees(end.offset, kZip64Marker, wide.offset))
        return std::nullopt;
      end = wide;
    }
    if (add(end.offset, end.size) != end.ends_at)
      return std::nullopt;
    if (end.size == 0)
      return end.count == 0 ? std::optional(end) : std::nullopt;
    const auto signature = read(end.offset, 4);
    if (!signature || little_endian(*signature, 0, 4) != kCentralHeader)
      return std::nullopt;
    return end;
  }

  std::vector<StoredEntry> directory(const EndRecord& end) {
    if (end.count > end.size / kCentralHeaderSize)
      refuse();
    const auto bytes = read(end.offset, static_cast<std::size_t>(end.size));
    if (!bytes)
      refuse();
    const std::string_view cd(*bytes);
    std::vector<StoredEntry> entries;
    entries.reserve(static_cast<std::size_t>(end.count));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < end.count; ++i) {
      if (cd.size() - at < kCentralHeaderSize || little_endian(cd, at, 4) != kCentralHeader)
        refuse();
      const auto name_size = static_cast<std::size_t>(little_endian(cd, at + 28, 2));
      const auto extra_size = static_cast<std::size_t>(little_endian(cd, at + 30, 2));
      const auto comment_size = static_cast<std::size_t>(little_endian(cd, at + 32, 2));
      if (cd.size() - at - kCentralHeaderSize < name_size + extra_size + comment_size)
        refuse();
      const std::string_view name = cd.substr(at + kCentralHeaderSize, name_size);
      const std::string_view extra = cd.substr(at + kCentralHeaderSize + name_size, extra_size);
      StoredEntry entry{std::string(name),
                        {},
                        little_endian(cd, at + 42, 4),
                        0,
                        little_endian(cd, at + 20, 4),
                        little_endian(cd, at + 24, 4),
                        static_cast<std::uint16_t>(little_endian(cd, at + 10, 2))};
      if (!zip64_values(extra, {&entry.size, &entry.compressed, &entry.local_header}))
        refuse();
      add_unicode_paths(extra, entry.unicode_names);
      if (name.ends_with('/') && entry.size != 0)
        refuse();
      crcs_.push_back(static_cast<std::uint32_t>(little_endian(cd, at + 16, 4)));
      entries.push_back(std::move(entry));
      at += kCentralHeaderSize + name_size + extra_size + comment_size;
    }
    if (at != cd.size())
      refuse();
    const auto order = by_local_header(entries, end.offset);
    if (names_refused_ && std::any_of(entries.begin(), entries.end(), names_refused_))
      refuse();
    check_local_headers(entries, order, end.offset);
    return entries;
  }

  // The entries in the order of their local headers, refused when they overlap even with the
  // least each header takes, as when entries share one: nothing needs to be read for that.
  std::vector<std::size_t> by_local_header(const std::vector<StoredEntry>& entries,
                                           std::uint64_t directory_at) const {
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return entries[a].local_header < entries[b].local_header;
    });
    std::uint64_t free_from = 0;
    for (const auto i : order) {
      const StoredEntry& e = entries[i];
      if (e.local_header < free_from)
        refuse();
      free_from = add(add(e.local_header, kLocalHeaderSize + e.name.size()), e.compressed);
    }
    if (free_from > directory_at)
      refuse();
    return order;
  }

  // Each entry's local header is its own, and neither it nor the data after it overlaps another
  // entry's or the directory.
  void check_local_headers(std::vector<StoredEntry>& entries, const std::vector<std::size_t>& order,
                           std::uint64_t directory_at) {
    // Many small reads far apart: shared out among a few threads once there are many.
    const std::vector<std::uint64_t> weights(order.size(), 1);
    run_in_order(weights, kHeaderRuns,
                 [&](std::size_t run, std::size_t begin, std::size_t end,
                     const std::function<bool()>& stop) {
                   std::optional<RawFile> own;
                   if (run > 0)
                     own.emplace(path_);
                   RawFile& file = own ? *own : file_;
                   for (std::size_t k = begin; k < end && !stop(); ++k)
                     read_local_header(file, entries[order[k]], crcs_[order[k]]);
                 });
    std::uint64_t free_from = 0;
    for (const auto i : order) {
      if (entries[i].local_header < free_from)
        refuse();
      free_from = add(entries[i].data, entries[i].compressed);
    }
    if (free_from > directory_at)
      refuse();
  }

  // Checks that the entry's local header is its own, and finds its data after it.
  void read_local_header(RawFile& file, StoredEntry& e, std::uint32_t crc) const {
    const auto header = file.read(e.local_header, kLocalHeaderSize + e.name.size());
    if (!header || !local_header_agrees(*header, e, crc))
      refuse();
    const auto extra_size = static_cast<std::size_t>(little_endian(*header, 28, 2));
    if (extra_size > 0) {
      const auto extra = file.read(e.local_header + header->size(), extra_size);
      if (!extra)
        refuse();
      add_unicode_paths(*extra, e.unicode_names);
    }
    e.data = e.local_header + header->size() + extra_size;
  }

  static bool local_header_agrees(std::string_view header, const StoredEntry& e,
                                  std::uint32_t crc) {
    if (little_endian(header, 0, 4) != kLocalHeader || little_endian(header, 8, 2) != e.method ||
        little_endian(header, 26, 2) != e.name.size() || header.substr(kLocalHeaderSize) != e.name)
      return false;
    if (little_endian(header, 6, 2) & kDataDescriptor)
      return true;
    const auto size_agrees = [](std::uint64_t local, std::uint64_t central) {
      return local == kZip64Marker || local == central;
    };
    return little_endian(header, 14, 4) == crc &&
           size_agrees(little_endian(header, 18, 4), e.compressed) &&
           size_agrees(little_endian(header, 22, 4), e.size);
  }

  const std::filesystem::path& path_;
  RawFile file_;
  const char* refused_;
  const std::function<bool(const StoredEntry&)>& names_refused_;
  std::uint64_t tail_at_ = 0;
  std::string tail_;
  std::vector<std::uint32_t> crcs_;
};

}  // namespace

CheckedZip open_checked_zip(const std::filesystem::path& path, const char* refused,
                            const std::function<bool(const StoredEntry&)>& names_refused) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(path, ec);
  if (ec || length == 0) {
    open_zip(path);  // which gives the reason
    throw ValidationError(refused);
  }
  Layout layout(path, length, refused, names_refused);
  auto entries = layout.entries();
  ZipArchive archive = open_zip(path);
  // No end record parses, yet the reader found a directory: it reads the file some other way.
  if (!entries)
    layout.refuse();
  const std::uint64_t count = zip_entry_count(archive.get(), path);
  if (count != entries->size())
    layout.refuse();
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (!name || zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0)
      throw_zip_error(zip_get_error(archive.get()), path);
    const StoredEntry& stored = (*entries)[i];
    if (!reader_name_of(stored, name) || !(st.valid & ZIP_STAT_COMP_SIZE) ||
        st.comp_size != stored.compressed || !(st.valid & ZIP_STAT_SIZE) || st.size != stored.size)
      layout.refuse();
  }
  return CheckedZip{std::move(archive), std::move(*entries)};
}

bool zip_any_name_unsafe(const StoredEntry& entry, std::string_view reported) {
  return zip_name_is_unsafe(reported) || zip_name_is_unsafe(entry.name) ||
         std::any_of(entry.unicode_names.begin(), entry.unicode_names.end(),
                     [](const std::string& name) { return zip_name_is_unsafe(name); });
}

bool ZipNames::add(const StoredEntry& entry, std::string_view reported) {
  std::vector<std::string_view> own{reported, entry.name};
  own.insert(own.end(), entry.unicode_names.begin(), entry.unicode_names.end());
  for (const auto name : own) {
    if (names_.contains(std::string(name)))
      return false;
  }
  for (const auto name : own)
    names_.emplace(name);
  return true;
}

void zip_check_in_memory(const std::function<void()>& check) {
  try {
    check();
  } catch (const std::bad_alloc&) {
    throw BadArchive(zip_error_text(ZIP_ER_MEMORY));
  }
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

#include "maps/maps.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <zip.h>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"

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

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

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

bool is_symlink(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
    return false;
  return ((attributes >> 16) & 0xF000) == 0xA000;
}

bool is_encrypted(const zip_stat_t& st) {
  return (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
}

std::string describe(zip_error_t* error) {
  return zip_error_strerror(error);
}

// A failure of the ZIP reader as one of our categories: the file system's own failures are
// LocalIoError, a file that is no ZIP archive is BadArchive.
[[noreturn]] void fail_open(zip_error_t* error, const std::filesystem::path& path) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOENT:
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_MEMORY:
      throw LocalIoError(path_text(path) + ": " + describe(error));
    default:
      throw BadArchive(describe(error));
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
      fail_open(error, path);
  }
}

Archive open_archive(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    throw LocalIoError(path_text(path) + ": " + decode_utf8(ec.message()));
  zip_error_t error;
  zip_error_init(&error);
  // Older readers took an empty file for an empty archive; it is no package.
  if (size == 0) {
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    const std::string text = describe(&error);
    zip_error_fini(&error);
    throw BadArchive(text);
  }
  zip_source_t* source = zip_source_file_create(utf8_path(path).c_str(), 0, -1, &error);
  zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!za) {
    if (source)
      zip_source_free(source);
    try {
      fail_open(&error, path);
    } catch (...) {
      zip_error_fini(&error);
      throw;
    }
  }
  zip_error_fini(&error);
  return Archive(za);
}

// Checks every entry's name and kind; returns the stored size of each entry.
std::vector<zip_uint64_t> check_entries(zip_t* za, zip_uint64_t count,
                                        const std::filesystem::path& path) {
  std::vector<zip_uint64_t> sizes;
  sizes.reserve(count);
  bool tile = false;
  for (zip_uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (!name || zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) {
      fail_open(zip_get_error(za), path);
    }
    if (is_unsafe_name(name) || is_symlink(za, i) || is_encrypted(st)) {
      throw ValidationError(kBadEntry);
    }
    tile = tile || is_tile(name);
    sizes.push_back((st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0);
  }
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
    Entry entry(zip_fopen_index(za, i, 0));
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

// Splits the entries into `parts` runs of about equal stored bytes; returns the run boundaries.
std::vector<zip_uint64_t> split_runs(const std::vector<zip_uint64_t>& sizes, unsigned parts,
                                     zip_uint64_t total) {
  std::vector<zip_uint64_t> bounds{0};
  zip_uint64_t sum = 0;
  for (zip_uint64_t i = 0; i < sizes.size() && bounds.size() < parts; ++i) {
    sum += sizes[i];
    if (sum >= total / parts * bounds.size())
      bounds.push_back(i + 1);
  }
  bounds.push_back(sizes.size());
  return bounds;
}

// The CRC test of the whole archive, with the outcome a single pass in entry order would have:
// the failure of the first run that fails, each run failing at its first bad entry.
void check_all_crcs(zip_t* za, const std::vector<zip_uint64_t>& sizes,
                    const std::filesystem::path& path) {
  zip_uint64_t total = 0;
  for (const auto s : sizes)
    total += s;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto wanted = std::min<zip_uint64_t>({total / kBytesPerThread + 1, cores, kMaxThreads});
  const auto bounds = split_runs(sizes, static_cast<unsigned>(wanted), total);
  const std::size_t runs = bounds.size() - 1;
  if (runs <= 1) {
    check_crcs(za, 0, sizes.size(), path, [] { return false; });
    return;
  }
  std::vector<std::exception_ptr> errors(runs);
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
  const auto run = [&](std::size_t r, zip_t* reader) {
    try {
      Archive own;
      if (!reader) {
        own = open_archive(path);
        reader = own.get();
      }
      check_crcs(reader, bounds[r], bounds[r + 1], path, [&] { return first_failed.load() < r; });
    } catch (...) {
      errors[r] = std::current_exception();
      std::size_t seen = first_failed.load();
      while (r < seen && !first_failed.compare_exchange_weak(seen, r)) {
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t r = 1; r < runs; ++r) {
      try {
        helpers.emplace_back(run, r, nullptr);
      } catch (const std::system_error&) {
        run(r, nullptr);  // no thread to spare: this one does the run itself
      }
    }
    run(0, za);
  }
  for (const auto& e : errors) {
    if (e)
      std::rethrow_exception(e);
  }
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
  const Archive archive = open_archive(path);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0)
    fail_open(zip_get_error(archive.get()), path);
  const auto sizes = check_entries(archive.get(), static_cast<zip_uint64_t>(count), path);
  check_all_crcs(archive.get(), sizes, path);
}

}  // namespace drovane

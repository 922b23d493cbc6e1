#include "maps/maps.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <zip.h>

#include "common/errors.hpp"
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

bool is_folder(std::string_view name) {
  return name.ends_with('/');
}

// Whether a name of the entry, whichever some reader gives it, is unsafe, or decides otherwise
// than the ZIP reader's name `reported` whether the entry is a tile or a folder.
bool names_refused(const StoredEntry& entry, std::string_view reported) {
  return zip_any_name_unsafe(entry, reported) || zip_names_disagree(entry, reported, is_tile) ||
         zip_names_disagree(entry, reported, is_folder);
}

// Checks every entry's name and kind, by each name that some reader may give it; returns the
// stored size of each entry.
std::vector<zip_uint64_t> check_entries(const CheckedZip& checked,
                                        const std::filesystem::path& path) {
  zip_t* za = checked.archive.get();
  const std::uint64_t count = checked.entries.size();
  std::vector<zip_uint64_t> sizes;
  sizes.reserve(count);
  bool tile = false;
  for (zip_uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (!name || zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) {
      throw_zip_error(zip_get_error(za), path);
    }
    if (names_refused(checked.entries[i], name) || zip_is_symlink(za, i) || zip_is_encrypted(st)) {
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
  for (zip_uint64_t i = begin; i < end && !stop(); ++i)
    zip_read_to_end(za, i, piece, path, kDamaged);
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

bool windows_forbids(std::string_view name) {
  return name.find_first_of("<>:\"|?*") != std::string_view::npos;
}

std::string valid_new_name(const Json& name) {
  std::string text = valid_name(name);
  if (windows_forbids(text))
    throw ValidationError("Niedozwolone znaki w nazwie paczki.");
  return text;
}

void validate_zip(const std::filesystem::path& path) {
  zip_check_in_memory([&] {
    // The stored name stands in for the reader's until it is known: all must agree anyway.
    const CheckedZip checked = open_checked_zip(
        path, kBadEntry, [](const StoredEntry& e) { return names_refused(e, e.name); });
    const auto sizes = check_entries(checked, path);
    check_all_crcs(checked.archive.get(), sizes, path);
  });
}

}  // namespace drovane

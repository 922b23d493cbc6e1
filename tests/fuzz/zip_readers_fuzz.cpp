// Our central-directory reader against two others on arbitrary bytes: libzip opened on its own,
// and minizip, which walks the archive in its own way. Whatever our reader accepts (its checks
// passed, no entry name unsafe, every entry read to its end) both others must accept with the
// same entries: as many, in the same order, minizip naming each by its stored bytes and libzip by
// the name our reader reported, and both reading the same bytes from each entry they can read.
// Anything else stops the run as a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <minizip/unzip.h>
#include <zip.h>
#include <zlib.h>

#include "common/errors.hpp"
#include "common/startup.hpp"
#include "common/zip_archive.hpp"
#include "scratch_file.hpp"

namespace {

// Entries bigger than this in all are compared by name only: a deflated input of 64 KiB may
// inflate to 64 MiB, and every run must stay short.
constexpr std::uint64_t kMaxReadBytes = 4 << 20;

struct Entry {
  std::string stored;    // the name as the file stores it
  std::string reported;  // the name the ZIP reader gives it
  std::uint64_t size = 0;
  std::uint16_t method = 0;
  bool encrypted = false;
  std::uint32_t crc = 0;  // of the bytes read
};

using drovane::testing::scratch;

[[noreturn]] void finding(const char* what, std::size_t index) {
  std::fprintf(stderr, "finding: %s (entry %zu)\n", what, index);
  std::abort();
}

std::uint32_t crc_of(const char* data, std::size_t size, std::uint32_t crc) {
  return static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Our reader's entries, or nothing when it refuses.
std::optional<std::vector<Entry>> ours(bool read_data) {
  try {
    drovane::CheckedZip checked = drovane::open_checked_zip(scratch(), "refused");
    zip_t* za = checked.archive.get();
    std::vector<Entry> entries;
    std::vector<char> buffer(1 << 16);
    for (std::size_t i = 0; i < checked.entries.size(); ++i) {
      const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
      zip_stat_t st;
      zip_stat_init(&st);
      if (!name || zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0)
        return std::nullopt;
      const drovane::StoredEntry& stored = checked.entries[i];
      // Every check refuses an unsafe name, whoever reads it so.
      if (drovane::zip_any_name_unsafe(stored, name))
        return std::nullopt;
      Entry e{stored.name, name, st.size, st.comp_method, drovane::zip_is_encrypted(st), 0};
      if (read_data && !e.encrypted) {
        drovane::zip_read_entry(
            za, i, buffer, [](zip_error*) { throw drovane::ValidationError("damaged"); },
            [&](const char* data, std::size_t size) { e.crc = crc_of(data, size, e.crc); });
      }
      entries.push_back(std::move(e));
    }
    return entries;
  } catch (const drovane::Error&) {
    return std::nullopt;
  }
}

void compare_with_libzip(const std::vector<Entry>& entries, bool read_data) {
  int error = 0;
  zip_t* za = zip_open(scratch().c_str(), ZIP_RDONLY, &error);
  if (!za)
    finding("libzip refuses what our reader accepts", 0);
  if (zip_get_num_entries(za, 0) != static_cast<zip_int64_t>(entries.size()))
    finding("libzip counts other entries", 0);
  std::vector<char> buffer(1 << 16);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (!name || entries[i].reported != name)
      finding("libzip names an entry otherwise", i);
    if (!read_data || entries[i].encrypted)
      continue;
    zip_file_t* file = zip_fopen_index(za, i, 0);
    if (!file)
      finding("libzip cannot open an entry our reader read", i);
    std::uint32_t crc = 0;
    zip_int64_t got = 0;
    while ((got = zip_fread(file, buffer.data(), buffer.size())) > 0)
      crc = crc_of(buffer.data(), static_cast<std::size_t>(got), crc);
    if (got < 0 || crc != entries[i].crc)
      finding("libzip reads other bytes", i);
    zip_fclose(file);
  }
  zip_discard(za);
}

void compare_with_minizip(const std::vector<Entry>& entries, bool read_data) {
  unzFile uf = unzOpen64(scratch().c_str());
  if (!uf)
    finding("minizip refuses what our reader accepts", 0);
  unz_global_info64 global;
  if (unzGetGlobalInfo64(uf, &global) != UNZ_OK || global.number_entry != entries.size())
    finding("minizip counts other entries", 0);
  std::vector<char> buffer(1 << 16);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if ((i == 0 ? unzGoToFirstFile(uf) : unzGoToNextFile(uf)) != UNZ_OK)
      finding("minizip ends the directory early", i);
    unz_file_info64 info;
    std::vector<char> name(entries[i].stored.size() + 1);
    if (unzGetCurrentFileInfo64(uf, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0,
                                nullptr, 0) != UNZ_OK ||
        info.size_filename != entries[i].stored.size() ||
        std::string(name.data(), info.size_filename) != entries[i].stored)
      finding("minizip names an entry otherwise", i);
    if (info.uncompressed_size != entries[i].size)
      finding("minizip gives an entry another size", i);
    // minizip reads stored and deflated entries only.
    const bool readable = entries[i].method == 0 || entries[i].method == 8;
    if (!read_data || entries[i].encrypted || !readable)
      continue;
    if (unzOpenCurrentFile(uf) != UNZ_OK)
      finding("minizip cannot open an entry our reader read", i);
    std::uint32_t crc = 0;
    int got = 0;
    while ((got = unzReadCurrentFile(uf, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
      crc = crc_of(buffer.data(), static_cast<std::size_t>(got), crc);
    if (got < 0 || unzCloseCurrentFile(uf) != UNZ_OK || crc != entries[i].crc)
      finding("minizip reads other bytes", i);
  }
  unzClose(uf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drovane::pin_time_zone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drovane::testing::write_scratch({reinterpret_cast<const char*>(data), size});
  // An archive without entries has no names to compare (minizip refuses it; every check does).
  const auto listed = ours(false);
  if (!listed || listed->empty())
    return 0;
  std::uint64_t total = 0;
  for (const auto& e : *listed)
    total = e.size > kMaxReadBytes - std::min(total, kMaxReadBytes) ? kMaxReadBytes + 1
                                                                    : total + e.size;
  const bool read_data = total <= kMaxReadBytes;
  const auto entries = read_data ? ours(true) : listed;
  if (!entries)
    return 0;
  compare_with_libzip(*entries, read_data);
  compare_with_minizip(*entries, read_data);
  return 0;
}

#include "service/map_package.hpp"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <zip.h>

#include "common/errors.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"

namespace drovane {

namespace {

constexpr char kBadPackage[] = "Nieprawidłowa paczka aktualizacji Map.";
constexpr std::size_t kReadPiece = 1 << 16;

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;
using File = std::unique_ptr<std::FILE, FileCloser>;

// The reader's own trouble with the local file is a local failure; anything the archive's data
// causes (a bad CRC, damaged compressed data, a method or encryption it cannot read) makes the
// package invalid.
[[noreturn]] void fail_entry(zip_error_t* error, const std::filesystem::path& package) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_OPEN:
    case ZIP_ER_MEMORY:
      throw LocalIoError(path_text(package) + ": " + zip_error_strerror(error));
    default:
      throw ValidationError(kBadPackage);
  }
}

// Reads one member to its very end, so that a damaged one is reported (libzip hands out the bytes
// first and reports the CRC on the next read), passing each piece to `sink`.
void read_member(zip_t* za, zip_uint64_t index, const std::filesystem::path& package,
                 const std::function<void(const char*, std::size_t)>& sink) {
  Entry entry(zip_fopen_index(za, index, 0));
  if (!entry)
    fail_entry(zip_get_error(za), package);
  std::vector<char> piece(kReadPiece);
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), piece.data(), piece.size());
    if (n < 0)
      fail_entry(zip_file_get_error(entry.get()), package);
    if (n == 0)
      return;
    sink(piece.data(), static_cast<std::size_t>(n));
  }
}

Archive open_archive(const std::filesystem::path& package) {
  int code = 0;
  // Without consistency checks, so that a repeated name is seen here and refused as such.
  Archive za(zip_open(utf8_path(package).c_str(), ZIP_RDONLY, &code));
  if (za)
    return za;
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  const std::string text = zip_error_strerror(&error);
  const int kind = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (kind == ZIP_ER_NOENT || kind == ZIP_ER_OPEN || kind == ZIP_ER_READ || kind == ZIP_ER_SEEK ||
      kind == ZIP_ER_MEMORY) {
    throw LocalIoError(path_text(package) + ": " + text);
  }
  throw BadArchive(text);
}

}  // namespace

void unpack_map_package(const std::filesystem::path& package, const std::filesystem::path& folder) {
  Archive za = open_archive(package);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count != static_cast<zip_int64_t>(MAP_FILES.size()))
    throw ValidationError(kBadPackage);
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr)
      throw ValidationError(kBadPackage);
    names.emplace_back(name);
  }
  for (const auto& name : names) {
    bool known = false;
    for (const auto member : MAP_FILES)
      known = known || member == name;
    if (!known || !seen.insert(name).second)
      throw ValidationError(kBadPackage);
  }
  const auto ignore = [](const char*, std::size_t) {};
  for (zip_int64_t i = 0; i < count; ++i)
    read_member(za.get(), static_cast<zip_uint64_t>(i), package, ignore);

  for (zip_int64_t i = 0; i < count; ++i) {
    const auto target = folder / names[static_cast<std::size_t>(i)];
#ifdef _WIN32
    File out(_wfopen(target.c_str(), L"wbx"));
#else
    File out(std::fopen(target.c_str(), "wbx"));
#endif
    if (!out) {
      throw LocalIoError(path_text(target) + ": " +
                         decode_utf8(std::generic_category().message(errno)));
    }
    read_member(za.get(), static_cast<zip_uint64_t>(i), package,
                [&](const char* data, std::size_t size) {
                  if (std::fwrite(data, 1, size, out.get()) != size) {
                    throw LocalIoError(path_text(target) + ": " +
                                       decode_utf8(std::generic_category().message(errno)));
                  }
                });
    if (std::fclose(out.release()) != 0) {
      throw LocalIoError(path_text(target) + ": " +
                         decode_utf8(std::generic_category().message(errno)));
    }
  }
}

}  // namespace drovane

#include "demo/zip_writer.hpp"

#include <memory>

#include <zip.h>

#include "demo/demo_error.hpp"

namespace drovane::demo {

namespace {

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Adds one entry; its index, or -1.
zip_int64_t add_entry(zip_t* archive, const std::string& name, const std::string& data) {
  if (name.ends_with('/'))
    return zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  const zip_int64_t index =
      source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0 && source)
    zip_source_free(source);
  if (index >= 0 &&
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
    return -1;
  return index;
}

}  // namespace

void write_stored_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
  int open_error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &open_error));
  if (!archive)
    throw DemoError("Nie można utworzyć archiwum " + path.string() + ".");
  // libzip reads the sources only when the archive is closed: `entries` keeps them until then.
  for (const auto& [name, data] : entries) {
    if (add_entry(archive.get(), name, data) < 0) {
      throw DemoError("Nie można zapisać archiwum " + path.string() + ": " +
                      zip_error_strerror(zip_get_error(archive.get())));
    }
  }
  if (zip_close(archive.get()) != 0) {
    throw DemoError("Nie można zapisać archiwum " + path.string() + ": " +
                    zip_error_strerror(zip_get_error(archive.get())));
  }
  archive.release();
}

}  // namespace drovane::demo

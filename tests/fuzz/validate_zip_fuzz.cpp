// The map archive check on arbitrary bytes: it accepts or refuses in its own categories, never
// anything else.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "common/startup.hpp"
#include "maps/maps.hpp"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path file = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("drovane-fuzz-zip-" + std::to_string(::getpid()) + ".zip");
    std::atexit([] { std::filesystem::remove(scratch()); });
    return path;
  }();
  return file;
}

}  // namespace

// As every entry point does: libzip's mktime per entry would otherwise reread the zone file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drovane::pin_time_zone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    drovane::validate_zip(scratch());
  } catch (const drovane::ValidationError&) {
  } catch (const drovane::BadArchive&) {
  } catch (const drovane::LocalIoError&) {
  }
  return 0;
}

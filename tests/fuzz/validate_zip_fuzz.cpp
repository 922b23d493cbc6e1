// The map archive check on arbitrary bytes: it accepts or refuses in its own categories, never
// anything else.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "common/startup.hpp"
#include "maps/maps.hpp"

namespace {

// The archive lives in memory, so that nothing is left on disk however the run ends; the check
// opens it by its path like any other file.
const std::filesystem::path& scratch() {
  static const int fd = ::memfd_create("drovane-fuzz-zip", 0);
  static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  return path;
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

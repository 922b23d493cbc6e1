// The map archive check on arbitrary bytes: it accepts or refuses in its own categories, never
// anything else.

#include <cstddef>
#include <cstdint>

#include "common/errors.hpp"
#include "common/startup.hpp"
#include "maps/maps.hpp"
#include "scratch_file.hpp"

// As every entry point does: libzip's mktime per entry would otherwise reread the zone file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drovane::pin_time_zone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drovane::testing::write_scratch({reinterpret_cast<const char*>(data), size});
  try {
    drovane::validate_zip(drovane::testing::scratch());
  } catch (const drovane::ValidationError&) {
  } catch (const drovane::BadArchive&) {
  } catch (const drovane::LocalIoError&) {
  }
  return 0;
}

// Memory running out during the map archive check: every allocation that fails becomes a
// refusal in the check's own categories, never an exception of another kind.

#include <string>

#include <gtest/gtest.h>
#include <zip.h>

#include "common/errors.hpp"
#include "common/zip_archive.hpp"
#include "maps/maps.hpp"
#include "support/failing_allocations.hpp"
#include "support/zip_fixture.hpp"

namespace drovane {
namespace {

using testing::RawEntry;
using testing::TempDir;

constexpr char kMemory[] = "BadArchive: Za mało pamięci, by odczytać archiwum ZIP.";

TEST(MapValidateZipMemory, EachFailedAllocationIsARefusal) {
  const TempDir dir;
  const auto path = dir / "package.zip";
  testing::write_file(path, testing::raw_zip({RawEntry{"12/1_1.png", testing::tile_data(3000)},
                                              RawEntry{"dokumenty/", ""},
                                              RawEntry{"dokumenty/a.txt", "tekst", 8}}));
  const auto check = [&] { validate_zip(path); };
  long n = 0;
  for (std::string got; (got = testing::with_failing_allocation(n, check)) != "not reached"; ++n)
    EXPECT_EQ(got, kMemory) << "allocation " << n;
  EXPECT_GT(n, 10);
  EXPECT_EQ(testing::with_failing_allocation(n, check), "not reached");
}

// The reader's own report of memory running out is the archive's refusal too, not the file
// system's failure.
TEST(MapValidateZipMemory, TheReadersOwnAllocationFailure) {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_MEMORY);
  EXPECT_FALSE(zip_error_is_local(&error));
  EXPECT_THROW(throw_zip_error(&error, "package.zip"), BadArchive);
  zip_error_fini(&error);
}

}  // namespace
}  // namespace drovane

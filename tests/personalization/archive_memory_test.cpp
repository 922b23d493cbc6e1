// Memory running out during the checks of the boot animation and the protection-app package:
// every allocation that fails becomes the check's refusal of an unreadable archive.

#include <string>

#include <gtest/gtest.h>

#include "personalization/asset_fixtures.hpp"
#include "personalization/assets.hpp"
#include "personalization/welmira.hpp"
#include "personalization/welmira_fixture.hpp"
#include "support/failing_allocations.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

// Every allocation of `check` in turn fails; each ends as `expected`.
void each_failure_ends_as(const std::function<void()>& check, const std::string& expected) {
  long n = 0;
  for (std::string got; (got = with_failing_allocation(n, check)) != "not reached"; ++n)
    EXPECT_EQ(got, expected) << "allocation " << n;
  EXPECT_GT(n, 10);
}

TEST(PersonalArchiveMemory, BootAnimation) {
  const TempDir dir;
  const auto path = dir / "bootanimation.zip";
  write_file(path, raw_zip({RawEntry{"desc.txt", "320 240 30\np 1 0 part0\n"},
                            RawEntry{"part0/", ""}, RawEntry{"part0/00001.png", png(320, 240)}}));
  each_failure_ends_as([&] { validate_asset(path, "animation"); },
                       "BadArchive: Za mało pamięci, by odczytać archiwum ZIP.");
}

TEST(PersonalArchiveMemory, ProtectionAppPackage) {
  const StandInWelmira build;
  const TempDir dir;
  const auto path = dir / "welmira.zip";
  write_file(path, build.package());
  const WelmiraDigests approved = build.approved();
  each_failure_ends_as([&] { validate_welmira(path, approved); },
                       "ValidationError: Uszkodzona paczka Welmiry 0.1.20.");
}

}  // namespace
}  // namespace drovane::testing

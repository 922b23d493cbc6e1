// The protection-app package check: what a package must hold, and the kind in the catalogue.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "personalization/asset_fixtures.hpp"
#include "personalization/assets.hpp"
#include "personalization/outcome.hpp"
#include "personalization/welmira.hpp"
#include "personalization/welmira_fixture.hpp"
#include "session/own_temp_folder.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

constexpr char kBadSize[] = "Nieprawidłowy rozmiar paczki Welmiry 0.1.20.";
constexpr char kBadContent[] = "Nieprawidłowa zawartość paczki Welmiry.";
constexpr char kNotApproved[] = "Paczka Welmiry nie jest zatwierdzoną wersją 0.1.20.";
constexpr char kUnreadable[] = "Uszkodzona paczka Welmiry 0.1.20.";

std::string checked(const std::filesystem::path& path, const WelmiraDigests& approved) {
  try {
    validate_welmira(path, approved);
    return "ok";
  } catch (const ValidationError& e) {
    return refused(e.what());
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

RawEntry sharing(RawEntry e, std::size_t owner) {
  e.shares = owner;
  return e;
}

TEST(PersonalWelmiraPackage, WhatAPackageMustHold) {
  const StandInWelmira build;
  const StandInWelmira other_build{.apk = "another build\n"};
  const StandInWelmira other_tool{.jar = "another tool\n"};
  const std::string package = build.package();
  RawEntry damaged{welmira::JAR, build.jar};
  damaged.crc = crc_of(build.jar) ^ 1u;

  const struct {
    const char* label;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"the approved pair", package, "ok"},
      {"the pair in the other order",
       raw_zip({RawEntry{welmira::JAR, build.jar}, RawEntry{welmira::APK, build.apk}}), "ok"},
      {"a third entry",
       raw_zip({RawEntry{welmira::APK, build.apk}, RawEntry{welmira::JAR, build.jar},
                RawEntry{"README.txt", "x"}}),
       refused(kBadContent)},
      {"a folder entry",
       raw_zip({RawEntry{"app/", ""}, RawEntry{welmira::APK, build.apk},
                RawEntry{welmira::JAR, build.jar}}),
       refused(kBadContent)},
      {"the application in a folder",
       raw_zip({RawEntry{"app/welmira.apk", build.apk}, RawEntry{welmira::JAR, build.jar}}),
       refused(kBadContent)},
      {"the tool alone", raw_zip({RawEntry{welmira::JAR, build.jar}}), refused(kBadContent)},
      {"a name in another case",
       raw_zip({RawEntry{"Welmira.apk", build.apk}, RawEntry{welmira::JAR, build.jar}}),
       refused(kBadContent)},
      // The reader finds the first of two equal names, extraction leaves the last: either way one
      // of them would go unchecked.
      {"a repeated name, the approved one first",
       raw_zip({RawEntry{welmira::APK, build.apk}, RawEntry{welmira::JAR, build.jar},
                RawEntry{welmira::APK, other_build.apk}}),
       refused(kBadContent)},
      {"a repeated name, the approved one last",
       raw_zip({RawEntry{welmira::APK, other_build.apk}, RawEntry{welmira::JAR, build.jar},
                RawEntry{welmira::APK, build.apk}}),
       refused(kBadContent)},
      {"an entry that fails the CRC test", raw_zip({RawEntry{welmira::APK, build.apk}, damaged}),
       refused(kBadContent)},
      // Readers that walk the local headers find the application twice and no tool.
      {"the tool's record pointing at the application",
       raw_zip({RawEntry{welmira::APK, build.apk}, sharing(RawEntry{welmira::JAR, build.apk}, 0)}),
       refused(kBadContent)},
      {"another build of the application", other_build.package(), refused(kNotApproved)},
      {"another shortcut tool", other_tool.package(), refused(kNotApproved)},
      {"not a ZIP archive", "Welmira i SOS 0.1.20\n", refused(kUnreadable)},
      {"an archive cut short", package.substr(0, package.size() - 10), refused(kUnreadable)},
      {"an empty file", "", refused(kBadSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TempDir dir;
    const OwnTempFolder temp;
    write_file(dir / "welmira.zip", c.bytes);
    EXPECT_EQ(checked(dir / "welmira.zip", build.approved()), c.expected);
    // The folder that the check extracts into is gone, whatever the outcome.
    EXPECT_EQ(temp.names(), std::vector<std::string>{});
  }
}

// The system's temporary folder set to a path where nothing can be made, for one test.
class NowhereToWrite {
 public:
  explicit NowhereToWrite(const std::filesystem::path& file) {
    if (const char* previous = std::getenv("TMPDIR"))
      previous_ = previous;
    write_file(file, "");
    setenv("TMPDIR", (file / "x").c_str(), 1);
  }
  ~NowhereToWrite() {
    if (previous_)
      setenv("TMPDIR", previous_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  NowhereToWrite(const NowhereToWrite&) = delete;
  NowhereToWrite& operator=(const NowhereToWrite&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A small package whose application inflates to much more than the package: another build is
// refused from its digest alone, before anything is written; extraction leaves only approved files.
TEST(PersonalWelmiraPackage, NothingIsWrittenBeforeTheDigestsMatch) {
  const StandInWelmira build;
  const StandInWelmira large{.apk = std::string(16 << 20, '\0')};
  const TempDir dir;
  write_file(dir / "approved.zip", build.package());
  write_file(dir / "other.zip",
             raw_zip({RawEntry{welmira::APK, large.apk, 8}, RawEntry{welmira::JAR, large.jar}}));
  ASSERT_LT(std::filesystem::file_size(dir / "other.zip"), 64u << 10);
  {
    const NowhereToWrite nowhere(dir / "not-a-folder");
    EXPECT_EQ(checked(dir / "approved.zip", build.approved()), "ok");
    EXPECT_EQ(checked(dir / "other.zip", build.approved()), refused(kNotApproved));
  }

  const auto unpacked = [&](const std::filesystem::path& package) {
    const TempDir folder;
    std::string got;
    try {
      unpack_welmira(package, folder.path(), build.approved());
      got = "ok";
    } catch (const ValidationError& e) {
      got = refused(e.what());
    }
    for (const auto& file : std::filesystem::directory_iterator(folder.path()))
      got += " " + file.path().filename().string() + "=" + read_file(file.path()).substr(0, 8);
    return got;
  };
  EXPECT_EQ(unpacked(dir / "other.zip"), refused(kNotApproved));
  const std::string approved = unpacked(dir / "approved.zip");
  EXPECT_TRUE(approved.starts_with("ok ")) << approved;
  EXPECT_NE(approved.find(" welmira.apk=" + build.apk.substr(0, 8)), std::string::npos);
  EXPECT_NE(approved.find(" shortcut-fix.jar=" + build.jar.substr(0, 8)), std::string::npos);
}

TEST(PersonalWelmiraPackage, SizeAndFileTypeComeFirst) {
  const StandInWelmira build;
  const TempDir dir;
  const auto path = dir / "welmira.zip";
  write_file(path, "");
  std::filesystem::resize_file(path, 8'388'609);  // sparse: nothing is written
  EXPECT_EQ(checked(path, build.approved()), refused(kBadSize));
  // At the limit the zeros pass the size step and are no archive.
  std::filesystem::resize_file(path, 8'388'608);
  EXPECT_EQ(checked(path, build.approved()), refused(kUnreadable));

  std::filesystem::create_directory(dir / "folder.zip");
  EXPECT_EQ(checked(dir / "folder.zip", build.approved()), refused(kBadSize));
  EXPECT_EQ(checked(dir / "missing.zip", build.approved()), refused(kBadSize));
}

TEST(PersonalWelmiraPackage, TheKindIsInBothTablesAndBringsItsWholeCheck) {
  EXPECT_EQ(TARGETS.at(welmira::KIND), std::nullopt);
  EXPECT_EQ(LIMITS.at(welmira::KIND), 8'388'608);

  const StandInWelmira build;
  const TempDir dir;
  write_file(dir / "welmira.zip", build.package());
  write_file(dir / "empty.zip", "");
  // The module's own catalogue knows only the deployment's build, which the stand-in is not.
  EXPECT_EQ(outcome(dir / "welmira.zip", welmira::KIND), refused(kNotApproved));
  // Not the size step of the other kinds: the package's own message.
  EXPECT_EQ(outcome(dir / "empty.zip", welmira::KIND), refused(kBadSize));

  const AssetKinds injected = welmira_asset_kinds(build.approved());
  EXPECT_NO_THROW(validate_asset(injected, dir / "welmira.zip", welmira::KIND));
  EXPECT_EQ(injected.targets(), TARGETS);
  EXPECT_EQ(injected.limits(), LIMITS);
}

}  // namespace
}  // namespace drovane::testing

#include "common/error_text.hpp"

#include <gtest/gtest.h>

#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.hpp"
#include "common/temp_dir.hpp"
#include "common/zip_archive.hpp"

namespace drovane {
namespace {

namespace fs = std::filesystem;

TEST(LocalErrorText, CommonFailuresReadInPolishAndOthersKeepTheSystemsText) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {ENOENT, "nie ma takiego pliku ani folderu."},
      {EACCES, "brak uprawnień."},
      {EEXIST, "plik już istnieje."},
      {ENOTDIR, "to nie jest folder."},
      {ENOSPC, "brak miejsca na dysku."},
      {EROFS, "dysk jest tylko do odczytu."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_error_text(c.error), c.text) << c.error;
    EXPECT_EQ(system_error_text(std::error_code(c.error, std::generic_category())), c.text);
  }
  EXPECT_EQ(system_error_text(EDOM), std::generic_category().message(EDOM));
}

TEST(LocalErrorText, TheZipReadersFailuresReachPeopleInPolish) {
  const ScopedTempDir dir("drovane-error-text-");
  const fs::path& folder = dir.path();
  const fs::path text = folder / "mapa.zip";
  std::ofstream(text) << "to tylko tekst\n";
  const fs::path empty = folder / "pusty.zip";
  std::ofstream{empty};

  for (const fs::path& path : {text, empty}) {
    try {
      open_zip(path);
      ADD_FAILURE() << path;
    } catch (const BadArchive& e) {
      EXPECT_STREQ(e.what(), "To nie jest archiwum ZIP.");
    }
  }
  try {
    open_zip(folder / "brak.zip");
    ADD_FAILURE();
  } catch (const LocalIoError& e) {
    EXPECT_EQ(std::string(e.what()),
              (folder / "brak.zip").string() + ": nie ma takiego pliku ani folderu.");
  }
  // An uncommon failure still names what the reader said.
  EXPECT_NE(zip_error_text(ZIP_ER_INTERNAL).find("Nie można odczytać archiwum ZIP ("),
            std::string::npos);
}

}  // namespace
}  // namespace drovane

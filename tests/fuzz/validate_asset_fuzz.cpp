// The personalization asset check on arbitrary icons, wallpapers and boot animations (see
// asset_input.hpp for what the first byte picks). It accepts, or refuses in its own categories,
// and a refusal of its own is one of the messages of that kind.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "asset_input.hpp"
#include "common/errors.hpp"
#include "common/startup.hpp"
#include "common/text.hpp"
#include "personalization/assets.hpp"
#include "scratch_file.hpp"

namespace {

using drovane::testing::AssetInput;

using drovane::testing::scratch;
using drovane::testing::write_scratch;

[[noreturn]] void fail(std::string_view kind, const std::string& what) {
  std::fprintf(stderr, "validate_asset(%.*s): %s\n", static_cast<int>(kind.size()), kind.data(),
               what.c_str());
  std::abort();
}

constexpr std::string_view kSizeMessage = "Zbyt duży lub pusty plik personalizacji.";

bool is_animation_message(std::string_view m) {
  for (const std::string_view known : {
           "Animacja zawiera za dużo plików.",
           "Nieprawidłowy wpis w archiwum animacji.",
           "Animacja wymaga ZIP bez kompresji (Store).",
           "Brak poprawnego desc.txt.",
           "Nieprawidłowy nagłówek desc.txt.",
           "Nieprawidłowe wymiary lub liczba klatek na sekundę.",
           "Nieobsługiwana linia desc.txt. Użyj standardowej animacji p/c.",
           "Nieprawidłowy katalog klatek.",
           "Brak części animacji w desc.txt.",
           "Nieprawidłowa klatka animacji.",
           "Uszkodzona animacja ZIP.",
       }) {
    if (m == known)
      return true;
  }
  // The folder as desc.txt names it, which the part-line rule has checked already.
  if (m.starts_with("Brak klatek w part")) {
    const std::string_view digits = m.substr(18);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return m.starts_with("Plik desc.txt nie jest poprawnym tekstem UTF-8");
}

bool is_message_of(std::string_view kind, std::string_view m) {
  if (m == kSizeMessage)
    return true;
  if (kind == "icon")
    return m == "Ikona wymaga pliku PNG 72 × 72 piksele.";
  if (kind == "wallpaper")
    return m == "Wybierz obraz PNG/JPEG o wymiarach do 8192 pikseli.";
  return is_animation_message(m);
}

// The reader's own texts name entries of the archive: they must still be UTF-8 to reach a reply.
void platform_text(std::string_view kind, const drovane::Error& e) {
  if (drovane::first_invalid_utf8(e.what()))
    fail(kind, std::string("error text is not UTF-8: ") + e.what());
}

void check(std::string_view kind) {
  try {
    drovane::validate_asset(scratch(), kind);
  } catch (const drovane::ValidationError& e) {
    if (!is_message_of(kind, e.what()))
      fail(kind, std::string("unexpected refusal: ") + e.what());
  } catch (const drovane::LocalIoError& e) {
    platform_text(kind, e);
  } catch (const drovane::BadImage& e) {
    platform_text(kind, e);
  } catch (const drovane::BadArchive& e) {
    platform_text(kind, e);
  }
}

}  // namespace

// As every entry point does: libzip's mktime per entry would otherwise reread the zone file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drovane::pin_time_zone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (static_cast<AssetInput>(data[0] % 4)) {
    case AssetInput::icon:
      write_scratch(rest);
      check("icon");
      break;
    case AssetInput::wallpaper:
      write_scratch(rest);
      check("wallpaper");
      break;
    case AssetInput::archive:
      write_scratch(rest);
      check("animation");
      break;
    case AssetInput::entries:
      write_scratch(drovane::testing::raw_zip(drovane::testing::decode_entries(rest)));
      check("animation");
      break;
  }
  return 0;
}

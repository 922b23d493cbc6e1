// drovane-demo: the whole system on this computer, from the relay to the simulated base, with
// every step verified. Exit status 0 only when all of them passed.

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string_view>

#include "common/startup.hpp"
#include "demo/demo.hpp"

namespace {

constexpr std::string_view kUsage = R"(Użycie: drovane-demo [--without-upload] [--real-adb]
       drovane-demo --gui [--gui-exit-after SEKUNDY]

Uruchamia na 127.0.0.1 serwer pośredniczący z jednorazowym certyfikatem TLS, symulowaną bazę
eRUVO, sesję klienta i sesję operatora, a następnie test połączenia, odczyt urządzenia, wysłanie
trzyczęściowej mapy, listę paczek w bazie, zmianę nazwy, pobranie i usunięcie jednej z nich oraz
stan i instalację programu Map z zastępczej paczki serwisowej. Kod wyjścia 0 tylko wtedy, gdy
każdy krok został sprawdzony.

  --without-upload   bez mapy i kroków na jej paczkach w bazie
  --real-adb         klient używa prawdziwego programu adb, który łączy się z symulowaną bazą
                     przez 127.0.0.1 (zamiast fakeadb)
  --gui              zamiast kroków: okno klienta i panel operatora obok siebie na tym samym
                     serwerze i symulowanej bazie (z dostępem root), do przeklikania; panel
                     dostaje klucz i kod klienta, zgodę klika klient; w folderze roboczym
                     probki/ leżą pliki do każdej zakładki narzędzi serwisowych; wymaga ekranu
  --gui-exit-after SEKUNDY
                     z --gui: zamyka oba okna tyle sekund po połączeniu obu stron
)";

}  // namespace

int main(int argc, char** argv) {
  drovane::pin_time_zone();
  drovane::demo::DemoOptions options;
  bool gui = false;
  std::optional<std::chrono::seconds> exit_after;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--without-upload") {
      options.upload = false;
    } else if (arg == "--real-adb") {
      options.real_adb = true;
    } else if (arg == "--gui") {
      gui = true;
    } else if (arg == "--gui-exit-after" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      unsigned seconds = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc() || end != text.data() + text.size() || seconds > 86400) {
        std::cerr << "drovane-demo: nieprawidłowa liczba sekund: " << text << "\n\n" << kUsage;
        return 2;
      }
      exit_after = std::chrono::seconds(seconds);
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "drovane-demo: nieznana opcja: " << arg << "\n\n" << kUsage;
      return 2;
    }
  }
  if (exit_after && !gui) {
    std::cerr << "drovane-demo: --gui-exit-after działa tylko z --gui\n\n" << kUsage;
    return 2;
  }
  if (gui)
    return drovane::demo::run_gui_demo(exit_after);
  return drovane::demo::run_demo(options);
}

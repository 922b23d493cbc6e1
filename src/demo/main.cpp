// drovane-demo: the whole system on this computer, from the relay to the simulated base, with
// every step verified. Exit status 0 only when all of them passed.

#include <iostream>
#include <string_view>

#include "common/startup.hpp"
#include "demo/demo.hpp"

namespace {

constexpr std::string_view kUsage = R"(Użycie: drovane-demo [--without-upload]

Uruchamia na 127.0.0.1 serwer pośredniczący z jednorazowym certyfikatem TLS, symulowaną bazę
eRUVO, sesję klienta i sesję operatora, a następnie test połączenia, odczyt urządzenia, wysłanie
trzyczęściowej mapy, listę paczek w bazie, zmianę nazwy, pobranie i usunięcie jednej z nich oraz
stan i instalację programu Map z zastępczej paczki serwisowej. Kod wyjścia 0 tylko wtedy, gdy
każdy krok został sprawdzony.

  --without-upload   bez mapy i kroków na jej paczkach w bazie
)";

}  // namespace

int main(int argc, char** argv) {
  drovane::pin_time_zone();
  drovane::demo::DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--without-upload") {
      options.upload = false;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "drovane-demo: nieznana opcja: " << arg << "\n\n" << kUsage;
      return 2;
    }
  }
  return drovane::demo::run_demo(options);
}

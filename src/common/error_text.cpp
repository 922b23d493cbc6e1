#include "common/error_text.hpp"

#include "common/text.hpp"

namespace drovane {

namespace {

struct Wording {
  std::errc error;
  const char* text;
};

constexpr Wording kWordings[] = {
    {std::errc::no_such_file_or_directory, "nie ma takiego pliku ani folderu."},
    {std::errc::permission_denied, "brak uprawnień."},
    {std::errc::operation_not_permitted, "operacja niedozwolona."},
    {std::errc::file_exists, "plik już istnieje."},
    {std::errc::not_a_directory, "to nie jest folder."},
    {std::errc::is_a_directory, "to jest folder, nie plik."},
    {std::errc::no_space_on_device, "brak miejsca na dysku."},
    {std::errc::read_only_file_system, "dysk jest tylko do odczytu."},
    {std::errc::file_too_large, "plik jest za duży."},
    {std::errc::filename_too_long, "za długa nazwa pliku."},
    {std::errc::too_many_files_open, "otwarto za dużo plików."},
    {std::errc::device_or_resource_busy, "plik jest zajęty przez inny program."},
    {std::errc::directory_not_empty, "folder nie jest pusty."},
    {std::errc::io_error, "błąd odczytu lub zapisu dysku."},
    {std::errc::not_enough_memory, "za mało pamięci."},
    {std::errc::invalid_argument, "nieprawidłowa nazwa lub ścieżka."},
    {std::errc::cross_device_link, "nie można przenieść pliku na inny dysk."},
};

}  // namespace

std::string system_error_text(const std::error_code& error) {
  for (const Wording& w : kWordings) {
    if (error == w.error)
      return w.text;
  }
  return decode_utf8(error.message());
}

std::string system_error_text(int error) {
  return system_error_text(std::error_code(error, std::generic_category()));
}

}  // namespace drovane

#include "app/tools_format.hpp"

#include <cmath>

#include <QStringList>

#include "common/errors.hpp"

namespace drovane {

namespace {

struct Unit {
  double size;
  const char* name;
};

constexpr Unit kUnits[] = {{1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}};

QString with_comma(double value, int decimals) {
  return QString::number(value, 'f', decimals).replace(QLatin1Char('.'), QLatin1Char(','));
}

// The unit a size of `bytes` is written in; none (bytes) below a kilobyte.
const Unit* unit_for(std::int64_t bytes) {
  for (const Unit& unit : kUnits) {
    if (static_cast<double>(bytes) >= unit.size)
      return &unit;
  }
  return nullptr;
}

QString in_unit(std::int64_t bytes, const Unit* unit) {
  if (unit == nullptr)
    return QString::number(bytes);
  return with_comma(static_cast<double>(bytes) / unit->size, 1);
}

QString unit_name(const Unit* unit) {
  return unit == nullptr ? QStringLiteral("B") : QString::fromLatin1(unit->name);
}

}  // namespace

QString size_text(std::int64_t bytes) {
  const Unit* unit = unit_for(bytes);
  return in_unit(bytes, unit) + QLatin1Char(' ') + unit_name(unit);
}

QString exact_size_text(std::int64_t bytes) {
  QString digits = QString::number(bytes < 0 ? -bytes : bytes);
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
    digits.insert(at, QChar(0x00A0));
  return (bytes < 0 ? QStringLiteral("-") : QString()) + digits + QStringLiteral("\u00A0B");
}

QString bytes_of_text(std::int64_t done, std::int64_t total) {
  const Unit* unit = unit_for(total);
  return QStringLiteral("%1 z %2 %3")
      .arg(in_unit(done, unit), in_unit(total, unit), unit_name(unit));
}

QString duration_text(std::chrono::seconds duration) {
  const long long total = std::max<long long>(0, duration.count());
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  if (hours > 0) {
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
  }
  return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}

QString packages_text(std::size_t count) {
  const std::size_t tens = count % 100;
  const std::size_t ones = count % 10;
  const char* word = count == 1                                             ? "paczka"
                     : (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) ? "paczki"
                                                                            : "paczek";
  return QStringLiteral("%1 %2").arg(count).arg(QString::fromUtf8(word));
}

QString local_check_text(const std::exception_ptr& failure, const QString& file) {
  try {
    std::rethrow_exception(failure);
  } catch (const BadArchive&) {
    return QStringLiteral(
               "%1: to nie jest archiwum ZIP albo plik jest uszkodzony. Wybierz "
               "właściwy plik ZIP.")
        .arg(file);
  } catch (const LocalIoError&) {
    return QStringLiteral(
               "%1: nie można odczytać pliku na tym komputerze. Sprawdź, czy plik "
               "istnieje i czy jest dostępny, i wybierz go ponownie.")
        .arg(file);
  } catch (const BadImage&) {
    return QStringLiteral(
               "%1: obraz jest uszkodzony. Zapisz go ponownie w programie graficznym "
               "i wybierz jeszcze raz.")
        .arg(file);
  } catch (const std::exception& refused) {
    return QStringLiteral("%1: %2").arg(file, QString::fromUtf8(refused.what()));
  }
}

QString with_next_step(const QString& refusal) {
  struct Hint {
    const char* start;  // of the client's text
    const char* next;
  };
  static const Hint kHints[] = {
      {"Brak paczki Map w Panelu Klienta",
       "Przyczyna: instalacja Pomocy zdalnej u klienta nie zawiera pliku programu Map. Co dalej: "
       "poproś klienta o zainstalowanie aktualnej Pomocy zdalnej i połącz się ponownie."},
      {"Brak nakładki w Panelu Klienta",
       "Przyczyna: instalacja Pomocy zdalnej u klienta nie zawiera nakładki językowej. Co dalej: "
       "poproś klienta o zainstalowanie aktualnej Pomocy zdalnej i połącz się ponownie."},
      {"Brak APK Welmiry/SOS w Panelu Klienta",
       "Przyczyna: instalacja Pomocy zdalnej u klienta nie zawiera Welmiry i SOS. Co dalej: "
       "poproś klienta o zainstalowanie aktualnej Pomocy zdalnej i połącz się ponownie."},
      {"Brak kompletnego pakietu Pomocy eRUVO",
       "Przyczyna: instalacja Pomocy zdalnej u klienta nie zawiera wszystkich plików Pomocy "
       "eRUVO. Co dalej: poproś klienta o zainstalowanie aktualnej Pomocy zdalnej."},
      {"Plik serwisowy nie przeszedł kontroli integralności",
       "Przyczyna: plik u klienta różni się od zatwierdzonego i nie został użyty. Co dalej: "
       "klient powinien ponownie zainstalować Pomoc zdalną z oficjalnego instalatora."},
      {"ADB klienta nie uzyskało uprawnień root",
       "Przyczyna: system bazy nie daje dostępu root przez USB. Co dalej: sprawdź, czy baza ma "
       "serwisową wersję systemu; bez niej tej zmiany nie można wykonać zdalnie."},
      {"Nakładka jest przeznaczona dla eRUVO 6.2.4/6.2.6",
       "Co dalej: zaktualizuj aplikację eRUVO w bazie do wersji 6.2.4 lub 6.2.6 i spróbuj "
       "ponownie."},
  };
  for (const Hint& hint : kHints) {
    if (refusal.startsWith(QString::fromUtf8(hint.start)))
      return refusal + QLatin1Char('\n') + QString::fromUtf8(hint.next);
  }
  return refusal;
}

}  // namespace drovane

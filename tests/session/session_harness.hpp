#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "session/connection.hpp"
#include "session/settings.hpp"

namespace drovane::testing {

using Event = std::pair<std::string, Json>;
using Events = std::vector<Event>;

// Records the events of one session from its thread; `react`, when set, sees each event right
// after it was recorded (on the session's thread) and may submit commands.
class EventLog {
 public:
  Emit emitter();
  Events events() const;
  std::function<void(const std::string& kind, const Json& data)> react;

 private:
  mutable std::mutex mutex_;
  Events events_;
};

// Runs the session on this thread. When it has not ended within `limit`, the test fails and the
// session is stopped, so that a fault shows as a failure rather than a hang.
void run_session(Connection& connection, const std::string& code = "", const std::string& key = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// Defaults with the waits that a failing test would otherwise sit through shortened.
SessionSettings quick_settings();

inline constexpr char kEnded[] = "Sesja zakończona. Kolejne połączenie wymaga nowego kodu i zgody.";
inline constexpr char kWaiting[] = "Oczekiwanie na połączenie i zgodę klienta…";
inline constexpr char kDetecting[] = "Wykrywanie bazy przez USB…";
inline constexpr char kConsentText[] =
    "Serwis Drovane prosi o dostęp do bazy: informacje, mapy, personalizacja, nakładka językowa "
    "oraz instalacja Welmiry i SOS. Kliknij Zezwól, aby rozpocząć pomoc.";
inline constexpr char kUnsupported[] = "Ta operacja nie jest obsługiwana w wersji testowej.";
inline constexpr char kAwaitingDevice[] = "Oczekiwanie na odpowiedź urządzenia…";
inline constexpr char kReadingBase[] = "Serwis odczytuje informacje o bazie…";
inline constexpr char kLinkBroken[] = "Przerwano połączenie lub przekroczono czas oczekiwania.";
inline constexpr char kServiceKey[] = "0123456789abcdef0123456789abcdef01234567";

// The client's events from detection to the consent request, for the scripted device...
Events client_opening(const std::string& code);
// ...and for a base that gives the information record `device`.
Events client_opening(const std::string& code, const Json& device);

// `events` followed by `more`.
Events with(Events events, const Events& more);

}  // namespace drovane::testing

// drovane-relay: the relay server both roles meet at. Parses its flags and runs RelayServer until
// SIGINT or SIGTERM; `drovane-relay hash-key [LABEL]` turns a key file on standard input into a
// line of the operator keys file; `drovane-relay verify-log --audit-key KEY FILE` follows an audit
// log's chain.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/audit.hpp"
#include "relay/operator_keys.hpp"
#include "relay/relay_server.hpp"
#include "relay/secrets.hpp"

namespace {

using drovane::RelayOptions;

constexpr std::string_view kUsage = R"(Użycie:
  drovane-relay [opcje]
  drovane-relay hash-key [ETYKIETA] < plik_klucza
  drovane-relay verify-log --audit-key KLUCZ DZIENNIK
                            sprawdza, czy dziennika zdarzeń nie zmieniono

Opcje:
  --listen HOST:PORT        adres nasłuchu (domyślnie 127.0.0.1:8443; port 0: dowolny wolny)
  --prefix ŚCIEŻKA          prefiks adresów (domyślnie /remote/)
  --tls-cert PLIK           certyfikat TLS (PEM, łańcuch); razem z --tls-key
  --tls-key PLIK            klucz prywatny TLS (PEM); bez obu: zwykłe HTTP za pośrednikiem TLS
  --operator-keys PLIK      plik kluczy operatorów (wymagany): "SHA256 [etykieta]" w wierszu
  --code-ttl SEKUNDY        ważność kodu do połączenia obu stron (domyślnie 300)
  --claim-ttl SEKUNDY       ważność kodu, z którym klient się nie połączył (domyślnie 60)
  --consent-timeout SEKUNDY czas klienta na odpowiedź na prośbę o zgodę (domyślnie 180)
  --code-prefix HEX         pierwszy znak każdego kodu (jeden znak 0-9A-F), gdy kilka serwerów
                            stoi za jednym pośrednikiem kierującym po kodzie
  --session-rate N          sesje na minutę z jednego adresu (domyślnie 20; 0: bez limitu)
  --pending-per-address N   kody jednego adresu czekające na połączenie (domyślnie 3)
  --max-failures N          odrzucone żądania na minutę przed blokadą adresu (domyślnie 6)
  --lockout SEKUNDY         czas blokady adresu (domyślnie 300)
  --connections-per-address N
                            otwarte połączenia jednego adresu (domyślnie 32)
  --requests-per-connection N
                            żądania HTTP w jednym połączeniu (domyślnie 100)
  --max-pending N           kody czekające na połączenie obu stron (domyślnie 1000)
  --max-sessions N          wszystkie żywe kody (domyślnie 5000)
  --unknown-code-budget N   odpowiedzi „nieznany kod” na minutę dla wszystkich adresów razem
                            (domyślnie 1000)
  --max-connections N       otwarte połączenia; przy tylu najstarsze bezczynne ustępuje nowemu
                            (domyślnie według limitu deskryptorów)
  --max-tracked-addresses N liczone adresy (domyślnie 100000); ponad to nowe nie są liczone
  --trust-forwarded-for     adres klienta z X-Forwarded-For (tylko za własnym pośrednikiem)
  --audit-log PLIK          dziennik zdarzeń do pliku (dopisywanie); domyślnie standardowe wyjście błędów
  --audit-key PLIK          klucz łańcucha dziennika (domyślnie audit-key obok pliku kluczy
                            operatorów; brakujący zostaje utworzony); nie trafia do dziennika
)";

// Kept outside std::exception so that main can tell the two apart: a mistake on the command line
// prints its message with the usage text and returns 2, while a failure at run time prints the
// message alone and returns 1.
struct UsageError {
  std::string message;
};

// The whole text must be a decimal number from 0 to `max`. from_chars takes no plus sign or
// leading space, and no minus for an unsigned type, so "-1" and "+5" fail at once; for "12x" it
// stops before the x, which the comparison with the end catches; too many digits give an error
// code instead of wrapping round.
unsigned long number(std::string_view flag, std::string_view text, unsigned long max) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) {
    throw UsageError{"Nieprawidłowa wartość " + std::string(flag) + ": " + std::string(text)};
  }
  return value;
}

// Splits at the last colon, as an IPv6 host has colons of its own: "[::1]:8443" gives the host ::1
// and the port 8443. A missing host (":8443") is refused here, a missing port ("localhost:") by
// number().
void parse_listen(std::string_view text, RelayOptions& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw UsageError{"--listen oczekuje HOST:PORT, otrzymano: " + std::string(text)};
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  options.host = std::string(host);
  options.port = static_cast<std::uint16_t>(number("--listen", text.substr(colon + 1), 65535));
}

struct Parsed {
  RelayOptions options;
  std::optional<std::string> audit_file;
  std::optional<std::filesystem::path> audit_key_file;
};

// Shorter keys than this are refused: the chain is only as strong as its key.
constexpr std::size_t kMinAuditKey = 32;

// The audit key in `file`; with `create`, a missing file is made with a fresh key, readable by
// its owner only.
std::string audit_key(const std::filesystem::path& file, bool create) {
  std::ifstream in(file, std::ios::binary);
  if (!in && create) {
    // Written aside and linked into place: relays started together find either no key or a
    // whole one, and the first to link it wins.
    const std::filesystem::path aside = file.string() + "." + std::to_string(::getpid());
    // The mode is given as the file is created, not by a later chmod, so a new file has no moment
    // in which others could open it.
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      throw std::runtime_error("nie można utworzyć klucza dziennika " + file.string());
    const std::string key = drovane::random_client_token() + "\n";
    // The bytes are forced to disk before the final name exists, so that a crash in between does
    // not leave a key file that is empty or cut short. A short write counts as a failure too.
    const bool written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link refuses to replace an existing name, where rename would. When two relays start at once,
    // the second gets EEXIST, which is no error: the first one's key stays and is read below.
    const bool linked = written && ::link(aside.c_str(), file.c_str()) == 0;
    // Saved at once, as the unlink below may overwrite errno.
    const int link_error = errno;
    ::unlink(aside.c_str());
    if (!written || (!linked && link_error != EEXIST))
      throw std::runtime_error("nie można zapisać klucza dziennika " + file.string());
    if (linked) {
      std::cerr << "drovane-relay: utworzono klucz dziennika zdarzeń " << file.string()
                << std::endl;
    }
    // Read back from the file rather than kept from memory, since the key in it may be another
    // relay's. A successful open also clears the failure state left by the first attempt.
    in.open(file, std::ios::binary);
  }
  if (!in)
    throw std::runtime_error("nie można odczytać klucza dziennika " + file.string());
  std::string key((std::istreambuf_iterator<char>(in)), {});
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
    key.pop_back();
  // Measured after trimming, so blanks at the end do not lengthen a key: 31 characters and a
  // newline are refused.
  if (key.size() < kMinAuditKey) {
    throw std::runtime_error("klucz dziennika w " + file.string() +
                             " jest za krótki (co najmniej " + std::to_string(kMinAuditKey) +
                             " znaków)");
  }
  return key;
}

// Goes through the arguments once, left to right; a flag given twice keeps its last value. No file
// is opened here, and rules beyond the form of a single value are left to the RelayServer
// constructor: that the TLS certificate and key come together, and that the code prefix is at most
// one hex digit.
Parsed parse_flags(const std::vector<std::string_view>& args) {
  Parsed parsed;
  RelayOptions& o = parsed.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inline_value;
    // Splits at the first "=", so a value may contain more of them: "--prefix=/a=b/" gives
    // "/a=b/".
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Fetches the value on demand and moves `i` past it when it is a separate argument, so a flag
    // must call this only once. The next argument is taken whatever it looks like: in "--prefix
    // --tls-key" the prefix becomes "--tls-key".
    const auto value = [&]() -> std::string_view {
      if (inline_value)
        return *inline_value;
      if (i + 1 >= args.size())
        throw UsageError{"Brak wartości dla " + std::string(flag)};
      return args[++i];
    };
    // At most one year, 31536000 seconds. `min` is 0 or 1 in the calls below, which is why the
    // message can speak of zero.
    const auto seconds = [&](unsigned long min) {
      const unsigned long v = number(flag, value(), 86400UL * 365);
      if (v < min)
        throw UsageError{std::string(flag) + " musi być większe od zera."};
      return std::chrono::seconds(v);
    };
    const auto count = [&] { return static_cast<int>(number(flag, value(), 1000000000UL)); };
    if (flag == "--listen") {
      parse_listen(value(), o);
    } else if (flag == "--prefix") {
      o.prefix = std::string(value());
    } else if (flag == "--tls-cert") {
      o.tls_cert = std::string(value());
    } else if (flag == "--tls-key") {
      o.tls_key = std::string(value());
    } else if (flag == "--operator-keys") {
      o.operator_keys = std::string(value());
    } else if (flag == "--code-ttl") {
      o.code_ttl = seconds(1);
    } else if (flag == "--claim-ttl") {
      o.claim_ttl = seconds(1);
    } else if (flag == "--consent-timeout") {
      o.consent_timeout = seconds(1);
    } else if (flag == "--pending-per-address") {
      o.pending_per_address = count();
    } else if (flag == "--connections-per-address") {
      o.connections_per_address = count();
    } else if (flag == "--requests-per-connection") {
      o.requests_per_connection = count();
    } else if (flag == "--unknown-code-budget") {
      o.unknown_code_budget = count();
    } else if (flag == "--max-tracked-addresses") {
      o.max_tracked_addresses = count();
    } else if (flag == "--max-connections") {
      o.max_connections = count();
    } else if (flag == "--code-prefix") {
      o.code_prefix = std::string(value());
    } else if (flag == "--session-rate") {
      o.sessions_per_window = count();
    } else if (flag == "--max-failures") {
      o.failures_per_window = count();
    } else if (flag == "--lockout") {
      o.lockout = seconds(0);
    } else if (flag == "--max-pending") {
      o.max_pending = count();
    } else if (flag == "--max-sessions") {
      o.max_sessions = count();
    } else if (flag == "--trust-forwarded-for" && !inline_value) {
      // A switch without a value: "--trust-forwarded-for=no" does not match this case and ends as
      // an unknown option instead of turning the trust on.
      o.trust_forwarded_for = true;
    } else if (flag == "--audit-log") {
      parsed.audit_file = std::string(value());
    } else if (flag == "--audit-key") {
      parsed.audit_key_file = std::filesystem::path(std::string(value()));
    } else {
      throw UsageError{"Nieznana opcja: " + std::string(args[i])};
    }
  }
  if (o.operator_keys.empty())
    throw UsageError{"Podaj --operator-keys."};
  return parsed;
}

// Only the label is an argument; the key comes from standard input, which keeps it out of this
// command's entry in the process list. Returns 1 when the input holds no usable key.
int hash_key(const std::vector<std::string_view>& args) {
  if (args.size() > 1) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string content(std::istreambuf_iterator<char>(std::cin), {});
  const auto key = drovane::key_from_key_file(content);
  if (!key) {
    std::cerr << "drovane-relay: na wejściu nie ma klucza serwisowego (40 do 256 znaków bez "
                 "odstępów, sam albo w wierszu OPERATOR_KEY=).\n";
    return 1;
  }
  std::cout << drovane::keys_file_line(*key, args.empty() ? std::string_view() : args[0]) << '\n';
  return 0;
}

// Takes one file and one --audit-key, in either order. Returns 0 only when the check finds the log
// intact, 1 when it is empty, cannot be opened or has faults, and 2 for wrong arguments, so a
// script can go by the status.
int verify_log(const std::vector<std::string_view>& args) {
  std::optional<std::string> file;
  std::optional<std::filesystem::path> key_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--audit-key" && i + 1 < args.size() && !key_file) {
      key_file = std::filesystem::path(std::string(args[++i]));
    } else if (!file && !args[i].starts_with("--")) {
      file = std::string(args[i]);
    } else {
      // A repeated, unknown or incomplete argument clears the file, so that the test below prints
      // the usage even if a file name came first.
      file.reset();
      break;
    }
  }
  if (!file || !key_file) {
    std::cerr << kUsage;
    return 2;
  }
  // Without `create`: a freshly made key could not confirm a log that was written with another
  // one.
  const std::string key = audit_key(*key_file, false);
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    std::cerr << "drovane-relay: nie można otworzyć dziennika " << *file << '\n';
    return 1;
  }
  const drovane::AuditLogCheck check = drovane::check_audit_log(in, key);
  if (check.lines == 0) {
    std::cout << "drovane-relay: " << *file << ": dziennik jest pusty.\n";
    return 1;
  }
  using Fault = drovane::AuditLogCheck::Fault;
  // Bounds the output for a badly damaged log: with 25 problems, 20 are listed and the line after
  // the loop counts the other 5.
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < check.problems.size() && i < kShown; ++i) {
    const auto& problem = check.problems[i];
    std::cout << "drovane-relay: " << *file << ", wiersz " << problem.line << ": "
              << (problem.fault == Fault::changed
                      ? "wiersz zmieniony albo wiersze przed nim usunięte lub przestawione."
                  : problem.fault == Fault::damaged
                      ? "wiersz uszkodzony (urwany albo za długi)."
                      : "poprzedni przebieg serwera nie zapisał końca dziennika (przerwał pracę "
                        "albo wiersze przed tym usunięto).")
              << '\n';
  }
  if (check.problems.size() > kShown) {
    std::cout << "drovane-relay: " << *file << ": i " << check.problems.size() - kShown
              << " dalszych.\n";
  }
  // Reported apart from the numbered problems, since a relay that is still writing the log leaves
  // it without an end mark too.
  if (!check.ended) {
    std::cout << "drovane-relay: " << *file << ", wiersz " << check.lines
              << ": po nim brak znacznika końca: wiersze z końca usunięto, albo serwer wciąż pisze "
                 "lub przerwał pracę.\n";
  }
  if (!check.intact())
    return 1;
  std::cout << "drovane-relay: " << *file << ": dziennik nienaruszony (" << check.lines
            << " wierszy).\n";
  return 0;
}

// Every peer holds a descriptor: take what the system allows rather than the usual 1024.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Every forwarded frame is a heap block of up to 1 MiB that lives for a moment. By default glibc
// hands such blocks back to the system at once and faults fresh pages in for the next frame,
// which costs more than the forwarding itself; keep them, and return what is idle from time to
// time instead.
void keep_frame_memory() {
  // Blocks under 4 MiB now come from the heap instead of a mapping of their own, and up to 64 MiB
  // of free memory at its top is kept. The timer in serve() gives idle memory back through
  // malloc_trim.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// Runs the relay until a signal stops it. The audit key, the state of the chain and the log file
// are settled first, because the options are moved into the server and can only be read from then
// on.
int serve(Parsed parsed) {
  // Without --audit-key the key lies beside the operator keys: for /etc/relay/keys that is
  // /etc/relay/audit-key, for a bare file name it is in the working directory.
  parsed.options.audit_key = audit_key(
      parsed.audit_key_file.value_or(parsed.options.operator_keys.parent_path() / "audit-key"),
      true);
  std::shared_ptr<std::FILE> audit_file;
  if (parsed.audit_file) {
    // A log that is appended to goes on with its chain.
    const drovane::AuditLogTail tail = drovane::audit_log_tail(*parsed.audit_file);
    parsed.options.audit_chain = tail.chain;
    // The deleter runs even when fopen returned null, hence its own check. The audit callback
    // holds a copy of the pointer, so the file stays open for as long as the callback exists.
    audit_file.reset(std::fopen(parsed.audit_file->c_str(), "a"), [](std::FILE* f) {
      if (f)
        std::fclose(f);
    });
    if (!audit_file) {
      std::cerr << "drovane-relay: nie można otworzyć dziennika " << *parsed.audit_file << '\n';
      return 1;
    }
    // The line the last run was cut off in stays on its own.
    if (tail.cut)
      std::fputc('\n', audit_file.get());
    parsed.options.audit = [audit_file](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), audit_file.get());
      std::fputc('\n', audit_file.get());
      std::fflush(audit_file.get());
    };
  }
  // Has to come before the server is constructed: when max_connections is 0, RelayServer derives
  // its bound from the soft limit in force at that moment.
  raise_descriptor_limit();
  keep_frame_memory();
  // The loop outlives the server: the server's sockets and timers belong to it.
  boost::asio::io_context loop(1);
  drovane::RelayServer server(std::move(parsed.options));
  server.start(loop);
  const RelayOptions& o = server.options();
  std::cerr << "drovane-relay: nasłuchuję na " << o.host << ":" << server.port() << " ("
            << (server.tls() ? "HTTPS" : "HTTP") << "), prefiks " << o.prefix << std::endl;
  if (!server.tls()) {
    std::cerr << "drovane-relay: bez --tls-cert i --tls-key serwer mówi zwykłym HTTP; wystawiaj "
                 "go tylko za pośrednikiem TLS."
              << std::endl;
  }
  boost::asio::steady_timer trim(loop);
  // Arms itself again after each run, about every 30 seconds. The lambdas capture by reference,
  // which holds because these locals live until loop.run() has returned.
  std::function<void()> trim_later = [&] {
    trim.expires_after(std::chrono::seconds(30));
    trim.async_wait([&](boost::system::error_code ec) {
      if (ec)
        return;
      malloc_trim(0);
      trim_later();
    });
  };
  trim_later();
  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  // loop.run() returns only when no work is left, so stopping the server is not enough: the trim
  // timer would go on renewing itself and hold the process. Cancelling it makes its handler see an
  // error and return without arming it again.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec)
      return;
    std::cerr << "drovane-relay: zatrzymuję." << std::endl;
    trim.cancel();
    server.stop();
  });
  loop.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    // Subcommands and the help flags are recognised only as the first argument; parse_flags has no
    // case for them.
    if (!args.empty() && args[0] == "hash-key") {
      return hash_key(std::vector<std::string_view>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && args[0] == "verify-log") {
      return verify_log(std::vector<std::string_view>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      std::cout << kUsage;
      return 0;
    }
    return serve(parse_flags(args));
  } catch (const UsageError& e) {
    std::cerr << "drovane-relay: " << e.message << "\n\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "drovane-relay: " << e.what() << '\n';
    return 1;
  }
}

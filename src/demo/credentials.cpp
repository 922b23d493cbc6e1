#include "demo/credentials.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include <openssl/rand.h>

#include "common/async.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "demo/demo_error.hpp"
#include "device/process.hpp"

namespace drovane::demo {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kOpensslDeadline{30};

// The extensions both certificates get, independent of the system's openssl.cnf.
constexpr std::string_view kOpensslConfig = R"([req]
distinguished_name = subject
prompt = no

[subject]
CN = Drovane demo

[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw DemoError("Generator liczb losowych OpenSSL zawiódł.");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

// Creates `path` for this user only (it must not exist yet) and writes `content` into it.
void write_private_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw DemoError("Nie można zapisać pliku " + path.string() + ": " + std::strerror(errno));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      throw DemoError("Nie można zapisać pliku " + path.string() + ": " + std::strerror(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    throw DemoError("Nie można zapisać pliku " + path.string() + ": " + std::strerror(errno));
}

void openssl(std::vector<std::string> args) {
  const fs::path program = find_program("openssl");
  ProcessOutput output;
  try {
    output = run_blocking(run_process(program, args, kOpensslDeadline));
  } catch (const TimeoutExpired&) {
    throw DemoError("Polecenie openssl " + args.front() + " nie zakończyło się w czasie.");
  } catch (const LocalIoError& e) {
    throw DemoError("Nie można uruchomić polecenia openssl (" + std::string(e.what()) +
                    "). Uruchom scripts/setup.");
  }
  if (output.exit_status != 0) {
    throw DemoError("Polecenie openssl " + args.front() +
                    " zawiodło: " + cut(strip(decode_utf8(output.err))));
  }
}

}  // namespace

DemoCertificates make_certificates(const fs::path& folder) {
  const fs::path config = folder / "openssl.cnf";
  const fs::path ca_key = folder / "ca-key.pem";
  const fs::path request = folder / "server.csr";
  DemoCertificates made{folder / "ca.pem", folder / "server-cert.pem", folder / "server-key.pem"};
  write_private_file(config, kOpensslConfig);

  openssl({"req", "-config", config.string(), "-x509", "-extensions", "ca", "-newkey", "ec",
           "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc", "-days", "1", "-subj",
           "/CN=Drovane demo CA", "-keyout", ca_key.string(), "-out", made.ca_file.string()});
  openssl({"req", "-config", config.string(), "-new", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:prime256v1", "-noenc", "-subj", "/CN=127.0.0.1", "-keyout",
           made.key_file.string(), "-out", request.string()});
  openssl({"x509", "-req", "-in", request.string(), "-CA", made.ca_file.string(), "-CAkey",
           ca_key.string(), "-set_serial", "0x" + random_hex(16), "-days", "1", "-sha256",
           "-extfile", config.string(), "-extensions", "server", "-out", made.cert_file.string()});

  std::error_code ec;
  fs::remove(ca_key, ec);
  fs::remove(request, ec);
  return made;
}

OperatorCredentials make_operator_key(const fs::path& folder) {
  OperatorCredentials made{random_hex(32), folder / "operator-keys.txt"};
  // The relay keeps only the key's digest, as in production.
  write_private_file(made.keys_file, sha256_hex(made.key) + " demo\n");
  return made;
}

}  // namespace drovane::demo

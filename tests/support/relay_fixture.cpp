#include "support/relay_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "relay/operator_keys.hpp"

namespace drovane::testing {

namespace {

std::filesystem::path make_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "drovane-relay-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("RelayFixture: mkdtemp failed");
  return pattern;
}

}  // namespace

RelayFixture::RelayFixture(std::function<void(RelayOptions&)> adjust) : folder_(make_folder()) {
  try {
    certificates_ = make_test_certificates(folder_);
    const auto keys = folder_ / "operator-keys.txt";
    std::ofstream(keys) << keys_file_line(kTestOperatorKey, "test-operator") << '\n';

    RelayOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.prefix = "/remote/";
    options.tls_cert = certificates_.cert_file;
    options.tls_key = certificates_.key_file;
    options.operator_keys = keys;
    options.shutdown_grace = std::chrono::seconds(1);
    options.audit = [this](std::string_view line) {
      const std::lock_guard lock(audit_mutex_);
      audit_.emplace_back(line);
    };
    if (adjust)
      adjust(options);

    if (const char* previous = std::getenv("SSL_CERT_FILE"))
      previous_cert_file_ = previous;
    setenv("SSL_CERT_FILE", certificates_.ca_file.c_str(), 1);
    server_ = std::make_unique<RelayServer>(std::move(options));
    server_->start_thread();
  } catch (...) {
    tear_down();
    throw;
  }
}

RelayFixture::~RelayFixture() {
  tear_down();
}

void RelayFixture::tear_down() {
  server_.reset();
  if (previous_cert_file_) {
    setenv("SSL_CERT_FILE", previous_cert_file_->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string RelayFixture::base_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         server_->options().prefix;
}

std::uint16_t RelayFixture::port() const {
  return server_->port();
}

bool RelayFixture::tls() const {
  return server_->tls();
}

std::vector<std::string> RelayFixture::audit_lines() const {
  const std::lock_guard lock(audit_mutex_);
  return audit_;
}

}  // namespace drovane::testing

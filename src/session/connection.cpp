#include "session/connection.hpp"

#include <cstdlib>

#include "device/device.hpp"
#include "session/controller.hpp"
#include "session/procedures.hpp"

#ifndef DROVANE_RELAY_URL_DEFAULT
#error "DROVANE_RELAY_URL_DEFAULT names the deployment's relay base URL"
#endif

namespace drovane {

namespace {

// Every relay address is formed by appending to the base, so it ends with "/".
std::string with_slash(std::string url) {
  if (!url.empty() && url.back() != '/')
    url += '/';
  return url;
}

}  // namespace

struct Connection::Impl {
  std::unique_ptr<SessionController> session;
};

Connection::Connection(std::string role, Emit emit, std::shared_ptr<Device> device,
                       std::string base_url)
    : Connection(std::move(role), std::move(emit), std::move(device), std::move(base_url),
                 SessionSettings{}) {}

Connection::Connection(std::string role, Emit emit, std::shared_ptr<Device> device,
                       std::string base_url, const SessionSettings& settings)
    : Connection(std::move(role), std::move(emit), std::move(device), std::move(base_url), settings,
                 operator_procedures()) {}

Connection::Connection(std::string role, Emit emit, std::shared_ptr<Device> device,
                       std::string base_url, const SessionSettings& settings,
                       OperatorProcedures procedures)
    : impl_(std::make_unique<Impl>()) {
  impl_->session = std::make_unique<SessionController>(
      std::move(role), std::move(emit), std::move(device), with_slash(std::move(base_url)),
      settings, std::move(procedures), ready_);
}

Connection::~Connection() = default;

void Connection::submit(const Json& cmd) {
  impl_->session->submit(cmd);
}

void Connection::run(const std::string& code, const std::string& key) {
  impl_->session->run(code, key);
}

std::string Connection::default_relay_url() {
  const char* configured = std::getenv("DROVANE_RELAY_URL");
  if (configured != nullptr && *configured != '\0')
    return with_slash(configured);
  return DROVANE_RELAY_URL_DEFAULT;
}

}  // namespace drovane

#include "meeting.hpp"

#include "device/device.hpp"

namespace drovane::testing {

Meeting::Meeting(RelayFixture& relay, std::shared_ptr<Device> device,
                 const SessionSettings& settings) {
  client = std::make_unique<Connection>("client", client_log.emitter(), std::move(device),
                                        relay.base_url(), settings);
  op = std::make_unique<Connection>("operator", operator_log.emitter(), nullptr, relay.base_url(),
                                    settings);
  client_log.react = [this](const std::string& kind, const Json& data) {
    if (kind == "code")
      start_operator(data.get<std::string>());
    if (kind == "consent")
      client->submit(customer_answer);
    if (client_react)
      client_react(kind, data);
  };
}

Meeting::~Meeting() {
  if (operator_thread_.joinable())
    operator_thread_.join();
}

void Meeting::run() {
  run_session(*client);
  if (operator_thread_.joinable())
    operator_thread_.join();
}

std::string Meeting::code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

void Meeting::start_operator(const std::string& code) {
  {
    std::lock_guard lock(mutex_);
    code_ = code;
  }
  const std::string typed = code.substr(0, 5) + "-" + code.substr(5);
  operator_thread_ =
      std::thread([this, typed] { run_session(*op, typed, std::string(kTestOperatorKey)); });
}

Events operator_ready() {
  return {{"status", kWaiting}, {"ready", "Połączono z klientem."}};
}

}  // namespace drovane::testing

#include "app/connection_session.hpp"

#include <utility>

#include "device/device.hpp"
#include "session/connection.hpp"

namespace drovane {

namespace {

class ConnectionSession final : public Session {
 public:
  ConnectionSession(const std::string& role, Emit emit, std::shared_ptr<Device> device,
                    const SessionSettings& settings)
      : connection_(role, std::move(emit), std::move(device), Connection::default_relay_url(),
                    settings) {}

  void submit(const Json& cmd) override { connection_.submit(cmd); }
  void run(const std::string& code, const std::string& key) override { connection_.run(code, key); }
  bool ready() const override { return connection_.ready(); }

 private:
  Connection connection_;
};

}  // namespace

SessionFactory connection_sessions() {
  return connection_sessions(SessionSettings{});
}

SessionFactory connection_sessions(const SessionSettings& settings) {
  return [settings](const std::string& role, Emit emit) -> std::unique_ptr<Session> {
    std::shared_ptr<Device> device;
    if (role == kClientRole)
      device = std::make_shared<Device>();
    return std::make_unique<ConnectionSession>(role, std::move(emit), std::move(device), settings);
  };
}

}  // namespace drovane

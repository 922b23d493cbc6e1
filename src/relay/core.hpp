#pragma once

// The relay's state and rules, apart from the wire: codes and their life, admission of the two
// roles, consent, forwarding and the limits. Connections (connection.cpp) feed it; everything
// runs on the relay's one loop thread, without locks.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/async.hpp"
#include "relay/audit.hpp"
#include "relay/limits.hpp"
#include "relay/operator_keys.hpp"
#include "relay/relay_server.hpp"

namespace drovane {

enum class Role { client, op };

// Why a connection is closed, which picks its close code.
enum class CloseKind { normal, going_away, policy, too_big };

// One WebSocket connection as the core sees it. Frames go out in the order they were queued.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues a frame; never waits.
  virtual void send(std::string bytes, bool binary) = 0;
  // Queues a binary frame, then waits while more than the forwarding window is queued (or until
  // the connection is gone), so a fast sender cannot pile up memory here.
  virtual Task<void> forward(std::string bytes) = 0;
  // Queues the closing handshake after the frames already queued; later frames are dropped.
  virtual void close(CloseKind kind) = 0;
  // Cuts the connection at once.
  virtual void abort() = 0;
};

struct RelaySession {
  enum class Stage { waiting, consent, ready, ended };

  RelaySession(asio::any_io_executor ex, std::string code, std::string token_digest)
      : code(std::move(code)), token_digest(std::move(token_digest)), expiry(ex) {}

  struct Slot {
    bool reserved = false;  // admitted, WebSocket opening under way
    std::shared_ptr<Peer> peer;
    std::string address;
  };

  Slot& slot(Role role) { return role == Role::client ? client : op; }

  std::string code;
  std::string token_digest;
  // Tells the audit lines of one session apart, as the code is masked there.
  std::uint64_t number = 0;
  // The address group that asked for the code, and its wider prefixes; their pending codes are
  // counted.
  std::string owner;
  std::vector<std::string> owner_prefixes;
  Clock::time_point created;
  // Runs out the code (while waiting) or the consent request (while asking).
  asio::steady_timer expiry;
  Stage stage = Stage::waiting;
  // The client has connected at least once: the code lives its whole time.
  bool claimed = false;
  bool paired = false;
  Slot client;
  Slot op;
  std::string operator_name;
  std::uint64_t client_to_operator = 0;
  std::uint64_t operator_to_client = 0;
};

// The JSON body of a refusal.
std::string error_body(std::string_view reason);

struct HttpAnswer {
  int status = 200;
  std::string body;                // JSON
  std::optional<int> retry_after;  // seconds, for 429
  bool www_authenticate = false;   // for 401
};

// The verdict on a WebSocket opening. Admitted (status 101): the role's slot is reserved and the
// caller must follow with attach() or release(). Otherwise `answer` is the refusal to send.
struct Admission {
  HttpAnswer answer;
  std::shared_ptr<RelaySession> session;
  Role role = Role::client;

  bool admitted() const { return answer.status == 101; }
};

class RelayCore {
 public:
  RelayCore(asio::any_io_executor ex, const RelayOptions& options, OperatorKeys keys);

  const RelayOptions& options() const { return options_; }
  AuditLog& audit() { return audit_; }
  bool stopping() const { return stopping_; }

  // POST {prefix}sessions
  HttpAnswer create_session(const std::string& address);

  // GET {prefix}ws/{code}/{role}; `authorization` is the header's value, empty when absent.
  Admission admit(const std::string& address, std::string_view code, std::string_view role,
                  std::string_view authorization);
  void release(const Admission& admission);
  // The admitted role's connection is open.
  void attach(const Admission& admission, std::shared_ptr<Peer> peer);

  // A text or binary frame read from `role` of `session`.
  void on_text(RelaySession& session, Role role, std::string_view text);
  Task<void> on_binary(RelaySession& session, Role role, std::string bytes);

  // The role's connection has ended (closed by the peer or dropped), or is being closed for a
  // frame too big.
  void left(RelaySession& session, Role role, bool frame_too_big);

  // Refusals that never reach admit() (malformed requests, wrong paths) still count against the
  // address, unless `counted` is false (nobody to count them against). Status 0: the connection
  // was closed unanswered.
  void refuse(const std::string& address, int status, std::string_view reason, bool counted = true);

  // Ends every session; later requests are refused.
  void stop();

 private:
  enum class End {
    closed,
    denied,
    expired,
    unclaimed,
    consent_timeout,
    data_before_ready,
    frame_too_big,
    shutdown
  };

  void end(RelaySession& session, End why, std::optional<Role> gone);
  void arm_expiry(const std::shared_ptr<RelaySession>& session, Clock::time_point at);
  void expire(const std::shared_ptr<RelaySession>& session);
  void unpend(RelaySession& session);
  void bury(const std::string& code);
  bool dead(const std::string& code);
  void forget_dead(Clock::time_point now);
  // Who a refusal is charged to: nobody, the address, or the operator key that was shown (a
  // valid key's mistakes are its own, not its whole office's).
  struct Charge {
    bool counted = true;
    const std::string* key_id = nullptr;    // the key's digest
    const std::string* key_name = nullptr;  // how the log names it
  };

  // Writes the refusal (or only counts it, when its address has had many this interval) and
  // charges it.
  void refused(const std::string& address, int status, std::string_view reason,
               std::vector<AuditLog::Field> more, Charge charge);
  // Codes not yet paired that one wider prefix may hold.
  std::size_t prefix_share() const;
  void flush_refusals();
  void start_sweep();
  std::string masked(std::string_view code) const;

  asio::any_io_executor ex_;
  RelayOptions options_;
  OperatorKeys keys_;
  AuditLog audit_;
  AddressLimits limits_;
  AddressLimits key_limits_;
  WindowBudget unknown_codes_;
  RefusalLog refusals_;
  std::unordered_map<std::string, std::shared_ptr<RelaySession>> live_;
  std::unordered_map<std::string, int> pending_by_owner_;
  std::unordered_map<std::string, int> pending_by_prefix_;
  std::uint64_t sessions_created_ = 0;
  // Dead codes, oldest first, with the time each may be forgotten.
  std::unordered_set<std::string> dead_;
  std::deque<std::pair<Clock::time_point, std::string>> dead_order_;
  int pending_ = 0;
  asio::steady_timer sweep_;
  bool stopping_ = false;
};

}  // namespace drovane

#include "relay/core.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "relay/secrets.hpp"

namespace drovane {

namespace {

constexpr std::string_view kConsentRequired = R"({"type": "consent_required"})";
constexpr std::string_view kReady = R"({"type": "ready"})";
constexpr std::string_view kError = R"({"type": "error"})";

// Beyond this many, the oldest dead codes are forgotten early (they then answer 404).
constexpr std::size_t kMaxDeadCodes = 100000;

Role other_of(Role role) {
  return role == Role::client ? Role::op : Role::client;
}

std::string_view role_name(Role role) {
  return role == Role::client ? "client" : "operator";
}

bool is_code(std::string_view text) {
  return text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// The credentials of "Authorization: Bearer <credentials>"; empty when there are none.
std::string bearer_of(std::string_view header) {
  constexpr std::string_view kScheme = "bearer";
  if (header.size() <= kScheme.size())
    return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = header[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i])
      return {};
  }
  if (header[kScheme.size()] != ' ')
    return {};
  return strip(header.substr(kScheme.size() + 1));
}

int whole_seconds(RelayOptions::Duration d) {
  return static_cast<int>(std::max<std::int64_t>(1, (d.count() + 999) / 1000));
}

bool over(int limit, std::size_t count) {
  return limit > 0 && count >= static_cast<std::size_t>(limit);
}

}  // namespace

std::string error_body(std::string_view reason) {
  Json body;
  body["error"] = reason;
  return dump_ascii(body);
}

RelayCore::RelayCore(asio::any_io_executor ex, const RelayOptions& options, OperatorKeys keys)
    : ex_(ex),
      options_(options),
      keys_(std::move(keys)),
      audit_(options.audit),
      limits_(AddressLimits::Settings{options.sessions_per_window, options.failures_per_window,
                                      options.limit_window, options.lockout}),
      sweep_(ex) {
  start_sweep();
}

void RelayCore::start_sweep() {
  sweep_.expires_after(std::max<Clock::duration>(options_.limit_window, std::chrono::seconds(1)));
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopping_)
      return;
    const auto now = Clock::now();
    limits_.prune(now);
    forget_dead(now);
    start_sweep();
  });
}

HttpAnswer RelayCore::create_session(const std::string& address) {
  if (stopping_)
    return HttpAnswer{503, error_body("stopping"), std::nullopt, false};
  const auto limited = [&](std::string_view reason, RelayOptions::Duration retry) {
    audit_.write("refused",
                 {{"status", "429"}, {"reason", std::string(reason)}, {"addr", address}});
    return HttpAnswer{429, error_body(reason), whole_seconds(retry), false};
  };
  if (over(options_.max_pending, static_cast<std::size_t>(pending_))) {
    return limited("max_pending", options_.code_ttl);
  }
  if (over(options_.max_sessions, live_.size()))
    return limited("max_sessions", options_.code_ttl);
  if (!limits_.take_session(address, Clock::now())) {
    return limited("session_rate", options_.limit_window);
  }

  std::string code;
  do {
    code = random_session_code(options_.code_prefix);
  } while (live_.contains(code) || dead(code));
  const std::string token = random_client_token();
  auto session = std::make_shared<Session>(ex_, code, sha256_hex(token));
  session->expiry.expires_after(options_.code_ttl);
  session->expiry.async_wait(
      [this, weak = std::weak_ptr<Session>(session)](boost::system::error_code ec) {
        if (ec)
          return;
        if (auto s = weak.lock())
          expire(s);
      });
  live_.emplace(code, session);
  ++pending_;

  const int expires_in = whole_seconds(options_.code_ttl);
  audit_.write(
      "created",
      {{"code", mask_code(code)}, {"addr", address}, {"expires_in", std::to_string(expires_in)}});
  Json body;
  body["code"] = code;
  body["client_token"] = token;
  body["expires_in"] = expires_in;
  return HttpAnswer{201, dump_ascii(body), std::nullopt, false};
}

void RelayCore::failed_handshake(const std::string& address, int status, std::string_view reason,
                                 std::string_view code) {
  if (is_code(code)) {
    audit_.write("refused", {{"status", std::to_string(status)},
                             {"reason", std::string(reason)},
                             {"addr", address},
                             {"code", mask_code(code)}});
  } else {
    audit_.write(
        "refused",
        {{"status", std::to_string(status)}, {"reason", std::string(reason)}, {"addr", address}});
  }
  if (limits_.count_failure(address, Clock::now())) {
    audit_.write("locked_out",
                 {{"addr", address}, {"seconds", std::to_string(whole_seconds(options_.lockout))}});
  }
}

Admission RelayCore::admit(const std::string& address, std::string_view code,
                           std::string_view role_text, std::string_view authorization) {
  const auto refusal = [](int status, std::string_view reason) {
    return Admission{HttpAnswer{status, error_body(reason), std::nullopt, status == 401}, nullptr,
                     Role::client};
  };
  if (stopping_)
    return refusal(503, "stopping");
  if (limits_.locked(address, Clock::now())) {
    audit_.write("refused", {{"status", "429"}, {"reason", "locked_out"}, {"addr", address}});
    Admission admission = refusal(429, "locked_out");
    admission.answer.retry_after = whole_seconds(options_.lockout);
    return admission;
  }
  const auto refuse_counted = [&](int status, std::string_view reason) {
    failed_handshake(address, status, reason, code);
    return refusal(status, reason);
  };
  if (role_text != "client" && role_text != "operator")
    return refuse_counted(404, "unknown_role");
  const Role role = role_text == "client" ? Role::client : Role::op;
  if (!is_code(code))
    return refuse_counted(404, "unknown_code");

  const std::string credentials = bearer_of(authorization);
  std::optional<std::string> key_name;
  // The operator's key does not depend on the code, so it is checked first: without a valid
  // key nothing is learnt about which codes exist.
  if (role == Role::op) {
    if (credentials.empty())
      return refuse_counted(401, "no_credentials");
    key_name = keys_.match(credentials);
    if (!key_name)
      return refuse_counted(403, "bad_key");
  }
  const auto it = live_.find(std::string(code));
  if (it == live_.end()) {
    if (dead(std::string(code))) {
      audit_.write("refused", {{"status", "410"},
                               {"reason", "dead_code"},
                               {"addr", address},
                               {"code", mask_code(code)}});
      return refusal(410, "dead_code");
    }
    return refuse_counted(404, "unknown_code");
  }
  Session& session = *it->second;
  if (role == Role::client) {
    if (credentials.empty())
      return refuse_counted(401, "no_credentials");
    if (!constant_time_equal(sha256_hex(credentials), session.token_digest)) {
      return refuse_counted(401, "bad_token");
    }
  }
  Session::Slot& slot = session.slot(role);
  if (slot.reserved || slot.peer) {
    audit_.write("refused", {{"status", "409"},
                             {"reason", "role_taken"},
                             {"addr", address},
                             {"code", mask_code(code)},
                             {"role", std::string(role_name(role))}});
    return refusal(409, "role_taken");
  }
  slot.reserved = true;
  slot.address = address;
  if (key_name)
    session.operator_name = *key_name;
  return Admission{HttpAnswer{101, {}, std::nullopt, false}, it->second, role};
}

void RelayCore::release(const Admission& admission) {
  admission.session->slot(admission.role).reserved = false;
}

void RelayCore::attach(const Admission& admission, std::shared_ptr<Peer> peer) {
  Session& session = *admission.session;
  Session::Slot& slot = session.slot(admission.role);
  slot.reserved = false;
  if (session.stage == Session::Stage::ended) {
    // The code expired, or the server stopped, while the opening handshake ran.
    if (stopping_) {
      peer->close(CloseKind::going_away);
    } else {
      peer->send(std::string(kError), false);
      peer->close(CloseKind::normal);
    }
    return;
  }
  slot.peer = std::move(peer);
  if (admission.role == Role::op) {
    audit_.write("connected", {{"code", mask_code(session.code)},
                               {"role", "operator"},
                               {"addr", slot.address},
                               {"key", session.operator_name}});
  } else {
    audit_.write("connected",
                 {{"code", mask_code(session.code)}, {"role", "client"}, {"addr", slot.address}});
  }
  if (session.client.peer && session.op.peer) {
    session.paired = true;
    --pending_;
    session.expiry.cancel();
    session.stage = Session::Stage::consent;
    audit_.write("consent_required", {{"code", mask_code(session.code)}});
    session.client.peer->send(std::string(kConsentRequired), false);
  }
}

void RelayCore::on_text(Session& session, Role role, std::string_view text) {
  if (session.stage == Session::Stage::ended || role != Role::client)
    return;
  if (text == "accept" && session.stage == Session::Stage::consent) {
    session.stage = Session::Stage::ready;
    audit_.write("consent", {{"code", mask_code(session.code)}, {"answer", "accept"}});
    audit_.write("ready", {{"code", mask_code(session.code)}});
    // The client's "ready" is queued first, so it precedes any frame forwarded to it.
    session.client.peer->send(std::string(kReady), false);
    session.op.peer->send(std::string(kReady), false);
  } else if (text == "deny") {
    audit_.write("consent", {{"code", mask_code(session.code)}, {"answer", "deny"}});
    end(session, End::denied, Role::client);
  }
}

Task<void> RelayCore::on_binary(Session& session, Role role, std::string bytes) {
  if (session.stage == Session::Stage::ended)
    co_return;
  if (session.stage != Session::Stage::ready) {
    end(session, End::data_before_ready, role);
    co_return;
  }
  std::shared_ptr<Peer> other = session.slot(other_of(role)).peer;
  if (!other)
    co_return;
  (role == Role::client ? session.client_to_operator : session.operator_to_client) += bytes.size();
  co_await other->forward(std::move(bytes));
}

void RelayCore::left(Session& session, Role role, bool frame_too_big) {
  session.slot(role).peer.reset();
  if (session.stage == Session::Stage::ended)
    return;
  end(session, frame_too_big ? End::frame_too_big : End::closed, role);
}

void RelayCore::refuse(const std::string& address, int status, std::string_view reason) {
  audit_.write(
      "refused",
      {{"status", std::to_string(status)}, {"reason", std::string(reason)}, {"addr", address}});
}

void RelayCore::expire(const std::shared_ptr<Session>& session) {
  if (session->stage == Session::Stage::ended || session->paired)
    return;
  end(*session, End::expired, std::nullopt);
}

void RelayCore::end(Session& session, End why, std::optional<Role> culprit) {
  if (session.stage == Session::Stage::ended)
    return;
  session.stage = Session::Stage::ended;
  session.expiry.cancel();
  if (!session.paired)
    --pending_;
  // The registry may hold the last reference; keep the session alive to the end of this call.
  std::shared_ptr<Session> keep;
  if (auto it = live_.find(session.code); it != live_.end()) {
    keep = it->second;
    live_.erase(it);
  }
  bury(session.code);

  static constexpr std::array<std::string_view, 6> kReasons = {
      "closed", "denied", "expired", "data_before_ready", "frame_too_big", "shutdown"};
  audit_.write("closed", {{"code", mask_code(session.code)},
                          {"reason", std::string(kReasons[static_cast<std::size_t>(why)])},
                          {"client_to_operator", std::to_string(session.client_to_operator)},
                          {"operator_to_client", std::to_string(session.operator_to_client)}});

  for (Role role : {Role::client, Role::op}) {
    std::shared_ptr<Peer> peer = std::move(session.slot(role).peer);
    if (!peer)
      continue;
    const bool is_culprit = culprit == role;
    bool notice = false;
    CloseKind kind = CloseKind::normal;
    switch (why) {
      case End::closed:
        break;
      case End::denied:
        notice = role == Role::op;
        break;
      case End::expired:
        notice = true;
        break;
      case End::data_before_ready:
        notice = !is_culprit;
        if (is_culprit)
          kind = CloseKind::policy;
        break;
      case End::frame_too_big:
        notice = !is_culprit;
        break;
      case End::shutdown:
        kind = CloseKind::going_away;
        break;
    }
    if (notice)
      peer->send(std::string(kError), false);
    peer->close(kind);
  }
}

void RelayCore::bury(const std::string& code) {
  const auto now = Clock::now();
  forget_dead(now);
  if (dead_.insert(code).second)
    dead_order_.emplace_back(now + options_.dead_code_memory, code);
}

bool RelayCore::dead(const std::string& code) {
  forget_dead(Clock::now());
  return dead_.contains(code);
}

void RelayCore::forget_dead(Clock::time_point now) {
  while (!dead_order_.empty() &&
         (dead_order_.front().first <= now || dead_order_.size() > kMaxDeadCodes)) {
    dead_.erase(dead_order_.front().second);
    dead_order_.pop_front();
  }
}

void RelayCore::stop() {
  if (stopping_)
    return;
  stopping_ = true;
  sweep_.cancel();
  std::vector<std::shared_ptr<Session>> sessions;
  for (const auto& [code, session] : live_)
    sessions.push_back(session);
  for (const auto& session : sessions)
    end(*session, End::shutdown, std::nullopt);
}

}  // namespace drovane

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

// A wider prefix (IPv4 /24, IPv6 /56 or /48) may hold this part of the codes not yet paired:
// a crowd of addresses from a few prefixes cannot take every waiting code from everyone else.
constexpr int kPrefixShareDivisor = 20;

// The groups whose unwritten refusals get a line of their own at the end of an interval; the
// others are summed up in one.
constexpr std::size_t kSummarisedGroups = 100;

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

int whole_seconds(Clock::duration d) {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::max<std::int64_t>(1, (millis + 999) / 1000));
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
      audit_(options.audit, options.audit_key, options.audit_chain),
      limits_(AddressLimits::Settings{options.sessions_per_window, options.failures_per_window,
                                      options.limit_window, options.lockout,
                                      static_cast<std::size_t>(options.max_tracked_addresses)}),
      key_limits_(AddressLimits::Settings{0, options.failures_per_window, options.limit_window,
                                          options.lockout, 0}),
      unknown_codes_(options.unknown_code_budget, options.limit_window),
      refusals_(options.detailed_refusals, static_cast<std::size_t>(options.max_tracked_addresses),
                options.detailed_refusals_total, kSummarisedGroups),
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
    key_limits_.prune(now);
    forget_dead(now);
    flush_refusals();
    start_sweep();
  });
}

std::string RelayCore::masked(std::string_view code) const {
  return mask_code(code, options_.code_prefix.size());
}

void RelayCore::refused(const std::string& address, int status, std::string_view reason,
                        std::vector<AuditLog::Field> more, Charge charge) {
  if (refusals_.note(address)) {
    std::vector<AuditLog::Field> fields;
    if (status != 0)
      fields.emplace_back("status", std::to_string(status));
    fields.emplace_back("reason", std::string(reason));
    fields.emplace_back("addr", address);
    if (charge.key_name)
      fields.emplace_back("key", *charge.key_name);
    fields.insert(fields.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    audit_.write_fields("refused", fields);
  }
  if (!charge.counted)
    return;
  const std::string seconds = std::to_string(whole_seconds(options_.lockout));
  if (charge.key_id) {
    if (key_limits_.count_failure(*charge.key_id, Clock::now()))
      audit_.write("locked_out", {{"key", *charge.key_name}, {"seconds", seconds}});
  } else if (limits_.count_failure(address, Clock::now())) {
    audit_.write("locked_out", {{"addr", address_group(address)}, {"seconds", seconds}});
  }
}

std::size_t RelayCore::prefix_share() const {
  if (options_.max_pending <= 0)
    return 0;
  return static_cast<std::size_t>(
      std::max(options_.pending_per_address, options_.max_pending / kPrefixShareDivisor));
}

void RelayCore::flush_refusals() {
  for (const RefusalLog::Quiet& quiet : refusals_.flush()) {
    if (quiet.group == RefusalLog::kOtherGroups) {
      audit_.write("refused_repeated", {{"addr", quiet.group},
                                        {"count", std::to_string(quiet.count)},
                                        {"groups", std::to_string(quiet.groups)}});
    } else {
      audit_.write("refused_repeated",
                   {{"addr", quiet.group}, {"count", std::to_string(quiet.count)}});
    }
  }
}

HttpAnswer RelayCore::create_session(const std::string& address) {
  if (stopping_)
    return HttpAnswer{503, error_body("stopping"), std::nullopt, false};
  const auto now = Clock::now();
  // An address's own excess counts against it, the crowd's does not.
  const auto limited = [&](std::string_view reason, Clock::duration retry, bool own) {
    refused(address, 429, reason, {}, Charge{own});
    return HttpAnswer{429, error_body(reason), whole_seconds(retry), false};
  };
  const auto code_life = std::min(options_.claim_ttl, options_.code_ttl);
  // A locked-out address gets no code it could not use anyway.
  if (const auto left = limits_.lockout_left(address, now))
    return limited("locked_out", *left, false);
  std::string owner = address_group(address);
  if (const auto it = pending_by_owner_.find(owner);
      it != pending_by_owner_.end() &&
      over(options_.pending_per_address, static_cast<std::size_t>(it->second))) {
    return limited("pending_per_address", code_life, true);
  }
  std::vector<std::string> prefixes = prefix_groups(address);
  for (const std::string& prefix : prefixes) {
    const auto it = pending_by_prefix_.find(prefix);
    if (it != pending_by_prefix_.end() &&
        over(static_cast<int>(prefix_share()), static_cast<std::size_t>(it->second))) {
      return limited("pending_per_prefix", code_life, false);
    }
  }
  if (over(options_.max_pending, static_cast<std::size_t>(pending_)))
    return limited("max_pending", code_life, false);
  if (over(options_.max_sessions, live_.size()))
    return limited("max_sessions", options_.code_ttl, false);
  if (!limits_.take_session(address, now))
    return limited("session_rate", options_.limit_window, true);

  std::string code;
  do {
    code = random_session_code(options_.code_prefix);
  } while (live_.contains(code) || dead(code));
  const std::string token = random_client_token();
  auto session = std::make_shared<RelaySession>(ex_, code, sha256_hex(token));
  session->number = ++sessions_created_;
  session->owner = std::move(owner);
  session->owner_prefixes = std::move(prefixes);
  session->created = now;
  arm_expiry(session, now + std::min(options_.claim_ttl, options_.code_ttl));
  live_.emplace(code, session);
  ++pending_;
  ++pending_by_owner_[session->owner];
  for (const std::string& prefix : session->owner_prefixes)
    ++pending_by_prefix_[prefix];

  const int expires_in = whole_seconds(options_.code_ttl);
  audit_.write("created", {{"code", masked(code)},
                           {"addr", address},
                           {"expires_in", std::to_string(expires_in)},
                           {"session", std::to_string(session->number)}});
  Json body;
  body["code"] = code;
  body["client_token"] = token;
  body["expires_in"] = expires_in;
  return HttpAnswer{201, dump_ascii(body), std::nullopt, false};
}

void RelayCore::arm_expiry(const std::shared_ptr<RelaySession>& session, Clock::time_point at) {
  session->expiry.expires_at(at);
  session->expiry.async_wait(
      [this, weak = std::weak_ptr<RelaySession>(session)](boost::system::error_code ec) {
        if (ec)
          return;
        if (auto s = weak.lock())
          expire(s);
      });
}

Admission RelayCore::admit(const std::string& address, std::string_view code,
                           std::string_view role_text, std::string_view authorization) {
  const auto refusal = [](int status, std::string_view reason) {
    return Admission{HttpAnswer{status, error_body(reason), std::nullopt, status == 401}, nullptr,
                     Role::client};
  };
  if (stopping_)
    return refusal(503, "stopping");
  const auto now = Clock::now();
  const auto locked_out = [&](Clock::duration left, Charge charge) {
    refused(address, 429, "locked_out", {}, charge);
    Admission admission = refusal(429, "locked_out");
    admission.answer.retry_after = whole_seconds(left);
    return admission;
  };
  // A locked-out address learns nothing more, not even whether a key is valid.
  if (const auto left = limits_.lockout_left(address, now))
    return locked_out(*left, Charge{false});
  // Every refused opening counts against the address, or against the operator's valid key,
  // whatever the reason.
  Charge charge;
  const auto refuse_counted = [&](int status, std::string_view reason,
                                  std::vector<AuditLog::Field> more = {}) {
    if (is_code(code))
      more.insert(more.begin(), AuditLog::Field{"code", masked(code)});
    refused(address, status, reason, std::move(more), charge);
    return refusal(status, reason);
  };
  // Guessing codes from many addresses meets a limit of all of them together. A client whose
  // token does not fit gets the same answer (and takes from the same budget) as one whose code
  // is unknown, so that the answer does not tell a live code apart.
  const auto unknown_code = [&](std::string_view logged, std::vector<AuditLog::Field> more = {}) {
    if (!unknown_codes_.take(now)) {
      Admission admission = refuse_counted(429, "unknown_code_budget", std::move(more));
      admission.answer.retry_after = whole_seconds(unknown_codes_.left(now));
      return admission;
    }
    Admission admission = refuse_counted(404, logged, std::move(more));
    admission.answer = HttpAnswer{404, error_body("unknown_code"), std::nullopt, false};
    return admission;
  };
  if (role_text != "client" && role_text != "operator")
    return refuse_counted(404, "unknown_role");
  const Role role = role_text == "client" ? Role::client : Role::op;

  const std::string credentials = bearer_of(authorization);
  std::optional<std::string> key_name;
  std::string key_id;
  // The operator's key does not depend on the code, so it is checked first: without a valid
  // key nothing is learnt about which codes exist.
  if (role == Role::op) {
    if (credentials.empty())
      return refuse_counted(401, "no_credentials");
    key_name = keys_.match(credentials);
    if (!key_name)
      return refuse_counted(403, "bad_key");
    key_id = sha256_hex(credentials);
    charge.key_id = &key_id;
    charge.key_name = &*key_name;
    if (const auto left = key_limits_.lockout_left(key_id, now)) {
      charge.counted = false;
      return locked_out(*left, charge);
    }
  }
  if (!is_code(code))
    return unknown_code("unknown_code");
  const auto it = live_.find(std::string(code));
  if (it == live_.end()) {
    if (dead(std::string(code)))
      return refuse_counted(410, "dead_code");
    return unknown_code("unknown_code");
  }
  RelaySession& session = *it->second;
  const std::string number = std::to_string(session.number);
  if (role == Role::client) {
    if (credentials.empty())
      return unknown_code("no_credentials", {{"session", number}});
    if (!constant_time_equal(sha256_hex(credentials), session.token_digest))
      return unknown_code("bad_token", {{"session", number}});
  }
  RelaySession::Slot& slot = session.slot(role);
  if (slot.reserved || slot.peer) {
    return refuse_counted(409, "role_taken",
                          {{"role", std::string(role_name(role))}, {"session", number}});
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
  RelaySession& session = *admission.session;
  RelaySession::Slot& slot = session.slot(admission.role);
  slot.reserved = false;
  if (session.stage == RelaySession::Stage::ended) {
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
  const std::string number = std::to_string(session.number);
  if (admission.role == Role::op) {
    audit_.write("connected", {{"code", masked(session.code)},
                               {"role", "operator"},
                               {"addr", slot.address},
                               {"key", session.operator_name},
                               {"session", number}});
  } else {
    audit_.write("connected", {{"code", masked(session.code)},
                               {"role", "client"},
                               {"addr", slot.address},
                               {"session", number}});
  }
  if (session.client.peer && session.op.peer) {
    unpend(session);
    session.paired = true;
    session.stage = RelaySession::Stage::consent;
    // The code's time ends here; the customer's time to answer begins.
    arm_expiry(admission.session, Clock::now() + options_.consent_timeout);
    audit_.write("consent_required", {{"code", masked(session.code)}, {"session", number}});
    session.client.peer->send(std::string(kConsentRequired), false);
  } else if (admission.role == Role::client && !session.claimed) {
    session.claimed = true;
    arm_expiry(admission.session, session.created + options_.code_ttl);
  }
}

void RelayCore::on_text(RelaySession& session, Role role, std::string_view text) {
  if (session.stage == RelaySession::Stage::ended || role != Role::client)
    return;
  const std::string number = std::to_string(session.number);
  if (text == "accept" && session.stage == RelaySession::Stage::consent) {
    session.stage = RelaySession::Stage::ready;
    session.expiry.cancel();
    audit_.write("consent",
                 {{"code", masked(session.code)}, {"answer", "accept"}, {"session", number}});
    audit_.write("ready", {{"code", masked(session.code)}, {"session", number}});
    // The client's "ready" is queued first, so it precedes any frame forwarded to it.
    session.client.peer->send(std::string(kReady), false);
    session.op.peer->send(std::string(kReady), false);
  } else if (text == "deny") {
    audit_.write("consent",
                 {{"code", masked(session.code)}, {"answer", "deny"}, {"session", number}});
    end(session, End::denied, Role::client);
  }
}

Task<void> RelayCore::on_binary(RelaySession& session, Role role, std::string bytes) {
  if (session.stage == RelaySession::Stage::ended)
    co_return;
  if (session.stage != RelaySession::Stage::ready) {
    end(session, End::data_before_ready, role);
    co_return;
  }
  std::shared_ptr<Peer> other = session.slot(other_of(role)).peer;
  if (!other)
    co_return;
  (role == Role::client ? session.client_to_operator : session.operator_to_client) += bytes.size();
  co_await other->forward(std::move(bytes));
}

void RelayCore::left(RelaySession& session, Role role, bool frame_too_big) {
  session.slot(role).peer.reset();
  if (session.stage == RelaySession::Stage::ended)
    return;
  end(session, frame_too_big ? End::frame_too_big : End::closed, role);
}

void RelayCore::refuse(const std::string& address, int status, std::string_view reason,
                       bool counted) {
  refused(address, status, reason, {}, Charge{counted});
}

void RelayCore::expire(const std::shared_ptr<RelaySession>& session) {
  switch (session->stage) {
    case RelaySession::Stage::waiting:
      end(*session, session->claimed ? End::expired : End::unclaimed, std::nullopt);
      break;
    case RelaySession::Stage::consent:
      end(*session, End::consent_timeout, std::nullopt);
      break;
    case RelaySession::Stage::ready:
    case RelaySession::Stage::ended:
      break;
  }
}

void RelayCore::unpend(RelaySession& session) {
  --pending_;
  const auto drop = [](std::unordered_map<std::string, int>& counts, const std::string& group) {
    if (const auto it = counts.find(group); it != counts.end() && --it->second <= 0)
      counts.erase(it);
  };
  drop(pending_by_owner_, session.owner);
  for (const std::string& prefix : session.owner_prefixes)
    drop(pending_by_prefix_, prefix);
}

void RelayCore::end(RelaySession& session, End why, std::optional<Role> culprit) {
  if (session.stage == RelaySession::Stage::ended)
    return;
  session.stage = RelaySession::Stage::ended;
  session.expiry.cancel();
  if (!session.paired)
    unpend(session);
  // The registry may hold the last reference; keep the session alive to the end of this call.
  std::shared_ptr<RelaySession> keep;
  if (auto it = live_.find(session.code); it != live_.end()) {
    keep = it->second;
    live_.erase(it);
  }
  bury(session.code);

  static constexpr std::array<std::string_view, 8> kReasons = {
      "closed",        "denied",  "expired", "unclaimed", "consent_timeout", "data_before_ready",
      "frame_too_big", "shutdown"};
  audit_.write("closed", {{"code", masked(session.code)},
                          {"reason", std::string(kReasons[static_cast<std::size_t>(why)])},
                          {"client_to_operator", std::to_string(session.client_to_operator)},
                          {"operator_to_client", std::to_string(session.operator_to_client)},
                          {"session", std::to_string(session.number)}});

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
      case End::unclaimed:
      case End::consent_timeout:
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
  std::vector<std::shared_ptr<RelaySession>> sessions;
  for (const auto& [code, session] : live_)
    sessions.push_back(session);
  for (const auto& session : sessions)
    end(*session, End::shutdown, std::nullopt);
  flush_refusals();
}

}  // namespace drovane

#pragma once

// Pieces the protocol tests build their scripted peers and sessions from.

#include <memory>
#include <string>

#include "scripted_relay.hpp"
#include "session/connection.hpp"
#include "session/procedures.hpp"
#include "session_harness.hpp"
#include "support/scripted_device.hpp"

namespace drovane::testing {

inline constexpr char kConsentRequired[] = R"({"type": "consent_required"})";
inline constexpr char kReady[] = R"({"type": "ready"})";
inline constexpr char kCode[] = "ABCDE12345";

// "text:…", "binary:…" or "closed", for a peer's notes.
std::string describe(const PeerFrame& frame);

// The relay's side of consent: asks, notes the customer's answer and, after "accept", declares
// the session ready. True when the session is ready.
Task<bool> consent(PeerSocket& peer, PeerLog& log);

// Notes every frame until the connection ends, then finishes the log.
Task<void> note_until_closed(PeerSocket& peer, PeerLog& log);

// One client session against a scripted relay with a scripted base. The relay is stopped before
// the logs it writes into are destroyed.
class ClientSetup {
 public:
  // The customer accepts the consent request unless a test sets another reaction.
  void start(ScriptedRelay::Script script, const SessionSettings& settings = quick_settings());
  void run() { run_session(*connection); }

  // The client's events up to and including "ready".
  static Events ready_events();

  PeerLog peer;
  EventLog log;
  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
  ScriptedRelay relay;
  std::unique_ptr<Connection> connection;
};

// One operator session against a scripted relay that plays the client's side as well.
class OperatorSetup {
 public:
  void start(ScriptedRelay::Script script, const SessionSettings& settings = quick_settings());
  void start(ScriptedRelay::Script script, const SessionSettings& settings,
             OperatorProcedures procedures);
  void run(const std::string& code = kCode, const std::string& key = kServiceKey) {
    run_session(*connection, code, key);
  }

  // The operator's events up to and including "ready".
  static Events ready_events();

  PeerLog peer;
  EventLog log;
  ScriptedRelay relay;
  std::unique_ptr<Connection> connection;
};

}  // namespace drovane::testing

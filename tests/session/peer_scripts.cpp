#include "peer_scripts.hpp"

namespace drovane::testing {

std::string describe(const PeerFrame& frame) {
  switch (frame.kind) {
    case PeerFrame::Kind::text:
      return "text:" + frame.data;
    case PeerFrame::Kind::binary:
      return "binary:" + frame.data;
    case PeerFrame::Kind::closed:
      break;
  }
  return "closed";
}

Task<bool> consent(PeerSocket& peer, PeerLog& log) {
  co_await peer.send_text(kConsentRequired);
  const PeerFrame answer = co_await peer.receive();
  log.note(describe(answer));
  if (answer.kind != PeerFrame::Kind::text || answer.data != "accept")
    co_return false;
  co_await peer.send_text(kReady);
  co_return true;
}

Task<void> note_until_closed(PeerSocket& peer, PeerLog& log) {
  for (;;) {
    const PeerFrame frame = co_await peer.receive();
    log.note(describe(frame));
    if (frame.kind == PeerFrame::Kind::closed)
      break;
  }
  log.finish();
}

void ClientSetup::start(ScriptedRelay::Script script, const SessionSettings& settings) {
  relay.on_websocket(std::move(script));
  relay.start();
  connection =
      std::make_unique<Connection>("client", log.emitter(), device, relay.base_url(), settings);
  log.react = [this](const std::string& kind, const Json&) {
    if (kind == "consent")
      connection->submit("accept");
  };
}

Events ClientSetup::ready_events() {
  Events events = client_opening(kCode);
  events.emplace_back("ready", "Połączono z serwisem.");
  return events;
}

void OperatorSetup::start(ScriptedRelay::Script script, const SessionSettings& settings) {
  start(std::move(script), settings, operator_procedures());
}

void OperatorSetup::start(ScriptedRelay::Script script, const SessionSettings& settings,
                          OperatorProcedures procedures) {
  relay.on_websocket(std::move(script));
  relay.start();
  connection = std::make_unique<Connection>("operator", log.emitter(), nullptr, relay.base_url(),
                                            settings, std::move(procedures));
}

Events OperatorSetup::ready_events() {
  return {{"status", kWaiting}, {"ready", "Połączono z klientem."}};
}

}  // namespace drovane::testing

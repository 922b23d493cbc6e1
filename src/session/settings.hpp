#pragma once

#include <chrono>

#include "personalization/personalization_receiver.hpp"
#include "personalization/welmira.hpp"
#include "service/service_apps.hpp"

namespace drovane {

// The timings of a session and the payload digests its client checks against. Production uses
// these defaults; tests shorten the timings and bring digests of their own payloads.
struct SessionSettings {
  // A ping goes out after this long without any frame from the relay...
  std::chrono::milliseconds heartbeat{std::chrono::seconds(20)};
  // ...and the connection counts as broken when nothing arrives this long after the ping.
  std::chrono::milliseconds heartbeat_answer{std::chrono::seconds(10)};
  // Total deadline of one HTTP exchange: the session request, the WebSocket opening.
  std::chrono::milliseconds http_deadline{std::chrono::seconds(20)};
  // How long a normal closure waits for the relay's closing answer.
  std::chrono::milliseconds close_wait{std::chrono::seconds(10)};
  // An operator request waits this long for its reply unless its own deadline (deadlines.hpp) is
  // longer.
  std::chrono::milliseconds rpc_deadline{std::chrono::seconds(90)};
  // The client's reading of the device information for "device_info".
  std::chrono::milliseconds device_info_deadline{std::chrono::seconds(60)};
  // The service operations' waits and deadlines on the client.
  ServiceTimings service;
  // The payload digests the client checks its payloads against: the deployment's own.
  Trusted trusted_payloads = deployed_trusted();
  // The client's wait for a restart of the base during personalization.
  RestartTimings personal_restart;
  // The approved protection-app build both sides check a package against: the deployment's own.
  WelmiraDigests approved_welmira = WelmiraDigests::deployed();
};

}  // namespace drovane

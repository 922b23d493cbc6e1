#pragma once

#include <memory>
#include <string_view>

#include "maps/map_access.hpp"
#include "maps/map_receiver.hpp"
#include "personalization/welmira_receiver.hpp"
#include "service/service_apps.hpp"
#include "session/connection.hpp"
#include "session/dispatcher.hpp"
#include "session/settings.hpp"

namespace drovane {

class Device;

// The client's end of one run: the detected base and the receivers that carry requests out on
// it. Created after detection, before the WebSocket opens; dropped at the end of the run, after
// the last request task has finished, which closes the receivers.
class ClientSide {
 public:
  ClientSide(std::shared_ptr<Device> device, Emit emit, const SessionSettings& settings);
  ~ClientSide();

  ClientSide(const ClientSide&) = delete;
  ClientSide& operator=(const ClientSide&) = delete;

  // The operation catalogue; its handlers refer to this object.
  Catalogue catalogue();

  // The transfers in progress, for the gates.
  TransferStaging staging() const;

 private:
  Task<Json> device_info();
  // The handler of one personalization operation of the catalogue.
  OperationHandler personal_handler(std::string_view op);

  std::shared_ptr<Device> device_;
  Emit emit_;
  SessionSettings settings_;
  MapReceiver maps_;
  MapAccess access_;          // over maps_: declared after it, closed before it
  WelmiraReceiver personal_;  // derived from the map receiver, closed before it
  ServiceApps service_apps_;
};

}  // namespace drovane

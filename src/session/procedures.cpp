#include "session/procedures.hpp"

#include "common/errors.hpp"
#include "session/dispatcher.hpp"
#include "session/download_map.hpp"
#include "session/send_maps.hpp"

namespace drovane {

namespace {

Task<void> refuse(SessionController&, RelaySocket&, const Json&) {
  throw ValidationError(kUnsupported);
}

}  // namespace

OperatorProcedures operator_procedures() {
  OperatorProcedures procedures;
  procedures.send_maps = send_maps;
  procedures.send_personal = refuse;
  procedures.download_map = download_map;
  return procedures;
}

}  // namespace drovane

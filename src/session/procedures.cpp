#include "session/procedures.hpp"

#include "common/errors.hpp"
#include "session/dispatcher.hpp"
#include "session/send_maps.hpp"
#include "session/send_personal.hpp"

namespace drovane {

namespace {

Task<Json> refuse_download(SessionController&, RelaySocket&, const Json&) {
  throw ValidationError(kUnsupported);
}

}  // namespace

OperatorProcedures operator_procedures() {
  OperatorProcedures procedures;
  procedures.send_maps = send_maps;
  procedures.send_personal = send_personal;
  procedures.download_map = refuse_download;
  return procedures;
}

}  // namespace drovane

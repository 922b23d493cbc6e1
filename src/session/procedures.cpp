#include "session/procedures.hpp"

#include "session/download_map.hpp"
#include "session/send_maps.hpp"
#include "session/send_personal.hpp"

namespace drovane {

OperatorProcedures operator_procedures() {
  OperatorProcedures procedures;
  procedures.send_maps = send_maps;
  procedures.send_personal = send_personal;
  procedures.download_map = download_map;
  return procedures;
}

}  // namespace drovane

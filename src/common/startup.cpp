#include "common/startup.hpp"

#include <cstdlib>

namespace drovane {

void pin_time_zone() {
#ifndef _WIN32
  // The leading colon names a zone file; glibc reads it once and keeps it.
  ::setenv("TZ", ":/etc/localtime", 0);
#endif
}

}  // namespace drovane

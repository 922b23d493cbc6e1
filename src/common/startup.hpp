#pragma once

namespace drovane {

// Call first in main, before any thread starts (it sets the environment). Points TZ at the
// system's zone file when it is unset: glibc otherwise reads /etc/localtime again on every
// mktime, and libzip calls mktime for each entry of an archive, which made the check of a map
// package with tens of thousands of tiles several times slower.
void pin_time_zone();

}  // namespace drovane

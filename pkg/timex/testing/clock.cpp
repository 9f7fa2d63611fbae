// Instants written as the business zone's wall clock, for tests.
#include "pkg/timex/testing/clock.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

namespace pkg::timex::testing {

Instant At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return Instant(cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), Loc())) + std::chrono::milliseconds(ms);
}

}  // namespace pkg::timex::testing

// Instants written as the business zone's wall clock, for tests.
#pragma once

#include "pkg/timex/timex.h"

namespace pkg::timex::testing {

// Wall-clock time in the business zone (timex::Init must have run).
Instant At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);

}  // namespace pkg::timex::testing

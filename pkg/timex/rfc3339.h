// RFC 3339 text of an instant in a given zone, as JSON replies write date-times.
#pragma once

#include <string>

#include <cctz/time_zone.h>

#include "pkg/timex/timex.h"

namespace pkg::timex {

// 2025-03-07T10:30:15.12+08:00: the zone's numeric offset ("Z" when it is zero) and only the
// fraction digits needed (none for a whole second).
std::string FormatRFC3339(Instant t, const cctz::time_zone& tz);

}  // namespace pkg::timex

// RFC 3339 text of an instant in a given zone, as JSON replies write date-times.
#pragma once

#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "pkg/timex/timex.h"

namespace pkg::timex {

// 2025-03-07T10:30:15.12+08:00: the zone's numeric offset ("Z" when it is zero) and only the
// fraction digits needed (none for a whole second).
std::string FormatRFC3339(Instant t, const cctz::time_zone& tz);

// The instant of an RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9
// digits, then "Z" or ±HH:MM ("T" and "Z" in either case). A date or time that does not exist
// (2025-02-30, 24:00, a leap second), a year outside 1678 to 2261 (an Instant's range) or anything
// else is an error of kind invalid.
errors::Result<Instant> ParseRFC3339(std::string_view text);

}  // namespace pkg::timex

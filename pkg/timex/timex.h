// The business time zone: every calendar day in the system is a day of this zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "pkg/errors/error.h"

namespace pkg::timex {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Resolves `name` from the zone data compiled into the program; errors:
// "timex: timezone name must not be empty", "timex: load location \"NAME\": ...".
errors::Error Init(std::string_view name);

const cctz::time_zone& Loc();
Instant Now();
// Whole seconds since the Unix epoch (floored). Zone-free: usable before Init.
int64_t UnixSeconds(Instant t);
// UnixSeconds of the system clock now; also usable before Init.
int64_t UnixNow();
Instant StartOfDay(Instant t);
Instant EndOfDay(Instant t);
// The first instant of the day after t's day (a calendar day, whatever its length).
Instant NextDay(Instant t);
std::string DayString(Instant t);
// The first instant of the day `days` calendar days after t's day (before it when negative).
Instant AddDays(Instant t, int64_t days);
// The day string `days` calendar days after the day string `day`; empty when `day` is none.
std::string AddDays(std::string_view day, int64_t days);
// Strict YYYY-MM-DD of an existing date; midnight of that day in the zone.
errors::Result<Instant> ParseDay(std::string_view day);

// The process-local zone (TZ, else the host's /etc/localtime, else UTC), resolved through the
// same compiled-in data. Log clock times and database wall-clock values use it.
const cctz::time_zone& LocalZone();

// Looks a zone up in the compiled-in data without touching the process state.
bool LoadZone(std::string_view name, cctz::time_zone* out, std::string* why);

}  // namespace pkg::timex

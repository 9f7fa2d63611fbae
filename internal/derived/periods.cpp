// Business days, hour slots and slices, and when each is closed.
#include "internal/derived/periods.h"

#include <cstdio>

namespace internal::derived {

using pkg::timex::Instant;

// Normalising to the start of the day first lets any instant of the day be passed; the day is
// closed once the next day's start plus kSealDelay has passed.
bool Sealable(Instant day, Instant now) { return Closed(pkg::timex::NextDay(pkg::timex::StartOfDay(day)), now); }

std::vector<Slot> HourSlots(Instant day) {
  day = pkg::timex::StartOfDay(day);
  const std::string name = pkg::timex::DayString(day);
  const Instant next = pkg::timex::NextDay(day);
  std::vector<Slot> out;
  char hour[16];
  int k = 0;
  // On a 25-hour day k reaches 24, so the names run from " 00" to " 24"; std::min cuts the last
  // slot at the day's end.
  for (Instant at = day; at < next; at += std::chrono::hours(1), ++k) {
    std::snprintf(hour, sizeof hour, " %02d", k);
    out.push_back({name + hour, at, std::min<Instant>(at + std::chrono::hours(1), next)});
  }
  return out;
}

std::vector<Slot> Slices(const Slot& hour) {
  std::vector<Slot> out;
  char minute[16];
  int m = 0;
  // m advances by the slice width in minutes, so a full hour yields ":00", ":05" … ":55".
  for (Instant at = hour.lo; at < hour.end; at += kSliceWidth, m += static_cast<int>(kSliceWidth.count())) {
    std::snprintf(minute, sizeof minute, ":%02d", m);
    out.push_back({hour.name + minute, at, std::min<Instant>(at + kSliceWidth, hour.end), true});
  }
  return out;
}

std::string FirstSlotName(const std::string& day) { return day + " 00"; }
// " 99" sorts after every real hour name and its slices, and " 00" is the first slot's own name,
// so BETWEEN the two covers the whole day.
std::string LastSlotName(const std::string& day) { return day + " 99"; }

}  // namespace internal::derived

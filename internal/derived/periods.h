// The periods figures are sealed by, and the one rule for when a period is closed: business days;
// within a day not yet sealed, its hour slots; within an hour slot not yet closed, its
// five-minute slices. A window thus reads at most the last quarter of an hour from events.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/timex/timex.h"

namespace internal::derived {

// A period is sealed only once it ended this long ago: received_at is set before the insert
// commits, so a period's last events may still be arriving just after its end.
inline constexpr std::chrono::minutes kSealDelay{10};
inline constexpr std::chrono::minutes kSliceWidth{5};

// True when a period ending at `end` (its first instant after) may be sealed at `now`.
inline bool Closed(pkg::timex::Instant end, pkg::timex::Instant now) { return end + kSealDelay <= now; }
// True when the business day of `day` is closed at `now`.
bool Sealable(pkg::timex::Instant day, pkg::timex::Instant now);

// A slot of a day: [lo, end). Hour slot k of a day is [start + k hours, start + k + 1 hours), the
// last one cut at the day's end (a day of a clock change has 23 or 25), named "YYYY-MM-DD HH"
// with HH counted from the start of the day; its slices are named "YYYY-MM-DD HH:MM" with MM the
// minutes into the slot. Names sort in time order within a day, a slot before its slices.
struct Slot {
  std::string name;
  pkg::timex::Instant lo;
  pkg::timex::Instant end;
  bool slice = false;
};

// The hour slots of the business day starting at `day`.
std::vector<Slot> HourSlots(pkg::timex::Instant day);
// The slices of one hour slot.
std::vector<Slot> Slices(const Slot& hour);

// The bounds of every slot and slice name of the day named `day`, for BETWEEN.
std::string FirstSlotName(const std::string& day);
std::string LastSlotName(const std::string& day);

}  // namespace internal::derived

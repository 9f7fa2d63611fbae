// Retention of daily cohorts of new devices: the share of a business day's new devices active
// again exactly 1, 7 and 30 days later.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/timex/timex.h"

namespace internal::dashboard {

// Cohort days of a request: 1 to 90 ending today, else the default.
inline constexpr int64_t kDefaultRetentionDays = 30;
// The days after the first one on which a cohort's return is counted.
inline constexpr std::array<int, 3> kRetentionOffsets = {1, 7, 30};

// One later day of a cohort: how many of its devices were active that day.
struct RetentionCell {
  int64_t Active = 0;
  double Rate = 0;  // Active / new devices; 0 for a cohort without devices
};

struct RetentionRow {
  std::string Date;  // the cohort's business day
  int64_t NewDevices = 0;
  // One per offset of kRetentionOffsets; none while that day has not come.
  std::array<std::optional<RetentionCell>, kRetentionOffsets.size()> Cells;
};

// {"date", "new_devices", "d1", "d7", "d30"}, each dN null or {"active", "rate"}.
nlohmann::ordered_json ToJson(const RetentionRow& r);

// A cohort day as the statement takes it: the bounds of first_seen and the day strings of the
// later days in kRetentionOffsets' order, none for a day not yet come (nothing is looked up).
struct CohortWindow {
  pkg::timex::Instant first;
  pkg::timex::Instant last;
  std::array<std::optional<std::string>, kRetentionOffsets.size()> later;
};

// Per cohort, in the order given: new devices, then the active ones of each later day.
struct CohortCounts {
  int64_t NewDevices = 0;
  std::array<int64_t, kRetentionOffsets.size()> Active{};
};

}  // namespace internal::dashboard

// Row of the daily roll-up table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace internal::dashboard {

struct DailyStats {
  std::string Date;  // business day, YYYY-MM-DD
  int64_t NewDevices = 0;
  int64_t Events = 0;
  int64_t DAU = 0;

  static constexpr std::string_view TableName() { return "daily_stats"; }
};

}  // namespace internal::dashboard

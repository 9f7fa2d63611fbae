// Dashboard rules: the cached overview, the version list, trend charts, the client error report
// and gameplay statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/model.h"
#include "internal/dashboard/repository.h"
#include "pkg/errors/error.h"
#include "pkg/exec/exec.h"
#include "pkg/redis/redis.h"
#include "pkg/timex/timex.h"

namespace internal::dashboard {

// Chart refusals (400 with their text).
extern const pkg::errors::Error ErrEndBeforeStart;
extern const pkg::errors::Error ErrRangeTooLong;

// An error fingerprint without occurrences in the window (under the audience), and a device
// without a row or an event (404).
extern const pkg::errors::Error ErrErrorNotFound;
extern const pkg::errors::Error ErrDeviceNotFound;

// Chart types.
inline constexpr std::string_view kChartNewDevices = "new_devices";
inline constexpr std::string_view kChartEvents = "events";
inline constexpr std::string_view kChartActiveDevices = "active_devices";
// The longest chart range, both ends counted.
inline constexpr int64_t kMaxChartDays = 366;

// Window lengths of the error report and gameplay: 1 to 90, else the default.
inline constexpr int64_t kMaxWindowDays = 90;
inline constexpr int64_t kDefaultErrorDays = 7;
inline constexpr int64_t kDefaultGameplayDays = 30;
inline constexpr int64_t kDefaultErrorDetailDays = 30;
// The latest occurrences an error's detail lists.
inline constexpr size_t kErrorDetailLatest = 20;

// A page of a device's timeline, and where the next one starts (none after the last).
struct TimelinePage {
  std::vector<EventRow> list;
  std::optional<TimelinePos> next;
};

// Drops the cached unfiltered overviews (both audiences) of one business day; errors ignored.
void InvalidateOverviewCache(pkg::redis::Client& redis, std::string_view day);

class Service {
 public:
  // Independent statements of one reply run side by side on `exec`; `now` is the clock, tests pin it.
  Service(Repository& repo, pkg::redis::Client& redis, pkg::exec::Executor& exec,
          std::function<pkg::timex::Instant()> now = pkg::timex::Now);

  // Today's figures from the 60-second cache or the database, with the live online count.
  pkg::errors::Result<OverviewData> GetOverview(std::string_view source, std::string_view version);
  pkg::errors::Result<std::vector<std::string>> GetVersions();
  // Validates the days (errors "invalid start date: ...", "invalid end date: ...",
  // ErrEndBeforeStart, ErrRangeTooLong); database errors of the fatal series come back as they are.
  pkg::errors::Result<ChartData> GetChart(std::string_view type, std::string_view period,
                                          std::string_view start, std::string_view end,
                                          std::string_view source, std::string_view version);
  pkg::errors::Result<std::vector<ErrorRow>> GetErrors(int64_t days, std::string_view source,
                                                       std::string_view version);
  pkg::errors::Result<GameplayData> GetGameplay(int64_t days, std::string_view source,
                                                std::string_view version);
  // One fingerprint over the `days` business days ending today: counts per day and the versions'
  // and platforms' shares from the partial sums, the latest occurrences from events; only the
  // latest when `with_latest`. ErrErrorNotFound when it has no occurrence there.
  pkg::errors::Result<ErrorDetail> GetErrorDetail(std::string_view fp, int64_t days, std::string_view source,
                                                  std::string_view version, bool with_latest);
  // A page of `device`'s events, newest first; ErrDeviceNotFound for a device never seen.
  pkg::errors::Result<TimelinePage> GetDeviceEvents(std::string_view device, const TimelineQuery& q);
  pkg::timex::Instant Now() const { return now_(); }

  // The cohorts of the `days` business days ending today, oldest first.
  pkg::errors::Result<std::vector<RetentionRow>> GetRetention(int64_t days, std::string_view source,
                                                              std::string_view version);

 private:
  void fillOnlineNow(OverviewData& data, pkg::timex::Instant now);
  // The first instant of the business day `days - 1` days before `now`'s.
  static pkg::timex::Instant WindowStart(pkg::timex::Instant now, int64_t days);

  Repository& repo_;
  pkg::redis::Client& redis_;
  pkg::exec::Executor& exec_;
  std::function<pkg::timex::Instant()> now_;
};

// The labelled buckets of the devices' furthest in-game days (years 1 to 10 and "10年+") and
// highest school levels (1级 to 10级); empty buckets are left out.
std::vector<BucketStat> ProgressYears(const BucketCounts& per_year);
std::vector<BucketStat> SchoolLevels(const BucketCounts& per_level);

}  // namespace internal::dashboard

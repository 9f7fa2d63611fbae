// The dashboards' statements on the game database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/derived/audience.h"
#include "internal/derived/maxima.h"
#include "internal/derived/window.h"
#include "internal/dashboard/model.h"
#include "internal/dashboard/retention.h"
#include "internal/dashboard/timeline.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::dashboard {

using derived::BucketCounts;
using derived::Figure;
using derived::MakeScope;
using derived::MaximaBuild;
using derived::WindowPlan;
using derived::Millis;
using derived::NormalizeSource;
using derived::Scope;
using derived::ScopeWhere;

// One business day of a chart: its day string and its first and last instants.
struct DayWindow {
  std::string day;
  pkg::timex::Instant first;
  pkg::timex::Instant last;
};

// One fingerprint's occurrences of one day, version and platform.
struct ErrorSlice {
  std::string day;
  std::string version;  // of the spellings that compare equal, the first in binary order
  std::string platform;
  int64_t count = 0;
  std::optional<pkg::timex::Instant> first, last;
  std::string type, msg, scene;  // the greatest of each
};

// The devices a fingerprint reached, and those of its latest occurrences, newest first.
struct ErrorDevices {
  int64_t total = 0;
  std::vector<std::pair<std::string, pkg::timex::Instant>> latest;
};

class Repository {
 public:
  // `db` must outlive the repository.
  explicit Repository(pkg::mysql::DB& db) : db_(db) {}

  // Overview counts; none of the day conditions has an upper bound.
  pkg::errors::Result<int64_t> CountDevices(const Scope& s);
  pkg::errors::Result<int64_t> CountNewDevices(const Scope& s, pkg::timex::Instant since);
  // Over the window of `plan`.
  pkg::errors::Result<int64_t> CountEvents(const Scope& s, const WindowPlan& plan);
  // At most 10 names, most frequent first.
  pkg::errors::Result<std::vector<TopEvent>> TopEvents(const Scope& s, const WindowPlan& plan);
  // daily_active rows of `day` whose device row exists and is within the scope.
  pkg::errors::Result<int64_t> CountActive(const Scope& s, std::string_view day);
  // Distinct non-empty app versions of all events, descending text order.
  pkg::errors::Result<std::vector<std::string>> Versions();

  // Chart series, one statement each for the whole range. The new devices of each window, in
  // the order given (first_seen between its first and last instant).
  pkg::errors::Result<std::vector<int64_t>> NewDevicesPerDay(const Scope& s,
                                                             const std::vector<DayWindow>& days);
  // Active devices per day string from `from` to `to` (inclusive); days without rows are absent.
  pkg::errors::Result<std::map<std::string, int64_t>> ActivePerDay(const Scope& s, std::string_view from,
                                                                   std::string_view to);
  // The rolled-up event counts per day string from `from` to `to`, a day marked dirty counted
  // live as its roll-up would; days without either are absent.
  pkg::errors::Result<std::map<std::string, int64_t>> DailyEvents(std::string_view from, std::string_view to);

  // Each cohort's new devices (first_seen within its bounds, under the scope) and how many of
  // them have a daily_active row on each of its later days; one statement for all cohorts.
  pkg::errors::Result<std::vector<CohortCounts>> Cohorts(const Scope& s, const std::vector<CohortWindow>& days);

  // The 20 most frequent client errors received in the window of `plan`, grouped by fingerprint.
  pkg::errors::Result<std::vector<ErrorRow>> Errors(const Scope& s, const WindowPlan& plan);

  // One fingerprint over the window of `plan` (read at `now`), grouped by day, version and platform;
  // no rows when it has no occurrence there.
  pkg::errors::Result<std::vector<ErrorSlice>> ErrorSlices(const Scope& s, const WindowPlan& plan,
                                                           pkg::timex::Instant now, const std::string& fp);
  // The devices of the fingerprint's occurrences in the window, and the `n` whose last one is latest.
  pkg::errors::Result<ErrorDevices> ErrorDeviceList(const Scope& s, const WindowPlan& plan, const std::string& fp,
                                                    size_t n);
  // The `n` latest occurrences of the fingerprint on `devices` received since `since`, newest
  // first, through the events' device index.
  pkg::errors::Result<std::vector<EventRow>> ErrorOccurrences(const Scope& s, const std::string& fp,
                                                              const std::vector<std::string>& devices,
                                                              pkg::timex::Instant since, size_t n);

  // Up to `limit` events of `device` in the window of `q`, newest first (received_at, then id),
  // below `q.after` when given; through the events' device index.
  pkg::errors::Result<std::vector<EventRow>> DeviceEvents(std::string_view device, const TimelineQuery& q,
                                                          int64_t limit);
  // Whether the device has a device row or any event.
  pkg::errors::Result<bool> DeviceKnown(std::string_view device);

  // Which days of the window from `since` read the sealed sums.
  pkg::errors::Result<WindowPlan> Plan(pkg::timex::Instant since, pkg::timex::Instant now, derived::FigureSet figures);

  // Gameplay, each over the events received since the window's start (`plan`): the defining
  // statements' groups, summed from the sealed days' partial sums and the other days' events.
  pkg::errors::Result<std::vector<BattleStat>> Battles(const Scope& s, const WindowPlan& plan);
  pkg::errors::Result<std::vector<DispatchStat>> Dispatches(const Scope& s, const WindowPlan& plan);
  pkg::errors::Result<std::vector<StoryStat>> Stories(const Scope& s, const WindowPlan& plan);
  pkg::errors::Result<std::vector<ChoiceStat>> Choices(const Scope& s, const WindowPlan& plan);
  // The prebuilt per-device maxima the two next statements start from (none before a build).
  pkg::errors::Result<std::optional<MaximaBuild>> Maxima();
  // The devices per bucket of their furthest in-game day, and of their highest school level,
  // over the events received since `since`, read at `now`.
  pkg::errors::Result<BucketCounts> FurthestDays(const Scope& s, pkg::timex::Instant since, pkg::timex::Instant now,
                                                 const std::optional<MaximaBuild>& build, const WindowPlan& plan);
  pkg::errors::Result<BucketCounts> HighestLevels(const Scope& s, pkg::timex::Instant since, pkg::timex::Instant now,
                                                  const std::optional<MaximaBuild>& build, const WindowPlan& plan);

 private:
  pkg::mysql::DB& db_;
};

}  // namespace internal::dashboard

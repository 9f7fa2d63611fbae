// Demo data rules: seeding a marked month of sample data, purging it, and the purge a day later.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/demo/model.h"
#include "internal/demo/repository.h"
#include "pkg/errors/error.h"
#include "pkg/jobs/jobs.h"
#include "pkg/redis/redis.h"
#include "pkg/timex/timex.h"

namespace internal::demo {

// Demo data is purged this long after it was seeded, checked every kAutoPurgeInterval.
inline constexpr std::chrono::hours kLifetime{24};
inline constexpr std::chrono::minutes kAutoPurgeInterval{10};
inline constexpr std::string_view kAutoPurgeJob = "demo auto-purge";

// What the dashboards offer the demo data (their derived figures and overview cache). An empty
// function is skipped.
struct DashboardHooks {
  // Marks the business days from `from`'s day to `to`'s as changed by events of `names` (those
  // written or deleted): the dashboards read the figures such events reach live until they are
  // rebuilt in the background. One cheap write.
  std::function<pkg::errors::Error(pkg::timex::Instant from, pkg::timex::Instant to,
                                   const std::vector<std::string>& names)>
      mark_dirty;
  // Drops the cached unfiltered overviews of one business day (YYYY-MM-DD).
  std::function<void(std::string_view day)> invalidate_overview_cache;
};

class Service {
 public:
  // `now` is the business-zone clock; tests pin it.
  Service(Repository& repo, pkg::redis::Client& rdb, DashboardHooks hooks,
          std::function<pkg::timex::Instant()> now = pkg::timex::Now);

  // Both hold the repository's lock throughout, across instances.
  // Purges, then writes the day's demo set, puts seven demo devices online, marks its days dirty
  // and sets the marker.
  // Not atomic: a failing insert leaves the rows written before it (and no marker).
  pkg::errors::Result<SeedResult> Seed();
  // Deletes every "demo-" row; then the online members, marks the days the rows were on (at
  // least the last 29 and today) dirty, drops today's overview cache and the marker. Redis
  // failures are ignored.
  pkg::errors::Error Purge();

  // Adds the job that purges once the marker is kLifetime old; the first check comes one
  // interval after the runner starts.
  void StartAutoPurge(pkg::jobs::Runner& runner);
  // One check of that job at `now`.
  void AutoPurgeTick(pkg::timex::Instant now);

 private:
  // Marks the days from kHistoryDays before `now`'s (or from `first`'s, when earlier) to today's
  // as changed by events of `names`.
  void MarkDirtyAndInvalidate(pkg::timex::Instant now, std::optional<pkg::timex::Instant> first,
                              const std::vector<std::string>& names);
  // Purge, with the repository's lock already held.
  pkg::errors::Error PurgeLocked();

  Repository& repo_;
  pkg::redis::Client& rdb_;
  DashboardHooks hooks_;
  std::function<pkg::timex::Instant()> now_;
};

}  // namespace internal::demo

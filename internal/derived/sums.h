// Partial sums of the gameplay statements for closed business days ("sealed" days) and for the
// closed hours of days not yet sealed, so that a window reads only the last hour or so from events.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/lease.h"
#include "pkg/errors/error.h"
#include "pkg/jobs/jobs.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::derived {

// A day is sealed only once it ended this long ago: received_at is set before the insert commits,
// so a day's last events may still be arriving just after midnight.
inline constexpr std::chrono::minutes kSealDelay{10};

// The hours of a day not yet sealed are sealed on their own, by a job of their own: slot k of a
// day is [start + k hours, start + k + 1 hours), the last one cut at the day's end (a day of a
// clock change has 23 or 25). Their sums live in gameplay_hourly under "YYYY-MM-DD HH".
inline constexpr std::chrono::minutes kHourJobInterval{5};
inline constexpr std::string_view kHourJob = "gameplay hours";

enum class GameplayStat { kBattles, kDispatches, kStories, kChoices, kFurthest, kLevels };
// Its name in the stat columns.
std::string_view GameplayStatName(GameplayStat stat);

// The per-group partial sums of one stat over the events whose received_at satisfies
// `range_sql` (with placeholders; its values follow the first argument), in the columns of
// gameplay_daily: player, app_version, device_id, k1, k2, a, b, c, n, sum_sec, n_sec, value.
// `filter` (conditions with leading " AND ") is appended to each events condition; its
// arguments are appended after the range's for each events branch.
struct PartialStatement {
  std::string sql;
  std::vector<pkg::mysql::Value> args;
};
PartialStatement PartialSql(GameplayStat stat, const std::string& range_sql,
                            const std::vector<pkg::mysql::Value>& range_args, const std::string& filter,
                            const std::vector<pkg::mysql::Value>& filter_args);

// Which days and hour slots of the window from `since` (a start of day) read the sealed sums, and
// from which instants on the events are read live: each range [lo, hi], the last one without
// upper bound. A day marked dirty (derived/dirty.h) is read live, hours and all.
struct WindowPlan {
  std::vector<std::string> sealed;
  std::vector<std::string> hours;
  struct Range {
    pkg::timex::Instant lo;
    std::optional<pkg::timex::Instant> hi;
  };
  std::vector<Range> live;
};
pkg::errors::Result<WindowPlan> PlanWindow(pkg::mysql::DB& db, pkg::timex::Instant since,
                                           pkg::timex::Instant now);

// The database-wide lease of the gameplay sums' writer, held while alive: one writer at a time,
// across threads and server instances alike (a second sealer must not delete rows the first is
// still writing). A row in job_locks, not a mutex; the owner is unique per claim.
class SealLease {
 public:
  explicit SealLease(pkg::mysql::DB& db);

  // Waits for the lease up to two minutes; an error when another instance kept it that long, or
  // at once when a stop is requested (a shutdown must not wait on another instance's seal).
  pkg::errors::Error Acquire(std::stop_token stop);

  // The condition that this holder still has the lease, for the statements that must not run
  // once it is lost, and its arguments.
  static constexpr std::string_view kStillHeld = database::Lease::kStillHeld;
  std::vector<pkg::mysql::Value> HeldArgs() const { return lease_.HeldArgs(); }

 private:
  database::Lease lease_;
};

// "SELECT `columns` FROM" the sealed sums of `stat` (aliased g) over `keys`, days or, with
// `hours`, hour slots, with the audience and version filters of the defining statement; its
// arguments are appended to `args`. Empty when there is no key.
std::string SealedRows(bool hours, std::string_view columns, GameplayStat stat, const std::vector<std::string>& keys,
                       bool player, const std::string& version, std::vector<pkg::mysql::Value>* args);

// True when the business day of `day` ended at least kSealDelay before `now`.
bool Sealable(pkg::timex::Instant day, pkg::timex::Instant now);

// Rewrites the sums of the business day of `day` and marks it sealed; nothing when the day is
// not sealable at `now`. Readers see the old sums or the new ones, never a mix.
pkg::errors::Error SealDay(pkg::mysql::DB& db, pkg::timex::Instant day, pkg::timex::Instant now,
                           std::stop_token stop = {});

// Rewrites the sums of the hour slots of the business day of `day` that ended kSealDelay before
// `now`: those not sealed yet, or all of them with `again` (after back-dated events).
pkg::errors::Error SealHours(pkg::mysql::DB& db, pkg::timex::Instant day, pkg::timex::Instant now, bool again,
                             std::stop_token stop = {});

// The hour job: seals the closed hours of yesterday and today while their day is not sealed, and
// drops the slots of older days.
void SealMissingHours(pkg::mysql::DB& db, pkg::timex::Instant now, std::stop_token stop = {});

// Adds the hour job to `runner`: one run at start, then one every kHourJobInterval.
void StartHourJob(pkg::jobs::Runner& runner, pkg::mysql::DB& db);

// Seals the days after the latest sealed one (or from the oldest event's day) that are sealable.
void SealMissingDays(pkg::mysql::DB& db, pkg::timex::Instant now, std::stop_token stop = {});

// Forgets the sums of the days and hours before `cutoff_day` (a day string), before their events go.
pkg::errors::Error UnsealBefore(pkg::mysql::DB& db, const std::string& cutoff_day,
                                std::stop_token stop = {});

}  // namespace internal::derived

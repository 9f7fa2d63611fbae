// Per-day partial sums of the gameplay statements for closed business days ("sealed" days), so
// that a window reads those days from gameplay_daily and only the other days from events.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/lease.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::dashboard {

// A day is sealed only once it ended this long ago: received_at is set before the insert commits,
// so a day's last events may still be arriving just after midnight.
inline constexpr std::chrono::minutes kSealDelay{10};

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

// Which days of the window from `since` (a start of day) read the sealed sums, and from which
// instants on the events are read live: each range [lo, hi], the last one without upper bound.
struct WindowPlan {
  std::vector<std::string> sealed;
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

// True when the business day of `day` ended at least kSealDelay before `now`.
bool Sealable(pkg::timex::Instant day, pkg::timex::Instant now);

// Rewrites the sums of the business day of `day` and marks it sealed; nothing when the day is
// not sealable at `now`. Readers see the old sums or the new ones, never a mix.
pkg::errors::Error SealDay(pkg::mysql::DB& db, pkg::timex::Instant day, pkg::timex::Instant now,
                           std::stop_token stop = {});

// Seals the days after the latest sealed one (or from the oldest event's day) that are sealable.
void SealMissingDays(pkg::mysql::DB& db, pkg::timex::Instant now, std::stop_token stop = {});

// Forgets the sums of the days before `cutoff_day` (a day string), before their events go.
pkg::errors::Error UnsealBefore(pkg::mysql::DB& db, const std::string& cutoff_day,
                                std::stop_token stop = {});

}  // namespace internal::dashboard

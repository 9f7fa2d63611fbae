// The hourly job that keeps one row of per-day figures for every past day and purges old events.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/jobs/jobs.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::derived {

inline constexpr std::chrono::seconds kDailyJobInterval{3600};
inline constexpr std::string_view kDailyJob = "daily stats";
// The roll-up's lease in job_locks; renewed after each day, so the time-to-live bounds one day.
inline constexpr std::string_view kRollupLease = "daily_rollup";
inline constexpr std::chrono::seconds kRollupLeaseTTL{600};
inline constexpr std::chrono::seconds kRollupLeaseWait{120};
// The most events one purge statement deletes.
inline constexpr uint64_t kPurgeBatch = 10000;

// Adds the job to `runner`: one run when the runner starts, then one every kDailyJobInterval.
// A negative `retention_days` turns the purge off.
void StartDailyJob(pkg::jobs::Runner& runner, pkg::mysql::DB& game_db, int retention_days);

// Rewrites the row of every business day from the day of `from` whose first instant is not after
// `to`, and the gameplay sums of those of them that are sealable at `now`, or of their closed hours
// when they are not (stopping at the first day that cannot be written); then rebuilds the
// per-device maxima if a sealed day changed.
void RecomputeRange(pkg::mysql::DB& game_db, pkg::timex::Instant from, pkg::timex::Instant to,
                    pkg::timex::Instant now = pkg::timex::Now());

// One run at `now`: the roll-up of missing days, the sealing of the gameplay sums, then the purge. A stop request ends it between
// two statements; whatever is left, the next run takes up.
void RunDailyJob(pkg::mysql::DB& game_db, int retention_days, pkg::timex::Instant now,
                 std::stop_token stop = {});

// Writes the rows of the days after the latest row (or from the first device's day when there is
// none) up to yesterday, holding kRollupLease; nothing when another holder kept it kRollupLeaseWait.
void AggregateMissingDays(pkg::mysql::DB& game_db, pkg::timex::Instant now, std::stop_token stop = {});

// Computes and upserts the row of the business day that holds `day`; a failed count writes
// nothing and is returned, so the day stays missing until a later run computes it.
pkg::errors::Error RollupDay(pkg::mysql::DB& game_db, pkg::timex::Instant day);

// The events of the business day of `day` as its row counts them (editors' events left out).
pkg::errors::Result<int64_t> CountDayEvents(pkg::mysql::DB& game_db, pkg::timex::Instant day);

// Rewrites the rows of those of `days` that are over at `now`, after writing the missing rows up
// to yesterday, holding kRollupLease; an error when one of them could not be written (or is
// still missing) or a stop is requested.
pkg::errors::Error RollupAgain(pkg::mysql::DB& game_db, const std::vector<pkg::timex::Instant>& days,
                               pkg::timex::Instant now, std::stop_token stop = {});

// Deletes the events received before the first instant of the day `retention_days` days before
// today, kPurgeBatch rows per statement, after the gameplay sums of those days; nothing when
// `retention_days` is 0 or less.
void PurgeOldEvents(pkg::mysql::DB& game_db, int retention_days, pkg::timex::Instant now,
                    std::stop_token stop = {});

}  // namespace internal::derived

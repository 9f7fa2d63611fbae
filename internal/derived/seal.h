// The writer of the partial sums: sealed business days (gameplay_days/gameplay_daily) and the
// closed slots and slices of days not yet sealed (gameplay_hours/gameplay_hourly), under a lease
// shared by every server instance, and the jobs that keep them up to date.
#pragma once

#include <chrono>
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

// The slot job seals the closed slots and slices of yesterday and today while their day is not
// sealed, and drops the slots of older days.
inline constexpr std::chrono::minutes kSlotJobInterval{1};
inline constexpr std::string_view kSlotJob = "derived slots";

// The database-wide lease of the sums' writer, held while alive: one writer at a time, across
// threads and server instances alike (a second sealer must not delete rows the first is still
// writing). A row in job_locks, not a mutex; the owner is unique per claim.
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

// Rewrites the sums of the business day of `day` and marks it sealed; nothing when the day is
// not closed at `now`. Readers see the old sums or the new ones, never a mix.
pkg::errors::Error SealDay(pkg::mysql::DB& db, pkg::timex::Instant day, pkg::timex::Instant now,
                           std::stop_token stop = {});

// Rewrites the sums of the closed hour slots of the business day of `day`, and of the closed
// slices of its hour slots not yet closed: those not sealed yet, or all of them with `again`
// (after back-dated events).
pkg::errors::Error SealSlots(pkg::mysql::DB& db, pkg::timex::Instant day, pkg::timex::Instant now, bool again,
                             std::stop_token stop = {});

// The slot job's run at `now`.
void SealMissingSlots(pkg::mysql::DB& db, pkg::timex::Instant now, std::stop_token stop = {});

// Adds the slot job to `runner`: one run at start, then one every kSlotJobInterval.
void StartSlotJob(pkg::jobs::Runner& runner, pkg::mysql::DB& db);

// Seals the days after the latest sealed one (or from the oldest event's day) that are closed.
void SealMissingDays(pkg::mysql::DB& db, pkg::timex::Instant now, std::stop_token stop = {});

// Forgets the sums of the days and slots before `cutoff_day` (a day string), before their events go.
pkg::errors::Error UnsealBefore(pkg::mysql::DB& db, const std::string& cutoff_day, std::stop_token stop = {});

}  // namespace internal::derived

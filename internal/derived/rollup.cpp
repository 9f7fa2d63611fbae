// The daily roll-up into daily_stats and the retention purge of events.
#include "internal/derived/rollup.h"

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "internal/derived/periods.h"
#include "internal/derived/seal.h"
#include "internal/derived/maxima.h"
#include "internal/derived/audience.h"
#include "internal/database/lease.h"
#include "pkg/logger/logger.h"

namespace internal::derived {

namespace {

using pkg::errors::Error;
using pkg::mysql::Time;
using pkg::mysql::Value;
using pkg::timex::Instant;

constexpr std::string_view kMaxDate = "SELECT MAX(date) FROM daily_stats";
constexpr std::string_view kCountSince = "SELECT COUNT(*) FROM daily_stats WHERE date >= ?";
constexpr std::string_view kMinFirstSeen = "SELECT MIN(first_seen) FROM devices";
constexpr std::string_view kCountNewDevices =
    "SELECT COUNT(*) FROM devices WHERE platform NOT LIKE ? AND first_seen BETWEEN ? AND ?";
constexpr std::string_view kCountEvents =
    "SELECT COUNT(*) FROM events WHERE platform NOT LIKE ? AND received_at BETWEEN ? AND ?";
constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM daily_active "
    "JOIN devices ON devices.device_id = daily_active.device_id "
    "WHERE devices.platform NOT LIKE ? AND daily_active.date = ?";
// The new values are bound a second time rather than read through VALUES(col) (deprecated on
// MySQL 8) or a row alias (a syntax error on MariaDB).
constexpr std::string_view kUpsertDay =
    "INSERT INTO daily_stats (date, new_devices, events, dau) VALUES (?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE new_devices = ?, events = ?, dau = ?";
// The limit must equal kPurgeBatch.
constexpr std::string_view kPurgeEvents = "DELETE FROM events WHERE received_at < ? LIMIT 10000";

// A day's figure is written once and outlives its events, so a failed count must not be stored
// as 0: the day is left unwritten for the next run to retry.
pkg::errors::Result<int64_t> Count(pkg::mysql::DB& db, std::string_view sql, const std::vector<Value>& args) {
  auto row = db.QueryRow(sql, args);
  if (!row.ok()) return row.error();
  return row->Int(0);
}

// The first instant of the day `days` calendar days before the day of `now`; nothing when that
// day lies outside the instants the program can represent (no stored time is that old).
std::optional<Instant> StartOfDayBefore(Instant now, int64_t days) {
  auto start = pkg::timex::ParseDay(pkg::timex::AddDays(pkg::timex::DayString(now), -days));
  if (!start.ok()) return std::nullopt;
  return start.value();
}

}  // namespace

void StartDailyJob(pkg::jobs::Runner& runner, pkg::mysql::DB& game_db, int retention_days) {
  runner.Add(std::string(kDailyJob), kDailyJobInterval, /*run_at_start=*/true,
             [&game_db, retention_days](const pkg::jobs::Tick& tick) {
               RunDailyJob(game_db, retention_days,
                           std::chrono::time_point_cast<Instant::duration>(tick.now), tick.stop);
             });
}

void RunDailyJob(pkg::mysql::DB& game_db, int retention_days, Instant now, std::stop_token stop) {
  AggregateMissingDays(game_db, now, stop);
  if (stop.stop_requested()) return;
  SealMissingDays(game_db, now, stop);
  if (stop.stop_requested()) return;
  PurgeOldEvents(game_db, retention_days, now, stop);
}

namespace {

// The first day the roll-up lacks: the day after the latest row, or the first device's day when
// there is none; nothing when there is nothing to start from or the latest row is malformed.
std::optional<Instant> FirstMissingDay(pkg::mysql::DB& game_db) {
  // A failed read looks like an empty table.
  auto max = game_db.QueryRow(kMaxDate);
  const std::string latest = max.ok() ? max->String(0) : "";
  if (!latest.empty()) {
    auto day = pkg::timex::ParseDay(latest);
    if (!day.ok()) {
      pkg::logger::Error("daily_stats: bad max(date)", {pkg::logger::String("date", latest)});
      return std::nullopt;
    }
    return pkg::timex::NextDay(day.value());
  }
  auto min = game_db.QueryRow(kMinFirstSeen);
  const std::optional<Instant> seen = min.ok() ? min->TimeAt(0) : std::nullopt;
  if (!seen) return std::nullopt;
  return pkg::timex::StartOfDay(*seen);
}

}  // namespace

void AggregateMissingDays(pkg::mysql::DB& game_db, Instant now, std::stop_token stop) {
  const std::optional<Instant> last = StartOfDayBefore(now, 1);
  if (!last) return;
  std::optional<Instant> first = FirstMissingDay(game_db);
  if (!first || *first > *last) return;
  // Instances sharing the database roll each day up once: the others wait, then find it done.
  database::Lease lease(game_db, std::string(kRollupLease), kRollupLeaseTTL);
  if (lease.Acquire(kRollupLeaseWait, stop).failed()) return;
  // Another instance may have written those days between the read above and the lease.
  auto since = game_db.QueryRow(kCountSince, {pkg::timex::DayString(*first)});
  if (!since.ok()) return;
  if (since->Int(0) > 0) first = FirstMissingDay(game_db);
  if (!first) return;
  for (Instant day = *first; day <= *last && !stop.stop_requested(); day = pkg::timex::NextDay(day)) {
    if (RollupDay(game_db, day).failed() || !lease.Renew()) return;
  }
}

namespace {

// The first and last instants of the business day of `day`, as the roll-up binds them.
std::pair<Time, Time> DayBounds(Instant day) {
  return {Time{pkg::timex::StartOfDay(day)}, Millis(pkg::timex::EndOfDay(day))};
}

}  // namespace

pkg::errors::Result<int64_t> CountDayEvents(pkg::mysql::DB& game_db, Instant day) {
  const auto [first, last] = DayBounds(day);
  return Count(game_db, kCountEvents, {std::string(kEditorPattern), first, last});
}

Error RollupDay(pkg::mysql::DB& game_db, Instant day) {
  const std::string date = pkg::timex::DayString(day);
  const auto [first, last] = DayBounds(day);
  const std::string editor(kEditorPattern);
  const std::function<pkg::errors::Result<int64_t>()> statements[3] = {
      [&] { return Count(game_db, kCountNewDevices, {editor, first, last}); },
      [&] { return CountDayEvents(game_db, day); },
      [&] { return Count(game_db, kCountActive, {editor, date}); },
  };
  int64_t counts[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto n = statements[i]();
    if (!n.ok()) {
      pkg::logger::Error("daily_stats: count failed",
                         {pkg::logger::String("date", date), pkg::logger::Err(n.error())});
      return n.error();
    }
    counts[i] = n.value();
  }
  const auto [new_devices, events, dau] = counts;
  auto r = game_db.Exec(kUpsertDay, {date, new_devices, events, dau, new_devices, events, dau});
  if (!r.ok()) {
    pkg::logger::Error("daily_stats: upsert failed",
                       {pkg::logger::String("date", date), pkg::logger::Err(r.error())});
    return r.error();
  }
  pkg::logger::Info("daily_stats: rolled up " + date);
  return {};
}

void RecomputeRange(pkg::mysql::DB& game_db, Instant from, Instant to, Instant now) {
  for (Instant day = pkg::timex::StartOfDay(from); day <= to; day = pkg::timex::NextDay(day)) {
    if (RollupDay(game_db, day).failed() || SealDay(game_db, day, now).failed()) break;
    // A day still open keeps the sums of its closed slots: those are rewritten instead.
    if (!Sealable(day, now) && SealSlots(game_db, day, now, /*again=*/true).failed()) break;
  }
  // Days sealed again change the maxima's sealed part.
  if (Error e = RefreshMaxima(game_db); e.failed()) {
    pkg::logger::Error("gameplay maxima: refresh failed", {pkg::logger::Err(e)});
  }
}

Error RollupAgain(pkg::mysql::DB& game_db, const std::vector<Instant>& days, Instant now, std::stop_token stop) {
  const std::string today = pkg::timex::DayString(now);
  std::vector<Instant> over;
  for (Instant day : days) {
    if (pkg::timex::DayString(day) < today) over.push_back(day);
  }
  if (over.empty()) return {};
  // A row written past the latest one would make the job skip the days between for good: those
  // are written first.
  AggregateMissingDays(game_db, now, stop);
  auto max = game_db.QueryRow(kMaxDate);
  if (!max.ok()) return max.error();
  const std::string latest = max->String(0);
  // With no row and no device there is nothing to roll up, before or after.
  if (latest.empty() && !FirstMissingDay(game_db)) return {};
  database::Lease lease(game_db, std::string(kRollupLease), kRollupLeaseTTL);
  if (Error e = lease.Acquire(kRollupLeaseWait, stop); e.failed()) return Error::Wrap("daily_stats: no lease", e);
  for (Instant day : over) {
    if (stop.stop_requested()) return Error::New(pkg::errors::Kind::kUnavailable, "daily_stats: stopped");
    const std::string date = pkg::timex::DayString(day);
    if (date > latest) return Error::New("daily_stats: " + date + " is not rolled up yet");
    if (Error e = RollupDay(game_db, day); e.failed()) return e;
    if (!lease.Renew()) return Error::New(pkg::errors::Kind::kConflict, "daily_stats: roll-up lease lost");
  }
  return {};
}

void PurgeOldEvents(pkg::mysql::DB& game_db, int retention_days, Instant now, std::stop_token stop) {
  if (retention_days <= 0) return;
  const std::optional<Instant> cutoff = StartOfDayBefore(now, retention_days);
  if (!cutoff) return;
  const std::string cutoff_day = pkg::timex::DayString(*cutoff);
  // The sums go first: a day must never be read from sums whose events are gone.
  if (Error e = UnsealBefore(game_db, cutoff_day, stop); e.failed()) {
    pkg::logger::Error("events purge failed", {pkg::logger::Err(e)});
    return;
  }
  // A shutdown stops the purge between two statements; the next start continues it.
  while (!stop.stop_requested()) {
    auto r = game_db.Exec(kPurgeEvents, {Time{*cutoff}});
    if (!r.ok()) {
      pkg::logger::Error("events purge failed", {pkg::logger::Err(r.error())});
      return;
    }
    const uint64_t rows = r->affected_rows;
    if (rows > 0) {
      pkg::logger::Info("events purge: deleted batch",
                        {pkg::logger::Int("rows", static_cast<int64_t>(rows)),
                         pkg::logger::String("cutoff", cutoff_day)});
    }
    if (rows < kPurgeBatch) return;
  }
}

}  // namespace internal::derived

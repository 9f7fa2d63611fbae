// The sealer of the partial sums: days, slots and slices, under the seal lease.
#include "internal/derived/seal.h"

#include <set>

#include "internal/derived/audience.h"
#include "internal/derived/catalogue.h"
#include "internal/derived/maxima.h"
#include "internal/derived/periods.h"
#include "pkg/logger/logger.h"

namespace internal::derived {

namespace {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::Value;
using pkg::timex::Instant;

constexpr std::string_view kLockName = "gameplay_seal";
// The slots have a writer of their own: the per-device maxima's build, under the day lease, may
// take minutes, and a slot's seal should not wait for it.
constexpr std::string_view kSlotLockName = "gameplay_hours";
// Far longer than one day's seal, so a live holder never loses it; a crashed one frees it then.
constexpr int kLeaseSeconds = 600;
constexpr auto kLockWait = std::chrono::seconds(120);
constexpr int kDeleteRows = 20000;

// Where the sums of one kind of period are kept: which periods are sealed with which batch, and
// the rows, under the period's key column.
struct Unit {
  std::string_view marks, sums, key, log;
};
constexpr Unit kDayUnit{"gameplay_days", "gameplay_daily", "date", "gameplay_daily: seal failed"};
constexpr Unit kSlotUnit{"gameplay_hours", "gameplay_hourly", "slot", "gameplay_hourly: seal failed"};

void Append(std::vector<Value>* to, const std::vector<Value>& from) { to->insert(to->end(), from.begin(), from.end()); }

}  // namespace

SealLease::SealLease(pkg::mysql::DB& db)
    : lease_(db, std::string(kLockName), std::chrono::seconds(kLeaseSeconds)) {}

Error SealLease::Acquire(std::stop_token stop) {
  Error e = lease_.Acquire(kLockWait, stop);
  if (e.kind() == pkg::errors::Kind::kConflict) {
    return Error::Wrap("gameplay sums: another instance is sealing", e);
  }
  if (e.kind() == pkg::errors::Kind::kUnavailable) {
    return Error::Wrap("gameplay sums: stopped while waiting to seal", e);
  }
  return e;
}

namespace {

// Writes the sums of the events received in [lo, hi] as a new batch of `key` and switches the
// readers to it, while the lease whose `held` arguments are given is still held. Readers see the
// old sums or the new ones, never a mix.
Error WriteSums(pkg::mysql::DB& db, const Unit& unit, const std::string& key, Instant lo, Instant hi,
                const std::vector<Value>& held) {
  const std::string sums(unit.sums), marks(unit.marks), col(unit.key);
  const int64_t batch = pkg::timex::Now().time_since_epoch().count();
  const std::vector<Value> range{Millis(lo), Millis(hi)};
  std::string columns;
  for (std::string_view c : SumColumns()) columns.append(", ").append(c);
  for (const FigureDef& def : Figures()) {
    Statement p = PartialRows(def.figure, "received_at BETWEEN ? AND ?", range);
    std::vector<Value> args{key, batch, std::string(def.stat)};
    Append(&args, p.args);
    // IGNORE: the statement's conversions stay warnings, as they are in the defining SELECT.
    auto r = db.Exec("INSERT IGNORE INTO " + sums + " (" + col + ", batch, stat" + columns +
                         ") SELECT ?, ?, ?, p.* FROM (" + p.sql + ") AS p",
                     args);
    if (!r.ok()) {
      pkg::logger::Error(std::string(unit.log), {pkg::logger::String(col, key), pkg::logger::Err(r.error())});
      (void)db.Exec("DELETE FROM " + sums + " WHERE " + col + " = ? AND batch = ?", {key, batch});
      return r.error();
    }
  }
  // The switch to the new sums is one row; the old ones go only after it. Both happen only
  // while the lease is held: a sealer that lost it must not replace or delete another's rows.
  std::vector<Value> switch_args{key, batch, kCatalogueVersion};
  Append(&switch_args, held);
  switch_args.insert(switch_args.end(), {batch, kCatalogueVersion});
  auto r = db.Exec("INSERT INTO " + marks + " (" + col + ", batch, version) SELECT ?, ?, ? FROM DUAL WHERE " +
                       std::string(SealLease::kStillHeld) + " ON DUPLICATE KEY UPDATE batch = ?, version = ?",
                   switch_args);
  if (!r.ok() || r->affected_rows == 0) {
    (void)db.Exec("DELETE FROM " + sums + " WHERE " + col + " = ? AND batch = ?", {key, batch});
    if (!r.ok()) return r.error();
    return Error::New(pkg::errors::Kind::kConflict, "gameplay sums: seal lease lost before the switch");
  }
  std::vector<Value> purge_args{key, batch};
  Append(&purge_args, held);
  (void)db.Exec("DELETE FROM " + sums + " WHERE " + col + " = ? AND batch <> ? AND " +
                    std::string(SealLease::kStillHeld),
                purge_args);
  return {};
}

constexpr std::string_view kDaySealed = "SELECT 1 FROM gameplay_days WHERE date = ? AND version = ?";

// Seals `day` under the seal lease; unless `again`, only when it is still unsealed once the lease
// is held: another instance's job may have sealed it while this one waited.
Error SealDayLeased(pkg::mysql::DB& db, Instant day, bool again, std::stop_token stop) {
  SealLease lease(db);
  if (Error e = lease.Acquire(stop); e.failed()) return e;
  const std::string date = pkg::timex::DayString(day);
  if (!again) {
    auto done = db.Query(kDaySealed, {date, kCatalogueVersion});
    if (!done.ok()) return done.error();
    if (!done->empty()) return {};
  }
  return WriteSums(db, kDayUnit, date, pkg::timex::StartOfDay(day), pkg::timex::EndOfDay(day), lease.HeldArgs());
}

}  // namespace

Error SealDay(pkg::mysql::DB& db, Instant day, Instant now, std::stop_token stop) {
  if (!Sealable(day, now)) return {};
  return SealDayLeased(db, day, /*again=*/true, stop);
}

Error SealSlots(pkg::mysql::DB& db, Instant day, Instant now, bool again, std::stop_token stop) {
  day = pkg::timex::StartOfDay(day);
  const std::string date = pkg::timex::DayString(day);
  // The closed hour slots, and the closed slices of the hour slots still open.
  std::vector<Slot> closed;
  for (const Slot& hour : HourSlots(day)) {
    if (Closed(hour.end, now)) {
      closed.push_back(hour);
      continue;
    }
    for (const Slot& slice : Slices(hour)) {
      if (Closed(slice.end, now)) closed.push_back(slice);
    }
  }
  const auto unsealed = [&]() -> Result<std::vector<Slot>> {
    std::set<std::string> sealed;
    if (!again) {
      auto rows = db.Query("SELECT slot FROM gameplay_hours WHERE slot BETWEEN ? AND ? AND version = ?",
                           {FirstSlotName(date), LastSlotName(date), kCatalogueVersion});
      if (!rows.ok()) return rows.error();
      for (const auto& r : rows.value()) sealed.insert(r.String(0));
    }
    std::vector<Slot> todo;
    for (const Slot& slot : closed) {
      if (!sealed.count(slot.name)) todo.push_back(slot);
    }
    return todo;
  };
  auto todo = unsealed();
  if (!todo.ok()) return todo.error();
  // Most runs find every closed slot sealed and take no lease.
  if (todo->empty()) return {};
  database::Lease lease(db, std::string(kSlotLockName), std::chrono::seconds(kLeaseSeconds));
  if (Error e = lease.Acquire(kLockWait, stop); e.failed()) {
    return Error::Wrap("gameplay hours: no lease", e);
  }
  // Instances starting together all find the same slots open; the first to get the lease seals
  // them, the others must find them sealed.
  if (!again) {
    todo = unsealed();
    if (!todo.ok()) return todo.error();
  }
  for (const Slot& slot : todo.value()) {
    if (stop.stop_requested()) break;
    // The slot's last millisecond: bounds go out in whole milliseconds.
    if (Error e = WriteSums(db, kSlotUnit, slot.name, slot.lo, slot.end - std::chrono::milliseconds(1),
                            lease.HeldArgs());
        e.failed()) {
      return e;
    }
    if (slot.slice) continue;
    // A sealed hour slot is read instead of its slices.
    std::vector<Value> args{slot.name + ":", slot.name + ":99"};
    Append(&args, lease.HeldArgs());
    for (std::string_view table : {"gameplay_hours", "gameplay_hourly"}) {
      (void)db.Exec("DELETE FROM " + std::string(table) + " WHERE slot BETWEEN ? AND ? AND " +
                        std::string(SealLease::kStillHeld),
                    args);
    }
  }
  return {};
}

void SealMissingSlots(pkg::mysql::DB& db, Instant now, std::stop_token stop) {
  const Instant today = pkg::timex::StartOfDay(now);
  const Instant yesterday = pkg::timex::StartOfDay(today - std::chrono::hours(1));
  for (Instant day : {yesterday, today}) {
    if (stop.stop_requested()) return;
    // A sealed day is read from its own sums.
    auto done = db.Query(kDaySealed, {pkg::timex::DayString(day), kCatalogueVersion});
    if (!done.ok()) return;
    if (!done->empty()) continue;
    if (Error e = SealSlots(db, day, now, /*again=*/false, stop); e.failed()) {
      if (e.kind() != pkg::errors::Kind::kUnavailable) {
        pkg::logger::Error("gameplay hours: seal failed", {pkg::logger::Err(e)});
      }
      return;
    }
  }
  // Slots of older days are no longer read: those days are sealed, or read live when their seal
  // failed. A request that planned with them a moment ago is long done.
  const std::string floor = FirstSlotName(pkg::timex::DayString(yesterday));
  for (std::string_view table : {"gameplay_hours", "gameplay_hourly"}) {
    for (;;) {
      auto r = db.Exec("DELETE FROM " + std::string(table) + " WHERE slot < ? LIMIT " + std::to_string(kDeleteRows),
                       {floor});
      if (!r.ok() || r->affected_rows < static_cast<uint64_t>(kDeleteRows) || stop.stop_requested()) break;
    }
  }
}

void StartSlotJob(pkg::jobs::Runner& runner, pkg::mysql::DB& db) {
  runner.Add(std::string(kSlotJob), kSlotJobInterval, /*run_at_start=*/true, [&db](const pkg::jobs::Tick& tick) {
    SealMissingSlots(db, std::chrono::time_point_cast<Instant::duration>(tick.now), tick.stop);
  });
}

void SealMissingDays(pkg::mysql::DB& db, Instant now, std::stop_token stop) {
  auto rows = db.Query("SELECT date FROM gameplay_days ORDER BY date DESC LIMIT 1");
  if (!rows.ok()) return;
  Instant first;
  if (!rows->empty()) {
    const std::string latest = rows->front().String(0);
    auto day = pkg::timex::ParseDay(latest);
    if (!day.ok()) return;
    first = pkg::timex::NextDay(day.value());
  } else {
    auto min = db.QueryRow("SELECT MIN(received_at) FROM events");
    const std::optional<Instant> oldest = min.ok() ? min->TimeAt(0) : std::nullopt;
    if (!oldest) return;
    first = pkg::timex::StartOfDay(*oldest);
  }
  for (Instant day = first; Sealable(day, now) && !stop.stop_requested();
       day = pkg::timex::NextDay(day)) {
    // Another instance's job may have sealed it meanwhile; a sealed day takes no lease.
    auto done = db.Query(kDaySealed, {pkg::timex::DayString(day), kCatalogueVersion});
    if (done.ok() && !done->empty()) continue;
    if (SealDayLeased(db, day, /*again=*/false, stop).failed()) return;
  }
  // Days sealed under an older catalogue lack its newer figures: they are read live until sealed
  // again, the latest first.
  auto old = db.Query("SELECT date FROM gameplay_days WHERE version <> ? ORDER BY date DESC", {kCatalogueVersion});
  if (!old.ok()) return;
  for (const auto& r : old.value()) {
    if (stop.stop_requested()) return;
    auto day = pkg::timex::ParseDay(r.String(0));
    if (!day.ok()) continue;
    if (SealDayLeased(db, day.value(), /*again=*/false, stop).failed()) return;
  }
  if (stop.stop_requested()) return;
  if (Error e = RefreshMaxima(db, stop); e.failed()) {
    pkg::logger::Error("gameplay maxima: refresh failed", {pkg::logger::Err(e)});
  }
}

Error UnsealBefore(pkg::mysql::DB& db, const std::string& cutoff_day, std::stop_token stop) {
  auto oldest = db.QueryRow(
      "SELECT LEAST(COALESCE((SELECT MIN(date) FROM gameplay_days), '9'), "
      "COALESCE((SELECT MIN(date) FROM gameplay_daily), '9'))");
  if (!oldest.ok()) return oldest.error();
  if (oldest->String(0) >= cutoff_day) return {};
  SealLease lease(db);
  if (Error e = lease.Acquire(stop); e.failed()) return e;
  if (Error e = ClipMaxima(db, cutoff_day, lease.HeldArgs()); e.failed()) return e;
  auto r = db.Exec("DELETE FROM gameplay_days WHERE date < ?", {cutoff_day});
  if (!r.ok()) return r.error();
  auto d = db.Exec("DELETE FROM gameplay_daily WHERE date < ?", {cutoff_day});
  if (!d.ok()) return d.error();
  const std::string floor = FirstSlotName(cutoff_day);
  for (std::string_view table : {"gameplay_hours", "gameplay_hourly"}) {
    auto h = db.Exec("DELETE FROM " + std::string(table) + " WHERE slot < ?", {floor});
    if (!h.ok()) return h.error();
  }
  return {};
}

}  // namespace internal::derived

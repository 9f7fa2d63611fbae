// Sealed per-day partial sums of the gameplay statements and the plan of a window over them.
#include "internal/dashboard/gameplay_days.h"

#include <set>

#include "internal/dashboard/gameplay_maxima.h"
#include "internal/dashboard/repository.h"
#include "pkg/logger/logger.h"

namespace internal::dashboard {

namespace {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::Time;
using pkg::mysql::Value;
using pkg::timex::Instant;

// The LIKE pattern bound in every statement: events whose platform ends in "Editor" get player 0,
// and all others get 1.
constexpr std::string_view kEditorPattern = "%Editor";

// The job_locks name shared by SealDay and UnsealBefore, so sealing and unsealing also exclude
// each other.
constexpr std::string_view kLockName = "gameplay_seal";
// Far longer than one day's seal, so a live holder never loses it; a crashed one frees it then.
constexpr int kLeaseSeconds = 600;
constexpr auto kLockWait = std::chrono::seconds(120);

// Every stat that SealDay writes for a day. A stat left out here would have no sealed sums.
constexpr GameplayStat kStats[] = {GameplayStat::kBattles, GameplayStat::kDispatches, GameplayStat::kStories,
                                   GameplayStat::kChoices, GameplayStat::kFurthest,   GameplayStat::kLevels};

// The grouped columns of a one-table stat: every expression is the one of the defining
// statement, summed per audience, version and key instead of per key.
struct Shape {
  // Each field is SQL text placed verbatim in the column of the same name, or "NULL" where the
  // stat has no such column. where selects the events, and group lists the key columns that follow
  // player and app_version.
  std::string_view device_id, k1, k2, a, b, c, sum_sec, n_sec, value, where, group;
};

// Battles, dispatches, stories and choices have their own shapes. kLevels takes the shape after
// the switch: the highest school_level per device. kFurthest also falls through here, but
// PartialSql builds its union before ever calling this.
Shape ShapeOf(GameplayStat stat) {
  switch (stat) {
    case GameplayStat::kBattles:
      // a, b and c count wins, losses and giveups per btype. sum_sec and n_sec keep the duration
      // total and the number of non-null durations, so an average over several days is the ratio
      // of their sums, not an average of averages.
      return {"NULL",
              "JSON_UNQUOTE(JSON_EXTRACT(props,'$.btype'))",
              "NULL",
              "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='win')",
              "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='lose')",
              "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='giveup')",
              "SUM(CAST(JSON_EXTRACT(props,'$.duration_sec') AS SIGNED))",
              "COUNT(CAST(JSON_EXTRACT(props,'$.duration_sec') AS SIGNED))",
              "NULL",
              "name='battle_end' AND JSON_EXTRACT(props,'$.btype') IS NOT NULL",
              "k1"};
    case GameplayStat::kDispatches:
      return {"NULL",
              "JSON_UNQUOTE(JSON_EXTRACT(props,'$.oa'))",
              "NULL",
              "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='success')",
              "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='fail')",
              "NULL",
              "NULL",
              "NULL",
              "NULL",
              "name='dispatch_finish' AND JSON_EXTRACT(props,'$.oa') IS NOT NULL",
              "k1"};
    // Per story id, a counts starts whose qiyu is a real boolean true, b counts all starts and c
    // all ends. n counts both event kinds together.
    case GameplayStat::kStories:
      return {"NULL",
              "JSON_UNQUOTE(JSON_EXTRACT(props,'$.id'))",
              "NULL",
              "SUM(name='story_event_start' AND JSON_CONTAINS(props,'true','$.qiyu') "
              "AND JSON_TYPE(JSON_EXTRACT(props,'$.qiyu'))='BOOLEAN')",
              "SUM(name='story_event_start')",
              "SUM(name='story_event_end')",
              "NULL",
              "NULL",
              "NULL",
              "name IN ('story_event_start','story_event_end') AND JSON_EXTRACT(props,'$.id') IS NOT NULL",
              "k1"};
    // One row per story and option, where n is how often that option was chosen.
    case GameplayStat::kChoices:
      return {"NULL",
              "JSON_UNQUOTE(JSON_EXTRACT(props,'$.story_id'))",
              "JSON_UNQUOTE(JSON_EXTRACT(props,'$.option_id'))",
              "NULL",
              "NULL",
              "NULL",
              "NULL",
              "NULL",
              "NULL",
              "name='story_choice_made' AND JSON_EXTRACT(props,'$.story_id') IS NOT NULL",
              "k1, k2"};
    case GameplayStat::kLevels:
    case GameplayStat::kFurthest:
      break;
  }
  return {"device_id",
          "NULL",
          "NULL",
          "NULL",
          "NULL",
          "NULL",
          "NULL",
          "NULL",
          "MAX(CAST(JSON_EXTRACT(props,'$.school_level') AS UNSIGNED))",
          "name='session_end' AND JSON_EXTRACT(props,'$.school_level') IS NOT NULL",
          "device_id"};
}

// Appends the values of from in order, because the placeholders they fill come in that order.
void Append(std::vector<Value>* to, const std::vector<Value>& from) { to->insert(to->end(), from.begin(), from.end()); }

}  // namespace

// The text stored in gameplay_daily.stat. The trailing empty string covers a value outside the
// enum.
std::string_view GameplayStatName(GameplayStat stat) {
  switch (stat) {
    case GameplayStat::kBattles: return "battles";
    case GameplayStat::kDispatches: return "dispatches";
    case GameplayStat::kStories: return "stories";
    case GameplayStat::kChoices: return "choices";
    case GameplayStat::kFurthest: return "furthest";
    case GameplayStat::kLevels: return "levels";
  }
  return "";
}

SealLease::SealLease(pkg::mysql::DB& db)
    : lease_(db, std::string(kLockName), std::chrono::seconds(kLeaseSeconds)) {}

// Only the two named failure kinds get a message. Any other error, or success, is returned as the
// lease gave it.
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

// Arguments follow the textual order of the placeholders: the editor pattern in the SELECT list
// first, then the range's values and the filter's values in the WHERE clause.
PartialStatement PartialSql(GameplayStat stat, const std::string& range_sql, const std::vector<Value>& range_args,
                            const std::string& filter, const std::vector<Value>& filter_args) {
  PartialStatement out;
  const std::string editor(kEditorPattern);
  // Furthest progress takes two event kinds with different date fields, so it is a UNION ALL of
  // both. It then keeps the highest date and the row count per player, version and device.
  if (stat == GameplayStat::kFurthest) {
    out.sql =
        "SELECT player, app_version, device_id, NULL AS k1, NULL AS k2, NULL AS a, NULL AS b, NULL AS c, "
        "COUNT(*) AS n, NULL AS sum_sec, NULL AS n_sec, MAX(d) AS value FROM ("
        "SELECT platform NOT LIKE ? AS player, app_version, device_id, "
        "CAST(JSON_EXTRACT(props,'$.date') AS UNSIGNED) AS d FROM events "
        "WHERE name='day_advanced' AND " +
        range_sql + filter +
        " UNION ALL SELECT platform NOT LIKE ?, app_version, device_id, "
        "CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED) FROM events "
        "WHERE name='session_end' AND JSON_EXTRACT(props,'$.game_date') IS NOT NULL AND " +
        range_sql + filter + ") AS u GROUP BY player, app_version, device_id";
    // Each branch of the union has its own three groups of placeholders, so the group is bound
    // twice.
    for (int i = 0; i < 2; ++i) {
      out.args.emplace_back(editor);
      Append(&out.args, range_args);
      Append(&out.args, filter_args);
    }
    return out;
  }
  const Shape s = ShapeOf(stat);
  // Every other stat is one grouped SELECT from events, with columns in gameplay_daily's order,
  // which SealDay's p.* relies on.
  out.sql = "SELECT platform NOT LIKE ? AS player, app_version, " + std::string(s.device_id) + " AS device_id, " +
            std::string(s.k1) + " AS k1, " + std::string(s.k2) + " AS k2, " + std::string(s.a) + " AS a, " +
            std::string(s.b) + " AS b, " + std::string(s.c) + " AS c, COUNT(*) AS n, " + std::string(s.sum_sec) +
            " AS sum_sec, " + std::string(s.n_sec) + " AS n_sec, " + std::string(s.value) +
            " AS value FROM events WHERE " + std::string(s.where) + " AND " + range_sql + filter +
            " GROUP BY player, app_version, " + std::string(s.group);
  out.args.emplace_back(editor);
  Append(&out.args, range_args);
  Append(&out.args, filter_args);
  return out;
}

// A day qualifies once now has reached its EndOfDay plus kSealDelay. The loops in PlanWindow and
// SealMissingDays stop at the first day that does not.
bool Sealable(Instant day, Instant now) { return pkg::timex::EndOfDay(day) + kSealDelay <= now; }

Result<WindowPlan> PlanWindow(pkg::mysql::DB& db, Instant since, Instant now) {
  WindowPlan plan;
  // A window starting inside a day reads that day live.
  const Instant first = pkg::timex::StartOfDay(since) == since ? since : pkg::timex::NextDay(since);
  std::optional<Instant> open;
  if (first != since) open = since;
  std::vector<Instant> days;
  // Candidate days run from first up to the last sealable one. The current day, and a day that
  // ended less than kSealDelay ago, stay live.
  for (Instant day = first; Sealable(day, now); day = pkg::timex::NextDay(day)) days.push_back(day);
  std::set<std::string> sealed;
  if (!days.empty()) {
    // One query fetches which candidate dates already have a sealed batch.
    auto rows = db.Query("SELECT date FROM gameplay_days WHERE date BETWEEN ? AND ?",
                         {pkg::timex::DayString(days.front()), pkg::timex::DayString(days.back())});
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows.value()) sealed.insert(r.String(0));
  }
  // A sealed day closes the pending live run at 1 ms before its own start. Example: with D1 and D3
  // sealed, D2 not, and now inside D4, the plan is sealed D1 and D3, then live [D2, D3 − 1 ms] and
  // [D4, open].
  for (Instant day : days) {
    std::string name = pkg::timex::DayString(day);
    if (!sealed.count(name)) {
      if (!open) open = day;
      continue;
    }
    if (open) plan.live.push_back({*open, day - std::chrono::milliseconds(1)});
    open.reset();
    plan.sealed.push_back(std::move(name));
  }
  // With no run pending, the open-ended range starts after the last candidate day, or at first
  // when there were none. So a live range without an upper bound is always added last.
  if (!open) open = days.empty() ? first : pkg::timex::NextDay(days.back());
  plan.live.push_back({*open, std::nullopt});
  return plan;
}

// A day that is not sealable returns success at once. Under the lease, all six stats are inserted
// as a new batch beside the day's old rows. Only then does gameplay_days point at the new batch,
// and the old rows are purged last.
Error SealDay(pkg::mysql::DB& db, Instant day, Instant now, std::stop_token stop) {
  if (!Sealable(day, now)) return {};
  SealLease lease(db);
  if (Error e = lease.Acquire(stop); e.failed()) return e;
  const std::string date = pkg::timex::DayString(day);
  // The current clock count tags this run's rows, so the failure paths and the purge can tell them
  // from earlier batches of the same date.
  const int64_t batch = pkg::timex::Now().time_since_epoch().count();
  const std::vector<Value> range{Time{pkg::timex::StartOfDay(day)}, Millis(pkg::timex::EndOfDay(day))};
  for (GameplayStat stat : kStats) {
    PartialStatement p = PartialSql(stat, "received_at BETWEEN ? AND ?", range, "", {});
    // date, batch and stat fill the three leading placeholders of the INSERT, ahead of the partial
    // statement's own.
    std::vector<Value> args{date, batch, std::string(GameplayStatName(stat))};
    Append(&args, p.args);
    // IGNORE: the statement's conversions stay warnings, as they are in the defining SELECT.
    auto r = db.Exec(
        "INSERT IGNORE INTO gameplay_daily (date, batch, stat, player, app_version, device_id, k1, k2, a, b, c, "
        "n, sum_sec, n_sec, value) SELECT ?, ?, ?, p.* FROM (" +
            p.sql + ") AS p",
        args);
    if (!r.ok()) {
      pkg::logger::Error("gameplay_daily: seal failed", {pkg::logger::String("date", date), pkg::logger::Err(r.error())});
      (void)db.Exec("DELETE FROM gameplay_daily WHERE date = ? AND batch = ?", {date, batch});
      return r.error();
    }
  }
  // The switch to the new sums is one row; the old ones go only after it. Both happen only
  // while the lease is held: a sealer that lost it must not replace or delete another's rows.
  const std::vector<Value> held = lease.HeldArgs();
  // Arguments go in placeholder order: date and batch for the SELECT, the lease's own for
  // kStillHeld, then batch again for the duplicate-key update.
  std::vector<Value> switch_args{date, batch};
  Append(&switch_args, held);
  switch_args.emplace_back(batch);
  auto r = db.Exec("INSERT INTO gameplay_days (date, batch) SELECT ?, ? FROM DUAL WHERE " + std::string(SealLease::kStillHeld) +
                       " ON DUPLICATE KEY UPDATE batch = ?",
                   switch_args);
  // Zero affected rows means the kStillHeld condition was false, so the lease was lost. The new
  // batch is then dropped and a conflict is returned.
  if (!r.ok() || r->affected_rows == 0) {
    (void)db.Exec("DELETE FROM gameplay_daily WHERE date = ? AND batch = ?", {date, batch});
    if (!r.ok()) return r.error();
    return Error::New(pkg::errors::Kind::kConflict, "gameplay sums: seal lease lost before the switch");
  }
  // Older batches of the date are deleted only while the lease is still held. This statement's
  // result is not checked, and the batch that gameplay_days names is untouched either way.
  std::vector<Value> purge_args{date, batch};
  Append(&purge_args, held);
  (void)db.Exec("DELETE FROM gameplay_daily WHERE date = ? AND batch <> ? AND " + std::string(SealLease::kStillHeld),
                purge_args);
  return {};
}

// Starts the day after the latest sealed date, or at the oldest event's day when nothing is
// sealed. A failed query or an unparsable date ends the run without an error.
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
  // Stops at the first day not yet sealable, on a stop request, or at the first failed seal.
  for (Instant day = first; Sealable(day, now) && !stop.stop_requested();
       day = pkg::timex::NextDay(day)) {
    // Another instance's job may have sealed it meanwhile.
    auto done = db.Query("SELECT 1 FROM gameplay_days WHERE date = ?", {pkg::timex::DayString(day)});
    // A failed check falls through to SealDay, which then rewrites the day.
    if (done.ok() && !done->empty()) continue;
    if (SealDay(db, day, now, stop).failed()) return;
  }
  if (stop.stop_requested()) return;
  // Maxima are refreshed only after a run that was not stopped, including one that sealed nothing.
  // A failed seal returns before reaching this.
  if (Error e = RefreshMaxima(db, stop); e.failed()) {
    pkg::logger::Error("gameplay maxima: refresh failed", {pkg::logger::Err(e)});
  }
}

Error UnsealBefore(pkg::mysql::DB& db, const std::string& cutoff_day, std::stop_token stop) {
  // COALESCE to '9' keeps an empty table from deciding the minimum. The check runs before the
  // lease, so a cutoff with nothing older skips locking.
  auto oldest = db.QueryRow(
      "SELECT LEAST(COALESCE((SELECT MIN(date) FROM gameplay_days), '9'), "
      "COALESCE((SELECT MIN(date) FROM gameplay_daily), '9'))");
  if (!oldest.ok()) return oldest.error();
  // Compared as strings, so this relies on day strings sorting in the same order as their dates.
  if (oldest->String(0) >= cutoff_day) return {};
  SealLease lease(db);
  if (Error e = lease.Acquire(stop); e.failed()) return e;
  // Maxima are clipped under the lease first. Then gameplay_days is cleared before gameplay_daily,
  // so PlanWindow reads those days live rather than from sums that are already deleted.
  if (Error e = ClipMaxima(db, cutoff_day, lease.HeldArgs()); e.failed()) return e;
  auto r = db.Exec("DELETE FROM gameplay_days WHERE date < ?", {cutoff_day});
  if (!r.ok()) return r.error();
  auto d = db.Exec("DELETE FROM gameplay_daily WHERE date < ?", {cutoff_day});
  if (!d.ok()) return d.error();
  return {};
}

}  // namespace internal::dashboard

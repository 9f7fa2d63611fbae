// Sealed per-day partial sums of the gameplay statements and the plan of a window over them.
#include "internal/derived/sums.h"

#include <cstdio>
#include <set>

#include "internal/derived/dirty.h"
#include "internal/derived/maxima.h"
#include "internal/derived/audience.h"
#include "pkg/logger/logger.h"

namespace internal::derived {

namespace {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::Time;
using pkg::mysql::Value;
using pkg::timex::Instant;

constexpr std::string_view kLockName = "gameplay_seal";
// The hour slots have a writer of their own: the per-device maxima's build, under the day lease,
// may take minutes, and an hour's seal should not wait for it.
constexpr std::string_view kHourLockName = "gameplay_hours";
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
constexpr Unit kHourUnit{"gameplay_hours", "gameplay_hourly", "slot", "gameplay_hourly: seal failed"};

constexpr GameplayStat kStats[] = {GameplayStat::kBattles, GameplayStat::kDispatches, GameplayStat::kStories,
                                   GameplayStat::kChoices, GameplayStat::kFurthest,   GameplayStat::kLevels};

// The grouped columns of a one-table stat: every expression is the one of the defining
// statement, summed per audience, version and key instead of per key.
struct Shape {
  std::string_view device_id, k1, k2, a, b, c, sum_sec, n_sec, value, where, group;
};

Shape ShapeOf(GameplayStat stat) {
  switch (stat) {
    case GameplayStat::kBattles:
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

void Append(std::vector<Value>* to, const std::vector<Value>& from) { to->insert(to->end(), from.begin(), from.end()); }

// The name of hour slot `k` of the day named `day`.
std::string SlotName(const std::string& day, int k) {
  char hour[8];
  std::snprintf(hour, sizeof hour, " %02d", k);
  return day + hour;
}

// The slots of the day that starts at `day`: their first instants, and the day's end after them.
std::vector<Instant> SlotStarts(Instant day) {
  std::vector<Instant> out;
  const Instant next = pkg::timex::NextDay(day);
  for (Instant at = day; at < next; at += std::chrono::hours(1)) out.push_back(at);
  out.push_back(next);
  return out;
}

}  // namespace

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

PartialStatement PartialSql(GameplayStat stat, const std::string& range_sql, const std::vector<Value>& range_args,
                            const std::string& filter, const std::vector<Value>& filter_args) {
  PartialStatement out;
  const std::string editor(kEditorPattern);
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
    for (int i = 0; i < 2; ++i) {
      out.args.emplace_back(editor);
      Append(&out.args, range_args);
      Append(&out.args, filter_args);
    }
    return out;
  }
  const Shape s = ShapeOf(stat);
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

std::string SealedRows(bool hours, std::string_view columns, GameplayStat stat, const std::vector<std::string>& keys,
                       bool player, const std::string& version, std::vector<Value>* args) {
  if (keys.empty()) return "";
  // The stat's index is forced: with the table's statistics taken while it was small, the
  // optimizer reads every stat's rows of each period.
  std::string sql = "SELECT " + std::string(columns) +
                    (hours ? " FROM gameplay_hourly AS g FORCE INDEX (idx_gameplay_hourly_stat_slot) "
                             "JOIN gameplay_hours AS s ON s.slot = g.slot AND s.batch = g.batch "
                             "WHERE g.stat = ? AND g.slot IN ("
                           : " FROM gameplay_daily AS g FORCE INDEX (idx_gameplay_daily_stat_date) "
                             "JOIN gameplay_days AS s ON s.date = g.date AND s.batch = g.batch "
                             "WHERE g.stat = ? AND g.date IN (");
  args->emplace_back(std::string(GameplayStatName(stat)));
  for (size_t i = 0; i < keys.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args->emplace_back(keys[i]);
  }
  sql += ")";
  if (player) sql += " AND g.player = 1";
  if (!version.empty()) {
    sql += " AND g.app_version = ?";
    args->emplace_back(version);
  }
  return sql;
}

bool Sealable(Instant day, Instant now) { return pkg::timex::EndOfDay(day) + kSealDelay <= now; }

Result<WindowPlan> PlanWindow(pkg::mysql::DB& db, Instant since, Instant now) {
  WindowPlan plan;
  // A window starting inside a day reads that day live.
  const Instant first = pkg::timex::StartOfDay(since) == since ? since : pkg::timex::NextDay(since);
  std::optional<Instant> open;
  if (first != since) open = since;
  const auto close = [&](Instant at) {
    if (open) plan.live.push_back({*open, at - std::chrono::milliseconds(1)});
    open.reset();
  };
  std::vector<Instant> days;
  for (Instant day = first; day <= now; day = pkg::timex::NextDay(day)) days.push_back(day);
  std::set<std::string> sealed, slots;
  if (!days.empty()) {
    const std::string lo = pkg::timex::DayString(days.front()), hi = pkg::timex::DayString(days.back());
    // A day marked dirty is read live, sealed or not, hours and all.
    auto rows = db.Query("SELECT date FROM gameplay_days WHERE date BETWEEN ? AND ? AND NOT " + DirtyDay("date"),
                         {lo, hi});
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows.value()) sealed.insert(r.String(0));
    auto hours = db.Query("SELECT slot FROM gameplay_hours WHERE slot BETWEEN ? AND ? AND NOT " +
                              DirtyDay("LEFT(slot, 10)"),
                          {SlotName(lo, 0), SlotName(hi, 99)});
    if (!hours.ok()) return hours.error();
    for (const auto& r : hours.value()) slots.insert(r.String(0));
  }
  // Only what is closed at `now` is read from sums: another instance's clock may run ahead.
  for (Instant day : days) {
    std::string name = pkg::timex::DayString(day);
    if (Sealable(day, now) && sealed.count(name)) {
      close(day);
      plan.sealed.push_back(std::move(name));
      continue;
    }
    const std::vector<Instant> starts = SlotStarts(day);
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      std::string slot = SlotName(name, static_cast<int>(k));
      if (starts[k + 1] + kSealDelay <= now && slots.count(slot)) {
        close(starts[k]);
        plan.hours.push_back(std::move(slot));
      } else if (!open) {
        open = starts[k];
      }
    }
  }
  if (!open) open = days.empty() ? first : pkg::timex::NextDay(days.back());
  plan.live.push_back({*open, std::nullopt});
  return plan;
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
  for (GameplayStat stat : kStats) {
    PartialStatement p = PartialSql(stat, "received_at BETWEEN ? AND ?", range, "", {});
    std::vector<Value> args{key, batch, std::string(GameplayStatName(stat))};
    Append(&args, p.args);
    // IGNORE: the statement's conversions stay warnings, as they are in the defining SELECT.
    auto r = db.Exec("INSERT IGNORE INTO " + sums + " (" + col +
                         ", batch, stat, player, app_version, device_id, k1, k2, a, b, c, "
                         "n, sum_sec, n_sec, value) SELECT ?, ?, ?, p.* FROM (" +
                         p.sql + ") AS p",
                     args);
    if (!r.ok()) {
      pkg::logger::Error(std::string(unit.log), {pkg::logger::String(col, key), pkg::logger::Err(r.error())});
      (void)db.Exec("DELETE FROM " + sums + " WHERE " + col + " = ? AND batch = ?", {key, batch});
      return r.error();
    }
  }
  // The switch to the new sums is one row; the old ones go only after it. Both happen only
  // while the lease is held: a sealer that lost it must not replace or delete another's rows.
  std::vector<Value> switch_args{key, batch};
  Append(&switch_args, held);
  switch_args.emplace_back(batch);
  auto r = db.Exec("INSERT INTO " + marks + " (" + col + ", batch) SELECT ?, ? FROM DUAL WHERE " +
                       std::string(SealLease::kStillHeld) + " ON DUPLICATE KEY UPDATE batch = ?",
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

constexpr std::string_view kDaySealed = "SELECT 1 FROM gameplay_days WHERE date = ?";

// Seals `day` under the seal lease; unless `again`, only when it is still unsealed once the lease
// is held: another instance's job may have sealed it while this one waited.
Error SealDayLeased(pkg::mysql::DB& db, Instant day, bool again, std::stop_token stop) {
  SealLease lease(db);
  if (Error e = lease.Acquire(stop); e.failed()) return e;
  const std::string date = pkg::timex::DayString(day);
  if (!again) {
    auto done = db.Query(kDaySealed, {date});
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

Error SealHours(pkg::mysql::DB& db, Instant day, Instant now, bool again, std::stop_token stop) {
  day = pkg::timex::StartOfDay(day);
  const std::string date = pkg::timex::DayString(day);
  const std::vector<Instant> starts = SlotStarts(day);
  size_t closed = 0;
  while (closed + 1 < starts.size() && starts[closed + 1] + kSealDelay <= now) ++closed;
  const auto unsealed = [&]() -> Result<std::vector<size_t>> {
    std::set<std::string> sealed;
    if (!again) {
      auto rows = db.Query("SELECT slot FROM gameplay_hours WHERE slot BETWEEN ? AND ?",
                           {SlotName(date, 0), SlotName(date, 99)});
      if (!rows.ok()) return rows.error();
      for (const auto& r : rows.value()) sealed.insert(r.String(0));
    }
    std::vector<size_t> todo;
    for (size_t k = 0; k < closed; ++k) {
      if (!sealed.count(SlotName(date, static_cast<int>(k)))) todo.push_back(k);
    }
    return todo;
  };
  auto todo = unsealed();
  if (!todo.ok()) return todo.error();
  // Most runs find every closed hour sealed and take no lease.
  if (todo->empty()) return {};
  database::Lease lease(db, std::string(kHourLockName), std::chrono::seconds(kLeaseSeconds));
  if (Error e = lease.Acquire(kLockWait, stop); e.failed()) {
    return Error::Wrap("gameplay hours: no lease", e);
  }
  // Instances starting together all find the same hours open; the first to get the lease seals
  // them, the others must find them sealed.
  if (!again) {
    todo = unsealed();
    if (!todo.ok()) return todo.error();
  }
  for (size_t k : todo.value()) {
    if (stop.stop_requested()) break;
    // The slot's last millisecond: bounds go out in whole milliseconds.
    if (Error e = WriteSums(db, kHourUnit, SlotName(date, static_cast<int>(k)), starts[k],
                            starts[k + 1] - std::chrono::milliseconds(1), lease.HeldArgs());
        e.failed()) {
      return e;
    }
  }
  return {};
}

void SealMissingHours(pkg::mysql::DB& db, Instant now, std::stop_token stop) {
  const Instant today = pkg::timex::StartOfDay(now);
  const Instant yesterday = pkg::timex::StartOfDay(today - std::chrono::hours(1));
  for (Instant day : {yesterday, today}) {
    if (stop.stop_requested()) return;
    // A sealed day is read from its own sums.
    auto done = db.Query(kDaySealed, {pkg::timex::DayString(day)});
    if (!done.ok()) return;
    if (!done->empty()) continue;
    if (Error e = SealHours(db, day, now, /*again=*/false, stop); e.failed()) {
      if (e.kind() != pkg::errors::Kind::kUnavailable) {
        pkg::logger::Error("gameplay hours: seal failed", {pkg::logger::Err(e)});
      }
      return;
    }
  }
  // Slots of older days are no longer read: those days are sealed, or read live when their seal
  // failed. A request that planned with them a moment ago is long done.
  const std::string floor = SlotName(pkg::timex::DayString(yesterday), 0);
  for (std::string_view table : {"gameplay_hours", "gameplay_hourly"}) {
    for (;;) {
      auto r = db.Exec("DELETE FROM " + std::string(table) + " WHERE slot < ? LIMIT " + std::to_string(kDeleteRows),
                       {floor});
      if (!r.ok() || r->affected_rows < static_cast<uint64_t>(kDeleteRows) || stop.stop_requested()) break;
    }
  }
}

void StartHourJob(pkg::jobs::Runner& runner, pkg::mysql::DB& db) {
  runner.Add(std::string(kHourJob), kHourJobInterval, /*run_at_start=*/true, [&db](const pkg::jobs::Tick& tick) {
    SealMissingHours(db, std::chrono::time_point_cast<Instant::duration>(tick.now), tick.stop);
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
    auto done = db.Query(kDaySealed, {pkg::timex::DayString(day)});
    if (done.ok() && !done->empty()) continue;
    if (SealDayLeased(db, day, /*again=*/false, stop).failed()) return;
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
  const std::string floor = SlotName(cutoff_day, 0);
  for (std::string_view table : {"gameplay_hours", "gameplay_hourly"}) {
    auto h = db.Exec("DELETE FROM " + std::string(table) + " WHERE slot < ?", {floor});
    if (!h.ok()) return h.error();
  }
  return {};
}

}  // namespace internal::derived

// The dashboards' statements on the game database. Each statement runs unchanged on MariaDB 10.11
// and MySQL 8, also under ONLY_FULL_GROUP_BY.
#include "internal/dashboard/repository.h"

#include <chrono>

#include "internal/derived/dirty.h"

namespace internal::dashboard {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::Row;
using pkg::mysql::Value;
using pkg::timex::Instant;
using derived::CurrentMaxima;
using derived::PartialSql;
using derived::PartialStatement;
using derived::PlanWindow;
using derived::SealedRows;
using derived::WindowMaxima;

namespace {

// A statement under construction: its conditions joined with AND, and their arguments.
struct Query {
  std::string where;
  std::vector<Value> args;

  Query& And(std::string_view cond) {
    where.append(where.empty() ? " WHERE " : " AND ").append(cond);
    return *this;
  }
  Query& And(std::string_view cond, Value arg) {
    And(cond);
    args.push_back(std::move(arg));
    return *this;
  }
};

// The audience conditions on a table's own platform and app_version columns (`prefix` names
// the table when the statement joins another).
Query& ApplyScope(Query& q, const Scope& s, std::string_view prefix = "") {
  std::string conds = derived::ScopeAnd(s, prefix, &q.args);
  if (!conds.empty() && q.where.empty()) conds.replace(0, 5, " WHERE ");
  q.where += conds;
  return q;
}

// deviceScope and eventScope: the same two conditions on their own table.
Query deviceScope(const Scope& s) {
  Query q;
  return ApplyScope(q, s);
}
Query eventScope(const Scope& s) { return deviceScope(s); }

// activeScope: daily_active judged by the device row as it is now; no device row, no count.
constexpr std::string_view kActiveFrom =
    " FROM daily_active JOIN devices ON devices.device_id = daily_active.device_id";
Query activeScope(const Scope& s) {
  Query q;
  return ApplyScope(q, s, "devices.");
}

// The event filters of the error report and the gameplay statements: name, window and presence
// conditions come first, then the audience.
std::string gameplayFilter(const Scope& s, Instant since, std::vector<Value>* args) {
  args->push_back(Millis(since));
  return derived::ScopeAnd(s, "", args);
}

Result<int64_t> Count(pkg::mysql::DB& db, const std::string& sql, const std::vector<Value>& args) {
  auto row = db.QueryRow(sql, args);
  if (!row.ok()) return row.error();
  return row->Int(0);
}

}  // namespace

Result<int64_t> Repository::CountDevices(const Scope& s) {
  Query q = deviceScope(s);
  return Count(db_, "SELECT COUNT(*) FROM devices" + q.where, q.args);
}

Result<int64_t> Repository::CountNewDevices(const Scope& s, Instant since) {
  Query q = deviceScope(s);
  q.And("first_seen >= ?", Millis(since));
  return Count(db_, "SELECT COUNT(*) FROM devices" + q.where, q.args);
}

Result<int64_t> Repository::CountEvents(const Scope& s, Instant since) {
  Query q = eventScope(s);
  q.And("received_at >= ?", Millis(since));
  return Count(db_, "SELECT COUNT(*) FROM events" + q.where, q.args);
}

Result<std::vector<TopEvent>> Repository::TopEvents(const Scope& s, Instant since) {
  Query q = eventScope(s);
  q.And("received_at >= ?", Millis(since));
  auto rows = db_.Query(
      "SELECT name, COUNT(*) AS count FROM events" + q.where + " GROUP BY name ORDER BY count DESC LIMIT 10",
      q.args);
  if (!rows.ok()) return rows.error();
  std::vector<TopEvent> out;
  for (const Row& r : rows.value()) out.push_back({r.String(0), r.Int(1)});
  return out;
}

Result<int64_t> Repository::CountActive(const Scope& s, std::string_view day) {
  Query q = activeScope(s);
  q.And("daily_active.date = ?", std::string(day));
  return Count(db_, "SELECT COUNT(*)" + std::string(kActiveFrom) + q.where, q.args);
}

Result<std::vector<std::string>> Repository::Versions() {
  auto rows =
      db_.Query("SELECT DISTINCT app_version FROM events WHERE app_version <> '' ORDER BY app_version DESC");
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  for (const Row& r : rows.value()) out.push_back(r.String(0));
  return out;
}

Result<std::vector<int64_t>> Repository::NewDevicesPerDay(const Scope& s,
                                                          const std::vector<DayWindow>& days) {
  std::vector<int64_t> out(days.size(), 0);
  if (days.empty()) return out;
  // The days as a derived table of [first, last] windows, so that each row is tested against
  // exactly the bounds a query of its own day would use.
  std::string sql = "SELECT d.i, COUNT(*) FROM (";
  std::vector<Value> args;
  // The index is written as a literal so that no server has to guess a placeholder's type there.
  for (size_t i = 0; i < days.size(); ++i) {
    sql += i == 0 ? "SELECT 0 AS i, CAST(? AS DATETIME(3)) AS lo, CAST(? AS DATETIME(3)) AS hi"
                  : " UNION ALL SELECT " + std::to_string(i) +
                        ", CAST(? AS DATETIME(3)), CAST(? AS DATETIME(3))";
    args.emplace_back(Millis(days[i].first));
    args.emplace_back(Millis(days[i].last));
  }
  Query q;
  ApplyScope(q, s, "devices.");
  sql += ") AS d JOIN devices ON devices.first_seen BETWEEN d.lo AND d.hi" + q.where + " GROUP BY d.i";
  args.insert(args.end(), q.args.begin(), q.args.end());
  auto rows = db_.Query(sql, args);
  if (!rows.ok()) return rows.error();
  for (const Row& r : rows.value()) {
    const int64_t i = r.Int(0);
    if (i >= 0 && static_cast<size_t>(i) < out.size()) out[static_cast<size_t>(i)] = r.Int(1);
  }
  return out;
}

Result<std::map<std::string, int64_t>> Repository::ActivePerDay(const Scope& s, std::string_view from,
                                                                std::string_view to) {
  Query q = activeScope(s);
  q.And("daily_active.date BETWEEN ? AND ?");
  q.args.emplace_back(std::string(from));
  q.args.emplace_back(std::string(to));
  // Without a version filter MariaDB starts from devices and reads every active day of every
  // device, and daily_active is never purged; starting from the range reads only its own days
  // (0.65 s instead of 0.86 s for 30 of 90 days at 150,000 devices; 20 % slower when the range
  // holds all the days there are). A version filter leaves few devices to start from.
  std::string from_sql(kActiveFrom);
  if (s.version.empty()) from_sql = " FROM daily_active STRAIGHT_JOIN devices ON devices.device_id = daily_active.device_id";
  auto rows = db_.Query("SELECT daily_active.date, COUNT(*)" + from_sql + q.where + " GROUP BY daily_active.date",
                        q.args);
  if (!rows.ok()) return rows.error();
  std::map<std::string, int64_t> out;
  for (const Row& r : rows.value()) out[r.String(0)] = r.Int(1);
  return out;
}

Result<std::map<std::string, int64_t>> Repository::DailyEvents(std::string_view from, std::string_view to) {
  return derived::DailyEvents(db_, from, to);
}

Result<std::vector<ErrorRow>> Repository::Errors(const Scope& s, Instant since) {
  std::vector<Value> args;
  const std::string filter = gameplayFilter(s, since, &args);
  auto rows = db_.Query(
      "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')) AS fp, "
      "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.type'))) AS etype, "
      "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.msg'))) AS msg, "
      "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.scene'))) AS scene, "
      "COUNT(*) AS sessions, COUNT(DISTINCT device_id) AS devices, MAX(received_at) AS last_seen, "
      "GROUP_CONCAT(DISTINCT app_version ORDER BY app_version SEPARATOR ', ') AS versions "
      "FROM events WHERE name = 'client_error' AND received_at >= ?" +
          filter + " GROUP BY fp ORDER BY sessions DESC LIMIT 20",
      args);
  if (!rows.ok()) return rows.error();
  std::vector<ErrorRow> out;
  for (const Row& r : rows.value()) {
    out.push_back(
        {r.String(0), r.String(1), r.String(2), r.String(3), r.Int(4), r.Int(5), r.TimeAt(6), r.String(7)});
  }
  return out;
}

Result<WindowPlan> Repository::Plan(Instant since, Instant now) { return PlanWindow(db_, since, now); }

namespace {

// The statement's partial sums over the window: sealed days from gameplay_daily, sealed hours
// from gameplay_hourly, the rest from events, one row set for the grouping that follows.
// Only the columns the grouping reads (`cols`) are carried: text columns the statement does not
// need would push the union's temporary table to disk.
std::string Merged(GameplayStat stat, std::vector<std::string_view> cols, const Scope& s,
                   const WindowPlan& plan, std::vector<Value>* args) {
  std::string plain, prefixed;
  for (std::string_view c : cols) {
    plain += (plain.empty() ? "" : ", ") + std::string(c);
    prefixed += (prefixed.empty() ? "g." : ", g.") + std::string(c);
  }
  std::vector<std::string> parts;
  for (bool hours : {false, true}) {
    std::string sql = SealedRows(hours, prefixed, stat, hours ? plan.hours : plan.sealed, s.player, s.version, args);
    if (!sql.empty()) parts.push_back(std::move(sql));
  }
  for (const WindowPlan::Range& r : plan.live) {
    std::vector<Value> filter_args;
    const std::string filter = gameplayFilter(s, r.lo, &filter_args);
    filter_args.erase(filter_args.begin());  // the window bound is the range's
    PartialStatement p =
        r.hi ? PartialSql(stat, "received_at BETWEEN ? AND ?", {Millis(r.lo), Millis(*r.hi)}, filter, filter_args)
             : PartialSql(stat, "received_at >= ?", {Millis(r.lo)}, filter, filter_args);
    parts.push_back("SELECT " + plain + " FROM (" + p.sql + ") AS l" + std::to_string(parts.size()));
    args->insert(args->end(), p.args.begin(), p.args.end());
  }
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : " UNION ALL ") + parts[i];
  return out + ") AS p";
}

}  // namespace

Result<std::vector<BattleStat>> Repository::Battles(const Scope& s, const WindowPlan& plan) {
  std::vector<Value> args;
  const std::string from = Merged(GameplayStat::kBattles, {"k1", "a", "b", "c", "n", "sum_sec", "n_sec"}, s, plan, &args);
  // The average as the sum over the count of the non-null durations, as AVG takes it.
  auto rows = db_.Query(
      "SELECT k1 AS b_type, SUM(a) AS win, SUM(b) AS lose, SUM(c) AS giveup, SUM(n) AS total, "
      "COALESCE(SUM(sum_sec)/SUM(n_sec),0) AS avg_sec FROM " +
          from + " GROUP BY k1 ORDER BY total DESC",
      args);
  if (!rows.ok()) return rows.error();
  std::vector<BattleStat> out;
  for (const Row& r : rows.value()) {
    out.push_back({r.String(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Double(5)});
  }
  return out;
}

Result<std::vector<DispatchStat>> Repository::Dispatches(const Scope& s, const WindowPlan& plan) {
  std::vector<Value> args;
  const std::string from = Merged(GameplayStat::kDispatches, {"k1", "a", "b", "n"}, s, plan, &args);
  auto rows = db_.Query("SELECT k1 AS oa, SUM(a) AS success, SUM(b) AS fail, SUM(n) AS total FROM " + from +
                            " GROUP BY k1 ORDER BY total DESC LIMIT 50",
                        args);
  if (!rows.ok()) return rows.error();
  std::vector<DispatchStat> out;
  for (const Row& r : rows.value()) out.push_back({r.String(0), r.Int(1), r.Int(2), r.Int(3)});
  return out;
}

Result<std::vector<StoryStat>> Repository::Stories(const Scope& s, const WindowPlan& plan) {
  std::vector<Value> args;
  const std::string from = Merged(GameplayStat::kStories, {"k1", "a", "b", "c"}, s, plan, &args);
  // Only a JSON true sets the flag (see the partial sums): JSON_CONTAINS alone also matches an
  // array holding true, and a comparison with true also matches the number 1 on MariaDB.
  auto rows = db_.Query("SELECT k1 AS story_id, COALESCE(SUM(a),0) > 0 AS qiyu, SUM(b) AS starts, "
                        "SUM(c) AS ends FROM " +
                            from + " GROUP BY k1 ORDER BY starts DESC LIMIT 50",
                        args);
  if (!rows.ok()) return rows.error();
  std::vector<StoryStat> out;
  for (const Row& r : rows.value()) out.push_back({r.String(0), r.Int(1), r.Int(2), r.Int(3)});
  return out;
}

Result<std::vector<ChoiceStat>> Repository::Choices(const Scope& s, const WindowPlan& plan) {
  std::vector<Value> args;
  const std::string from = Merged(GameplayStat::kChoices, {"k1", "k2", "n"}, s, plan, &args);
  auto rows = db_.Query("SELECT k1 AS story_id, k2 AS option_id, SUM(n) AS count FROM " + from +
                            " GROUP BY k1, k2 ORDER BY story_id, count DESC LIMIT 300",
                        args);
  if (!rows.ok()) return rows.error();
  std::vector<ChoiceStat> out;
  for (const Row& r : rows.value()) out.push_back({r.String(0), r.String(1), r.Int(2)});
  return out;
}

Result<std::optional<MaximaBuild>> Repository::Maxima() { return CurrentMaxima(db_); }

Result<BucketCounts> Repository::FurthestDays(const Scope& s, Instant since, Instant now,
                                              const std::optional<MaximaBuild>& build, const WindowPlan& plan) {
  return WindowMaxima(db_, GameplayStat::kFurthest, s.player, s.version, since, now, build, plan);
}

Result<BucketCounts> Repository::HighestLevels(const Scope& s, Instant since, Instant now,
                                               const std::optional<MaximaBuild>& build, const WindowPlan& plan) {
  return WindowMaxima(db_, GameplayStat::kLevels, s.player, s.version, since, now, build, plan);
}

}  // namespace internal::dashboard

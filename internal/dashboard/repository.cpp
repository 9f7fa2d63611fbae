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
using derived::PlanWindow;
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

// The two conditions on the devices table's own columns.
Query deviceScope(const Scope& s) {
  Query q;
  return ApplyScope(q, s);
}

// activeScope: daily_active judged by the device row as it is now; no device row, no count.
constexpr std::string_view kActiveFrom =
    " FROM daily_active JOIN devices ON devices.device_id = daily_active.device_id";
Query activeScope(const Scope& s) {
  Query q;
  return ApplyScope(q, s, "devices.");
}

// Of the spellings of a version that compare equal (case, trailing blanks), a fingerprint's lists
// show the first in binary order.
constexpr std::string_view kVersionSpelling =
    "FIRST_VALUE(app_version) OVER (PARTITION BY k1, app_version ORDER BY CAST(app_version AS BINARY))";

constexpr std::string_view kEventColumns =
    "SELECT id, device_id, session_id, app_version, platform, name, props, client_ts, received_at FROM events";

std::vector<EventRow> EventRows(const std::vector<Row>& rows) {
  std::vector<EventRow> out;
  for (const Row& r : rows) {
    EventRow e;
    e.ID = static_cast<uint64_t>(r.Int(0));
    e.DeviceID = r.String(1);
    e.SessionID = r.String(2);
    e.AppVersion = r.String(3);
    e.Platform = r.String(4);
    e.Name = r.String(5);
    if (!r.IsNull(6)) e.Props = r.String(6);
    if (!r.IsNull(7)) e.ClientTs = r.Int(7);
    e.ReceivedAt = r.TimeAt(8);
    out.push_back(std::move(e));
  }
  return out;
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

Result<int64_t> Repository::CountEvents(const Scope& s, const WindowPlan& plan) {
  std::vector<Value> args;
  const std::string from = derived::WindowRows(Figure::kEvents, {"n"}, s, plan, &args);
  return Count(db_, "SELECT COALESCE(SUM(n), 0) FROM " + from, args);
}

Result<std::vector<TopEvent>> Repository::TopEvents(const Scope& s, const WindowPlan& plan) {
  std::vector<Value> args;
  const std::string from = derived::WindowRows(Figure::kEvents, {"name", "n"}, s, plan, &args);
  auto rows = db_.Query("SELECT name, SUM(n) AS count FROM " + from + " GROUP BY name ORDER BY count DESC LIMIT 10", args);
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

Result<std::vector<ErrorRow>> Repository::Errors(const Scope& s, const WindowPlan& plan) {
  std::vector<Value> args;
  const std::string from = derived::WindowRows(
      Figure::kErrors, {"app_version", "device_id", "k1", "n", "t1", "t2", "t3", "last_at"}, s, plan, &args);
  auto rows = db_.Query(
      "SELECT k1 AS fp, MAX(t1) AS etype, MAX(t2) AS msg, MAX(t3) AS scene, SUM(n) AS sessions, "
      "COUNT(DISTINCT device_id) AS devices, MAX(last_at) AS last_seen, "
      "GROUP_CONCAT(DISTINCT v ORDER BY v SEPARATOR ', ') AS versions FROM (SELECT p.*, " +
          std::string(kVersionSpelling) + " AS v FROM " + from + ") AS e GROUP BY k1 ORDER BY sessions DESC LIMIT 20",
      args);
  if (!rows.ok()) return rows.error();
  std::vector<ErrorRow> out;
  for (const Row& r : rows.value()) {
    out.push_back(
        {r.String(0), r.String(1), r.String(2), r.String(3), r.Int(4), r.Int(5), r.TimeAt(6), r.String(7)});
  }
  return out;
}

Result<WindowPlan> Repository::Plan(Instant since, Instant now, derived::FigureSet figures) {
  return PlanWindow(db_, since, now, figures);
}

Result<std::vector<ErrorSlice>> Repository::ErrorSlices(const Scope& s, const WindowPlan& plan, Instant now,
                                                        const std::string& fp) {
  std::vector<Value> args;
  const derived::KeyIs only{fp};
  const std::string from = derived::DailyWindowRows(
      Figure::kErrors, {"app_version", "k1", "k2", "n", "t1", "t2", "t3", "last_at", "first_at"}, s, plan, now, &args,
      &only);
  auto rows = db_.Query("SELECT day, v, k2, SUM(n), MIN(first_at), MAX(last_at), MAX(t1), MAX(t2), MAX(t3) FROM "
                        "(SELECT p.*, " +
                            std::string(kVersionSpelling) + " AS v FROM " + from +
                            ") AS e GROUP BY day, v, k2 ORDER BY day",
                        args);
  if (!rows.ok()) return rows.error();
  std::vector<ErrorSlice> out;
  for (const Row& r : rows.value()) {
    out.push_back({r.String(0), r.String(1), r.String(2), r.Int(3), r.TimeAt(4), r.TimeAt(5), r.String(6),
                   r.String(7), r.String(8)});
  }
  return out;
}

Result<ErrorDevices> Repository::ErrorDeviceList(const Scope& s, const WindowPlan& plan, const std::string& fp,
                                                 size_t n) {
  std::vector<Value> args;
  const derived::KeyIs only{fp};
  const std::string from = derived::WindowRows(Figure::kErrors, {"device_id", "last_at"}, s, plan, &args, &only);
  // The count of all groups rides on each of the first `n`.
  auto rows = db_.Query("SELECT device_id, MAX(last_at) AS l, COUNT(*) OVER () FROM " + from +
                            " GROUP BY device_id ORDER BY l DESC, device_id LIMIT " + std::to_string(n),
                        args);
  if (!rows.ok()) return rows.error();
  ErrorDevices out;
  for (const Row& r : rows.value()) {
    out.total = r.Int(2);
    auto at = r.TimeAt(1);
    if (at) out.latest.emplace_back(r.String(0), *at);
  }
  return out;
}

Result<std::vector<EventRow>> Repository::ErrorOccurrences(const Scope& s, const std::string& fp,
                                                           const std::vector<std::string>& devices, Instant since,
                                                           size_t n) {
  if (devices.empty() || n == 0) return std::vector<EventRow>{};
  std::vector<Value> args;
  std::string in;
  for (const std::string& d : devices) {
    in += in.empty() ? "?" : ",?";
    args.emplace_back(d);
  }
  Query q;
  q.where = " WHERE device_id IN (" + in + ")";
  q.args = std::move(args);
  q.And("received_at >= ?", Millis(since));
  q.And(derived::Condition(Figure::kErrors));
  q.And("COALESCE(" + std::string(derived::ExprOf(Figure::kErrors, "k1")) + ", '') = ?", fp);
  ApplyScope(q, s);
  // The device index is forced: on few client errors the optimizer may prefer the name's index,
  // which reads every device's errors since `since`.
  auto rows = db_.Query(std::string(kEventColumns) + " FORCE INDEX (idx_events_device_received)" + q.where +
                            " ORDER BY received_at DESC, id DESC LIMIT " +
                            std::to_string(n),
                        q.args);
  if (!rows.ok()) return rows.error();
  return EventRows(rows.value());
}

Result<std::vector<EventRow>> Repository::DeviceEvents(std::string_view device, const TimelineQuery& q,
                                                       int64_t limit) {
  Query w;
  w.And("device_id = ?", std::string(device));
  // The range on the device index ends at the cursor's row; rows of its instant come only below its id.
  w.And("received_at BETWEEN ? AND ?");
  w.args.emplace_back(Millis(q.lo));
  w.args.emplace_back(Millis(q.after ? std::min(q.after->at, q.hi) : q.hi));
  if (q.after) {
    w.And("(received_at < ? OR id < ?)");
    w.args.emplace_back(Millis(q.after->at));
    w.args.emplace_back(static_cast<int64_t>(q.after->id));
  }
  auto rows = db_.Query(std::string(kEventColumns) + w.where + " ORDER BY received_at DESC, id DESC LIMIT " +
                            std::to_string(limit),
                        w.args);
  if (!rows.ok()) return rows.error();
  return EventRows(rows.value());
}

Result<bool> Repository::DeviceKnown(std::string_view device) {
  const std::string id(device);
  auto row = db_.QueryRow(
      "SELECT EXISTS(SELECT 1 FROM devices WHERE device_id = ?) OR EXISTS(SELECT 1 FROM events WHERE device_id = ?)",
      {id, id});
  if (!row.ok()) return row.error();
  return row->Int(0) != 0;
}

Result<std::vector<BattleStat>> Repository::Battles(const Scope& s, const WindowPlan& plan) {
  std::vector<Value> args;
  const std::string from = derived::WindowRows(Figure::kBattles, {"k1", "a", "b", "c", "n", "sum_sec", "n_sec"}, s, plan, &args);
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
  const std::string from = derived::WindowRows(Figure::kDispatches, {"k1", "a", "b", "n"}, s, plan, &args);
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
  const std::string from = derived::WindowRows(Figure::kStories, {"k1", "a", "b", "c"}, s, plan, &args);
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
  const std::string from = derived::WindowRows(Figure::kChoices, {"k1", "k2", "n"}, s, plan, &args);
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
  return WindowMaxima(db_, Figure::kFurthest, s, since, now, build, plan);
}

Result<BucketCounts> Repository::HighestLevels(const Scope& s, Instant since, Instant now,
                                               const std::optional<MaximaBuild>& build, const WindowPlan& plan) {
  return WindowMaxima(db_, Figure::kLevels, s, since, now, build, plan);
}

}  // namespace internal::dashboard

// Prebuilt per-device maxima of the sealed days and their live correction per request.
//
// A device's maximum over the sealed days from a window start S on is a step function of S that
// only drops as S moves later. Its steps ("entries": the days whose value exceeds every later
// day's) are kept per device, audience flag and version, and per window start the devices are
// counted per bucket of that maximum. A request reads the count of its window start, then
// moves each device that has events on the live days from the bucket of its sealed maximum to
// the bucket of the maximum over both. Progress mostly rises, so a device has about one entry.
#include "internal/derived/maxima.h"

#include <cctz/civil_time.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "internal/derived/audience.h"
#include "internal/derived/catalogue.h"
#include "internal/derived/periods.h"
#include "internal/derived/seal.h"
#include "pkg/logger/logger.h"

namespace internal::derived {

namespace {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::Row;
using pkg::mysql::Value;
using pkg::timex::Instant;

constexpr std::string_view kStateName = "current";
// Window starts kept per build: the longest window with room for a seal that lags some days.
constexpr int kMaximaDays = 100;
constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr int kInsertRows = 1000;
constexpr int kDeleteRows = 20000;
constexpr Figure kMaxStats[] = {Figure::kFurthest, Figure::kLevels};

// BucketOf as SQL over a positive `v`.
std::string BucketSql(Figure stat, std::string_view v) {
  const std::string x(v);
  if (stat == Figure::kFurthest) {
    return "CASE WHEN " + x + " > 9223372036854775807 THEN 12 WHEN " + x + " > 3600 THEN 11 ELSE (" + x +
           " - 1) DIV 360 + 1 END";
  }
  return "CASE WHEN " + x + " > 9223372036854775807 THEN 12 WHEN " + x + " <= 10 THEN " + x + " ELSE 0 END";
}

// Deletes the rows of `table` whose build is neither `keep1` nor `keep2`, in slices, while the
// lease is held.
void DeleteOtherBuilds(pkg::mysql::DB& db, std::string_view table, int64_t keep1, int64_t keep2,
                       const std::vector<Value>& held) {
  for (;;) {
    std::vector<Value> args{keep1, keep2};
    args.insert(args.end(), held.begin(), held.end());
    auto r = db.Exec("DELETE FROM " + std::string(table) + " WHERE build <> ? AND build <> ? AND " +
                         std::string(SealLease::kStillHeld) + " LIMIT " + std::to_string(kDeleteRows),
                     args);
    if (!r.ok() || r->affected_rows < static_cast<uint64_t>(kDeleteRows)) return;
  }
}

void DeleteBuild(pkg::mysql::DB& db, int64_t build) {
  (void)db.Exec("DELETE FROM gameplay_max_entries WHERE build = ?", {build});
  (void)db.Exec("DELETE FROM gameplay_max_hist WHERE build = ?", {build});
}

// One hist row before it is written.
struct HistKey {
  Figure stat;
  int player;
  std::optional<std::string> version;
  size_t start;
  int bucket;
  bool operator<(const HistKey& o) const {
    return std::tie(stat, player, version, start, bucket) < std::tie(o.stat, o.player, o.version, o.start, o.bucket);
  }
};

// The devices per window start and bucket of one stat, audience flag and version mode, from the
// steps of each device's maximum over the sealed days `days` (ascending): a step on day d whose
// previous step is on day p counts for the window starts after p up to d.
Error CountSteps(pkg::mysql::DB& db, Figure stat, bool player, bool per_version,
                 const std::vector<std::string>& days, std::map<HistKey, int64_t>* hist) {
  const std::string ver = per_version ? "app_version, " : "";
  const std::string sql =
      "SELECT " + std::string(per_version ? "app_version" : "NULL") +
      ", prev, day, bucket, COUNT(*) FROM ("
      "SELECT " + ver + "day, LAG(day) OVER (PARTITION BY " + ver + "device_id ORDER BY day) AS prev, " +
      BucketSql(stat, "v") +
      " AS bucket FROM ("
      "SELECT " + ver + "device_id, day, v, MAX(v) OVER (PARTITION BY " + ver +
      "device_id ORDER BY day DESC ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS later FROM ("
      "SELECT " + (per_version ? "g.app_version, " : "") +
      "g.device_id, g.date AS day, MAX(g.value) AS v FROM gameplay_daily AS g FORCE INDEX (idx_gameplay_daily_stat_date) "
      "JOIN gameplay_days AS s ON s.date = g.date AND s.batch = g.batch "
      "WHERE g.stat = ? AND g.date BETWEEN ? AND ? AND g.value > 0" +
      (player ? " AND g.player = 1" : "") + (per_version ? " AND g.app_version IS NOT NULL" : "") +
      " GROUP BY " + (per_version ? "g.app_version, " : "") +
      "g.device_id, g.date) AS a) AS b WHERE later IS NULL OR v > later) AS c "
      "WHERE bucket > 0 GROUP BY " + ver + "prev, day, bucket";
  auto rows = db.Query(sql, {std::string(Def(stat).stat), days.front(), days.back()});
  if (!rows.ok()) return rows.error();
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < days.size(); ++i) index[days[i]] = i;
  for (const Row& r : rows.value()) {
    auto day = index.find(r.String(2));
    if (day == index.end()) continue;
    size_t first = 0;
    if (!r.IsNull(1)) {
      auto prev = index.find(r.String(1));
      if (prev == index.end()) continue;
      first = prev->second + 1;
    }
    std::optional<std::string> version;
    if (per_version) version = r.String(0);
    const int bucket = static_cast<int>(r.Int(3));
    for (size_t s = first; s <= day->second; ++s) {
      (*hist)[HistKey{stat, player ? 1 : 0, version, s, bucket}] += r.Int(4);
    }
  }
  return {};
}

// Writes the build's rows and switches the readers to it; the caller holds the lease.
Error Build(pkg::mysql::DB& db, const std::string& lo, const std::string& hi, int64_t max_batch,
            const std::vector<Value>& held, std::stop_token stop) {
  std::vector<std::string> days;
  for (std::string d = lo; d <= hi && days.size() <= kMaximaDays;) {
    days.push_back(d);
    auto at = pkg::timex::ParseDay(d);
    if (!at.ok()) return at.error();
    d = pkg::timex::DayString(pkg::timex::NextDay(at.value()));
  }
  auto previous = db.QueryRow("SELECT COALESCE(MAX(build), 0) FROM gameplay_max_state WHERE name = ?",
                              {std::string(kStateName)});
  if (!previous.ok()) return previous.error();
  const int64_t old_build = previous->Int(0);
  const int64_t build = std::max(pkg::timex::Now().time_since_epoch().count(), old_build + 1);

  const auto fail = [&](Error e) {
    DeleteBuild(db, build);
    pkg::logger::Error("gameplay maxima: build failed", {pkg::logger::Err(e)});
    return e;
  };
  // The steps per device, audience flag and version, as the sealed sums group them.
  auto entries = db.Exec(
      "INSERT INTO gameplay_max_entries (build, stat, player, app_version, device_id, day, prev, value) "
      "SELECT ?, stat, player, app_version, device_id, date, "
      "LAG(date) OVER (PARTITION BY stat, player, app_version, device_id ORDER BY date), value FROM ("
      "SELECT g.stat, g.player, g.app_version, g.device_id, g.date, g.value, "
      "MAX(g.value) OVER (PARTITION BY g.stat, g.player, g.app_version, g.device_id ORDER BY g.date DESC "
      "ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS later "
      "FROM gameplay_daily AS g FORCE INDEX (idx_gameplay_daily_stat_date) JOIN gameplay_days AS s ON s.date = g.date AND s.batch = g.batch "
      "WHERE g.stat IN (?, ?) AND g.date BETWEEN ? AND ? AND g.value > 0) AS t "
      "WHERE later IS NULL OR value > later",
      {build, std::string(Def(Figure::kFurthest).stat),
       std::string(Def(Figure::kLevels).stat), lo, hi});
  if (!entries.ok()) return fail(entries.error());

  std::map<HistKey, int64_t> hist;
  for (Figure stat : kMaxStats) {
    for (bool player : {false, true}) {
      for (bool per_version : {false, true}) {
        if (stop.stop_requested()) {
          return fail(Error::New(pkg::errors::Kind::kUnavailable, "gameplay maxima: stopped"));
        }
        if (Error e = CountSteps(db, stat, player, per_version, days, &hist); e.failed()) return fail(e);
      }
    }
  }
  for (auto it = hist.begin(); it != hist.end();) {
    std::string sql =
        "INSERT INTO gameplay_max_hist (build, stat, player, app_version, start, bucket, devices) VALUES ";
    std::vector<Value> args;
    for (int n = 0; n < kInsertRows && it != hist.end(); ++n, ++it) {
      sql += n == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ",(?, ?, ?, ?, ?, ?, ?)";
      const HistKey& k = it->first;
      args.insert(args.end(), {build, std::string(Def(k.stat).stat), int64_t{k.player},
                               k.version ? Value(*k.version) : Value(), days[k.start], int64_t{k.bucket},
                               it->second});
    }
    auto r = db.Exec(sql, args);
    if (!r.ok()) return fail(r.error());
  }

  std::vector<Value> args{std::string(kStateName), build, lo, hi, max_batch};
  args.insert(args.end(), held.begin(), held.end());
  args.insert(args.end(), {build, lo, hi, max_batch});
  auto sw = db.Exec(
      "INSERT INTO gameplay_max_state (name, build, lo, hi, max_batch) SELECT ?, ?, ?, ?, ? FROM DUAL WHERE " +
          std::string(SealLease::kStillHeld) + " ON DUPLICATE KEY UPDATE build = ?, lo = ?, hi = ?, max_batch = ?",
      args);
  if (!sw.ok()) return fail(sw.error());
  if (sw->affected_rows == 0) {
    return fail(Error::New(pkg::errors::Kind::kConflict, "gameplay maxima: seal lease lost before the switch"));
  }
  // A request that read the previous build a moment ago still finds its rows.
  DeleteOtherBuilds(db, "gameplay_max_entries", build, old_build, held);
  DeleteOtherBuilds(db, "gameplay_max_hist", build, old_build, held);
  pkg::logger::Debug("gameplay maxima: built " + lo + " to " + hi);
  return {};
}

// The latest sealed day and the greatest batch; nothing when no day is sealed.
struct Sealed {
  std::string hi;
  int64_t max_batch = 0;
};
Result<std::optional<Sealed>> LatestSealed(pkg::mysql::DB& db) {
  auto row = db.QueryRow("SELECT MAX(batch), MAX(date) FROM gameplay_days");
  if (!row.ok()) return row.error();
  if (row->IsNull(1)) return std::optional<Sealed>();
  return std::optional<Sealed>(Sealed{row->String(1), row->Int(0)});
}

// True when the build matches the sealed days.
Result<bool> Fresh(pkg::mysql::DB& db, const std::optional<Sealed>& sealed) {
  auto rows = db.Query("SELECT hi, max_batch FROM gameplay_max_state WHERE name = ?", {std::string(kStateName)});
  if (!rows.ok()) return rows.error();
  if (!sealed) return rows->empty();
  return !rows->empty() && rows->front().String(0) == sealed->hi && rows->front().Int(1) == sealed->max_batch;
}

}  // namespace

int BucketOf(Figure stat, uint64_t value) {
  if (value > kInt64Max) return kOverflowBucket;
  if (value == 0) return 0;
  if (stat == Figure::kFurthest) return value > 3600 ? 11 : static_cast<int>((value - 1) / 360 + 1);
  return value <= 10 ? static_cast<int>(value) : 0;
}

Result<std::optional<MaximaBuild>> CurrentMaxima(pkg::mysql::DB& db) {
  auto rows = db.Query("SELECT build, lo, hi FROM gameplay_max_state WHERE name = ?", {std::string(kStateName)});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<MaximaBuild>();
  const Row& r = rows->front();
  return std::optional<MaximaBuild>(MaximaBuild{r.Int(0), r.String(1), r.String(2)});
}

Result<BucketCounts> WindowMaxima(pkg::mysql::DB& db, Figure stat, const Scope& scope, Instant since, Instant now,
                                  const std::optional<MaximaBuild>& build, const WindowPlan& plan) {
  const bool player = scope.player;
  const std::string& version = scope.version;
  BucketCounts counts{};
  const std::string since_day = pkg::timex::DayString(since);
  const std::string name(Def(stat).stat);
  // The part from the build: its days from the window start on. Another instance's clock may
  // run ahead: a build with days still open here is not read.
  std::string start;
  std::optional<std::pair<Instant, Instant>> cover;  // those days as [first instant, next day)
  if (build && std::max(since_day, build->lo) <= build->hi) {
    auto hi = pkg::timex::ParseDay(build->hi);
    if (!hi.ok()) return hi.error();
    if (Sealable(hi.value(), now)) {
      auto first = pkg::timex::ParseDay(std::max(since_day, build->lo));
      if (!first.ok()) return first.error();
      // The build stands only for the days the plan reads from the sealed sums: one it reads
      // otherwise (marked dirty since) moves the start past it.
      const std::set<std::string> sealed(plan.sealed.begin(), plan.sealed.end());
      Instant lo = first.value();
      for (Instant day = lo; day <= hi.value(); day = pkg::timex::NextDay(day)) {
        if (!sealed.count(pkg::timex::DayString(day))) lo = pkg::timex::NextDay(day);
      }
      if (lo <= hi.value()) {
        start = pkg::timex::DayString(lo);
        cover.emplace(lo, pkg::timex::NextDay(hi.value()));
      }
    }
  }
  const auto covered = [&](const std::string& key) {
    const std::string day = key.substr(0, 10);
    return cover && day >= start && day <= build->hi;
  };

  std::vector<Value> args;
  std::string lookup;
  if (cover) {
    std::string sql = "SELECT bucket, SUM(devices) FROM gameplay_max_hist WHERE build = ? AND stat = ? AND start = ? "
                      "AND player = ? AND app_version ";
    std::vector<Value> hist_args{build->build, name, start, int64_t{player ? 1 : 0}};
    if (version.empty()) {
      sql += "IS NULL";
    } else {
      sql += "= ?";
      hist_args.emplace_back(version);
    }
    auto rows = db.Query(sql + " GROUP BY bucket", hist_args);
    if (!rows.ok()) return rows.error();
    for (const Row& r : rows.value()) {
      const int64_t b = r.Int(0);
      if (b > 0 && b <= kOverflowBucket) counts[static_cast<size_t>(b)] += r.Int(1);
    }
    lookup = ", (SELECT MAX(e.value) FROM gameplay_max_entries AS e WHERE e.build = ? AND e.stat = ? "
             "AND e.device_id <=> l.device_id AND e.day >= ? AND (e.prev IS NULL OR e.prev < ?)";
    args.insert(args.end(), {build->build, name, start, start});
    lookup += SealedScopeAnd(scope, "e.", &args) + ")";
  }
  if (counts[kOverflowBucket] > 0) return Error::New("a sealed per-device value overflows int64");

  // Every other day and hour of the window, one row per device and value: the sealed sums where
  // the plan has them, else the defining statement's rows.
  std::vector<std::string> parts;
  for (bool slots : {false, true}) {
    std::vector<std::string> keys;
    for (const std::string& key : slots ? plan.slots : plan.sealed) {
      if (!covered(key)) keys.push_back(key);
    }
    std::string sql = SealedRows(slots, "g.device_id, g.value AS d", stat, keys, scope, &args);
    if (!sql.empty()) parts.push_back(std::move(sql));
  }

  std::string range;
  std::vector<Value> range_args;
  const auto add_range = [&](Instant lo, std::optional<Instant> hi) {
    if (hi && *hi < lo) return;
    range += range.empty() ? "(" : " OR ";
    range += hi ? "received_at BETWEEN ? AND ?" : "received_at >= ?";
    range_args.push_back(Millis(lo));
    if (hi) range_args.push_back(Millis(*hi));
  };
  for (const WindowPlan::Range& r : plan.live) {
    if (!cover) {
      add_range(r.lo, r.hi);
      continue;
    }
    // The build's days are not read twice, even when the plan reads one of them live.
    const Instant before = cover->first - std::chrono::milliseconds(1);
    if (r.lo <= before) add_range(r.lo, r.hi ? std::min(*r.hi, before) : before);
    if (!r.hi || *r.hi >= cover->second) add_range(std::max(r.lo, cover->second), r.hi);
  }
  if (!range.empty()) {
    Statement p = PartialRows(stat, range + ")", range_args, &scope);
    parts.push_back("SELECT device_id, value AS d FROM (" + p.sql + ") AS x");
    args.insert(args.end(), p.args.begin(), p.args.end());
  }
  if (parts.empty()) return counts;
  std::string live = "SELECT device_id, MAX(d) AS d FROM (";
  for (size_t i = 0; i < parts.size(); ++i) live += (i == 0 ? "" : " UNION ALL ") + parts[i];
  live += ") AS u GROUP BY device_id";
  auto rows = db.Query("SELECT l.d" + (lookup.empty() ? std::string(", NULL") : lookup) + " FROM (" + live + ") AS l",
                       args);
  if (!rows.ok()) return rows.error();
  for (const Row& r : rows.value()) {
    const uint64_t v = r.IsNull(0) ? 0 : r.Uint(0);
    uint64_t m = v;
    if (!r.IsNull(1)) {
      const uint64_t s = r.Uint(1);
      if (const int b = BucketOf(stat, s); b != 0) --counts[static_cast<size_t>(b)];
      m = std::max(m, s);
    }
    const int b = BucketOf(stat, m);
    if (b == kOverflowBucket) return Error::New("value " + std::to_string(m) + " overflows int64");
    if (b != 0) ++counts[static_cast<size_t>(b)];
  }
  return counts;
}

Error RefreshMaxima(pkg::mysql::DB& db, std::stop_token stop, bool force) {
  auto latest = LatestSealed(db);
  if (!latest.ok()) return latest.error();
  if (!force) {
    auto fresh = Fresh(db, latest.value());
    if (!fresh.ok()) return fresh.error();
    if (fresh.value()) return {};
  }
  SealLease lease(db);
  if (Error e = lease.Acquire(stop); e.failed()) return e;
  const std::vector<Value> held = lease.HeldArgs();
  // Another instance may have built it meanwhile, or sealed more.
  latest = LatestSealed(db);
  if (!latest.ok()) return latest.error();
  if (!force) {
    auto fresh = Fresh(db, latest.value());
    if (!fresh.ok()) return fresh.error();
    if (fresh.value()) return {};
  }
  if (!latest.value()) {
    std::vector<Value> args{std::string(kStateName)};
    args.insert(args.end(), held.begin(), held.end());
    auto r = db.Exec("DELETE FROM gameplay_max_state WHERE name = ? AND " + std::string(SealLease::kStillHeld), args);
    if (!r.ok()) return r.error();
    DeleteOtherBuilds(db, "gameplay_max_entries", 0, 0, held);
    DeleteOtherBuilds(db, "gameplay_max_hist", 0, 0, held);
    return {};
  }
  const Sealed& sealed = *latest.value();
  // The build covers the run of consecutive sealed days that ends at the latest one.
  const std::string floor = pkg::timex::AddDays(sealed.hi, -(kMaximaDays - 1));
  if (floor.empty()) return Error::New("gameplay maxima: bad sealed day " + sealed.hi);
  auto rows = db.Query("SELECT date FROM gameplay_days WHERE date BETWEEN ? AND ?", {floor, sealed.hi});
  if (!rows.ok()) return rows.error();
  std::set<std::string> have;
  for (const Row& r : rows.value()) have.insert(r.String(0));
  std::string lo = sealed.hi;
  for (int n = 1; n < kMaximaDays; ++n) {
    const std::string before = pkg::timex::AddDays(sealed.hi, -n);
    if (!have.count(before)) break;
    lo = before;
  }
  return Build(db, lo, sealed.hi, sealed.max_batch, held, stop);
}

Error ClipMaxima(pkg::mysql::DB& db, const std::string& cutoff_day, const std::vector<Value>& held) {
  std::vector<Value> args{std::string(kStateName), cutoff_day};
  args.insert(args.end(), held.begin(), held.end());
  auto gone = db.Exec("DELETE FROM gameplay_max_state WHERE name = ? AND hi < ? AND " +
                          std::string(SealLease::kStillHeld),
                      args);
  if (!gone.ok()) return gone.error();
  std::vector<Value> clip{cutoff_day, std::string(kStateName), cutoff_day};
  clip.insert(clip.end(), held.begin(), held.end());
  auto r = db.Exec("UPDATE gameplay_max_state SET lo = ? WHERE name = ? AND lo < ? AND " +
                       std::string(SealLease::kStillHeld),
                   clip);
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace internal::derived

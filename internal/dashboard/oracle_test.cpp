// Every dashboard reply against the defining statements, run directly on random data: several
// days, both audiences, versions (a literal "all" among them), editor platforms, missing and odd
// props. Runs with the business and process zone UTC, Asia/Shanghai and America/New_York, each in
// a fresh process with TZ set, and serves from a connection under ONLY_FULL_GROUP_BY.
#include <cctz/civil_time.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "internal/derived/periods.h"
#include "internal/derived/seal.h"
#include "internal/derived/rollup.h"
#include "internal/dashboard/testing/fixture.h"
#include "pkg/timex/rfc3339.h"

namespace internal::dashboard {
namespace {

using nlohmann::ordered_json;
using pkg::mysql::Value;
using pkg::timex::Instant;
using testing::At;

// The LIKE pattern Filters binds when source is not exactly "all": any platform ending in Editor,
// such as UnityEditor or MacEditor.
constexpr char kEditor[] = "%Editor";

// Parameterized by the zone name that SetUp puts in TZ for the whole process.
class OracleTest : public testing::DashboardTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // Before anything reads the process zone (a death-test child starts afresh).
    const char* old = std::getenv("TZ");
    // had_tz_ tells an unset TZ apart from a set one, so TearDown restores exactly what was there,
    // unsetting it if needed.
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    setenv("TZ", GetParam(), 1);
    DashboardTest::SetUp();
  }
  void TearDown() override {
    DashboardTest::TearDown();
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

  void Check();

 private:
  void Generate();
  // `n` random events received on one of the last `back` days (or later today), or with `late`
  // in the part of today no hour seal covers yet.
  void AddEvents(int n, int back, bool late = false);
  void SealSomeDays();
  // Uniform over the indices; `from` must not be empty.
  std::string Pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  Instant When(int back);
  Instant Late();
  // A failed statement is recorded as a failure with its SQL and yields no rows, so the check goes
  // on and reports every mismatch.
  std::vector<pkg::mysql::Row> Q(const std::string& sql, const std::vector<Value>& args) {
    auto rows = db()->Query(sql, args);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().text();
    return rows.ok() ? rows.value() : std::vector<pkg::mysql::Row>{};
  }
  int64_t Count(const std::string& sql, const std::vector<Value>& args) {
    auto rows = Q(sql, args);
    // -1 when the statement failed or returned nothing, a value no reply count equals, so a broken
    // oracle also fails the comparison.
    return rows.empty() ? -1 : rows[0].Int(0);
  }

  void CheckOverview(const std::string& source, const std::string& version);
  void CheckChart(const std::string& type, const std::string& source, const std::string& version);
  void CheckErrors(int days, const std::string& source, const std::string& version);
  void CheckGameplay(int days, const std::string& source, const std::string& version);

  // Includes an empty platform, a lowercase "editor" and two names ending in Editor, so the editor
  // exclusion is tested on both sides of its pattern.
  const std::vector<std::string> platforms_ = {"Android", "iOS", "UnityEditor", "MacEditor",
                                               "Windows", "",    "editor"};
  // "all" and "ALL" are literal versions here, and "1.10.0" sorts before "1.9.0" as text, which
  // tests the order of the errors' versions list.
  const std::vector<std::string> versions_ = {"1.2.0", "1.10.0", "1.9.0", "all", "ALL", ""};
  std::vector<std::string> ids_;
  bool had_tz_ = false;
  std::string old_tz_;
  // A fixed seed makes each zone's process generate the same data on every run.
  std::mt19937 rng_{20250312};
};

// Audience conditions as each statement appends them.
std::string Filters(const std::string& source, const std::string& version, std::vector<Value>* args,
                    const std::string& prefix = "") {
  std::string text;
  // Any source other than exactly "all" excludes editor platforms, so "", "ALL" and "x" all filter
  // alike. An empty version means every version. Placeholders are appended to args in the same
  // order as their conditions.
  if (source != "all") {
    text += " AND " + prefix + "platform NOT LIKE ?";
    args->emplace_back(std::string(kEditor));
  }
  if (!version.empty()) {
    text += " AND " + prefix + "app_version = ?";
    args->emplace_back(version);
  }
  return text;
}

// Floors to milliseconds before binding, matching how the events' times are generated.
pkg::mysql::Time Ms(Instant t) { return {std::chrono::floor<std::chrono::milliseconds>(t)}; }

// Values are appended unescaped; every audience used here contains no reserved characters.
std::string Query(const std::string& source, const std::string& version) {
  return "source=" + source + "&version=" + version;
}

// Rows of a list in a fixed order, so that groups the database may order either way compare.
ordered_json Sorted(ordered_json list) {
  // Orders rows by their serialized text, so lists that differ only in the order of tied rows
  // compare equal; duplicates are kept.
  std::vector<std::string> dumps;
  for (const auto& item : list) dumps.push_back(item.dump());
  std::sort(dumps.begin(), dumps.end());
  ordered_json out = ordered_json::array();
  for (const auto& d : dumps) out.push_back(ordered_json::parse(d));
  return out;
}

// `key` never increases along the list.
void ExpectDescending(const ordered_json& list, const char* key) {
  // Not strict: equal neighbours pass.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1][key], list[i][key]) << list.dump();
}

// A time on one of the last `back` days (or later today): day boundaries often, else anywhere.
Instant OracleTest::When(int back) {
  const Instant today = pkg::timex::StartOfDay(now);
  const int day = std::uniform_int_distribution<int>(-back, 0)(rng_);
  // Going to noon before taking the start of day lands on the intended civil day even when a day
  // has 23 or 25 hours, as New York's does within the window.
  const Instant start = pkg::timex::StartOfDay(today + std::chrono::hours(24 * day) + std::chrono::hours(12));
  switch (std::uniform_int_distribution<int>(0, 7)(rng_)) {
    case 0:
      return start;
    case 1:  // with `back` 0 only today: events received now never fall on a sealed day
      return back == 0 ? start : start - std::chrono::milliseconds(1);
    case 2:
      // The last millisecond of the day.
      return std::chrono::floor<std::chrono::milliseconds>(pkg::timex::EndOfDay(start));
    case 3:
      // Two hours after now, a receive time in the future.
      return std::chrono::floor<std::chrono::milliseconds>(now) + std::chrono::hours(2);  // no upper bound
    case 4:  // the edges of the hours that are sealed on their own while their day is open
    case 5: {
      const Instant hour = start + std::chrono::hours(std::uniform_int_distribution<int>(1, 23)(rng_));
      // Past hour boundaries move one millisecond back, onto the last millisecond of the hour
      // before; future ones stay on the boundary.
      return hour - std::chrono::milliseconds(hour < now ? 1 : 0);
    }
    default:
      // A uniform millisecond among the first 24 hours from the day's start.
      return start + std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, 86'399'999)(rng_));
  }
}

void OracleTest::Generate() {
  const Instant today = pkg::timex::StartOfDay(now);
  ids_.clear();
  // Ids 0, 7, 14, 21, 28 and 35 get the demo-d prefix.
  for (int i = 0; i < 40; ++i) ids_.push_back((i % 7 == 0 ? "demo-d" : "dev-") + std::to_string(i));
  for (size_t i = 0; i < ids_.size(); ++i) {
    // Ids 8, 17, 26 and 35 get no devices row.
    if (i % 9 == 8) continue;  // known only from events and activity
    Device(ids_[i], Pick(platforms_), Pick(versions_), When(12));
  }
  for (int back = 0; back <= 12; ++back) {
    const std::string day =
        pkg::timex::DayString(today - std::chrono::hours(24 * back) + std::chrono::hours(12));
    for (const auto& id : ids_) {
      // Each id is active with probability 0.3 on each of the last 13 days.
      if (Chance(0.3)) Active(id, day);
    }
    // daily_stats rows exist only for days 0, 3, 6, 9 and 12 back, so the chart's events for other
    // past days read 0.
    if (back % 3 == 0) Stats(day, std::uniform_int_distribution<int>(0, 500)(rng_));
  }
  // Tomorrow's row; CheckChart's range runs through tomorrow and expects this 77 from daily_stats.
  Stats(pkg::timex::DayString(today + std::chrono::hours(36)), 77);  // a future day

  // Spread over 40 days, so part of them is older than the 30 days that SealSomeDays' purge keeps.
  AddEvents(900, 40);

  const int64_t t = pkg::timex::UnixSeconds(now);
  // The ages straddle the 120-second window, which CheckOverview counts itself with ZCOUNT from
  // now − 120.
  for (int64_t age : {0, 60, 119, 120, 121, 600}) Online("on-" + std::to_string(age), t - age);
}

// A time not before the first slice of today that no seal covers at `now`: its first
// millisecond often, else up to two hours after `now`.
Instant OracleTest::Late() {
  const Instant today = pkg::timex::StartOfDay(now);
  // Elapsed time since midnight minus kSealDelay, divided as integer durations by kSliceWidth and
  // multiplied back, gives the start of the first slice no seal covers yet.
  const Instant open = today + (now - derived::kSealDelay - today) / derived::kSliceWidth * derived::kSliceWidth;
  if (Chance(0.2)) return open;
  // The span runs from that slice's start to two hours after now, both ends inclusive.
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now + std::chrono::hours(2) - open);
  return open + std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, span.count())(rng_));
}

void OracleTest::AddEvents(int n, int back, bool late) {
  auto pick = [&](const std::vector<std::string>& from) { return Pick(from); };
  auto chance = [&](double p) { return Chance(p); };
  auto num = [&](int lo, int hi) { return std::to_string(std::uniform_int_distribution<int>(lo, hi)(rng_)); };
  auto maybe = [&](const std::string& key, const std::string& value) {
    // Each key is left out with probability 0.15, so missing props occur for every name; the
    // trailing comma is dropped at 824.
    return chance(0.85) ? "\"" + key + "\":" + value + "," : std::string();
  };
  auto str = [](const std::string& s) { return "\"" + s + "\""; };
  const std::vector<std::string> names = {
      "login",           "client_error",      "battle_end",   "dispatch_finish", "story_event_start",
      "story_event_end", "story_choice_made", "day_advanced", "session_end",     "shop_open"};
  for (int i = 0; i < n; ++i) {
    const std::string name = pick(names);
    std::string props;
    if (name == "client_error") {
      props = maybe("fp", str("fp" + num(1, 9))) + maybe("type", str(pick({"Null", "Index", "IO"}))) +
              maybe("msg", str("m" + num(1, 30))) +
              maybe("scene", chance(0.1) ? "null" : str("sc" + num(1, 4)));
    } else if (name == "battle_end") {
      // btype is sometimes JSON null, result sometimes "draw", which none of win, lose or giveup
      // counts, and duration_sec sometimes a string, fraction or boolean.
      props = maybe("btype", chance(0.1) ? "null" : str(pick({"boss", "duel", "pvp"}))) +
              maybe("result", str(pick({"win", "lose", "giveup", "draw"}))) +
              maybe("duration_sec", chance(0.1) ? pick({"\"12\"", "3.7", "true"}) : num(1, 600));
    } else if (name == "dispatch_finish") {
      props = maybe("oa", str("oa" + num(1, 6))) + maybe("result", str(pick({"success", "fail", "x"})));
    } else if (name == "story_event_start" || name == "story_event_end") {
      props = maybe("id", str("st" + num(1, 8))) +
              maybe("qiyu", pick({"true", "false", "1", "\"true\"", "[true]"}));
    } else if (name == "story_choice_made") {
      props = maybe("story_id", str("st" + num(1, 5))) + maybe("option_id", str("o" + num(1, 4)));
    } else if (name == "day_advanced") {
      // Values around 360 and 3600 test the year buckets at 1071: 360 falls in year 1, 361 in year
      // 2.
      props = maybe("date", pick({num(0, 4000), "360", "361", "3600", "3601", "0", "\"360\""}));
    } else if (name == "session_end") {
      // game_date 720 is year 2 and 721 year 3; school_level 0 and 11 fall outside the buckets
      // kept at 1086.
      props = maybe("game_date", pick({num(0, 4000), "720", "721", "null"})) +
              maybe("school_level", pick({num(0, 12), "10", "11", "0"}));
    } else {
      props = maybe("k", num(1, 3));
    }
    if (!props.empty()) props.pop_back();
    // In 3% of events props is an empty string rather than a JSON object.
    props = chance(0.03) ? "" : "{" + props + "}";
    // Ids with the -ghost suffix have no devices row.
    std::string id = pick(ids_) + (chance(0.05) ? "-ghost" : "");
    // Spellings the device grouping takes for the same device.
    if (chance(0.04)) std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
    if (chance(0.03)) id += " ";
    Event(id, name, props, late ? Late() : When(back), pick(versions_), pick(platforms_));
  }

}

// The closed days' gameplay sums as the daily job, a retention purge and a demo seeding leave
// them: sealed days, purged ones, back-dated events followed by a recomputation, a gap.
void OracleTest::SealSomeDays() {
  // The order matters. Days and slots are sealed, events older than 30 days are purged, and then
  // back-dated events land on sealed days. The recomputation over the last 13 days must come after
  // them for the sums to include them.
  derived::SealMissingDays(*db(), now);
  derived::SealMissingSlots(*db(), now);
  derived::PurgeOldEvents(*db(), 30, now);
  AddEvents(300, 12);
  derived::RecomputeRange(*db(), now - std::chrono::hours(24 * 13), now, now);
  // Today's closed hours and the closed slices of its open hour are read from their sums, sealed
  // again after the back-dated events.
  const std::string today = pkg::timex::DayString(now);
  const auto closed = now - derived::kSealDelay - pkg::timex::StartOfDay(now);
  const auto hours = std::chrono::floor<std::chrono::hours>(closed);
  // The count expected is today's whole closed hours plus the closed slices of the current hour.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_hours WHERE slot LIKE ?", {today + " %"}),
            hours.count() + (closed - hours) / derived::kSliceWidth);
  // The per-device maxima are built up to yesterday, with devices whose maximum drops over the days.
  const std::string yesterday = pkg::timex::DayString(now - std::chrono::hours(24));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_max_state WHERE hi = ?", {yesterday}), 1);
  EXPECT_GT(Count("SELECT COUNT(*) FROM gameplay_max_entries WHERE prev IS NOT NULL", {}), 0);
  // Within the build: read from it all the same, as its events are unchanged.
  const std::string gap = pkg::timex::DayString(now - std::chrono::hours(24 * 5));
  // Removes a day from gameplay_days while its gameplay_daily rows stay, so the reply must still
  // count that day.
  ASSERT_TRUE(db()->Exec("DELETE FROM gameplay_days WHERE date = ?", {gap}).ok());
  EXPECT_GT(Count("SELECT COUNT(*) FROM gameplay_days", {}), 20);
  EXPECT_GT(Count("SELECT COUNT(*) FROM gameplay_daily WHERE date = ?", {gap}), 0);
}

void OracleTest::CheckOverview(const std::string& source, const std::string& version) {
  SCOPED_TRACE("overview " + Query(source, version));
  const Instant start = pkg::timex::StartOfDay(now);
  const std::string today = pkg::timex::DayString(now);
  std::vector<Value> dev, fresh{}, ev, top, act;
  const std::string dev_f = Filters(source, version, &dev);
  // Turns a leading " AND" into " WHERE" by dropping its first four characters. For example, " AND
  // platform NOT LIKE ?" becomes " WHERE platform NOT LIKE ?".
  auto where = [](const std::string& f) { return f.empty() ? std::string() : " WHERE" + f.substr(4); };
  const int64_t total = Count("SELECT COUNT(*) FROM devices" + where(dev_f), dev);
  // fresh starts from dev's arguments and then appends the start, so the placeholders line up with
  // the SQL's order.
  fresh = dev;
  fresh.push_back(Ms(start));
  const int64_t new_today =
      Count("SELECT COUNT(*) FROM devices" + (dev_f.empty() ? std::string(" WHERE first_seen >= ?")
                                                            : where(dev_f) + " AND first_seen >= ?"),
            fresh);
  const std::string ev_f = Filters(source, version, &ev);
  ev.push_back(Ms(start));
  const std::string ev_where =
      ev_f.empty() ? " WHERE received_at >= ?" : where(ev_f) + " AND received_at >= ?";
  const int64_t events = Count("SELECT COUNT(*) FROM events" + ev_where, ev);
  ordered_json top_events = ordered_json::array();
  for (const auto& r : Q("SELECT name, COUNT(*) AS count FROM events" + ev_where +
                             " GROUP BY name ORDER BY count DESC LIMIT 10",
                         ev)) {
    top_events.push_back({{"name", r.String(0)}, {"count", r.Int(1)}});
  }
  const std::string act_f = Filters(source, version, &act, "devices.");
  act.emplace_back(today);
  // The join counts only active devices that have a devices row, since the filters apply to the
  // devices' columns.
  const int64_t active = Count(
      "SELECT COUNT(*) FROM daily_active JOIN devices ON devices.device_id = daily_active.device_id"
      " WHERE 1=1" +
          act_f + " AND daily_active.date = ?",
      act);
  // ZCOUNT's minimum is inclusive, so a score of exactly now − 120 counts.
  auto online =
      redis().Do({"ZCOUNT", "online:devices", std::to_string(pkg::timex::UnixSeconds(now) - 120), "+inf"});
  ASSERT_TRUE(online.ok());

  auto got = Data("/admin/api/dashboard/overview?" + Query(source, version));
  EXPECT_EQ(got["cache_ttl"], 60);
  EXPECT_EQ(got["total_devices"], total);
  EXPECT_EQ(got["new_today"], new_today);
  EXPECT_EQ(got["online_now"], online->integer);
  EXPECT_EQ(got["active_today"], active);
  EXPECT_EQ(got["events_today"], events);
  // Names of equal count may come in either order.
  EXPECT_EQ(Sorted(got["top_events"]), Sorted(top_events));
  ExpectDescending(got["top_events"], "count");
}

void OracleTest::CheckChart(const std::string& type, const std::string& source, const std::string& version) {
  SCOPED_TRACE("chart " + type + " " + Query(source, version));
  const std::string today = pkg::timex::DayString(now);
  // Ten civil days before today in the business zone; the loop covers twelve days, today − 10
  // through tomorrow.
  const auto first = cctz::civil_day(cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(now),
                                                   pkg::timex::Loc())) -
                     10;
  ordered_json points = ordered_json::array();
  std::string start, end;
  for (auto d = first; d <= first + 11; ++d) {
    // Each day is formed at noon, then parsed back, so the day string holds across DST changes.
    const Instant at =
        pkg::timex::ParseDay(pkg::timex::DayString(At(d.year(), d.month(), d.day(), 12, 0))).value();
    const std::string day = pkg::timex::DayString(at);
    if (start.empty()) start = day;
    end = day;
    const Instant lo = pkg::timex::StartOfDay(at), hi = pkg::timex::EndOfDay(at);
    int64_t value = 0;
    std::vector<Value> args;
    if (type == "new_devices") {
      const std::string f = Filters(source, version, &args);
      args.push_back(Ms(lo));
      args.push_back(Ms(hi));
      // BETWEEN includes both ends, and hi is the day's end, so the whole day is counted.
      value = Count("SELECT COUNT(*) FROM devices WHERE 1=1" + f + " AND first_seen BETWEEN ? AND ?", args);
    } else if (type == "active_devices") {
      const std::string f = Filters(source, version, &args, "devices.");
      args.emplace_back(day);
      value = Count(
          "SELECT COUNT(*) FROM daily_active JOIN devices ON devices.device_id = daily_active.device_id"
          " WHERE 1=1" +
              f + " AND daily_active.date = ?",
          args);
    } else if (day == today) {
      const std::string f = Filters(source, version, &args);
      args.push_back(Ms(pkg::timex::StartOfDay(now)));
      // Today's events are counted live from events; other days are read from daily_stats, with 0
      // when the row is missing.
      value = Count("SELECT COUNT(*) FROM events WHERE 1=1" + f + " AND received_at >= ?", args);
    } else {
      auto rows = Q("SELECT events FROM daily_stats WHERE date = ?", {day});
      value = rows.empty() ? 0 : rows[0].Int(0);
    }
    points.push_back({{"date", day}, {"value", value}});
  }
  auto got = Data("/admin/api/dashboard/chart?type=" + type + "&start=" + start + "&end=" + end + "&" +
                  Query(source, version));
  // Compared exactly, order included. The period is "day" because the request names no period.
  EXPECT_EQ(got, (ordered_json{{"type", type}, {"period", "day"}, {"points", points}}));
}

void OracleTest::CheckErrors(int days, const std::string& source, const std::string& version) {
  SCOPED_TRACE("errors days=" + std::to_string(days) + " " + Query(source, version));
  const auto today = cctz::civil_day(
      cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(now), pkg::timex::Loc()));
  // days=1 starts at today's start; days=7 starts six days back.
  const auto d = today - (days - 1);
  const Instant since = pkg::timex::StartOfDay(At(d.year(), d.month(), d.day(), 12, 0));
  std::vector<Value> args{Ms(since)};
  const std::string f = Filters(source, version, &args);
  ordered_json want = ordered_json::array();
  // The window takes, among the spellings that the partition on app_version places together, the
  // first in binary order. versions therefore lists each grouped version under one spelling.
  for (const auto& r : Q("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')) AS fp, "
                         "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.type'))) AS etype, "
                         "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.msg'))) AS msg, "
                         "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.scene'))) AS scene, "
                         "COUNT(*) AS sessions, COUNT(DISTINCT device_id) AS devices, "
                         "MAX(received_at) AS last_seen, "
                         "GROUP_CONCAT(DISTINCT v ORDER BY v SEPARATOR ', ') AS versions FROM ("
                         "SELECT *, FIRST_VALUE(app_version) OVER (PARTITION BY "
                         "JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')), app_version "
                         "ORDER BY CAST(app_version AS BINARY)) AS v "
                         "FROM events WHERE name = 'client_error' AND received_at >= ?" +
                             f + ") AS e GROUP BY fp ORDER BY sessions DESC LIMIT 20",
                         args)) {
    want.push_back({{"fp", r.String(0)},
                    {"type", r.String(1)},
                    {"msg", r.String(2)},
                    {"scene", r.String(3)},
                    {"sessions", r.Int(4)},
                    {"devices", r.Int(5)},
                    {"last_seen", pkg::timex::FormatRFC3339(*r.TimeAt(6), pkg::timex::LocalZone())},
                    {"versions", r.String(7)}});
  }
  // Fewer than 20 groups means LIMIT 20 cut nothing, so ties at the cut cannot make the lists
  // differ.
  ASSERT_LT(want.size(), 20u);  // no cut among equal counts
  auto got = Data("/admin/api/dashboard/errors?days=" + std::to_string(days) + "&" + Query(source, version));
  EXPECT_EQ(Sorted(got), Sorted(want));
  ExpectDescending(got, "sessions");
}

void OracleTest::CheckGameplay(int days, const std::string& source, const std::string& version) {
  SCOPED_TRACE("gameplay days=" + std::to_string(days) + " " + Query(source, version));
  const auto today = cctz::civil_day(
      cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(now), pkg::timex::Loc()));
  const auto d = today - (days - 1);
  const Instant since = pkg::timex::StartOfDay(At(d.year(), d.month(), d.day(), 12, 0));
  std::vector<Value> args{Ms(since)};
  const std::string f = Filters(source, version, &args);

  ordered_json battles = ordered_json::array();
  // Groups only battles whose btype path exists. A non-numeric duration is cast to SIGNED, and the
  // average becomes 0 when nothing averages.
  for (const auto& r : Q("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.btype')) AS b_type, "
                         "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='win') AS win, "
                         "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='lose') AS lose, "
                         "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='giveup') AS giveup, "
                         "COUNT(*) AS total, "
                         "COALESCE(AVG(CAST(JSON_EXTRACT(props,'$.duration_sec') AS SIGNED)),0) AS avg_sec "
                         "FROM events WHERE name='battle_end' AND received_at >= ? "
                         "AND JSON_EXTRACT(props,'$.btype') IS NOT NULL" +
                             f + " GROUP BY b_type ORDER BY total DESC",
                         args)) {
    battles.push_back({{"btype", r.String(0)},
                       {"win", r.Int(1)},
                       {"lose", r.Int(2)},
                       {"giveup", r.Int(3)},
                       {"total", r.Int(4)},
                       {"avg_sec", r.Double(5)}});
  }
  ordered_json dispatches = ordered_json::array();
  for (const auto& r :
       Q("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.oa')) AS oa, "
         "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='success') AS success, "
         "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='fail') AS fail, COUNT(*) AS total "
         "FROM events WHERE name='dispatch_finish' AND received_at >= ? "
         "AND JSON_EXTRACT(props,'$.oa') IS NOT NULL" +
             f + " GROUP BY oa ORDER BY total DESC LIMIT 50",
         args)) {
    dispatches.push_back(
        {{"oa", r.String(0)}, {"success", r.Int(1)}, {"fail", r.Int(2)}, {"total", r.Int(3)}});
  }
  // The flag as the definition means it: a start event whose qiyu is the JSON value true.
  ordered_json stories = ordered_json::array();
  for (const auto& r :
       Q("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.id')) AS story_id, "
         "MAX(name='story_event_start' AND JSON_TYPE(JSON_EXTRACT(props,'$.qiyu'))='BOOLEAN' "
         "AND JSON_UNQUOTE(JSON_EXTRACT(props,'$.qiyu'))='true') AS qiyu, "
         "SUM(name='story_event_start') AS starts, SUM(name='story_event_end') AS ends "
         "FROM events WHERE name IN ('story_event_start','story_event_end') AND received_at >= ? "
         "AND JSON_EXTRACT(props,'$.id') IS NOT NULL" +
             f + " GROUP BY story_id ORDER BY starts DESC LIMIT 50",
         args)) {
    // The MAX of the flag becomes 0 or 1, as the reply carries it.
    stories.push_back({{"story_id", r.String(0)},
                       {"qiyu", r.Int(1) > 0 ? 1 : 0},
                       {"starts", r.Int(2)},
                       {"ends", r.Int(3)}});
  }
  ordered_json choices = ordered_json::array();
  for (const auto& r : Q("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.story_id')) AS story_id, "
                         "JSON_UNQUOTE(JSON_EXTRACT(props,'$.option_id')) AS option_id, COUNT(*) AS count "
                         "FROM events WHERE name='story_choice_made' AND received_at >= ? "
                         "AND JSON_EXTRACT(props,'$.story_id') IS NOT NULL" +
                             f + " GROUP BY story_id, option_id ORDER BY story_id, count DESC LIMIT 300",
                         args)) {
    choices.push_back({{"story_id", r.String(0)}, {"option_id", r.String(1)}, {"count", r.Int(2)}});
  }
  // The union has two received_at conditions, each followed by its own filters, so the arguments
  // are built twice and joined in that order.
  std::vector<Value> twice = args;
  std::vector<Value> second{Ms(since)};
  const std::string f2 = Filters(source, version, &second);
  twice.insert(twice.end(), second.begin(), second.end());
  std::map<int64_t, int64_t> years;
  for (const auto& r :
       Q("SELECT MAX(d) AS d FROM ("
         "SELECT device_id, CAST(JSON_EXTRACT(props,'$.date') AS UNSIGNED) AS d FROM events "
         "WHERE name='day_advanced' AND received_at >= ?" +
             f +
             " UNION ALL SELECT device_id, CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED) AS d "
             "FROM events WHERE name='session_end' AND JSON_EXTRACT(props,'$.game_date') IS NOT NULL "
             "AND received_at >= ?" +
             f2 + ") AS u GROUP BY device_id",
         twice)) {
    const int64_t day = r.Int(0);
    // A device's highest day goes to year (day − 1) / 360 + 1, capped at 11: 360 gives 1, 361
    // gives 2, 3600 gives 10 and 3601 gives 11. Day 0 is skipped.
    if (day > 0) ++years[std::min<int64_t>((day - 1) / 360 + 1, 11)];
  }
  ordered_json progress = ordered_json::array();
  for (const auto& [y, n] : years) {
    // Years 1 to 10 get a per-year label; bucket 11 gets the single label for beyond ten.
    progress.push_back(
        {{"bucket", y <= 10 ? "第" + std::to_string(y) + "年" : std::string("10年+")}, {"devices", n}});
  }
  std::map<int64_t, int64_t> levels;
  for (const auto& r :
       Q("SELECT MAX(CAST(JSON_EXTRACT(props,'$.school_level') AS UNSIGNED)) AS l FROM events "
         "WHERE name='session_end' AND JSON_EXTRACT(props,'$.school_level') IS NOT NULL "
         "AND received_at >= ?" +
             f + " GROUP BY device_id",
         args)) {
    const int64_t l = r.Int(0);
    // Only levels 1 to 10 form buckets.
    if (l > 0 && l <= 10) ++levels[l];
  }
  ordered_json school = ordered_json::array();
  for (const auto& [l, n] : levels) school.push_back({{"bucket", std::to_string(l) + "级"}, {"devices", n}});

  auto got =
      Data("/admin/api/dashboard/gameplay?days=" + std::to_string(days) + "&" + Query(source, version));
  EXPECT_EQ(Sorted(got["battles"]), Sorted(battles));
  ExpectDescending(got["battles"], "total");
  EXPECT_EQ(Sorted(got["dispatches"]), Sorted(dispatches));
  ExpectDescending(got["dispatches"], "total");
  EXPECT_EQ(Sorted(got["stories"]), Sorted(stories));
  ExpectDescending(got["stories"], "starts");
  EXPECT_EQ(Sorted(got["choices"]), Sorted(choices));
  // Choices are ordered by story_id ascending, then count descending within a story.
  for (size_t i = 1; i < got["choices"].size(); ++i) {
    const auto& a = got["choices"][i - 1];
    const auto& b = got["choices"][i];
    EXPECT_TRUE(a["story_id"] < b["story_id"] ||
                (a["story_id"] == b["story_id"] && a["count"] >= b["count"]));
  }
  // Compared without Sorted: the maps' ascending keys fix the bucket order both sides must have.
  EXPECT_EQ(got["progress_years"], progress);
  EXPECT_EQ(got["school_levels"], school);
  if (version.empty() && days == 90) {
    // The random data reaches every list, so the comparisons above are not of empty lists.
    for (const auto& list : {battles, dispatches, stories, choices, progress, school})
      EXPECT_FALSE(list.empty());
  }
}

void OracleTest::Check() {
  // Confirms that the TZ set in SetUp is the zone the process actually uses.
  ASSERT_EQ(pkg::timex::LocalZone().name(), GetParam());
  // A pool whose connections run under ONLY_FULL_GROUP_BY, so any nondeterministic grouping in the
  // served statements fails.
  auto strict = StrictGroupByPool();
  ASSERT_NE(strict, nullptr);
  Start(GetParam(), strict);
  now = At(2025, 3, 12, 15, 20, 30, 500);
  Generate();
  SealSomeDays();
  // Ingested a moment ago, also by devices never seen before.
  for (int i = 0; i < 6; ++i) ids_.push_back("late-" + std::to_string(i));
  // Events received after the seals, in the unsealed part of today, including six ids seen nowhere
  // else.
  AddEvents(150, 0, /*late=*/true);
  // "ALL" and "x" filter like the empty source, "all" is also a literal version, and "9.9" matches
  // no generated version, so its figures are zeros and empty lists.
  const std::vector<std::pair<std::string, std::string>> audiences = {
      {"", ""},       {"all", ""}, {"ALL", ""},       {"", "1.2.0"},
      {"all", "all"}, {"", "all"}, {"all", "1.10.0"}, {"x", "9.9"}};
  for (const auto& [source, version] : audiences) {
    CheckOverview(source, version);
    for (const char* type : {"new_devices", "events", "active_devices"}) CheckChart(type, source, version);
    for (int days : {1, 7, 30}) CheckErrors(days, source, version);
    for (int days : {1, 3, 7, 12, 90}) CheckGameplay(days, source, version);
  }
}

TEST_P(OracleTest, RepliesEqualTheDefiningStatements) {
  // With the threadsafe style the child re-runs the test binary for this test alone, so SetUp sets
  // TZ in a new process before any zone is read. The child exits 1 on any failure, and the parent
  // expects 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Check();
        // The child's failures reach the parent's report only through its standard error.
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
          const auto& part = result->GetTestPartResult(i);
          if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
        }
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// New York's clocks went forward on 2025-03-09, within the generated days.
INSTANTIATE_TEST_SUITE_P(Zones, OracleTest, ::testing::Values("UTC", "Asia/Shanghai", "America/New_York"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // The part after '/'. "UTC" has no '/', so npos + 1 wraps to 0 and the
                           // whole name is kept.
                           return name.substr(name.find('/') + 1);
                         });

}  // namespace
}  // namespace internal::dashboard

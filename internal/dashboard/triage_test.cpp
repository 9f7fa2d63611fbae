// The operators' views on the real MariaDB: a device's timeline page by page, and one error's
// detail read from sealed sums and live events alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/dashboard/testing/fixture.h"
#include "internal/derived/seal.h"
#include "pkg/auth/jwt.h"
#include "pkg/timex/rfc3339.h"

namespace internal::dashboard {
namespace {

using nlohmann::ordered_json;
using pkg::timex::Instant;
using testing::At;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Stamps are formatted as the replies format received_at, so the two compare as strings.
std::string Stamp(Instant t) { return pkg::timex::FormatRFC3339(t, pkg::timex::LocalZone()); }

// RFC 3339 text as a query value ('+' would read as a blank).
std::string Q(Instant t) {
  std::string out;
  // A positive offset such as "+08:00" becomes "%2B08:00"; every other character passes unchanged.
  for (char c : Stamp(t)) out += c == '+' ? std::string("%2B") : std::string(1, c);
  return out;
}

class TriageTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start("Asia/Shanghai");
    // The clock is pinned for every test in this fixture, so the default timeline window is fixed.
    now = At(2025, 3, 30, 10, 30);
  }

  uint64_t Raw(const std::string& device, const std::string& name, const std::string& props, Instant at,
               const std::string& session = "s1", const std::string& version = "1.2.0",
               const std::string& platform = "Android") {
    auto r = db()->Exec(
        "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, received_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {device, session, version, platform, name, props.empty() ? pkg::mysql::Value{} : pkg::mysql::Value{props},
         pkg::timex::UnixSeconds(at) * 1000 - 1500, pkg::mysql::Time{at}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    // The returned insert id is what the replies show as a row's id; it is 0 when the insert
    // fails.
    return r.ok() ? r->last_insert_id : 0;
  }

  // Every page of `target` (newest first), following next_cursor; fails on anything but 200.
  std::vector<ordered_json> Walk(const std::string& target, size_t* pages = nullptr) {
    std::vector<ordered_json> rows;
    std::string next = target;
    // The walk stops after 99 pages, so a cursor that never runs out fails the test instead of
    // hanging it.
    for (size_t n = 1; n < 100; ++n) {
      // Role 2 is used because the timeline refuses viewers.
      auto d = Data(next, 2);
      for (const auto& e : d["list"]) rows.push_back(e);
      if (pages) *pages = n;
      if (d["next_cursor"].is_null()) break;
      // Each next page repeats the original window parameters beside the cursor, which is accepted
      // because they name the cursor's own window.
      next = target + "&cursor=" + d["next_cursor"].get<std::string>();
    }
    return rows;
  }
};

TEST_F(TriageTest, TimelinePagesNewestFirstWithoutGapsOrRepeats) {
  const Instant t = At(2025, 3, 29, 12, 0);
  std::vector<std::pair<Instant, uint64_t>> want;
  // Seven rows share one instant: a page may end among them.
  for (int i = 0; i < 7; ++i) want.push_back({t, Raw("dev-a", "tie", R"({"i":)" + std::to_string(i) + "}", t)});
  for (int i = 1; i <= 11; ++i) {
    // Event i falls at t - 7i minutes + i ms, e.g. i = 11 is t - 77 min + 11 ms: all are inside
    // the window, and the odd milliseconds test millisecond precision.
    const Instant at = t - minutes(7 * i) + milliseconds(i);
    want.push_back({at, Raw("dev-a", "e" + std::to_string(i), "", at, i % 2 ? "s1" : "s2")});
  }
  want.push_back({t - hours(5), Raw("dev-a", "edge", "{}", t - hours(5))});  // exactly `from`
  // One millisecond before `from` and one after `to` are both outside the inclusive window.
  Raw("dev-a", "before", "{}", t - hours(5) - milliseconds(1));
  Raw("dev-a", "after", "{}", t + hours(1) + milliseconds(1));
  // The same instant on another device must not appear.
  Raw("dev-b", "other device", "{}", t);
  // Descending order on (instant, id) is the order the timeline promises: newest first, highest id
  // first among ties.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a > b; });

  const std::string base = "/admin/api/devices/dev-a/events?from=" + Q(t - hours(5)) + "&to=" + Q(t + hours(1));
  // There are 19 wanted rows, so page size 1 gives 19 pages, 3 gives 7, 7 gives 3, and 20 or 100
  // give 1.
  for (int size : {1, 3, 7, 20, 100}) {
    size_t pages = 0;
    const auto rows = Walk(base + "&page_size=" + std::to_string(size), &pages);
    ASSERT_EQ(rows.size(), want.size()) << size;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["id"], want[i].second) << size << " #" << i;
      EXPECT_EQ(rows[i]["received_at"], Stamp(want[i].first)) << size << " #" << i;
    }
    // A full last page, as with size 1, must carry no next_cursor, or the walk would count an
    // extra empty page.
    EXPECT_EQ(pages, (want.size() + size - 1) / size) << size;
  }
  // What a row carries: props as JSON (null when none), the client's time as sent.
  const auto first = Data(base + "&page_size=1", 2);
  EXPECT_EQ(first["page_size"], 1);
  EXPECT_EQ(first["from"], Stamp(t - hours(5)));
  // The newest row is the tie with the highest id, which is i = 6.
  EXPECT_EQ(first["list"][0]["props"], (ordered_json{{"i", 6}}));
  EXPECT_EQ(first["list"][0]["session_id"], "s1");
  EXPECT_EQ(first["list"][0]["client_ts"], pkg::timex::UnixSeconds(t) * 1000 - 1500);
  const auto rows = Walk(base);
  const auto none = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r["name"] == "e1"; });
  ASSERT_NE(none, rows.end());
  // e1 was stored with empty props, so it comes back as a JSON null.
  EXPECT_TRUE((*none)["props"].is_null());
}

TEST_F(TriageTest, TimelineWindowAroundAnInstantAndByDefault) {
  const Instant t = At(2025, 3, 29, 12, 0);
  Raw("d", "too early", "{}", t - hours(1) - milliseconds(1));
  Raw("d", "first", "{}", t - hours(1));
  Raw("d", "at", "{}", t);
  Raw("d", "last", "{}", t + hours(1));
  Raw("d", "too late", "{}", t + hours(1) + milliseconds(1));
  std::vector<std::string> names;
  for (const auto& e : Walk("/admin/api/devices/d/events?around=" + Q(t))) names.push_back(e["name"]);
  // The window [t - 1h, t + 1h] keeps both edge rows and drops the two one millisecond outside.
  EXPECT_EQ(names, (std::vector<std::string>{"last", "at", "first"}));
  // No window: the last day up to now.
  Raw("n", "a day ago", "{}", now - hours(24));
  Raw("n", "older", "{}", now - hours(24) - milliseconds(1));
  Raw("n", "latest", "{}", now - milliseconds(1));
  names.clear();
  for (const auto& e : Walk("/admin/api/devices/n/events?page_size=2")) names.push_back(e["name"]);
  // `now` - 24h is exactly the lower bound and is kept; one millisecond earlier is dropped. The
  // two remaining rows fill one page of 2.
  EXPECT_EQ(names, (std::vector<std::string>{"latest", "a day ago"}));
}

TEST_F(TriageTest, TimelineRefusesBadWindowsCursorsAndUnknownDevices) {
  const Instant t = At(2025, 3, 29, 12, 0);
  // Five events a minute apart in a one-hour window: a page of 2 leaves a next_cursor.
  for (int i = 0; i < 5; ++i) Raw("dev", "e", "{}", t - minutes(i));
  Raw("dev2", "e", "{}", t);
  const std::string window = "from=" + Q(t - hours(1)) + "&to=" + Q(t);
  const auto page = Data("/admin/api/devices/dev/events?page_size=2&" + window, 2);
  const std::string cursor = page["next_cursor"];
  ASSERT_FALSE(cursor.empty());
  // The same cursor with one character of its fields or of its tag changed.
  std::string tampered_fields = cursor, tampered_tag = cursor;
  // Character 2 lies in the base64url payload, so the decoded fields change and no longer match
  // the tag.
  tampered_fields[2] = tampered_fields[2] == 'A' ? 'B' : 'A';
  // Only the last character of the tag changes, so the fields decode but the tag comparison fails.
  tampered_tag.back() = tampered_tag.back() == 'A' ? 'B' : 'A';
  // A cursor whose fields are well formed and tagged under another secret.
  const auto foreign = [&] {
    auto other = pkg::auth::NewJWT("another-secret", 1);
    // The cursor is well formed and made for this device and window, but its tag comes from a JWT
    // built on another key.
    return EncodeCursor("dev", t - hours(1), t, {t - minutes(1), 1},
                        [&](std::string_view data) { return other.Tag("timeline-cursor", data); });
  }();
  const struct {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"around=" + Q(t) + "&from=" + Q(t), 400, "give around, or from and to, not both"},
      {"from=" + Q(t), 400, "from and to go together"},
      {"to=" + Q(t), 400, "from and to go together"},
      {"around=yesterday", 400, "invalid around: not an RFC 3339 date-time (2025-03-07T10:30:15+08:00)"},
      {"around=2025-03-29T12:00:00", 400, "invalid around: not an RFC 3339 date-time (2025-03-07T10:30:15+08:00)"},
      {"from=2025-02-30T00:00:00Z&to=" + Q(t), 400, "invalid from: not an RFC 3339 date-time (2025-03-07T10:30:15+08:00)"},
      {"from=" + Q(t) + "&to=" + Q(t - milliseconds(1)), 400, "to must not be before from"},
      {"from=" + Q(t - hours(24 * 31) - milliseconds(1)) + "&to=" + Q(t), 400, "window longer than 31 days"},
      {"cursor=x", 400, "invalid cursor"},
      {"cursor=" + cursor.substr(0, cursor.find('.')), 400, "invalid cursor"},
      {"cursor=" + tampered_fields, 400, "invalid cursor"},
      {"cursor=" + tampered_tag, 400, "invalid cursor"},
      {"cursor=" + foreign, 400, "invalid cursor"},
      {"cursor=" + cursor + "&around=" + Q(t), 400, "cursor belongs to another window"},
      {"cursor=" + cursor + "&from=" + Q(t - hours(1)) + "&to=" + Q(t), 200, ""},
      {"cursor=" + cursor, 200, ""},
      {"from=" + Q(t - hours(24 * 31)) + "&to=" + Q(t), 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = Get("/admin/api/devices/dev/events?" + c.query, 2);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json.value("message", ""), c.message) << c.query;
    }
  }
  // The cursor names its device: another device's timeline refuses it.
  EXPECT_EQ(Get("/admin/api/devices/dev2/events?cursor=" + cursor, 2).status, 400);
  // Devices never seen: 404, also past the column's size; a known device with an empty window: 200.
  const auto unknown = Get("/admin/api/devices/nobody/events", 2);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.json.value("message", ""), "device not found");
  EXPECT_EQ(Get("/admin/api/devices/" + std::string(65, 'x') + "/events", 2).status, 404);
  Device("registered", "Android", "1.0", t);
  EXPECT_EQ(Data("/admin/api/devices/registered/events", 2)["list"], ordered_json::array());
  // Any `around` beside from and to is refused before `around` is parsed.
  EXPECT_EQ(Get("/admin/api/devices/dev/events?" + window + "&around=bad", 2).status, 400);
  // Operators and super admins only.
  EXPECT_EQ(Get("/admin/api/devices/dev/events?" + window, 1).status, 200);
  EXPECT_EQ(Get("/admin/api/devices/dev/events?" + window, 3).status, 403);
}

// Passes every statement through and keeps those that read `needle`.
class Recording : public pkg::mysql::DB {
 public:
  Recording(pkg::mysql::DB& real, std::string needle) : real_(real), needle_(std::move(needle)) {}
  // Exec and QueryRow pass through unrecorded; only Query is matched against the needle.
  pkg::errors::Result<pkg::mysql::ExecResult> Exec(std::string_view sql, const std::vector<pkg::mysql::Value>& args) override {
    return real_.Exec(sql, args);
  }
  pkg::errors::Result<std::vector<pkg::mysql::Row>> Query(std::string_view sql,
                                                          const std::vector<pkg::mysql::Value>& args) override {
    // The statement text and its values are kept, so the test can EXPLAIN them with the same
    // arguments.
    if (sql.find(needle_) != std::string_view::npos) seen.push_back({std::string(sql), args});
    return real_.Query(sql, args);
  }
  pkg::errors::Result<pkg::mysql::Row> QueryRow(std::string_view sql, const std::vector<pkg::mysql::Value>& args) override {
    return real_.QueryRow(sql, args);
  }
  pkg::errors::Error Ping(std::chrono::milliseconds deadline) override { return real_.Ping(deadline); }
  void SetStatementLog(bool enabled) override { real_.SetStatementLog(enabled); }

  std::vector<std::pair<std::string, std::vector<pkg::mysql::Value>>> seen;

 private:
  pkg::mysql::DB& real_;
  std::string needle_;
};

// The timeline's statement and the occurrences' statement read the events' device index in its
// order, without sorting: their cost follows the rows of a page, not the device's history.
TEST_F(TriageTest, TimelineAndOccurrencesReadTheDeviceIndex) {
  const Instant t = At(2025, 3, 29, 12, 0);
  std::string sql = "INSERT INTO events (device_id, session_id, app_version, platform, name, props, received_at) VALUES ";
  std::vector<pkg::mysql::Value> args;
  // There are 3000 rows a minute apart over 300 devices, ten per device; every tenth row is a
  // client_error, and its fp is F0, F1 or F2 by i % 3.
  for (int i = 0; i < 3000; ++i) {
    sql += i ? ",(?, 's', '1.2.0', 'Android', ?, ?, ?)" : "(?, 's', '1.2.0', 'Android', ?, ?, ?)";
    args.insert(args.end(), {"dev-" + std::to_string(i % 300), i % 10 ? "tick" : "client_error",
                             std::string(R"({"fp":"F)") + std::to_string(i % 3) + "\"}",
                             pkg::mysql::Time{t - minutes(i)}});
  }
  ASSERT_TRUE(db()->Exec(sql, args).ok());
  // ANALYZE refreshes the table's statistics, so the optimizer plans for the rows just inserted.
  ASSERT_TRUE(db()->Exec("ANALYZE TABLE events").ok());
  // Both the timeline statement and the occurrences statement contain this ordering clause.
  Recording rec(*db(), "ORDER BY received_at DESC, id DESC");
  Repository repo(rec);
  // A three-day window is used, resuming below (t - 1h, id 99), with a page of 50; 51 rows are
  // asked of the repository, one past the page size.
  TimelineQuery q{t - hours(24 * 3), t, TimelinePos{t - hours(1), 99}, 50};
  ASSERT_TRUE(repo.DeviceEvents("dev-7", q, 51).ok());
  ASSERT_TRUE(repo.ErrorOccurrences(MakeScope("", ""), "F1", {"dev-10", "dev-40", "dev-70"}, t - hours(48), 20).ok());
  // Exactly two statements must have matched, one from each call above.
  ASSERT_EQ(rec.seen.size(), 2u);
  for (const auto& [statement, values] : rec.seen) {
    auto plan = db()->Query("EXPLAIN " + statement, values);
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    ASSERT_EQ(plan->size(), 1u) << statement;
    // In EXPLAIN rows, column 5 is the chosen key and column 9 is Extra.
    EXPECT_EQ(plan->at(0).String(5), "idx_events_device_received") << statement;
    // Only the statement without an IN list must avoid a filesort.
    if (statement.find("IN (") == std::string::npos) {
      EXPECT_EQ(plan->at(0).String(9).find("filesort"), std::string::npos) << plan->at(0).String(9);
    }
  }
}

class ErrorDetailTest : public TriageTest {
 protected:
  // The reply of the detail of `fp` under the extra query `more`, as an operator.
  ordered_json Detail(const std::string& fp, const std::string& more = "") {
    return Data("/admin/api/dashboard/errors/detail?fp=" + fp + more, 2);
  }
};

TEST_F(ErrorDetailTest, DaysSharesAndLatestTheSameSealedAsLive) {
  now = At(2025, 3, 30, 10, 30);  // 18:30 in Shanghai
  // Index n % 5 pairs each platform with a version: the editor rows are 1.3.0, and Android appears
  // three times in five.
  const std::vector<std::string> platforms = {"Android", "iOS", "Android", "Android", "UnityEditor"};
  const std::vector<std::string> versions = {"1.2.0", "1.3.0", "1.3.0", "1.3.0", "1.3.0"};
  // Over 40 days, the latest just now: days past the window, sealed days, today's closed slots
  // and its open part.
  int n = 0;
  for (int back = 39; back >= 0; --back) {
    // Each day gets 1 to 4 rows (back % 4 + 1); at 18:30 local, k up to 3 reaches 112 minutes
    // back, so today's rows stay on today.
    for (int k = 0; k < (back % 4) + 1; ++k, ++n) {
      const Instant at = now - hours(24 * back) - minutes(37 * k + 1);
      Raw("dev-" + std::to_string(n % 23), "client_error",
          R"({"fp":"F/1","type":"IO","msg":"disk )" + std::to_string(k) + R"(","scene":"s","n":)" + std::to_string(n) +
              "}",
          at, "s", versions[n % 5], platforms[n % 5]);
    }
  }
  // Another fingerprint, and a non-error event carrying fp F/1: neither may be counted.
  Raw("dev-x", "client_error", R"({"fp":"other"})", now - hours(1));
  Raw("dev-x", "tick", R"({"fp":"F/1"})", now - hours(1));

  // "F%2F1" is the query encoding of "F/1".
  const auto live = Detail("F%2F1");
  ASSERT_EQ(live["days"], 30);
  ASSERT_EQ(live["daily"].size(), 30u);
  // The default 30 days run from 29 days before today up to today, oldest first.
  EXPECT_EQ(live["daily"].front()["date"], pkg::timex::DayString(now - hours(24 * 29)));
  EXPECT_EQ(live["daily"].back()["date"], pkg::timex::DayString(now));
  // Against the events themselves: per business day, players only.
  int64_t total = 0;
  for (const auto& d : live["daily"]) {
    auto day = pkg::timex::ParseDay(d["date"].get<std::string>());
    ASSERT_TRUE(day.ok());
    // Each day is counted straight from events, with editor platforms excluded, between the day's
    // start and its end.
    auto c = db()->QueryRow(
        "SELECT COUNT(*) FROM events WHERE name = 'client_error' AND JSON_UNQUOTE(JSON_EXTRACT(props, '$.fp')) = 'F/1' AND platform NOT LIKE "
        "'%Editor' AND received_at BETWEEN ? AND ?",
        {pkg::mysql::Time{day.value()}, pkg::mysql::Time{pkg::timex::EndOfDay(day.value())}});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(d["count"], c->Int(0)) << d["date"];
    total += c->Int(0);
  }
  EXPECT_EQ(live["occurrences"], total);
  EXPECT_EQ(live["type"], "IO");
  EXPECT_EQ(live["msg"], "disk 3");
  int64_t shares = 0;
  for (const auto& v : live["versions"]) shares += v["count"].get<int64_t>();
  EXPECT_EQ(shares, total);
  // Android and iOS are left once the editor rows are excluded, and Android comes first with the
  // larger share.
  ASSERT_EQ(live["platforms"].size(), 2u);
  EXPECT_EQ(live["platforms"][0]["name"], "Android");
  EXPECT_NEAR(live["platforms"][0]["share"].get<double>() + live["platforms"][1]["share"].get<double>(), 1.0, 1e-9);
  const auto bound = [&](const std::string& agg, int64_t days) {
    auto r = db()->QueryRow("SELECT " + agg +
                                "(received_at) FROM events WHERE name = 'client_error' AND "
                                "JSON_UNQUOTE(JSON_EXTRACT(props, '$.fp')) = 'F/1' AND platform NOT LIKE '%Editor' AND "
                                "received_at >= ?",
                            {pkg::mysql::Time{pkg::timex::AddDays(now, -(days - 1))}});
    EXPECT_TRUE(r.ok());
    return Stamp(*r->TimeAt(0));
  };
  EXPECT_EQ(live["last_seen"], bound("MAX", 30));
  EXPECT_EQ(live["first_seen"], bound("MIN", 30));
  // The 20 latest, as the events have them.
  auto want = db()->Query(
      "SELECT id FROM events WHERE name = 'client_error' AND JSON_UNQUOTE(JSON_EXTRACT(props, '$.fp')) = 'F/1' AND platform NOT LIKE '%Editor' "
      "ORDER BY received_at DESC, id DESC LIMIT 20");
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(live["latest"].size(), 20u);
  // `latest` follows the same newest-first, id-descending order as this query.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(live["latest"][i]["id"], want->at(i).Int(0)) << i;
  EXPECT_EQ(live["latest"][0]["props"]["fp"], "F/1");

  // Sealing the days and slots writes the partial sums, and the detail read from them must equal
  // the live one.
  derived::SealMissingDays(*db(), now);
  derived::SealMissingSlots(*db(), now);
  // Sealed iOS error rows prove the sums were actually written before the comparison.
  auto sealed = db()->QueryRow("SELECT COUNT(*) FROM gameplay_daily WHERE stat = 'errors' AND k2 = 'iOS'");
  ASSERT_TRUE(sealed.ok());
  EXPECT_GT(sealed->Int(0), 0);
  EXPECT_EQ(Detail("F%2F1"), live);
  // Each variant is read with the sums present, then again with them deleted, and both replies
  // must match; sealing again restores the sums for the next variant.
  for (const std::string more : {"&source=all", "&version=1.3.0", "&days=7", "&days=90&source=all"}) {
    const auto again = Detail("F%2F1", more);
    ASSERT_TRUE(db()->Exec("DELETE FROM gameplay_days").ok());
    ASSERT_TRUE(db()->Exec("DELETE FROM gameplay_hours").ok());
    EXPECT_EQ(Detail("F%2F1", more), again) << more;
    derived::SealMissingDays(*db(), now);
    derived::SealMissingSlots(*db(), now);
  }
  // Editors count for "all" only; a version keeps its own.
  EXPECT_EQ(Detail("F%2F1", "&source=all")["platforms"].size(), 3u);
  const auto v13 = Detail("F%2F1", "&version=1.3.0");
  ASSERT_EQ(v13["versions"].size(), 1u);
  EXPECT_EQ(v13["versions"][0]["share"], 1.0);
  for (const auto& e : v13["latest"]) EXPECT_EQ(e["app_version"], "1.3.0");
  // Ninety days reach the oldest rows, 39 days back.
  EXPECT_EQ(Detail("F%2F1", "&days=90")["first_seen"], bound("MIN", 90));
}

TEST_F(ErrorDetailTest, UnknownFingerprintsRolesAndTheReportsEmptyGroup) {
  const Instant t = now - hours(2);
  Raw("d1", "client_error", R"({"fp":"F1","msg":"m"})", t);
  // Fewer devices than occurrences listed: every occurrence of theirs counts, not only their last.
  const uint64_t older = Raw("d1", "client_error", R"({"fp":"F1","msg":"m"})", now - hours(24 * 3));
  // A report without fp falls into the fingerprint group "".
  Raw("d2", "client_error", R"({"msg":"no fp"})", t);
  Raw("e1", "client_error", R"({"fp":"ED"})", t, "s", "1.0", "UnityEditor");
  // Thirty-one days back lies before the default 30 days, but inside days=32.
  Raw("d3", "client_error", R"({"fp":"OLD"})", now - hours(24 * 31));
  const struct {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "fp required"},
      {"?fp=nothing", 404, "error fingerprint not found"},
      {"?fp=f1", 404, "error fingerprint not found"},  // fingerprints compare byte for byte
      {"?fp=ED", 404, "error fingerprint not found"},  // editors only
      {"?fp=OLD", 404, "error fingerprint not found"},  // before the 30 days
      {"?fp=ED&source=all", 200, ""},
      {"?fp=OLD&days=32", 200, ""},
      {"?fp=F1", 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = Get("/admin/api/dashboard/errors/detail" + c.query, 2);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json.value("message", ""), c.message) << c.query;
    }
  }
  // Reports without a fingerprint are the report's group "" (its row's fp).
  const auto empty = Detail("");
  EXPECT_EQ(empty["occurrences"], 1);
  const auto report = Data("/admin/api/dashboard/errors");
  EXPECT_TRUE(std::any_of(report.begin(), report.end(), [](auto& row) { return row["fp"] == ""; })) << report.dump();
  // Viewers see the figures, not the devices' own events.
  const auto viewer = Get("/admin/api/dashboard/errors/detail?fp=F1", 3);
  ASSERT_EQ(viewer.status, 200);
  // A viewer's reply has `latest` as null while it still carries the counts.
  EXPECT_TRUE(viewer.json["data"]["latest"].is_null());
  EXPECT_EQ(viewer.json["data"]["devices"], 1);
  const auto op = Get("/admin/api/dashboard/errors/detail?fp=F1", 2);
  ASSERT_EQ(op.json["data"]["latest"].size(), 2u);
  EXPECT_EQ(op.json["data"]["latest"][0]["device_id"], "d1");
  // The older occurrence of d1 is listed second, after the newer one.
  EXPECT_EQ(op.json["data"]["latest"][1]["id"], older);
}

}  // namespace
}  // namespace internal::dashboard

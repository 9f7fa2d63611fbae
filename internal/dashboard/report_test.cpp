// The client error report and gameplay statistics on the real MariaDB: windows, grouping,
// buckets and the odd props clients send.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "internal/dashboard/testing/fixture.h"
#include "pkg/timex/rfc3339.h"

namespace internal::dashboard {
namespace {

using nlohmann::ordered_json;
using testing::At;

class ReportTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start("UTC");
    now = At(2025, 3, 30, 10, 30);
  }
};

// One error lands at the first instant of each of the last 100 days, so a window of N days holds N
// of them plus the later one from today: N+1 sessions. For example, days=2 counts today 00:00,
// yesterday 00:00 and today 23:00, which is 3. Values of 0, 91, abc and -5 fall back to 8, the
// same as no parameter, which is a 7-day window.
TEST_F(ReportTest, ErrorWindowDays) {
  // One error on each of the last 100 days, the first instant of its day.
  for (int back = 0; back < 100; ++back) {
    Event("d", "client_error", R"({"fp":"f"})", At(2025, 3, 30, 0, 0) - std::chrono::hours(24 * back));
  }
  // This event is after now (10:30), so the count only passes if the window has no upper end.
  Event("d", "client_error", R"({"fp":"f"})", At(2025, 3, 30, 23, 0));  // later today: no upper bound
  const struct {
    const char* query;
    int64_t sessions;
  } cases[] = {{"", 8},        {"?days=0", 8}, {"?days=91", 8},  {"?days=abc", 8}, {"?days=-5", 8},
               {"?days=1", 2}, {"?days=2", 3}, {"?days=90", 91}, {"?days=%2B3", 4}};
  for (const auto& c : cases) {
    auto d = Data(std::string("/admin/api/dashboard/errors") + c.query);
    // Every event shares the fingerprint "f", so exactly one group is expected.
    ASSERT_EQ(d.size(), 1u) << c.query;
    EXPECT_EQ(d[0]["sessions"], c.sessions) << c.query;
  }
}

TEST_F(ReportTest, ErrorGroups) {
  // With no events the reply is an empty array, not null or a missing field.
  EXPECT_EQ(Data("/admin/api/dashboard/errors"), ordered_json::array());
  const auto t = At(2025, 3, 30, 8, 0);
  // One fingerprint, 5 reports from 2 devices and two versions; type, msg and scene are each the
  // greatest of the group.
  Event("d1", "client_error", R"({"fp":"F1","type":"A","msg":"zeta","scene":"s1"})", t, "1.2.0");
  Event("d1", "client_error", R"({"fp":"F1","type":"B","msg":"alpha","scene":"s2"})", t, "1.10.0");
  Event("d1", "client_error", R"({"fp":"F1","type":"A","msg":"beta"})", t, "1.2.0");
  // This report has the latest instant, and its 250 ms must survive into last_seen.
  Event("d2", "client_error", R"({"fp":"F1"})", At(2025, 3, 30, 9, 15, 0, 250), "1.2.0");
  Event("d2", "client_error", R"({"fp":"F1"})", t, "1.2.0");
  // No fingerprint: one group with fp "".
  Event("d3", "client_error", R"({"type":"X"})", t);
  Event("d3", "client_error", "{}", t);
  Event("d3", "client_error", "", t);
  // Editor reports count only for "all"; other names never.
  Event("e1", "client_error", R"({"fp":"ED"})", t, "1.2.0", "UnityEditor");
  // client_warn is not a client_error, so it adds nothing to F1's five.
  Event("d1", "client_warn", R"({"fp":"F1"})", t);
  auto d = Data("/admin/api/dashboard/errors");
  ASSERT_EQ(d.size(), 2u) << d.dump();
  const std::string last_seen =
      pkg::timex::FormatRFC3339(At(2025, 3, 30, 9, 15, 0, 250), pkg::timex::LocalZone());
  // versions are distinct and sorted as strings, so "1.10.0" comes before "1.2.0". Groups are
  // ordered by sessions, 5 before 3.
  EXPECT_EQ(d[0], (ordered_json{{"fp", "F1"},
                                {"type", "B"},
                                {"msg", "zeta"},
                                {"scene", "s2"},
                                {"sessions", 5},
                                {"devices", 2},
                                {"last_seen", last_seen},
                                {"versions", "1.10.0, 1.2.0"}}));
  EXPECT_EQ(d[1]["fp"], "");
  EXPECT_EQ(d[1]["type"], "X");
  EXPECT_EQ(d[1]["msg"], "");
  EXPECT_EQ(d[1]["sessions"], 3);
  // The no-fp reports were sent without a version, and they still list 1.2.0. That is the version
  // Event gives when none is passed.
  EXPECT_EQ(d[1]["versions"], "1.2.0");
  auto all = Data("/admin/api/dashboard/errors?source=all");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["fp"], "ED");
  // The version filter keeps only F1's single 1.10.0 report. Its versions list shrinks to that one
  // version.
  auto v = Data("/admin/api/dashboard/errors?source=all&version=1.10.0");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["sessions"], 1);
  EXPECT_EQ(v[0]["versions"], "1.10.0");
}

// Fingerprint fk gets k reports, so 25 groups carry counts from 1 to 25. Only the top 20 come
// back, from f25 down to f6, in descending order.
TEST_F(ReportTest, TwentyMostFrequentErrors) {
  const auto t = At(2025, 3, 30, 8, 0);
  for (int fp = 1; fp <= 25; ++fp) {
    for (int n = 0; n < fp; ++n) Event("d", "client_error", R"({"fp":"f)" + std::to_string(fp) + R"("})", t);
  }
  auto d = Data("/admin/api/dashboard/errors");
  ASSERT_EQ(d.size(), 20u);
  for (size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i]["fp"], "f" + std::to_string(25 - i));
    EXPECT_EQ(d[i]["sessions"], 25 - static_cast<int64_t>(i));
  }
}

TEST_F(ReportTest, GameplayBuckets) {
  // An empty database still returns all six keys, each as an empty array, in this order.
  EXPECT_EQ(
      Data("/admin/api/dashboard/gameplay").dump(),
      R"({"battles":[],"dispatches":[],"stories":[],"choices":[],"progress_years":[],"school_levels":[]})");
  const auto t = At(2025, 3, 30, 8, 0);
  // Furthest in-game day per device, from day_advanced and session_end together.
  const struct {
    const char* device;
    int day_advanced;  // -1: none
    int session_end;   // -1: none
  } days[] = {{"y1a", 360, -1},  {"y1b", 1, 300},      {"y2", 361, -1}, {"y10", -1, 3600},
              {"y11a", 3601, 5}, {"y11b", 100000, -1}, {"zero", 0, 0}};
  for (const auto& d : days) {
    if (d.day_advanced >= 0)
      Event(d.device, "day_advanced", R"({"date":)" + std::to_string(d.day_advanced) + "}", t);
    if (d.session_end >= 0)
      Event(d.device, "session_end", R"({"game_date":)" + std::to_string(d.session_end) + "}", t);
  }
  // day_advanced without a date gives nothing to this device.
  Event("nodate", "day_advanced", "{}", t);
  // The editor's day 800 is year 3 (800/360 rounded up). It appears only with source=all, where it
  // becomes the third bucket.
  Event("editor", "day_advanced", R"({"date":800})", t, "1.2.0", "UnityEditor");
  // Highest school level per device; above 10 and 0 are in no bucket.
  const struct {
    const char* device;
    int level;
  } levels[] = {{"l3", 3}, {"l3", 1}, {"l3b", 3}, {"l10", 10}, {"l11", 11}, {"l0", 0}, {"l1", 1}};
  for (const auto& l : levels)
    Event(l.device, "session_end", R"({"school_level":)" + std::to_string(l.level) + "}", t);

  auto d = Data("/admin/api/dashboard/gameplay");
  // Buckets come in numeric year order, not string order, and years with no devices are left out.
  EXPECT_EQ(d["progress_years"], (ordered_json{{{"bucket", "第1年"}, {"devices", 2}},
                                               {{"bucket", "第2年"}, {"devices", 1}},
                                               {{"bucket", "第10年"}, {"devices", 1}},
                                               {{"bucket", "10年+"}, {"devices", 2}}}));
  EXPECT_EQ(d["school_levels"], (ordered_json{{{"bucket", "1级"}, {"devices", 1}},
                                              {{"bucket", "3级"}, {"devices", 2}},
                                              {{"bucket", "10级"}, {"devices", 1}}}));
  auto all = Data("/admin/api/dashboard/gameplay?source=all");
  EXPECT_EQ(all["progress_years"][2], (ordered_json{{"bucket", "第3年"}, {"devices", 1}}));
  // A version filter takes a device's days only from its events of that version.
  Event("y2", "day_advanced", R"({"date":4000})", t, "9.0");
  EXPECT_EQ(Data("/admin/api/dashboard/gameplay")["progress_years"],
            (ordered_json{{{"bucket", "第1年"}, {"devices", 2}},
                          {{"bucket", "第10年"}, {"devices", 1}},
                          {{"bucket", "10年+"}, {"devices", 3}}}));
  EXPECT_EQ(Data("/admin/api/dashboard/gameplay?version=9.0")["progress_years"],
            (ordered_json{{{"bucket", "10年+"}, {"devices", 1}}}));
}

TEST_F(ReportTest, GameplayLists) {
  const auto t = At(2025, 3, 30, 8, 0);
  Event("a", "battle_end", R"({"btype":"boss","result":"win","duration_sec":10})", t);
  Event("a", "battle_end", R"({"btype":"boss","result":"lose","duration_sec":21})", t);
  // A battle with no result and no duration adds to total only.
  Event("a", "battle_end", R"({"btype":"boss"})", t);  // no result, no duration
  Event("a", "battle_end", R"({"btype":"duel","result":"giveup"})", t);
  // A battle with no btype joins no row at all.
  Event("a", "battle_end", R"({"result":"win"})", t);  // no type: left out
  Event("a", "dispatch_finish", R"({"oa":"o1","result":"success"})", t);
  Event("a", "dispatch_finish", R"({"oa":"o1","result":"fail"})", t);
  Event("a", "dispatch_finish", R"({"oa":"o1"})", t);
  // Stories: only a JSON true sets qiyu.
  Event("a", "story_event_start", R"({"id":"s-true","qiyu":true})", t);
  // A false start after a true one does not clear qiyu, which stays 1.
  Event("a", "story_event_start", R"({"id":"s-true","qiyu":false})", t);
  Event("a", "story_event_end", R"({"id":"s-true"})", t);
  // The number 1, the string "true" and an array holding true each leave qiyu at 0.
  Event("a", "story_event_start", R"({"id":"s-one","qiyu":1})", t);
  Event("a", "story_event_start", R"({"id":"s-text","qiyu":"true"})", t);
  Event("a", "story_event_start", R"({"id":"s-array","qiyu":[true]})", t);
  // qiyu on an end event sets nothing; only the start events' flag counts.
  Event("a", "story_event_end", R"({"id":"s-end","qiyu":true})", t);  // only end events
  Event("a", "story_event_end", R"({"id":"s-end"})", t);
  Event("a", "story_choice_made", R"({"story_id":"b","option_id":"o2"})", t);
  Event("a", "story_choice_made", R"({"story_id":"a","option_id":"o1"})", t);
  Event("a", "story_choice_made", R"({"story_id":"a","option_id":"o2"})", t);
  Event("a", "story_choice_made", R"({"story_id":"a","option_id":"o2"})", t);
  Event("a", "story_choice_made", R"({"option_id":"o9"})", t);

  auto d = Data("/admin/api/dashboard/gameplay");
  EXPECT_EQ(
      d["battles"],
      (ordered_json{
          {{"btype", "boss"}, {"win", 1}, {"lose", 1}, {"giveup", 0}, {"total", 3}, {"avg_sec", 15.5}},
          {{"btype", "duel"}, {"win", 0}, {"lose", 0}, {"giveup", 1}, {"total", 1}, {"avg_sec", 0.0}}}));
  // The dispatch with no result adds to total only, 3 against 1+1.
  EXPECT_EQ(d["dispatches"], (ordered_json{{{"oa", "o1"}, {"success", 1}, {"fail", 1}, {"total", 3}}}));
  std::map<std::string, ordered_json> stories;
  // The three one-start stories tie, so their order in the reply is not fixed. They are looked up
  // by id instead.
  for (const auto& s : d["stories"]) stories[s["story_id"]] = s;
  EXPECT_EQ(stories["s-true"],
            (ordered_json{{"story_id", "s-true"}, {"qiyu", 1}, {"starts", 2}, {"ends", 1}}));
  for (const char* id : {"s-one", "s-text", "s-array"}) EXPECT_EQ(stories[id]["qiyu"], 0) << id;
  EXPECT_EQ(stories["s-end"], (ordered_json{{"story_id", "s-end"}, {"qiyu", 0}, {"starts", 0}, {"ends", 2}}));
  ASSERT_EQ(d["stories"].size(), 5u);
  EXPECT_EQ(d["stories"][0]["story_id"], "s-true");
  EXPECT_EQ(d["stories"][4]["story_id"], "s-end");  // after every story with starts
  // Choices are sorted by story_id, then by count descending. The choice with no story_id is left
  // out.
  EXPECT_EQ(d["choices"], (ordered_json{{{"story_id", "a"}, {"option_id", "o2"}, {"count", 2}},
                                        {{"story_id", "a"}, {"option_id", "o1"}, {"count", 1}},
                                        {{"story_id", "b"}, {"option_id", "o2"}, {"count", 1}}}));
}

TEST_F(ReportTest, GameplayWindowAndOverflow) {
  // The gameplay default window is 30 days and starts at the first instant of the day. 1 March
  // 00:00 is inside it, and one millisecond earlier is not.
  Event("a", "battle_end", R"({"btype":"x"})", At(2025, 3, 1, 0, 0));  // 30 days back, included
  Event("a", "battle_end", R"({"btype":"x"})", At(2025, 2, 28, 23, 59, 59, 999));
  Event("a", "battle_end", R"({"btype":"x"})", At(2025, 3, 30, 0, 0));
  const struct {
    const char* query;
    int64_t total;
  } cases[] = {{"", 2},          {"?days=0", 2}, {"?days=-5", 2}, {"?days=91", 2},
               {"?days=abc", 2}, {"?days=1", 1}, {"?days=90", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(Data(std::string("/admin/api/dashboard/gameplay") + c.query)["battles"][0]["total"], c.total)
        << c.query;
  }
  // A negative day cast to unsigned does not fit a signed 64-bit value: the whole reply fails.
  Event("a", "session_end", R"({"game_date":-1})", At(2025, 3, 30, 1, 0));
  auto r = Get("/admin/api/dashboard/gameplay");
  EXPECT_EQ(r.status, 500);
  // Any failing statement turns the whole reply into this fixed error body, with no partial data.
  EXPECT_EQ(r.json, (ordered_json{{"code", 500001}, {"message", "get gameplay failed"}}));
}

// A game database whose statements containing a chosen part fail, each after its own delay, with
// that part as the error's text.
class SlowFailures : public pkg::mysql::DB {
 public:
  // Every call passes through to `real` except Query. Query fails on the first entry of `fail`, in
  // list order, whose part occurs in the statement.
  SlowFailures(pkg::mysql::DB& real, std::vector<std::pair<std::string, std::chrono::milliseconds>> fail)
      : real_(real), fail_(std::move(fail)) {}
  pkg::errors::Result<pkg::mysql::ExecResult> Exec(std::string_view sql,
                                                   const std::vector<pkg::mysql::Value>& args) override {
    return real_.Exec(sql, args);
  }
  pkg::errors::Result<std::vector<pkg::mysql::Row>> Query(std::string_view sql,
                                                          const std::vector<pkg::mysql::Value>& args) override {
    for (const auto& [part, delay] : fail_) {
      if (sql.find(part) == std::string_view::npos) continue;
      // The sleep delays the failure so that a statement that fails later in time can still be the
      // one reported.
      std::this_thread::sleep_for(delay);
      return pkg::errors::Error::New(part);
    }
    return real_.Query(sql, args);
  }
  pkg::errors::Result<pkg::mysql::Row> QueryRow(std::string_view sql,
                                                const std::vector<pkg::mysql::Value>& args) override {
    return real_.QueryRow(sql, args);
  }
  pkg::errors::Error Ping(std::chrono::milliseconds deadline) override { return real_.Ping(deadline); }
  void SetStatementLog(bool enabled) override { real_.SetStatementLog(enabled); }

 private:
  pkg::mysql::DB& real_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> fail_;
};

// The six statements run side by side, but the reply's error is the first in their order
// (battles, dispatches, stories, choices, furthest days, school levels), not the first to fail.
TEST_F(ReportTest, GameplayErrorIsTheFirstInTheStatementsOrder) {
  using std::chrono::milliseconds;
  // Each part is a fragment that picks out one of the six statements by its text.
  const std::string battles = "AS avg_sec", dispatches = "AS oa", stories = "AS qiyu",
                    choices = "AS option_id", furthest = "'$.game_date'", levels = "'$.school_level'";
  struct Case {
    std::vector<std::pair<std::string, milliseconds>> fail;
    std::string want;
  } cases[] = {
      {{{battles, milliseconds(300)}, {choices, milliseconds(0)}}, battles},
      {{{dispatches, milliseconds(300)}, {stories, milliseconds(0)}}, dispatches},
      {{{stories, milliseconds(300)}, {levels, milliseconds(0)}}, stories},
      {{{choices, milliseconds(300)}, {furthest, milliseconds(0)}}, choices},
      {{{furthest, milliseconds(300)}, {levels, milliseconds(0)}}, furthest},
      {{{levels, milliseconds(0)}}, levels},
  };
  for (const auto& c : cases) {
    // Each case builds its own repository and service on the failing database, with the fixture's
    // fixed clock.
    SlowFailures db(game(), c.fail);
    Repository repo(db);
    Service service(repo, redis(), exec(), [this] { return now; });
    auto r = service.GetGameplay(30, "", "");
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// The statements go to the executor; when it has no room they run on the request's own thread,
// and the reply is the same byte for byte.
TEST_F(ReportTest, GameplayRepliesTheSameWhenTheExecutorIsFull) {
  const auto t = At(2025, 3, 30, 8, 0);
  Event("a", "battle_end", R"({"btype":"boss","result":"win","duration_sec":10})", t);
  Event("a", "dispatch_finish", R"({"oa":"o1","result":"success"})", t);
  Event("a", "story_event_start", R"({"id":"s","qiyu":true})", t);
  Event("a", "story_choice_made", R"({"story_id":"s","option_id":"o2"})", t);
  Event("a", "session_end", R"({"game_date":400,"school_level":3})", t);

  const pkg::exec::Stats before = exec().GetStats();
  const testing::Reply idle = Get("/admin/api/dashboard/gameplay");
  ASSERT_EQ(idle.status, 200) << idle.body;
  // With room in the executor, five statements are queued and none run inline.
  EXPECT_EQ(exec().GetStats().queued - before.queued, 5u);
  EXPECT_EQ(exec().GetStats().ran_inline, before.ran_inline);

  // Every thread (4) busy and every queue place (16) taken until the gate opens.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<pkg::exec::Future<void>> blockers;
  for (int i = 0; i < 20; ++i) {
    // wait_for caps each blocker at 30 s, so a failed gate cannot hang the test forever.
    blockers.push_back(exec().Submit([open] { open.wait_for(std::chrono::seconds(30)); }));
  }
  const pkg::exec::Stats full = exec().GetStats();
  EXPECT_EQ(full.ran_inline, before.ran_inline);
  const testing::Reply inline_reply = Get("/admin/api/dashboard/gameplay");
  // Once the executor is full, those same five statements run inline on the request's thread
  // instead.
  EXPECT_EQ(exec().GetStats().ran_inline - full.ran_inline, 5u);
  // The gate opens before the checks below, so the blockers end whatever those checks find.
  gate.set_value();
  EXPECT_EQ(inline_reply.status, 200);
  EXPECT_EQ(inline_reply.body, idle.body);
}

}  // namespace
}  // namespace internal::dashboard

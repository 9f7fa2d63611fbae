// The alerts job on the real MariaDB with a loopback receiver: what alerts, once, signed,
// retried and given up, a slow receiver, instances racing, spikes read from the sealed sums.
#include "internal/alerts/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/alerts/list.h"
#include "internal/alerts/rules.h"
#include "internal/database/migrate.h"
#include "internal/database/testing/fixtures.h"
#include "internal/derived/seal.h"
#include "pkg/jobs/testing/fake_clock.h"
#include "pkg/timex/testing/clock.h"
#include "tests/support/receiver.h"

namespace internal::alerts {
namespace {

using namespace std::chrono_literals;
using pkg::mysql::Time;
using pkg::timex::Instant;
using pkg::timex::testing::At;
using tests::support::Receiver;

// Runs against the real database from MySQLTest. Each test is skipped when none is available.
class AlertsTest : public database::testing::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    // A skipped or failed base setup leaves nothing to migrate.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(database::AutoMigrateGame(*db()).ok());
    // Local time is Asia/Shanghai, which the day boundaries in Spikes and the week test depend on.
    ASSERT_TRUE(pkg::timex::Init("Asia/Shanghai").ok());
    t0_ = At(2025, 3, 10, 12);
  }

  // Inserts n client_error events for fingerprint fp at `at`, with device ids cycling over dev0 to
  // dev2. Another platform lets a test place an event outside the alert scope, as the editor-only
  // case does.
  void Error(const std::string& fp, Instant at, int n = 1, const std::string& platform = "Android") {
    for (int i = 0; i < n; ++i) {
      auto r = db()->Exec(
          "INSERT INTO events (device_id, app_version, platform, name, props, received_at) VALUES (?, '1.0', ?, "
          "'client_error', JSON_OBJECT('fp', ?, 'type', 'NullRef', 'msg', 'boom', 'scene', 'town'), ?)",
          {std::string("dev") + std::to_string(i % 3), platform, fp, Time{at}});
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }

  // Returns the new feedback id, or 0 after recording a test failure.
  int64_t Feedback(const std::string& category, Instant at) {
    auto r = db()->Exec(
        "INSERT INTO feedbacks (device_id, app_version, platform, category, content, created_at) VALUES "
        "('dev9', '1.0', 'iOS', ?, 'the door does not open', ?)",
        {category, Time{at}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? static_cast<int64_t>(r->last_insert_id) : 0;
  }

  // Each pair becomes an unnamed webhook wanting every kind, with 3 attempts, a 60 s retry base
  // and 2 s timeouts.
  Settings With(const std::vector<std::pair<std::string, std::string>>& hooks) {
    config::AlertsConfig c;
    for (const auto& [url, secret] : hooks) c.Webhooks.push_back({"", url, secret, {}});
    c.SpikeMultiple = 3;
    c.SpikeMinCount = 10;
    c.MaxAttempts = 3;
    c.RetryBaseSeconds = 60;
    c.ConnectTimeoutSeconds = 2;
    c.TimeoutSeconds = 2;
    return FromConfig(c);
  }

  // Every alert's key.
  std::set<std::string> Keys() {
    std::set<std::string> out;
    auto rows = db()->Query("SELECT alert_key FROM alerts");
    EXPECT_TRUE(rows.ok());
    for (const auto& r : rows.value()) out.insert(r.String(0));
    return out;
  }

  struct Row {
    std::string status;
    int64_t attempts;
    std::string last_error;
    std::optional<Instant> next_at;
  };
  // Expects exactly one delivery row. On any other count it records the failure and returns an
  // empty Row.
  Row Only() {
    auto rows = db()->Query("SELECT status, attempts, last_error, next_at FROM alert_deliveries");
    EXPECT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 1u);
    if (!rows.ok() || rows->size() != 1) return {};
    const auto& r = rows->front();
    return {r.String(0), r.Int(1), r.String(2), r.TimeAt(3)};
  }

  Instant t0_;
};

// The first Detect at t0_ marks "old" as known and sets since = t0_, so the earlier feedback never
// alerts.
TEST_F(AlertsTest, TheFirstRunAlertsNothingOfThePastThenEachNewThingOnce) {
  Receiver rx;
  const Settings s = With({{rx.Url(), ""}});
  Error("old", t0_ - 1h);
  Feedback("bug", t0_ - 1h);
  ASSERT_TRUE(Detect(*db(), s, t0_).ok());
  EXPECT_TRUE(Keys().empty());

  Error("old", t0_ + 1min);
  Error("fresh", t0_ + 1min, 2);
  Error("editor-only", t0_ + 1min, 1, "WindowsEditor");
  const int64_t bug = Feedback("bug", t0_ + 2min);
  Feedback("suggestion", t0_ + 2min);
  // Of what follows, "old" is already known, editor-only falls outside the scope and the
  // suggestion is not a bug, so only "fresh" and the bug alert.
  ASSERT_TRUE(Detect(*db(), s, t0_ + 3min).ok());
  // The next run looks at the last minutes again and finds the same things known.
  ASSERT_TRUE(Detect(*db(), s, t0_ + 4min).ok());
  std::set<std::string> keys = Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.count("bug_feedback:" + std::to_string(bug)));
  auto fresh = db()->QueryRow("SELECT kind, subject, body FROM alerts WHERE kind = 'new_error'");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->String(1), "fresh");
  auto body = nlohmann::json::parse(fresh->String(2));
  EXPECT_EQ(body["fingerprint"], "fresh");
  // Both "fresh" events fall in one group, so count is 2.
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["kind"], "new_error");
}

TEST_F(AlertsTest, DeliveredWithASignatureOverTheExactBody) {
  Receiver rx;
  // The query string must reach the request target unchanged.
  const Settings s = With({{rx.Url("/in?t=1"), "k3y-s3cret"}});
  ASSERT_TRUE(Detect(*db(), s, t0_).ok());
  Error("fp-1", t0_ + 1min);
  // RunOnce both records the new error and sends it within the same call.
  ASSERT_TRUE(RunOnce(*db(), s, t0_ + 2min).ok());
  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/in?t=1");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  // The header must equal a signature recomputed over the body as received.
  EXPECT_EQ(got[0].headers["x-signature-256"], Signature("k3y-s3cret", got[0].body));
  auto stored = db()->QueryRow("SELECT body, alert_key FROM alerts");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(got[0].body, stored->String(0));
  EXPECT_EQ(got[0].headers["x-alert-key"], stored->String(1));
  // The secret signs the body but never appears in it.
  EXPECT_EQ(got[0].body.find("k3y-s3cret"), std::string::npos);
  const Row row = Only();
  EXPECT_EQ(row.status, "delivered");
  EXPECT_EQ(row.attempts, 1);
  // Delivered once: later runs send nothing more.
  ASSERT_TRUE(RunOnce(*db(), s, t0_ + 1h).ok());
  EXPECT_EQ(rx.Requests().size(), 1u);
}

TEST_F(AlertsTest, AReceiverThatIsDownIsRetriedWithBackOffThenGivenUpAndLogged) {
  // The receiver is destroyed at the end of the block, so nothing listens on its port and every
  // connect fails.
  int port;
  {
    Receiver gone;
    port = gone.port();
  }
  const Settings s = With({{"http://127.0.0.1:" + std::to_string(port) + "/hook", "k3y-s3cret"}});
  ASSERT_TRUE(Detect(*db(), s, t0_).ok());
  Feedback("bug", t0_ + 1min);
  // Detect only records the delivery; the first send happens in the steps below.
  ASSERT_TRUE(Detect(*db(), s, t0_ + 2min).ok());

  ::testing::internal::CaptureStdout();
  struct Step {
    Instant at;
    int64_t attempts;
    std::string status;
  };
  // Sends at +2m, then 60 s and 120 s later; a run before a send is due sends nothing.
  const Step steps[] = {{t0_ + 2min, 1, "pending"},
                        {t0_ + 2min + 59s, 1, "pending"},
                        {t0_ + 3min, 2, "pending"},
                        {t0_ + 4min + 59s, 2, "pending"},
                        {t0_ + 5min, 3, "failed"},
                        {t0_ + 2h, 3, "failed"}};
  // Runs at +2m59s and +4m59s are not yet due and change nothing. The run at +2h finds the row
  // failed and no longer pending.
  for (const Step& step : steps) {
    ASSERT_TRUE(Deliver(*db(), s, step.at).ok());
    const Row row = Only();
    EXPECT_EQ(row.attempts, step.attempts);
    EXPECT_EQ(row.status, step.status);
    // Runs that skip the row keep the last connect error it recorded.
    EXPECT_NE(row.last_error.find("connect"), std::string::npos) << row.last_error;
  }
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("alerts: webhook delivery given up"), std::string::npos) << log;
  EXPECT_EQ(log.find("k3y-s3cret"), std::string::npos) << log;
  // The URL path must stay out of the logs; only the origin-based name is shown.
  EXPECT_EQ(log.find("/hook"), std::string::npos) << log;

  auto page = List(*db(), 1, 20);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->total, 1);
  EXPECT_EQ(page->list[0].status, "failed");
  EXPECT_EQ(page->list[0].kind, "bug_feedback");
  // An unnamed webhook is shown by its origin, without the path.
  EXPECT_EQ(page->list[0].webhook, "http://127.0.0.1:" + std::to_string(port));
}

TEST_F(AlertsTest, ASlowReceiverTimesOutWithoutHoldingOtherJobs) {
  Receiver rx;
  rx.Delay(10s);
  Settings s = With({{rx.Url(), ""}});
  // A 1 s total timeout against a 10 s delay makes the send time out.
  s.client.total_timeout = 1s;
  ASSERT_TRUE(Detect(*db(), s, t0_).ok());
  Error("slow", t0_ + 1min);
  ASSERT_TRUE(Detect(*db(), s, t0_ + 2min).ok());

  // The fake clock drives the runner's ticks, which advance only through Advance.
  pkg::jobs::testing::FakeClock clock(t0_ + 3min);
  pkg::jobs::Runner runner(clock);
  std::atomic<int> other_runs{0};
  std::atomic<bool> alerts_done{false};
  runner.Add("alerts", 1min, true, [&](const pkg::jobs::Tick& tick) {
    (void)Deliver(*db(), s, std::chrono::time_point_cast<Instant::duration>(tick.now), tick.stop);
    alerts_done = true;
  });
  runner.Add("other", 1s, true, [&](const pkg::jobs::Tick&) { ++other_runs; });
  const auto start = std::chrono::steady_clock::now();
  runner.Start();
  // Waits until the send has reached the receiver, so the alerts job is blocked in it.
  ASSERT_TRUE(rx.WaitFor(1, 5s));
  // While the send waits on the receiver, the other job keeps its ticks.
  for (int i = 0; i < 3; ++i) {
    const int before = other_runs;
    clock.Advance(1s);
    for (int w = 0; w < 200 && other_runs == before; ++w) std::this_thread::sleep_for(5ms);
    EXPECT_GT(other_runs.load(), before);
  }
  EXPECT_FALSE(alerts_done.load());
  // Up to 4 s more for the 1 s timeout to end the send.
  for (int w = 0; w < 400 && !alerts_done; ++w) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(alerts_done.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(runner.Stop(5s).ok());
  const Row row = Only();
  // A timed-out send counts one attempt and stays pending for a retry.
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.attempts, 1);
  EXPECT_NE(row.last_error.find("timed out"), std::string::npos) << row.last_error;
}

// Five new fingerprints and three bug reports: eight alerts.
TEST_F(AlertsTest, TwoInstancesRacingSendEachAlertOnce) {
  Receiver rx;
  const Settings s = With({{rx.Url(), "k"}});
  ASSERT_TRUE(Detect(*db(), s, t0_).ok());
  for (int i = 0; i < 5; ++i) Error("race-" + std::to_string(i), t0_ + 1min);
  for (int i = 0; i < 3; ++i) Feedback("bug", t0_ + 1min);
  // A second instance: a pool of its own on the same database.
  auto other = pkg::mysql::Open(database::testing::OptionsFor(config()));
  ASSERT_TRUE(other.ok()) << other.error().text();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    // Odd threads use the second pool, even threads the fixture's.
    pkg::mysql::DB& db_t = t % 2 ? *other.value() : *db();
    threads.emplace_back([&, t, &db_t = db_t] {
      for (int run = 0; run < 5; ++run) {
        const Instant now = t0_ + 2min + std::chrono::seconds(run);
        // Half race through the lease, half detect without it: the unique key alone holds then.
        const auto e = t < 2 ? RunOnce(db_t, s, now) : Detect(db_t, s, now);
        // kConflict is the expected outcome of RunOnce losing the lease to another thread.
        if (e.failed() && e.kind() != pkg::errors::Kind::kConflict) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // A last run sends whatever deliveries the racing runs left pending.
  ASSERT_TRUE(RunOnce(*db(), s, t0_ + 3min).ok());
  EXPECT_EQ(Keys().size(), 8u);
  auto got = rx.Requests();
  std::multiset<std::string> sent;
  for (const auto& r : got) sent.insert(r.headers.at("x-alert-key"));
  EXPECT_EQ(sent.size(), 8u);
  // Eight sends and eight distinct keys: each alert was sent exactly once.
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 8u);
}

TEST_F(AlertsTest, ASpikeIsJudgedAgainstTheSealedWeek) {
  Receiver rx;
  Settings s = With({{rx.Url(), ""}});
  // A steady 2 an hour for the past week (336 in 168 hours), sealed day by day.
  const Instant now = At(2025, 3, 10, 0, 30);
  const Instant week = pkg::timex::AddDays(pkg::timex::StartOfDay(now), -7);
  // Hours from the week start while h < now - 1h, i.e. 168 hours of 2 events each, every one 10
  // minutes past the hour.
  for (Instant h = week; h < now - 1h; h += 1h) Error("steady", h + 10min, 2);
  derived::SealMissingDays(*db(), now);
  // The raw events of sealed days are no longer read: gone, the baseline must stay.
  ASSERT_TRUE(db()->Exec("DELETE FROM events WHERE received_at < ?", {Time{pkg::timex::StartOfDay(now)}}).ok());
  // The first run sets the state here, so the steady fingerprint is known and raises no new-error
  // alert.
  ASSERT_TRUE(Detect(*db(), s, now - 40min).ok());
  // The baseline: 336 + the last hour's 10 over 168.5 hours, about 2.05 an hour; 10 in the
  // last hour is above it up to a multiple of 4.87.
  struct Case {
    int64_t min_count;
    double multiple;
    bool spikes;
  };
  // With a baseline of 2.05: min 11 exceeds the hour's 10, so no spike. Multiple 3 needs 6.2, so
  // spike. Multiple 5.3 needs about 10.9, so no spike. Multiple 4.5 needs about 9.2, so spike.
  const Case cases[] = {{11, 3, false}, {10, 3, true}, {10, 5.3, false}, {10, 4.5, true}};
  // Ten events 20 minutes before now, which fall in both the last hour and today.
  Error("steady", now - 20min, 10);
  int i = 0;
  for (const Case& c : cases) {
    s.spike_min_count = c.min_count;
    s.spike_multiple = c.multiple;
    // Each case starts without spike alerts; otherwise the hour-slot key would make later cases
    // insert nothing.
    ASSERT_TRUE(db()->Exec("DELETE FROM alerts WHERE kind = 'error_spike'").ok());
    // Each case runs a second later than the last, still within the same clock hour.
    ASSERT_TRUE(Detect(*db(), s, now + std::chrono::seconds(++i)).ok());
    auto n = db()->QueryRow("SELECT COUNT(*) FROM alerts WHERE kind = 'error_spike'");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->Int(0), c.spikes ? 1 : 0) << c.min_count << " " << c.multiple;
  }
  // A spike that lasts alerts once per clock hour, not on every run.
  ASSERT_TRUE(Detect(*db(), s, now + 10min).ok());
  auto n = db()->QueryRow("SELECT COUNT(*) FROM alerts WHERE kind = 'error_spike'");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Int(0), 1);
}

// Changing the URL changes the webhook id, so the pending delivery finds no webhook and is failed
// on its first Deliver without any request.
TEST_F(AlertsTest, AWebhookNoLongerConfiguredGivesItsDeliveriesUp) {
  Receiver rx;
  const Settings before = With({{rx.Url("/old"), ""}});
  ASSERT_TRUE(Detect(*db(), before, t0_).ok());
  Feedback("bug", t0_ + 1min);
  ASSERT_TRUE(Detect(*db(), before, t0_ + 2min).ok());
  const Settings after = With({{rx.Url("/new"), ""}});
  ASSERT_TRUE(Deliver(*db(), after, t0_ + 3min).ok());
  EXPECT_TRUE(rx.Requests().empty());
  const Row row = Only();
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.last_error, "webhook no longer configured");
}

}  // namespace
}  // namespace internal::alerts

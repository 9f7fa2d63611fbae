// The auto-purge as a job on the runner, driven by a fake clock: when it fires, and across a restart.
#include <gtest/gtest.h>

#include "internal/demo/service.h"
#include "internal/demo/testing/fixture.h"
#include "pkg/jobs/jobs.h"
#include "pkg/jobs/testing/fake_clock.h"

namespace internal::demo {
namespace {

using pkg::jobs::Runner;
using pkg::jobs::testing::FakeClock;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

class AutoPurgeJobTest : public testing::DemoTest {
 protected:
  int64_t DemoEvents() { return Count("SELECT COUNT(*) FROM events WHERE device_id LIKE 'demo-%'"); }
  bool Marked() {
    auto r = redis().Do({"EXISTS", "demo:seeded_at"});
    return r.ok() && r->integer == 1;
  }
  // Advances to the runner's next tick and waits for its run to finish.
  static void NextTick(FakeClock& clock) {
    clock.WaitForSleepers(1);
    clock.Advance(kAutoPurgeInterval);
    clock.WaitForSleepers(1);
  }
};

TEST_F(AutoPurgeJobTest, FiresAtTwentyFourHoursNotBefore) {
  struct Case {
    const char* name;
    minutes runner_start;  // after the seeding; the first tick is one interval later
    bool first_tick_purges;
  } cases[] = {
      {"first tick at 23 h 59 min", hours(24) - minutes(11), false},
      {"first tick at 24 h exactly", hours(24) - minutes(10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service().Seed().ok());
    ASSERT_GT(DemoEvents(), 0);
    FakeClock clock(now + c.runner_start);
    Runner runner(clock);
    service().StartAutoPurge(runner);
    runner.Start();
    NextTick(clock);
    EXPECT_EQ(DemoEvents() == 0, c.first_tick_purges);
    EXPECT_EQ(Marked(), !c.first_tick_purges);
    NextTick(clock);  // ten minutes later it is due in every case
    EXPECT_EQ(DemoEvents(), 0);
    EXPECT_FALSE(Marked());
    EXPECT_TRUE(runner.Stop(milliseconds(2000)).ok());
  }
}

TEST_F(AutoPurgeJobTest, NoTickBeforeTheFirstIntervalAndNoneWithoutMarker) {
  ASSERT_TRUE(service().Seed().ok());
  FakeClock clock(now + hours(48));
  Runner runner(clock);
  service().StartAutoPurge(runner);
  runner.Start();
  clock.WaitForSleepers(1);
  EXPECT_GT(DemoEvents(), 0) << "no check at start-up";
  ASSERT_TRUE(redis().Do({"DEL", "demo:seeded_at"}).ok());
  NextTick(clock);
  EXPECT_GT(DemoEvents(), 0) << "without the marker the data stays";
  EXPECT_TRUE(runner.Stop(milliseconds(2000)).ok());
}

TEST_F(AutoPurgeJobTest, TheMarkerOutlivesARestart) {
  ASSERT_TRUE(service().Seed().ok());
  const auto seeded = now;
  {
    // The first process runs for 20 hours and stops.
    FakeClock clock(seeded);
    Runner runner(clock);
    service().StartAutoPurge(runner);
    runner.Start();
    for (int i = 0; i < 6 * 20; ++i) NextTick(clock);
    EXPECT_GT(DemoEvents(), 0);
    EXPECT_TRUE(runner.Stop(milliseconds(2000)).ok());
  }
  // The next process knows nothing of the seeding but the marker in Redis.
  Repository repo(*db());
  Service restarted(repo, redis(), Hooks(), [] { return pkg::timex::Now(); });
  FakeClock clock(seeded + hours(23) + minutes(55));
  Runner runner(clock);
  restarted.StartAutoPurge(runner);
  runner.Start();
  NextTick(clock);
  EXPECT_EQ(DemoEvents(), 0);
  EXPECT_FALSE(Marked());
  EXPECT_TRUE(runner.Stop(milliseconds(2000)).ok());
}

}  // namespace
}  // namespace internal::demo

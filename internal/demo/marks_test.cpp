// Demo seeding and purging with the dashboards' hooks wired as the application wires them: the
// days they touched are marked, not rebuilt in the request, so a lease another instance holds on
// the derived rows does not hold them up, and the charts show the change at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "internal/dashboard/repository.h"
#include "internal/dashboard/service.h"
#include "internal/database/lease.h"
#include "internal/demo/generate.h"
#include "internal/demo/service.h"
#include "internal/demo/testing/fixture.h"
#include "internal/derived/dirty.h"
#include "internal/derived/rollup.h"
#include "internal/derived/seal.h"
#include "internal/derived/window.h"
#include "pkg/exec/exec.h"

namespace internal::demo {
namespace {

using pkg::errors::Error;
using pkg::timex::Instant;
using testing::At;
using testing::DemoTest;

class DemoMarksTest : public DemoTest {
 protected:
  DashboardHooks Wired() {
    DashboardHooks h;
    h.mark_dirty = [this](Instant from, Instant to, const std::vector<std::string>& names) {
      return derived::MarkDirty(*db(), from, to, derived::FiguresReading(names));
    };
    h.invalidate_overview_cache = [this](std::string_view day) {
      dashboard::InvalidateOverviewCache(redis(), day);
    };
    return h;
  }
  // The events chart of the demo month, and today's events in the overview, as the dashboard
  // answers them.
  int64_t ChartTotal() {
    dashboard::Repository repo(*db());
    dashboard::Service dash(repo, redis(), exec_, [this] { return now; });
    auto chart = dash.GetChart("events", "day", "2025-02-06", "2025-03-06", "player", "");
    EXPECT_TRUE(chart.ok());
    int64_t total = 0;
    if (chart.ok()) {
      for (const auto& p : chart->Points) total += p.Value;
    }
    return total;
  }
  int64_t EventsToday() {
    dashboard::Repository repo(*db());
    dashboard::Service dash(repo, redis(), exec_, [this] { return now; });
    auto overview = dash.GetOverview("all", "");
    EXPECT_TRUE(overview.ok());
    return overview.ok() ? overview->EventsToday : -1;
  }
  pkg::exec::Executor exec_{2, 8};
  // Runs `fn` on a thread of its own and gives it well under the leases' two-minute wait.
  static Error Promptly(const std::function<Error()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 30 s";
    }
    return done.get();
  }
};

TEST_F(DemoMarksTest, SeedingAndPurgingDoNotWaitForAnotherInstancesLeases) {
  Service svc(repo(), redis(), Wired(), [this] { return now; });
  ASSERT_TRUE(svc.Seed().ok());
  ASSERT_TRUE(derived::ResealDirty(*db(), now).ok());
  derived::SealMissingSlots(*db(), now);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM derived_dirty"), 0);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM gameplay_days WHERE date BETWEEN '2025-02-06' AND '2025-03-06'"), 29);
  ASSERT_GT(Count("SELECT COUNT(*) FROM gameplay_hours WHERE slot LIKE '2025-03-07 %'"), 0);
  int64_t past = 0, today = 0, sealed_today = 0;
  for (const auto& e : Generate(now).events) {
    past += e.ReceivedAt < pkg::timex::StartOfDay(now) ? 1 : 0;
    today += e.ReceivedAt >= pkg::timex::StartOfDay(now) ? 1 : 0;
    sealed_today += e.ReceivedAt >= pkg::timex::StartOfDay(now) && e.ReceivedAt < At(2025, 3, 7, 10, 0) ? 1 : 0;
  }
  ASSERT_GT(past, 0);
  ASSERT_GT(sealed_today, 0) << "rows in today's sealed hours";
  ASSERT_EQ(ChartTotal(), past);
  ASSERT_EQ(EventsToday(), today);

  // Another instance rolls up and seals for the next minutes.
  database::Lease rollup(*db(), std::string(derived::kRollupLease), derived::kRollupLeaseTTL);
  ASSERT_TRUE(rollup.Acquire(std::chrono::milliseconds(0)).ok());
  derived::SealLease seal(*db());
  ASSERT_TRUE(seal.Acquire({}).ok());

  EXPECT_TRUE(Promptly([&] { return svc.Purge(); }).ok());
  EXPECT_EQ(ChartTotal(), 0) << "the rolled-up rows still hold the demo events";
  EXPECT_EQ(EventsToday(), 0) << "today's sealed slots still hold the demo events";
  auto plan = derived::PlanWindow(*db(), At(2025, 2, 6, 0, 0), now);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->sealed.empty()) << "the marked days are read live";

  EXPECT_TRUE(Promptly([&] { return svc.Seed().error(); }).ok());
  EXPECT_EQ(ChartTotal(), past);
  EXPECT_EQ(EventsToday(), today);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM derived_dirty"), 3) << "the purge's, and the seeding's two";
}

// A mark reaches the figures of the events written or deleted, so a dashboard of others keeps its
// sealed sums (and answers at its usual cost) meanwhile; events of a demo device that the demo
// did not write, deleted with it, reach theirs.
TEST_F(DemoMarksTest, MarksReachTheFiguresOfTheEventsWrittenOrDeleted) {
  using derived::Bit;
  using derived::Figure;
  Service svc(repo(), redis(), Wired(), [this] { return now; });
  ASSERT_TRUE(svc.Seed().ok());
  ASSERT_TRUE(derived::ResealDirty(*db(), now).ok());
  ASSERT_EQ(Count("SELECT COUNT(*) FROM derived_dirty"), 0);
  const Instant since = At(2025, 2, 6, 0, 0);
  const auto sealed_days = [&](derived::FigureSet figures) {
    auto plan = derived::PlanWindow(*db(), since, now, figures);
    EXPECT_TRUE(plan.ok());
    return plan.ok() ? plan->sealed.size() : 0u;
  };
  ASSERT_EQ(sealed_days(Bit(Figure::kBattles)), 29u);

  ASSERT_TRUE(svc.Seed().ok());
  EXPECT_EQ(sealed_days(Bit(Figure::kEvents)), 0u) << "seeded days are read live";
  EXPECT_EQ(sealed_days(Bit(Figure::kBattles) | Bit(Figure::kFurthest) | Bit(Figure::kErrors)), 29u)
      << "the demo writes none of these figures' events";

  ASSERT_TRUE(derived::ResealDirty(*db(), now).ok());
  ASSERT_TRUE(db()->Exec("INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, "
                         "received_at) VALUES (?, 's', '1.0', 'android', 'battle_end', '{\"btype\":\"pve\"}', 0, ?)",
                         {DeviceID(1), derived::Millis(At(2025, 3, 1, 12, 0))})
                  .ok());
  ASSERT_TRUE(svc.Purge().ok());
  EXPECT_EQ(sealed_days(Bit(Figure::kBattles)), 0u) << "the purge deleted a battle";
  EXPECT_EQ(sealed_days(Bit(Figure::kStories)), 29u);
}

}  // namespace
}  // namespace internal::demo

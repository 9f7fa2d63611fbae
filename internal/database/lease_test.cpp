// The job_locks lease on the real MariaDB: exclusion, release, expiry and renewal.
#include "internal/database/lease.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "internal/database/migrate.h"
#include "internal/database/testing/fixtures.h"

namespace internal::database {
namespace {

using namespace std::chrono_literals;

class LeaseTest : public testing::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrateGame(*db()).ok());
  }
};

TEST_F(LeaseTest, OneHolderAtATimeUntilReleased) {
  auto first = std::make_unique<Lease>(*db(), "job", 60s);
  ASSERT_TRUE(first->Acquire(0ms).ok());
  Lease second(*db(), "job", 60s);
  const auto refused = second.Acquire(150ms);
  EXPECT_TRUE(refused.failed() && refused.kind() == pkg::errors::Kind::kConflict) << refused.text();
  EXPECT_FALSE(second.held());
  Lease other(*db(), "other job", 60s);
  EXPECT_TRUE(other.Acquire(0ms).ok()) << "names are independent";

  first.reset();
  EXPECT_TRUE(second.Acquire(0ms).ok()) << "released when the holder goes";
}

TEST_F(LeaseTest, WaiterGetsTheLeaseOnceTheHolderLetsGo) {
  auto holder = std::make_unique<Lease>(*db(), "job", 60s);
  ASSERT_TRUE(holder->Acquire(0ms).ok());
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  Lease waiter(*db(), "job", 60s);
  EXPECT_TRUE(waiter.Acquire(5s).ok());
  release.join();
}

TEST_F(LeaseTest, ExpiredLeaseIsTakenOverAndItsHolderCannotRenew) {
  Lease crashed(*db(), "job", 1s);
  ASSERT_TRUE(crashed.Acquire(0ms).ok());
  EXPECT_TRUE(crashed.Renew());
  Lease next(*db(), "job", 60s);
  EXPECT_TRUE(next.Acquire(3s).ok()) << "a dead holder blocks only until its lease expires";
  EXPECT_FALSE(crashed.Renew());
  EXPECT_TRUE(next.Renew());
}

TEST_F(LeaseTest, StopRequestEndsTheWait) {
  Lease holder(*db(), "job", 60s);
  ASSERT_TRUE(holder.Acquire(0ms).ok());
  std::stop_source stop;
  stop.request_stop();
  Lease waiter(*db(), "job", 60s);
  const auto stopped = waiter.Acquire(10s, stop.get_token());
  EXPECT_TRUE(stopped.failed() && stopped.kind() == pkg::errors::Kind::kUnavailable) << stopped.text();
}

}  // namespace
}  // namespace internal::database

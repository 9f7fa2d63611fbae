// The job_locks lease on the real MariaDB: exclusion, release, expiry and renewal.
#include "internal/database/lease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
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
    // When the base fixture skipped or failed there is no usable database, so the migration that
    // creates job_locks is not attempted.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrateGame(*db()).ok());
  }
};

TEST_F(LeaseTest, OneHolderAtATimeUntilReleased) {
  auto first = std::make_unique<Lease>(*db(), "job", 60s);
  // A zero wait makes exactly one take attempt. Its deadline has already passed, so a failed take
  // returns kConflict immediately.
  ASSERT_TRUE(first->Acquire(0ms).ok());
  Lease second(*db(), "job", 60s);
  // With 50 ms polls, 150 ms allows a few retries, and all of them lose to `first`.
  const auto refused = second.Acquire(150ms);
  EXPECT_TRUE(refused.failed() && refused.kind() == pkg::errors::Kind::kConflict) << refused.text();
  EXPECT_FALSE(second.held());
  Lease other(*db(), "other job", 60s);
  EXPECT_TRUE(other.Acquire(0ms).ok()) << "names are independent";

  // The destructor sets owner 0 and an expiry in 1970, so the next conditional take succeeds even
  // with a zero wait.
  first.reset();
  EXPECT_TRUE(second.Acquire(0ms).ok()) << "released when the holder goes";
}

TEST_F(LeaseTest, WaiterGetsTheLeaseOnceTheHolderLetsGo) {
  auto holder = std::make_unique<Lease>(*db(), "job", 60s);
  ASSERT_TRUE(holder->Acquire(0ms).ok());
  // The holder is released after 200 ms while the waiter is polling every 50 ms. The 5 s deadline
  // leaves plenty of margin.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  Lease waiter(*db(), "job", 60s);
  EXPECT_TRUE(waiter.Acquire(5s).ok());
  release.join();
}

TEST_F(LeaseTest, ExpiredLeaseIsTakenOverAndItsHolderCannotRenew) {
  // A 1 s ttl stands in for a holder that dies. `crashed` is only destroyed at scope end, and its
  // UPDATE then matches no row because its owner no longer holds it.
  Lease crashed(*db(), "job", 1s);
  ASSERT_TRUE(crashed.Acquire(0ms).ok());
  EXPECT_TRUE(crashed.Renew());
  Lease next(*db(), "job", 60s);
  // A 3 s wait is longer than the 1 s ttl, so one of the 50 ms polls sees the row expired.
  EXPECT_TRUE(next.Acquire(3s).ok()) << "a dead holder blocks only until its lease expires";
  // The row now carries `next`'s owner, so the UPDATE changes nothing, the COUNT check finds 0,
  // and held_ becomes false.
  EXPECT_FALSE(crashed.Renew());
  EXPECT_TRUE(next.Renew());
}

TEST_F(LeaseTest, StopRequestEndsTheWait) {
  Lease holder(*db(), "job", 60s);
  ASSERT_TRUE(holder.Acquire(0ms).ok());
  std::stop_source stop;
  // The stop is requested before Acquire. The first take loses to `holder`, and the wait returns
  // at once, giving kUnavailable instead of waiting 10 s.
  stop.request_stop();
  Lease waiter(*db(), "job", 60s);
  const auto stopped = waiter.Acquire(10s, stop.get_token());
  EXPECT_TRUE(stopped.failed() && stopped.kind() == pkg::errors::Kind::kUnavailable) << stopped.text();
}

// A handle whose first `n` conditional takes fail as a taker on another node that wrote first
// makes them fail (a Galera certification failure, errno 1213).
class LosingTakes : public pkg::mysql::DB {
 public:
  LosingTakes(pkg::mysql::DB& real, int n) : real_(real), left_(n) {}
  pkg::errors::Result<pkg::mysql::ExecResult> Exec(std::string_view sql,
                                                   const std::vector<pkg::mysql::Value>& args) override {
    // The match is only on Acquire's conditional take. INSERT IGNORE, Renew's "SET expires_at" and
    // the destructor's "SET owner = 0" pass through to the real handle.
    if (sql.find("SET owner = ?, expires_at") != std::string_view::npos && left_ > 0) {
      --left_;
      // The error wraps ErrConflict, which Acquire checks with Is(ErrConflict) and treats as a
      // lost race, not a database failure.
      return pkg::errors::Error::Wrap("Error 1213 (40001): Deadlock found when trying to get lock",
                                      pkg::mysql::ErrConflict);
    }
    return real_.Exec(sql, args);
  }
  pkg::errors::Result<std::vector<pkg::mysql::Row>> Query(std::string_view sql,
                                                          const std::vector<pkg::mysql::Value>& args) override {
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
  int left_;
};

TEST_F(LeaseTest, ALostRaceForTheRowIsWaitedOutNotAFailure) {
  // Two losing takes, then a real one: about three attempts over roughly 100 ms, well inside 2 s.
  LosingTakes losing(*db(), 2);
  Lease lease(losing, "job", 60s);
  const auto taken = lease.Acquire(2s);
  EXPECT_TRUE(taken.ok()) << taken.text();
  EXPECT_TRUE(lease.held());

  // With 1000 losses queued, the single take of a zero wait must give kConflict, not the simulated
  // deadlock error.
  LosingTakes always(*db(), 1000);
  Lease other(always, "other job", 60s);
  const auto refused = other.Acquire(0ms);
  EXPECT_TRUE(refused.failed() && refused.kind() == pkg::errors::Kind::kConflict) << refused.text();
}

// Takers on every node of a Galera cluster, several per node: two nodes' conditional UPDATEs may
// both find the lease free, and only the first commit may pass certification.
class GaleraLeaseTest : public testing::GaleraTest {
 protected:
  void SetUp() override {
    GaleraTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrateGame(*node(0)).ok());
    // Sync runs after the migration on node 0 and before any taker starts.
    Sync();
  }
};

TEST_F(GaleraLeaseTest, TakersOnEveryNodeHoldOneAtATime) {
  constexpr int kPerNode = 3;
  constexpr int kRounds = 12;
  // `holders` counts leases held right now, `most` is the highest value it ever reached, and
  // `holds` counts completed holds.
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> holds{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> takers;
  for (size_t n = 0; n < nodes(); ++n) {
    for (int t = 0; t < kPerNode; ++t) {
      // `n` is copied because the loop variable changes. Everything else is shared by reference
      // and outlives the threads through join.
      takers.emplace_back([&, n] {
        for (int i = 0; i < kRounds; ++i) {
          Lease lease(*node(n), "daily_rollup", 60s);
          if (auto e = lease.Acquire(60s); e.failed()) {
            std::lock_guard lock(mu);
            failures.push_back("node " + std::to_string(n + 1) + ": " + e.text());
            continue;
          }
          const int now = ++holders;
          int seen = most.load();
          // Raises `most` to `now` only if it is larger. A failed compare_exchange_weak reloads
          // `seen`, so the loop ends once `most` is at least `now`.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Holding for 2 ms widens the window in which a second holder would overlap and push
          // `most` above 1.
          std::this_thread::sleep_for(2ms);
          --holders;
          ++holds;
        }  // released here
      });
    }
  }
  for (auto& t : takers) t.join();
  // gtest builds this message only when the expectation fails, so failures.front() is never read
  // on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " takes failed, first: " << failures.front();
  EXPECT_EQ(most.load(), 1) << "two holders at once";
  // With three nodes that is 3 × 3 × 12 = 108 holds. Any failed take lowers the count.
  EXPECT_EQ(holds.load(), static_cast<int>(nodes()) * kPerNode * kRounds);
}

}  // namespace
}  // namespace internal::database

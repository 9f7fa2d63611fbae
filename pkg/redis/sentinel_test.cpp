// Tests of the Redis client behind Sentinels: real redis-server and redis-sentinel processes.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/redis/redis.h"
#include "pkg/redis/testing/servers.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::support::Process;

constexpr const char* kName = "backoffice";
constexpr const char* kPassword = "node-secret";
constexpr const char* kSentinelPassword = "sentinel-secret";

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// A primary, its replica and three Sentinels (quorum 2), all with passwords,
// each in its own directory under a fresh temporary one.
class SentinelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentinel_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    for (auto* group : {&sentinels_, &nodes_}) {
      for (auto& p : *group) {
        if (!p) continue;
        p->Signal(SIGCONT);
        if (HasFailure()) std::cerr << "----\n" << p->Stdout();
      }
    }
    sentinels_.clear();
    nodes_.clear();
    std::filesystem::remove_all(dir_);
  }

  // Starts the nodes and the Sentinels; with `failover_ready`, also waits until the Sentinels
  // know each other and the replica, and the replica is in sync, so that a failover can happen.
  // Without, the Sentinels take a minute to call the primary down, so none happens in the test.
  void Start(bool failover_ready) {
    node_ports_ = {tests::support::FreePort(), tests::support::FreePort()};
    for (size_t i = 0; i < node_ports_.size(); ++i) {
      std::string conf = "requirepass " + std::string(kPassword) + "\nmasterauth " + kPassword +
                         "\nsave \"\"\nappendonly no\nrepl-diskless-sync-delay 0\n";
      if (i > 0) conf += "replicaof 127.0.0.1 " + std::to_string(node_ports_[0]) + "\n";
      nodes_.push_back(Launch("redis-server", "node" + std::to_string(i), node_ports_[i], conf));
      ASSERT_TRUE(nodes_.back()) << "redis-server is needed: scripts/install-deps.sh installs it";
    }
    for (int i = 0; i < 3; ++i) {
      const int port = tests::support::FreePort();
      sentinel_addrs_.push_back(Addr(port));
      const std::string conf =
          "requirepass " + std::string(kSentinelPassword) + "\nsentinel sentinel-pass " +
          kSentinelPassword + "\nsentinel monitor " + kName + " 127.0.0.1 " +
          std::to_string(node_ports_[0]) + " 2\nsentinel auth-pass " + kName + " " + kPassword +
          "\nsentinel down-after-milliseconds " + kName + (failover_ready ? " 1000" : " 60000") +
          "\nsentinel failover-timeout " +
          kName + " 6000\n";
      sentinels_.push_back(Launch("redis-sentinel", "sentinel" + std::to_string(i), port, conf));
      ASSERT_TRUE(sentinels_.back()) << "redis-sentinel is needed: scripts/install-deps.sh installs it";
    }
    for (int port : node_ports_) Admin(Addr(port), kPassword);
    for (const auto& s : sentinel_addrs_) Admin(s, kSentinelPassword);
    if (!failover_ready) return;
    const auto deadline = Clock::now() + 30s;
    auto ready = [&] {
      auto link = Admin(Addr(node_ports_[1]), kPassword)->Do({"INFO", "replication"});
      if (!link.ok() || link->str.find("master_link_status:up") == std::string::npos) return false;
      for (const auto& s : sentinel_addrs_) {
        auto quorum = Admin(s, kSentinelPassword)->Do({"SENTINEL", "CKQUORUM", kName});
        auto replicas = Admin(s, kSentinelPassword)->Do({"SENTINEL", "REPLICAS", kName});
        if (!quorum.ok() || !replicas.ok() || replicas->elements.empty()) return false;
        auto master = Admin(s, kSentinelPassword)->Do({"SENTINEL", "MASTER", kName});
        // Three Sentinels in all: each must count the other two.
        if (!master.ok()) return false;
        for (size_t i = 0; i + 1 < master->elements.size(); i += 2) {
          if (master->elements[i].str == "num-other-sentinels" && master->elements[i + 1].str != "2") {
            return false;
          }
        }
      }
      return true;
    };
    while (!ready()) {
      ASSERT_LT(Clock::now(), deadline) << "the Sentinels were not ready for a failover in 30 s";
      std::this_thread::sleep_for(200ms);
    }
  }

  // A client of one process, waiting up to 10 s for it to answer.
  std::shared_ptr<pkg::redis::Client> Admin(const std::string& addr, const std::string& password,
                                            int64_t db = 0) {
    pkg::redis::Options o;
    o.addr = addr;
    o.password = password;
    o.db = db;
    o.pool_size = 1;
    auto c = pkg::redis::New(o).value();
    const auto deadline = Clock::now() + 10s;
    while (c->Ping().failed() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return c;
  }

  pkg::redis::Options ThroughSentinels(int64_t pool_size) const {
    pkg::redis::Options o;
    o.sentinels = sentinel_addrs_;
    o.master_name = kName;
    o.sentinel_password = kSentinelPassword;
    o.password = kPassword;
    o.db = 2;
    o.pool_size = pool_size;
    return o;
  }

  std::string Role(int port) {
    auto role = Admin(Addr(port), kPassword)->Do({"ROLE"});
    return role.ok() && !role->elements.empty() ? role->elements[0].str : "?";
  }

  std::unique_ptr<Process> Launch(const std::string& program, const std::string& name, int port,
                                  const std::string& conf) {
    return pkg::redis::testing::Launch(program, dir_ + "/" + name, port, conf);
  }

  std::string dir_;
  std::vector<int> node_ports_;
  std::vector<std::string> sentinel_addrs_;
  std::vector<std::unique_ptr<Process>> nodes_, sentinels_;
};

// Either way of losing the primary: an ordered failover, after which the former primary lives on
// as a replica, and a killed primary. Stale pooled connections exist when it happens.
class FailoverTest : public SentinelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailoverTest, FollowsAFailoverWithoutARestart) {
  const bool kill = GetParam();
  Start(true);
  if (HasFatalFailure()) return;
  auto c = pkg::redis::New(ThroughSentinels(4)).value();
  std::vector<std::thread> warm;
  for (int t = 0; t < 4; ++t) {
    warm.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(c->Incr("n").ok());
    });
  }
  for (auto& t : warm) t.join();
  ASSERT_EQ(Role(node_ports_[0]), "master");
  // Replication is asynchronous: the killed primary must not take acknowledged writes with it.
  auto primary = Admin(Addr(node_ports_[0]), kPassword);
  ASSERT_TRUE(primary->Do({"SET", "synced", "1"}).ok());
  ASSERT_EQ(primary->Do({"WAIT", "1", "5000"})->integer, 1);

  auto began = Clock::now();
  if (kill) {
    nodes_[0]->Signal(SIGKILL);
  } else {
    // A Sentinel learns of the replica from the primary's INFO, which on a busy machine may not
    // have come yet: it then refuses with NOGOODSLAVE, and is asked again.
    auto sentinel = Admin(sentinel_addrs_[0], kSentinelPassword);
    auto r = sentinel->Do({"SENTINEL", "FAILOVER", kName});
    while (!r.ok() && r.error().text().find("NOGOODSLAVE") != std::string::npos && Clock::now() - began < 15s) {
      std::this_thread::sleep_for(200ms);
      r = sentinel->Do({"SENTINEL", "FAILOVER", kName});
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    began = Clock::now();
  }
  // Until the Sentinels have turned it into a replica, the former primary of an ordered failover
  // still takes writes: done when a command's answer is the new primary's.
  // Database 2, also when the Sentinels' reconfiguration drops this connection.
  auto on_new = Admin(Addr(node_ports_[1]), kPassword, 2);
  std::optional<int64_t> n;
  std::string last;
  while (!n && Clock::now() - began < 10s) {
    // Promoted first: from then on a write on the former primary no longer reaches it.
    auto role = on_new->Do({"ROLE"});
    const bool promoted = role.ok() && !role->elements.empty() && role->elements[0].str == "master";
    auto got = c->Incr("n");
    auto there = on_new->Do({"GET", "n"});
    if (promoted && got.ok() && there.ok() && there->str == std::to_string(got.value())) {
      n = got.value();
    } else {
      last = got.ok() ? "answered " + std::to_string(got.value()) + ", new primary's " +
                            (there.ok() ? there->str : there.error().text())
                      : got.error().text();
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(n) << "no command reached the new primary within 10 s; last: " << last;
  std::cerr << "first command on the new primary "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
            << " ms after the " << (kill ? "kill" : "failover request") << "\n";
  // Every write acknowledged before the failover is there; an ordered failover also keeps those
  // the former primary took before the promotion.
  if (kill) {
    EXPECT_EQ(*n, 101);
  } else {
    EXPECT_GE(*n, 101);
  }
  EXPECT_EQ(Role(node_ports_[1]), "master");

  // Every pooled connection now reaches the new primary.
  std::vector<std::thread> after;
  for (int t = 0; t < 4; ++t) {
    after.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = c->Incr("n");
        EXPECT_TRUE(r.ok()) << r.error().text();
      }
    });
  }
  for (auto& t : after) t.join();
  EXPECT_EQ(on_new->Do({"GET", "n"})->str, std::to_string(*n + 40)) << "none went elsewhere";
}

INSTANTIATE_TEST_SUITE_P(Sentinel, FailoverTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PrimaryKilled" : "SentinelFailover"; });

// A primary demoted behind the Sentinels' back: the write it refuses drops every pooled
// connection, and the Sentinels' stale answer is refused by ROLE instead of writing to a replica.
TEST_F(SentinelTest, ReadOnlyReplyDropsThePoolAndAReplicaIsNeverUsed) {
  Start(false);
  if (HasFatalFailure()) return;
  auto c = pkg::redis::New(ThroughSentinels(2)).value();
  // Two connections held at once, so that the pool keeps two.
  std::vector<std::thread> hold;
  for (int t = 0; t < 2; ++t) {
    hold.emplace_back([&] { EXPECT_TRUE(c->Do({"BLPOP", "nothing", "0.3"}).ok()); });
  }
  for (auto& t : hold) t.join();
  ASSERT_TRUE(c->Do({"SET", "k", "v"}).ok());

  auto replica = Admin(Addr(node_ports_[1]), kPassword);
  ASSERT_TRUE(replica->Do({"REPLICAOF", "NO", "ONE"}).ok());
  auto former = Admin(Addr(node_ports_[0]), kPassword);
  ASSERT_TRUE(former->Do({"REPLICAOF", "127.0.0.1", std::to_string(node_ports_[1])}).ok());

  auto refused = c->Do({"SET", "k", "w"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("READONLY")) << refused.error().text();
  // The other pooled connection would meet READONLY again; a new dial asks the Sentinels, which
  // still name the former primary, and ROLE says what it is now.
  auto again = c->Do({"SET", "k", "w"});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(pkg::redis::ErrNoPrimary)) << again.error().text();
  EXPECT_NE(again.error().text().find("names " + Addr(node_ports_[0]) + ", which is a slave, not the primary"),
            std::string::npos)
      << again.error().text();
}

// A dial that finds no primary says why for each Sentinel tried.
TEST_F(SentinelTest, NoPrimaryNamesEachSentinelTried) {
  Start(false);
  if (HasFatalFailure()) return;
  struct Case {
    std::string name;
    std::vector<std::string> sentinels;
    std::string sentinel_password;
    std::vector<std::string> want;  // fragments of the error
  } cases[] = {
      {"nosuch", sentinel_addrs_, kSentinelPassword,
       {"no primary \"nosuch\" through the Sentinels (",
        sentinel_addrs_[0] + ": monitors no primary named \"nosuch\"",
        sentinel_addrs_[1] + ": monitors no primary named \"nosuch\"",
        sentinel_addrs_[2] + ": monitors no primary named \"nosuch\""}},
      {kName, {"127.0.0.1:1", "127.0.0.1:2"}, kSentinelPassword,
       {"127.0.0.1:1: Connection refused; 127.0.0.1:2: Connection refused"}},
      {kName, {sentinel_addrs_[0]}, "", {sentinel_addrs_[0] + ": NOAUTH"}},
      {kName, {"no-port"}, "", {"no-port: invalid address"}},
  };
  for (const auto& k : cases) {
    pkg::redis::Options o = ThroughSentinels(2);
    o.master_name = k.name;
    o.sentinels = k.sentinels;
    o.sentinel_password = k.sentinel_password;
    auto c = pkg::redis::New(o).value();
    const auto err = c->Ping();
    ASSERT_TRUE(err.failed()) << k.name;
    EXPECT_TRUE(err.Is(pkg::redis::ErrNoPrimary)) << err.text();
    for (const auto& w : k.want) EXPECT_NE(err.text().find(w), std::string::npos) << err.text();
    EXPECT_EQ(c->Errors(), 1u);
  }

  pkg::redis::Options both = ThroughSentinels(1);
  both.addr = Addr(node_ports_[0]);
  EXPECT_FALSE(pkg::redis::New(both).ok());
  pkg::redis::Options unnamed = ThroughSentinels(1);
  unnamed.master_name.clear();
  EXPECT_FALSE(pkg::redis::New(unnamed).ok());
}

// A Sentinel or a primary that accepts connections but never answers (stopped) holds a dial for
// its short deadline only, not for the 3 s reply or 5 s dial deadline of a command.
TEST_F(SentinelTest, SilentSentinelOrPrimaryIsGivenUpOnQuickly) {
  Start(false);
  if (HasFatalFailure()) return;
  sentinels_[0]->Signal(SIGSTOP);
  auto began = Clock::now();
  auto err = pkg::redis::New(ThroughSentinels(1)).value()->Ping();
  EXPECT_FALSE(err.failed()) << err.text();
  EXPECT_LT(Clock::now() - began, 1500ms) << "sentinel_timeout is 500 ms";

  nodes_[0]->Signal(SIGSTOP);
  began = Clock::now();
  err = pkg::redis::New(ThroughSentinels(1)).value()->Ping();
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(err.Is(pkg::redis::ErrNoPrimary)) << err.text();
  EXPECT_LT(Clock::now() - began, 2500ms) << err.text();
}

}  // namespace

// Tests of the MySQL pool against the real test MariaDB.
#include "pkg/mysql/mysql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include "internal/database/testing/fixtures.h"

namespace {

using internal::database::testing::LinesWith;
using internal::database::testing::OptionsFor;
using internal::database::testing::RunForked;
using pkg::mysql::Value;
using namespace std::chrono;

class MySQLPoolTest : public internal::database::testing::MySQLTest {
 protected:
  std::shared_ptr<pkg::mysql::DB> Pool(int64_t max_open, int64_t max_idle, bool debug = false) {
    auto o = OptionsFor(config());
    o.max_open_conns = max_open;
    o.max_idle_conns = max_idle;
    o.log_all_statements = debug;
    auto p = pkg::mysql::Open(o);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? p.value() : nullptr;
  }
};

TEST_F(MySQLPoolTest, KilledConnectionIsReplacedTransparently) {
  auto db = Pool(1, 1);
  auto first = db->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto killed = server()->Exec("KILL CONNECTION ?", {first->Uint(0)});
  ASSERT_TRUE(killed.ok()) << killed.error().text();

  auto again = db->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(again->Uint(0), first->Uint(0));
  EXPECT_TRUE(db->Ping(seconds(5)).ok());
}

TEST_F(MySQLPoolTest, TimesRoundTripAsLocalWallClockWithMilliseconds) {
  ASSERT_TRUE(db()->Exec("CREATE TABLE t (id int PRIMARY KEY, at datetime(3))").ok());
  const sys_seconds base = sys_days{2024y / 1 / 1} + 16h + 30min;
  struct Case {
    nanoseconds offset;
    milliseconds want;  // what the column holds past `base`
  } cases[] = {
      {0ns, 0ms},
      {123456789ns, 123ms},        // cut below the millisecond
      {123500000ns, 124ms},        // rounded, not truncated
      {999600000ns, 1000ms},       // rounding carries into the next second
      {-1ms, -1ms},                // before the whole second
  };
  int id = 0;
  for (const auto& c : cases) {
    pkg::timex::Instant at = pkg::timex::Instant(base) + c.offset;
    auto ins = db()->Exec("INSERT INTO t VALUES (?, ?)", {int64_t{++id}, pkg::mysql::Time{at}});
    ASSERT_TRUE(ins.ok()) << ins.error().text();
    auto row = db()->QueryRow("SELECT at, CAST(at AS CHAR) FROM t WHERE id = ?", {int64_t{id}});
    ASSERT_TRUE(row.ok()) << row.error().text();
    pkg::timex::Instant want = pkg::timex::Instant(base) + c.want;
    EXPECT_EQ(row->TimeAt(0), want) << "offset " << c.offset.count();
    EXPECT_EQ(row->String(1),
              cctz::format("%Y-%m-%d %H:%M:%E3S", time_point_cast<microseconds>(want),
                           pkg::timex::LocalZone()))
        << "the column holds the local wall-clock time";
  }
}

// The host zone here is UTC, where local and universal time coincide; the check is made again in
// a copy of this test binary running with TZ=Asia/Shanghai.
TEST_F(MySQLPoolTest, TimesAreWallClockOfTheProcessZone) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::string(tz) != "Asia/Shanghai") {
    std::string cmd = "TZ=Asia/Shanghai /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter=MySQLPoolTest.TimesAreWallClockOfTheProcessZone >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the run with TZ=Asia/Shanghai failed: " << cmd;
    return;
  }
  ASSERT_TRUE(db()->Exec("CREATE TABLE t (at datetime(3))").ok());
  const pkg::timex::Instant at = sys_days{2024y / 1 / 1} + 16h + 30min + 123ms;
  ASSERT_TRUE(db()->Exec("INSERT INTO t VALUES (?)", {pkg::mysql::Time{at}}).ok());
  auto row = db()->QueryRow("SELECT at, CAST(at AS CHAR) FROM t");
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->String(1), "2024-01-02 00:30:00.123");
  EXPECT_EQ(row->TimeAt(0), at);
}

TEST_F(MySQLPoolTest, ConnectionsAreRetiredAfterTheirLifetime) {
  auto o = OptionsFor(config());
  o.max_open_conns = 1;
  o.max_idle_conns = 1;
  o.max_lifetime = seconds(1);
  auto db = pkg::mysql::Open(o).value();
  auto first = db->QueryRow("SELECT CONNECTION_ID()")->Uint(0);
  EXPECT_EQ(db->QueryRow("SELECT CONNECTION_ID()")->Uint(0), first) << "an idle connection is reused";
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_NE(db->QueryRow("SELECT CONNECTION_ID()")->Uint(0), first);
}

TEST_F(MySQLPoolTest, DuplicateKeyIsTheSentinelAndKeepsTheServerText) {
  ASSERT_TRUE(db()->Exec("CREATE TABLE u (phone varchar(32), UNIQUE KEY idx_u_phone (phone))").ok());
  ASSERT_TRUE(db()->Exec("INSERT INTO u VALUES (?)", {std::string("138")}).ok());
  auto dup = db()->Exec("INSERT INTO u VALUES (?)", {std::string("138")});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(pkg::mysql::ErrDuplicateKey));
  EXPECT_NE(dup.error().text().find("Duplicate entry '138' for key"), std::string::npos) << dup.error().text();

  auto other = db()->Exec("INSERT INTO missing_table VALUES (1)");
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(other.error().Is(pkg::mysql::ErrDuplicateKey));
}

TEST_F(MySQLPoolTest, ValuesRoundTrip) {
  ASSERT_TRUE(db()->Exec("CREATE TABLE v (s text, u bigint unsigned, i bigint, d double, j json)").ok());
  const std::string chinese = "玩家反馈：存档丢失😀";
  auto ins = db()->Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                        {chinese, uint64_t{18446744073709551615u}, int64_t{-42}, 2.5,
                         std::string(R"({"k":"值"})")});
  ASSERT_TRUE(ins.ok()) << ins.error().text();
  auto row = db()->QueryRow("SELECT s, u, i, d, j, SUM(i), NULL FROM v GROUP BY s, u, i, d, j");
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->String(0), chinese);
  EXPECT_EQ(row->Uint(1), 18446744073709551615u);
  EXPECT_EQ(row->Int(2), -42);
  EXPECT_EQ(row->Double(3), 2.5);
  EXPECT_EQ(row->String(4), R"({"k":"值"})");
  EXPECT_EQ(row->Int(5), -42) << "SUM comes back as a decimal text";
  EXPECT_TRUE(row->IsNull(6));
  EXPECT_EQ(row->Int(6), 0);

  auto day = db()->QueryRow("SELECT DATE(?), CAST(? AS DECIMAL(10,4))",
                            {pkg::mysql::Time{pkg::timex::Instant(sys_days{2024y / 3 / 9} + 12h)}, 10.5});
  ASSERT_TRUE(day.ok()) << day.error().text();
  EXPECT_EQ(day->String(0), "2024-03-09") << "a DATE comes back as its day string";
  EXPECT_EQ(day->String(1), "10.5000");
  EXPECT_EQ(day->Double(1), 10.5);

  auto none = db()->QueryRow("SELECT s FROM v WHERE i = ?", {int64_t{7}});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(pkg::mysql::ErrNoRows));
}

// Statements are kept prepared per connection; a table changed or recreated underneath must not
// give stale columns or errors.
TEST_F(MySQLPoolTest, KeptStatementsFollowSchemaChanges) {
  auto db = Pool(1, 1);
  ASSERT_TRUE(db->Exec("CREATE TABLE s (a int)").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO s VALUES (?)", {int64_t{1}}).ok());
  ASSERT_EQ(db->QueryRow("SELECT * FROM s")->size(), 1u);

  ASSERT_TRUE(db->Exec("ALTER TABLE s ADD COLUMN b varchar(8) DEFAULT 'x'").ok());
  auto wider = db->QueryRow("SELECT * FROM s");
  ASSERT_TRUE(wider.ok()) << wider.error().text();
  ASSERT_EQ(wider->size(), 2u);
  EXPECT_EQ(wider->String(1), "x");

  ASSERT_TRUE(db->Exec("DROP TABLE s").ok());
  ASSERT_TRUE(db->Exec("CREATE TABLE s (c varchar(8), d int, e int)").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO s (c) VALUES ('new')").ok());
  auto recreated = db->QueryRow("SELECT * FROM s");
  ASSERT_TRUE(recreated.ok()) << recreated.error().text();
  ASSERT_EQ(recreated->size(), 3u);
  EXPECT_EQ(recreated->String(0), "new");

  ASSERT_TRUE(db->Exec("ALTER TABLE s MODIFY d varchar(8)").ok());
  ASSERT_TRUE(db->Exec("UPDATE s SET d = 'txt'").ok());
  auto retyped = db->QueryRow("SELECT * FROM s");
  ASSERT_TRUE(retyped.ok()) << retyped.error().text();
  EXPECT_EQ(retyped->String(1), "txt") << "same column count, new column type";
  EXPECT_FALSE(db->Exec("INSERT INTO s VALUES (?)", {int64_t{1}}).ok()) << "column count now differs";
}

TEST_F(MySQLPoolTest, OpenConnectionsStayWithinTheLimit) {
  auto db = Pool(2, 2);
  std::mutex mu;
  std::set<uint64_t> ids;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      auto r = db->QueryRow("SELECT CONNECTION_ID(), SLEEP(0.2)");
      ASSERT_TRUE(r.ok()) << r.error().text();
      std::lock_guard lock(mu);
      ids.insert(r->Uint(0));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(ids.size(), 2u) << "callers wait for a free connection instead of opening more";
  // Five callers on two connections: at least three waited once each; none is lent out now.
  const pkg::mysql::PoolStats stats = db->Stats();
  EXPECT_GE(stats.waits, 3u);
  EXPECT_LE(stats.waits, 5u);
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_EQ(stats.open, 2);
}

TEST_F(MySQLPoolTest, StatsCountConnectionsLentOut) {
  auto db = Pool(3, 3);
  ASSERT_TRUE(db->Exec("SELECT 1").ok());
  EXPECT_EQ(db->Stats().in_use, 0);
  EXPECT_EQ(db->Stats().open, 1);
  const auto err = db->Transaction([&](pkg::mysql::DB& tx) {
    EXPECT_EQ(db->Stats().in_use, 1);
    return tx.Exec("SELECT 1").error();
  });
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(db->Stats().in_use, 0);
  EXPECT_EQ(db->Stats().waits, 0u);
}

TEST_F(MySQLPoolTest, StatementLog) {
  const std::string hash = "$2b$10$abcdefghijklmnopqrstuu";
  struct Case {
    const char* name;
    bool debug;
    bool silenced;
    bool fast_ok_logged;
    bool failure_logged;
  } cases[] = {
      {"info level: failures only", false, false, false, true},
      {"debug level: everything", true, false, true, true},
      {"silenced (migration)", true, true, false, false},
  };
  for (const auto& c : cases) {
    auto db = Pool(2, 2, c.debug);
    ASSERT_TRUE(db->Exec("CREATE TABLE IF NOT EXISTS a (id int PRIMARY KEY, password varchar(255))").ok());
    auto child = RunForked([&] {
      db->SetStatementLog(!c.silenced);
      (void)db->Exec("INSERT INTO a VALUES (?, ?)", {int64_t{1}, hash});
      (void)db->Exec("INSERT INTO a VALUES (?, ?)", {int64_t{1}, hash});  // duplicate
      (void)db->QueryRow("SELECT id FROM a WHERE id = ?", {int64_t{99}});  // no row
    });
    ASSERT_EQ(child.exit_code, 0) << c.name;
    EXPECT_EQ(child.out.find(hash), std::string::npos) << c.name << ": bound values are never shown";
    auto failed = LinesWith(child.out, "FAILED");
    EXPECT_EQ(failed.size(), c.failure_logged ? 2u : 0u) << c.name << "\n" << child.out;
    EXPECT_EQ(LinesWith(child.out, "INSERT INTO a").size(), c.fast_ok_logged ? 2u : failed.size() / 2)
        << c.name << "\n" << child.out;
    ASSERT_TRUE(db->Exec("DELETE FROM a").ok());
  }
}

// One connection for the body's statements; its error rolls them back, none commits them, and a
// connection killed inside leaves the pool usable.
TEST_F(MySQLPoolTest, TransactionCommitsOrRollsBackTheWholeBody) {
  auto db = Pool(2, 2);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id int PRIMARY KEY) ENGINE=InnoDB").ok());
  const auto count = [&] { return db->QueryRow("SELECT COUNT(*) FROM t")->Int(0); };
  const auto refusal = pkg::errors::Error::New("refused");

  std::set<uint64_t> sessions;
  auto err = db->Transaction([&](pkg::mysql::DB& tx) {
    for (int64_t id : {1, 2}) {
      if (auto r = tx.Exec("INSERT INTO t VALUES (?)", {id}); !r.ok()) return r.error();
      sessions.insert(tx.QueryRow("SELECT CONNECTION_ID()")->Uint(0));
    }
    return pkg::errors::Error();
  });
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(count(), 2);

  err = db->Transaction([&](pkg::mysql::DB& tx) {
    EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (3)").ok());
    return refusal;
  });
  EXPECT_TRUE(err.Is(refusal));
  // A statement's failure (duplicate key) rolls back what ran before it.
  err = db->Transaction([&](pkg::mysql::DB& tx) {
    EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (4)").ok());
    auto dup = tx.Exec("INSERT INTO t VALUES (1)");
    return dup.ok() ? pkg::errors::Error() : dup.error();
  });
  EXPECT_TRUE(err.Is(pkg::mysql::ErrDuplicateKey)) << err.text();
  EXPECT_EQ(count(), 2);

  err = db->Transaction([&](pkg::mysql::DB& tx) {
    EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (5)").ok());
    const uint64_t me = tx.QueryRow("SELECT CONNECTION_ID()")->Uint(0);
    EXPECT_TRUE(server()->Exec("KILL CONNECTION ?", {me}).ok());
    auto r = tx.Exec("INSERT INTO t VALUES (6)");
    return r.ok() ? pkg::errors::Error() : r.error();
  });
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(count(), 2);
}

// A loopback relay to the test MariaDB that can stop passing bytes, as a server stopped with
// SIGSTOP does: connections stay open and get no answer, new ones are accepted by the kernel
// but never greeted. Thawed, it passes everything that waited.
class FreezingRelay {
 public:
  FreezingRelay(const std::string& host, int64_t port) {
    std::memset(&target_, 0, sizeof target_);
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &target_.sin_addr);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    listen(listener_, 16);
    socklen_t len = sizeof any;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&any), &len);
    port_ = ntohs(any.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FreezingRelay() {
    stop_ = true;
    thread_.join();
    for (auto [a, b] : peers_) close(a);
    close(listener_);
  }
  int port() const { return port_; }
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  void Loop() {
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) Accept();
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || !peers_.contains(fds[i].fd)) continue;
        char buf[65536];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        const int peer = peers_[fds[i].fd];
        if (n <= 0 || send(peer, buf, size_t(n), MSG_NOSIGNAL) != n) {
          peers_.erase(fds[i].fd);
          peers_.erase(peer);
          close(fds[i].fd);
          close(peer);
        }
      }
    }
  }
  void Accept() {
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
      close(client);
      close(server);
      return;
    }
    peers_[client] = server;
    peers_[server] = client;
  }

  sockaddr_in target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::map<int, int> peers_;  // each socket and the one its bytes go to; the relay's thread only
  std::thread thread_;
};

// All connections lent out: a statement and a transaction give up at pool_wait instead of waiting
// for a release; the pool serves again once one comes back.
TEST_F(MySQLPoolTest, PoolWaitGivesUpAtItsDeadline) {
  auto o = OptionsFor(config());
  o.max_open_conns = 1;
  o.max_idle_conns = 1;
  o.pool_wait = milliseconds(300);
  auto db = pkg::mysql::Open(o).value();

  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread holder([&] {
    (void)db->Transaction([&](pkg::mysql::DB& tx) {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      // Bounded, so that a pool that waits forever fails the test instead of hanging it.
      cv.wait_for(lock, seconds(5), [&] { return release; });
      return tx.Exec("SELECT 1").error();
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  const std::pair<const char*, std::function<pkg::errors::Error()>> callers[] = {
      {"statement", [&] { return db->Exec("SELECT 1").error(); }},
      {"transaction", [&] { return db->Transaction([](pkg::mysql::DB& tx) { return tx.Exec("SELECT 1").error(); }); }},
  };
  for (const auto& [name, call] : callers) {
    const auto start = steady_clock::now();
    const pkg::errors::Error err = call();
    const auto took = steady_clock::now() - start;
    EXPECT_TRUE(err.Is(pkg::mysql::ErrPoolWait)) << name << ": " << err.text();
    EXPECT_GE(took, milliseconds(280)) << name;
    EXPECT_LT(took, milliseconds(1500)) << name;
  }
  EXPECT_EQ(db->Stats().wait_timeouts, 2u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(db->Exec("SELECT 1").ok());
}

// A server that stops answering: every kind of call returns an error by its deadline, the
// connection it held is dropped, and the same pool works again once the server answers.
TEST_F(MySQLPoolTest, CallsToAStoppedServerEndAtTheirDeadlineAndThePoolRecovers) {
  FreezingRelay relay(config().Host, config().Port);
  auto o = OptionsFor(config());
  o.port = relay.port();
  o.max_open_conns = 2;
  o.max_idle_conns = 2;
  o.connect_timeout = seconds(1);
  o.statement_timeout = milliseconds(500);  // the client gives up kStatementGrace later
  const milliseconds statement = o.statement_timeout + pkg::mysql::kStatementGrace;
  struct Case {
    const char* name;
    bool idle_connection;  // one connection made before the server stops; else a new one is dialled
    milliseconds deadline;
    bool statement_timeout;  // the error is ErrStatementTimeout
    std::function<pkg::errors::Error(pkg::mysql::DB&)> call;
  } cases[] = {
      {"statement", true, statement, true, [](pkg::mysql::DB& db) { return db.Exec("SELECT 1").error(); }},
      {"query in a transaction", true, statement, true,
       [](pkg::mysql::DB& db) {
         return db.Transaction([](pkg::mysql::DB& tx) { return tx.QueryRow("SELECT 1").error(); });
       }},
      {"ping", true, milliseconds(400), true, [](pkg::mysql::DB& db) { return db.Ping(milliseconds(400)); }},
      {"dial (no greeting)", false, seconds(1), false,
       [](pkg::mysql::DB& db) { return db.Exec("SELECT 1").error(); }},
  };
  for (const auto& c : cases) {
    o.max_idle_conns = c.idle_connection ? 2 : 0;
    auto opened = pkg::mysql::Open(o);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().text();
    auto db = opened.value();
    ASSERT_TRUE(db->Exec("SELECT 1").ok()) << c.name;
    relay.Freeze();
    const auto start = steady_clock::now();
    const pkg::errors::Error err = c.call(*db);
    const auto took = steady_clock::now() - start;
    relay.Thaw();

    EXPECT_TRUE(err.failed()) << c.name;
    EXPECT_EQ(err.Is(pkg::mysql::ErrStatementTimeout), c.statement_timeout) << c.name << ": " << err.text();
    EXPECT_GE(took, c.deadline - milliseconds(50)) << c.name;
    EXPECT_LT(took, c.deadline + milliseconds(1500)) << c.name;
    EXPECT_EQ(db->Stats().open, 0) << c.name << ": the connection that timed out is dropped";
    EXPECT_EQ(db->Stats().statement_timeouts, c.statement_timeout ? 1u : 0u) << c.name;
    auto again = db->QueryRow("SELECT 1");
    EXPECT_TRUE(again.ok()) << c.name << ": " << again.error().text();
  }
}

// A statement longer than its deadline on a server that answers is stopped by the server: the
// connection stays. Background work gets the longer deadline.
TEST_F(MySQLPoolTest, ServerStopsAStatementAtTheDeadlineOfItsKindOfWork) {
  auto o = OptionsFor(config());
  o.max_open_conns = 1;
  o.max_idle_conns = 1;
  o.statement_timeout = milliseconds(300);
  o.background_statement_timeout = seconds(5);
  auto db = pkg::mysql::Open(o).value();
  const uint64_t session = db->QueryRow("SELECT CONNECTION_ID()")->Uint(0);
  struct Case {
    const char* name;
    bool background;
    bool stopped;
  } cases[] = {{"request", false, true}, {"background", true, false}, {"request again", false, true}};
  for (const auto& c : cases) {
    std::optional<pkg::mysql::BackgroundWork> background;
    if (c.background) background.emplace();
    const auto start = steady_clock::now();
    auto r = db->QueryRow("SELECT SLEEP(1.5)");
    const auto took = steady_clock::now() - start;
    if (c.stopped) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().Is(pkg::mysql::ErrStatementTimeout)) << c.name << ": " << r.error().text();
      EXPECT_LT(took, milliseconds(1200)) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    }
    background.reset();
    EXPECT_EQ(db->QueryRow("SELECT CONNECTION_ID()")->Uint(0), session) << c.name << ": the connection stays";
  }
  EXPECT_EQ(db->Stats().statement_timeouts, 2u);
}

// Server instances on two Galera nodes writing the same row: the one whose write reaches the
// cluster later cannot commit (certification failure or brute-force abort, 1213), and the pool
// decides what its caller sees. Each round forces one such conflict on node 1's side.
class GaleraConflictTest : public internal::database::testing::GaleraTest {
 protected:
  static constexpr int kRounds = 5;

  void SetUp() override {
    GaleraTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(node(0)->Exec("CREATE TABLE counter (id int PRIMARY KEY, n bigint NOT NULL)").ok());
    ASSERT_TRUE(node(0)->Exec("CREATE TABLE writes (id bigint AUTO_INCREMENT PRIMARY KEY, node int NOT NULL)").ok());
    ASSERT_TRUE(node(0)->Exec("INSERT INTO counter VALUES (1, 0)").ok());
    Sync();
  }

  // A read-modify-write of the counter and a row telling who wrote it: both or neither.
  static pkg::errors::Error Increment(pkg::mysql::DB& tx, int64_t node) {
    auto n = tx.QueryRow("SELECT n FROM counter WHERE id = 1 FOR UPDATE");
    if (!n.ok()) return n.error();
    if (auto w = tx.Exec("INSERT INTO writes (node) VALUES (?)", {node}); !w.ok()) return w.error();
    auto u = tx.Exec("UPDATE counter SET n = ? WHERE id = 1", {n->Int(0) + 1});
    return u.ok() ? pkg::errors::Error() : u.error();
  }

  // Node 1's increment with `retry`, kRounds times; in each round, its first attempt has written
  // (uncommitted) when node 2 commits an increment of its own. Node 1's results.
  std::vector<pkg::errors::Error> RoundsOfTransactions(pkg::mysql::Retry retry) {
    std::vector<pkg::errors::Error> results;
    for (int round = 0; round < kRounds; ++round) {
      bool first = true;
      results.push_back(node(0)->Transaction(
          [&](pkg::mysql::DB& tx) {
            if (auto e = Increment(tx, 1); e.failed()) return e;
            if (std::exchange(first, false)) {
              auto other = node(1)->Transaction([](pkg::mysql::DB& tx2) { return Increment(tx2, 2); },
                                                pkg::mysql::Retry::kOnConflict);
              EXPECT_TRUE(other.ok()) << "node 2: " << other.text();
            }
            return pkg::errors::Error();
          },
          retry));
    }
    return results;
  }

  // The counter and the number of rows in `writes`, read on node 1 after it has applied every
  // commit made anywhere before.
  std::pair<int64_t, int64_t> Totals() {
    std::pair<int64_t, int64_t> out{-1, -1};
    Synced(0, [&](pkg::mysql::DB& db) {
      auto row = db.QueryRow("SELECT (SELECT n FROM counter WHERE id = 1), (SELECT COUNT(*) FROM writes)");
      ASSERT_TRUE(row.ok()) << row.error().text();
      out = {row->Int(0), row->Int(1)};
    });
    return out;
  }
};

TEST_F(GaleraConflictTest, RepeatableTransactionRunsAgainAndBothNodesCount) {
  for (const auto& e : RoundsOfTransactions(pkg::mysql::Retry::kOnConflict)) EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(Totals(), std::make_pair(int64_t{2 * kRounds}, int64_t{2 * kRounds})) << "every increment of both nodes, once";
  EXPECT_EQ(node(0)->Stats().conflict_retries, uint64_t{kRounds});
}

TEST_F(GaleraConflictTest, TransactionNotMarkedRepeatableReturnsTheConflictAndWritesNothing) {
  for (const auto& e : RoundsOfTransactions(pkg::mysql::Retry::kNever)) {
    EXPECT_TRUE(e.Is(pkg::mysql::ErrConflict)) << (e.ok() ? "committed" : e.text());
  }
  EXPECT_EQ(Totals(), std::make_pair(int64_t{kRounds}, int64_t{kRounds})) << "only node 2's increments";
  EXPECT_EQ(node(0)->Stats().conflict_retries, 0u);
}

// A single UPDATE on node 1 that sleeps holding the row while node 2 commits an UPDATE of it. The
// server's own retry of an autocommit statement is off for the session (wsrep_retry_autocommit,
// as a cluster may be configured), so the pool's is what saves it.
TEST_F(GaleraConflictTest, AutocommitUpdateThatLostRunsAgain) {
  auto o = options(0);
  o.max_open_conns = 1;
  o.max_idle_conns = 1;
  auto one = pkg::mysql::Open(o);
  ASSERT_TRUE(one.ok()) << one.error().text();
  auto& db = *one.value();
  ASSERT_TRUE(db.Exec("SET SESSION wsrep_retry_autocommit = 0").ok());
  // Long enough for node 2's write to arrive while it sleeps, on a loaded machine too.
  const std::string slow = "UPDATE counter SET n = n + 1 + SLEEP(0.8) WHERE id = 1";
  constexpr int kSlowRounds = 3;
  for (int round = 0; round < kSlowRounds; ++round) {
    std::thread other([&] {
      // Once node 1's statement holds the row and sleeps.
      for (int i = 0; i < 200; ++i) {
        auto busy = node(0)->QueryRow(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep' AND INFO = ?", {slow});
        if (busy.ok() && busy->Int(0) > 0) break;
        std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_TRUE(node(1)->Exec("UPDATE counter SET n = n + 1 WHERE id = 1").ok());
    });
    auto r = db.Exec(slow);
    other.join();
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
  EXPECT_EQ(Totals().first, int64_t{2 * kSlowRounds});
  EXPECT_EQ(db.Stats().conflict_retries, uint64_t{kSlowRounds});
  EXPECT_EQ(db.QueryRow("SELECT @@wsrep_retry_autocommit")->Int(0), 0) << "the session was kept";
}

TEST(MySQLOpenTest, PortOutsideSixteenBitsIsRefusedNotWrapped) {
  // 3306 + 65536 would reach port 3306 if the value were cut to 16 bits.
  for (int64_t port : {int64_t{3306} + 65536, int64_t{-1}}) {
    pkg::mysql::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    auto db = pkg::mysql::Open(o);
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().text().find("invalid port"), std::string::npos) << db.error().text();
  }
}

}  // namespace

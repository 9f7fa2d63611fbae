// Tests of the pooled Redis client against the real test Redis.
#include "pkg/redis/redis.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/database/database.h"
#include "internal/database/testing/fixtures.h"

namespace {

using pkg::redis::Reply;

// Client() builds a second client on the fixture's own configuration but with its own database and
// pool size, so a test can kill, count or flush that client's connections while redis() stays
// untouched as an observer.
class RedisClientTest : public internal::database::testing::RedisTest {
 protected:
  std::shared_ptr<pkg::redis::Client> Client(int64_t db, int64_t pool_size) {
    pkg::redis::Options o = internal::database::RedisOptions(config());
    o.db = db;
    o.pool_size = pool_size;
    return pkg::redis::New(o).value();
  }
};

TEST_F(RedisClientTest, RepliesOfEachType) {
  auto& r = redis();
  ASSERT_TRUE(r->Do({"SET", "k", "值 with spaces"}).ok());
  auto got = r->Do({"GET", "k"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->type, Reply::Type::kString);
  EXPECT_EQ(got->str, "值 with spaces");

  EXPECT_EQ(r->Do({"GET", "missing"})->type, Reply::Type::kNil);
  EXPECT_EQ(r->Incr("n").value(), 1);
  EXPECT_EQ(r->Incr("n").value(), 2);
  ASSERT_TRUE(r->Expire("n", 61).ok());
  EXPECT_EQ(r->Do({"TTL", "n"})->integer, 61);

  ASSERT_TRUE(r->Do({"HSET", "h", "a", "1", "b", "[]"}).ok());
  auto all = r->Do({"HGETALL", "h"});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->type, Reply::Type::kArray);
  EXPECT_EQ(all->elements.size(), 4u);

  const uint64_t errors = r->Errors();
  auto wrong = r->Incr("k");  // not an integer: an error reply, the connection stays usable
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text().find("not an integer"), std::string::npos) << wrong.error().text();
  EXPECT_TRUE(r->Ping().ok());
  // Errors() counts error replies as well as connection failures: the one refused Incr adds
  // exactly one, and the Ping after it adds none.
  EXPECT_EQ(r->Errors(), errors + 1);
}

TEST_F(RedisClientTest, DeadConnectionIsRedialledWithItsDatabase) {
  // Pool size 1 makes the connection whose CLIENT ID is read the only one, so killing that ID
  // through redis() leaves this client with no live connection.
  auto c = Client(3, 1);
  ASSERT_TRUE(c->Do({"SET", "only-in-db3", "x"}).ok());
  auto id = c->Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(redis()->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());

  (void)c->Ping();  // may fail: the command met the dead connection
  auto got = c->Do({"GET", "only-in-db3"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->str, "x") << "SELECT is redone on the new connection";
  // A different ID shows the GET ran on a freshly dialled connection rather than the killed one.
  EXPECT_NE(c->Do({"CLIENT", "ID"})->integer, id->integer);
  // FLUSHDB acts on database 3, the one this client selected, so the key written above is removed.
  ASSERT_TRUE(c->Do({"FLUSHDB"}).ok());
}

TEST_F(RedisClientTest, PoolBoundsConnectionsUnderConcurrency) {
  auto c = Client(0, 2);
  std::vector<std::thread> threads;
  // Six threads each increment 50 times, 300 in all, while the pool holds two connections, so
  // threads outnumber connections and must share them.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(c->Incr("count").ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->Do({"GET", "count"})->str, "300");
  auto list = redis()->Do({"CLIENT", "LIST"});
  ASSERT_TRUE(list.ok());
  size_t conns = 0;
  // Each connection's line in CLIENT LIST carries one "cmd=" field, so counting matches counts
  // connections; p is stepped past each match to find the next.
  for (size_t p = 0; (p = list->str.find("cmd=", p)) != std::string::npos; ++p) ++conns;
  EXPECT_LE(conns, 3u) << "two pooled connections plus the fixture's own\n" << list->str;
}

// New only rejects contradictory options, so an address where nothing listens is accepted; the
// failure appears at the first command, whose error names the address and counts as one error.
TEST(RedisDial, UnreachableServerIsAnError) {
  pkg::redis::Options o;
  o.addr = "127.0.0.1:1";
  auto c = pkg::redis::New(o);
  ASSERT_TRUE(c.ok());
  auto err = c.value()->Ping();
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("127.0.0.1:1"), std::string::npos) << err.text();
  EXPECT_EQ(c.value()->Errors(), 1u);

  // An address without a port is also accepted by New and fails only when a command dials it.
  o.addr = "no-port";
  EXPECT_TRUE(pkg::redis::New(o).value()->Ping().failed());
}

}  // namespace

// Tests of a pool given several nodes (Options::hosts): which node a dial takes, and how the pool
// moves off a node that fails, against the test MariaDB and the test Galera cluster.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/database/testing/fixtures.h"
#include "pkg/mysql/conn.h"
#include "pkg/mysql/mysql.h"
#include "pkg/mysql/testing/galera.h"
#include "tests/support/process.h"

namespace {

using internal::database::testing::OptionsFor;
using namespace std::chrono;

// Whether a node may take statements, from what it reports.
TEST(WsrepStateTest, OnlyAReadyPrimarySyncedNodeThatTakesQueriesIsUsable) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  const Vars synced = {{"WSREP_ON", "ON"},
                       {"WSREP_CLUSTER_STATUS", "Primary"},
                       {"WSREP_LOCAL_STATE_COMMENT", "Synced"},
                       {"WSREP_READY", "ON"},
                       {"WSREP_REJECT_QUERIES", "NONE"}};
  auto with = [&](const std::string& name, const std::string& value) {
    Vars v = synced;
    for (auto& [k, val] : v) {
      if (k == name) val = value;
    }
    return v;
  };
  const struct {
    Vars vars;
    std::string why;  // empty: usable
  } cases[] = {
      {synced, ""},
      {{{"wsrep_on", "on"}, {"wsrep_cluster_status", "Primary"}, {"wsrep_local_state_comment", "Synced"},
        {"wsrep_ready", "ON"}},
       ""},  // names in any case; a server without wsrep_reject_queries
      // A server built with wsrep that does not run it says it is not ready and disconnected.
      {{{"WSREP_ON", "OFF"}, {"WSREP_CLUSTER_STATUS", "Disconnected"}, {"WSREP_READY", "OFF"}}, ""},
      {{}, ""},  // no wsrep at all
      {with("WSREP_CLUSTER_STATUS", "non-Primary"), "non-primary: wsrep_cluster_status=non-Primary"},
      {with("WSREP_LOCAL_STATE_COMMENT", "Donor/Desynced"), "not synced: wsrep_local_state_comment=Donor/Desynced"},
      {with("WSREP_LOCAL_STATE_COMMENT", "Joining: receiving State Transfer"),
       "not synced: wsrep_local_state_comment=Joining: receiving State Transfer"},
      {with("WSREP_READY", "OFF"), "not ready: wsrep_ready=OFF"},
      {with("WSREP_REJECT_QUERIES", "ALL_KILL"), "rejects queries: wsrep_reject_queries=ALL_KILL"},
      {{{"WSREP_ON", "ON"}}, "non-primary: wsrep_cluster_status=(none)"},
  };
  for (const auto& c : cases) {
    std::string vars;
    for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
    EXPECT_EQ(pkg::mysql::detail::WsrepUnusable(c.vars), c.why) << vars;
  }
}

TEST(NodeListOpenTest, ABadListIsRefusedBeforeAnyDial) {
  const struct {
    std::vector<std::string> hosts;
    std::string host;
    std::string error;
  } cases[] = {
      {{"127.0.0.1:3306", "db"}, "", "mysql: node address \"db\" is not host:port"},
      {{"127.0.0.1:70000"}, "", "mysql: node address \"127.0.0.1:70000\" is not host:port"},
      {{"127.0.0.1:3306"}, "127.0.0.1", "mysql: give host and port, or hosts, not both"},
  };
  for (const auto& c : cases) {
    pkg::mysql::Options o;
    o.hosts = c.hosts;
    o.host = c.host;
    auto db = pkg::mysql::Open(o);
    ASSERT_FALSE(db.ok()) << c.error;
    EXPECT_EQ(db.error().text(), c.error);
  }
}

// A port that accepts connections and never greets: a dial to it times out.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Plain MariaDB (no wsrep) behind a list whose first entries do not answer.
class NodeListTest : public internal::database::testing::MySQLTest {};

TEST_F(NodeListTest, DialTakesTheFirstNodeThatAnswersAndStartsThereNextTime) {
  SilentListener silent;
  const std::string closed = "127.0.0.1:" + std::to_string(tests::support::FreePort());
  const std::string server = config().Host + ":" + std::to_string(config().Port);
  const struct {
    const char* name;
    std::vector<std::string> hosts;
    uint64_t switches;              // after five dials
    std::vector<std::string> why;  // empty: opens; else in the error, in this order
  } cases[] = {
      {"first refuses", {closed, server}, 1, {}},
      {"first never greets", {silent.addr(), server}, 1, {}},
      {"one node", {server}, 0, {}},
      {"none answers", {closed, silent.addr()}, 0,
       {"mysql: no usable node (", closed + ": refused or unreachable (Error 2002)",
        silent.addr() + ": timed out after 1 s (Error 2013)"}},
  };
  for (const auto& c : cases) {
    auto o = OptionsFor(config());
    o.host.clear();
    o.port = 0;
    o.hosts = c.hosts;
    o.max_idle_conns = 0;  // every statement dials
    o.connect_timeout = seconds(1);
    auto db = pkg::mysql::Open(o);
    if (!c.why.empty()) {
      ASSERT_FALSE(db.ok()) << c.name;
      EXPECT_TRUE(db.error().Is(pkg::mysql::ErrNoUsableNode)) << c.name << ": " << db.error().text();
      size_t at = 0;
      for (const auto& w : c.why) {
        at = db.error().text().find(w, at);
        ASSERT_NE(at, std::string::npos) << c.name << ": no \"" << w << "\" in order in " << db.error().text();
      }
      continue;
    }
    ASSERT_TRUE(db.ok()) << c.name << ": " << db.error().text();
    // The node found good is dialled first from then on: no second wait for the silent one.
    const auto start = steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      auto r = db.value()->QueryRow("SELECT DATABASE()");
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->String(0), config().Database) << c.name;
    }
    EXPECT_LT(steady_clock::now() - start, milliseconds(900)) << c.name;
    EXPECT_EQ(db.value()->Stats().node_switches, c.switches) << c.name;
  }
}

class GaleraNodesTest : public pkg::mysql::testing::GaleraTest {
 protected:
  using Cluster = pkg::mysql::testing::GaleraCluster;
  static std::string NodeOf(pkg::mysql::DB& db, const char* sql) {
    auto r = db.QueryRow(sql);
    return r.ok() ? r->String(0) : "error: " + r.error().text();
  }
};

TEST_F(GaleraNodesTest, DialPassesOverNodesThatAreNotUsable) {
  Cluster& g = galera();
  const auto& hosts = g.hosts();
  const struct {
    const char* name;
    std::function<void()> fault;
    std::vector<std::string> why;  // in the error, in this order; empty: opens on the second node
  } cases[] = {
      {"desynced", [&] { g.Desync(0); }, {}},
      {"rejecting queries", [&] { g.RejectQueries(0); }, {}},
      {"stopped", [&] { g.Stop(0); }, {}},
      {"none usable",
       [&] {
         g.Desync(0);
         g.RejectQueries(1);
         g.Stop(2);
       },
       {"mysql: no usable node (", hosts[0] + ": not synced: wsrep_local_state_comment=Donor/Desynced; ",
        hosts[1] + ": rejects queries: wsrep_reject_queries=ALL; ", hosts[2] + ": timed out after 1 s"}},
  };
  for (const auto& c : cases) {
    c.fault();
    if (HasFatalFailure()) return;
    auto db = pkg::mysql::Open(g.NodesOptions(hosts));
    if (c.why.empty()) {
      ASSERT_TRUE(db.ok()) << c.name << ": " << db.error().text();
      EXPECT_EQ(NodeOf(*db.value(), "SELECT @@wsrep_node_name"), Cluster::NodeName(1)) << c.name;
      EXPECT_EQ(db.value()->Stats().node_switches, 1u) << c.name;
    } else {
      ASSERT_FALSE(db.ok()) << c.name;
      EXPECT_TRUE(db.error().Is(pkg::mysql::ErrNoUsableNode)) << c.name;
      size_t at = 0;
      for (const auto& w : c.why) {
        at = db.error().text().find(w, at);
        ASSERT_NE(at, std::string::npos) << c.name << ": no \"" << w << "\" in order in " << db.error().text();
      }
    }
    g.Restore();
  }
}

// The pool holds idle connections to a node when it goes away: at most the statement that meets
// the failure fails, and the next ones run on another node.
TEST_F(GaleraNodesTest, IdleConnectionsToANodeThatLeftAreDroppedAndStatementsMoveOn) {
  Cluster& g = galera();
  {
    auto db = pkg::mysql::Open(g.NodesOptions(g.hosts())).value();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (id int PRIMARY KEY)").ok());
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  }
  const struct {
    const char* name;
    std::function<void()> fault;
    int failures;  // of the statements after the fault
  } cases[] = {
      // The server's end closes the sockets: seen without a round trip, nothing fails.
      {"killed", [&] { g.Kill(0); }, 0},
      // Nothing tells until a statement overruns its deadline; the idle siblings go with it.
      {"stopped", [&] { g.Stop(0); }, 1},
      // The statement answered 1047 fails; the idle siblings go with its connection.
      {"rejecting queries", [&] { g.RejectQueries(0); }, 1},
  };
  for (const auto& c : cases) {
    auto db = pkg::mysql::Open(g.NodesOptions(g.hosts())).value();
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) {
      users.emplace_back([&] {
        EXPECT_EQ(NodeOf(*db, "SELECT @@wsrep_node_name FROM t WHERE SLEEP(0.3) = 0"), Cluster::NodeName(0));
      });
    }
    for (auto& u : users) u.join();
    ASSERT_EQ(db->Stats().open, 3) << c.name << ": three idle connections to the first node";

    c.fault();
    if (HasFatalFailure()) return;
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
      const std::string node = NodeOf(*db, "SELECT @@wsrep_node_name FROM t");
      if (node.starts_with("error: ")) {
        ++failures;
      } else {
        EXPECT_NE(node, Cluster::NodeName(0)) << c.name << ", statement " << i;
      }
    }
    EXPECT_EQ(failures, c.failures) << c.name;
    EXPECT_EQ(db->Stats().node_switches, 1u) << c.name;
    EXPECT_EQ(db->Stats().open, 1) << c.name << ": only the connection to the new node is left";
    db.reset();
    g.Restore();
  }
}

}  // namespace

// The Galera test cluster: node faults made and undone, the cluster waited for until whole.
#include "pkg/mysql/testing/galera.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace pkg::mysql::testing {

namespace {

// An unset variable reads as an empty string, the same as one set to "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using namespace std::chrono;

}  // namespace

std::unique_ptr<GaleraCluster> GaleraCluster::FromEnv() {
  const std::string hosts = Env("TEST_GALERA_HOSTS");
  // No hosts means no cluster; GaleraTest then skips the test.
  if (hosts.empty()) return nullptr;
  std::unique_ptr<GaleraCluster> c(new GaleraCluster);
  c->dir_ = Env("TEST_GALERA_DIR");
  c->user_ = Env("TEST_GALERA_USER");
  c->password_ = Env("TEST_GALERA_PASSWORD");
  std::istringstream in(hosts);
  for (std::string h; std::getline(in, h, ',');) c->hosts_.push_back(h);
  // EXPECT rather than ASSERT, so a wrong count is reported but setup still goes on.
  EXPECT_EQ(c->hosts_.size(), 3u) << hosts;
  // Restore also sizes the four fault vectors to the host count, which Desync, RejectQueries, Stop
  // and Kill index without a bounds check.
  c->Restore();  // an earlier test's fault must not leak into this one
  static std::atomic<int> counter{0};
  // A unique name per process and per cluster object, e.g. "g_4242_0" then "g_4242_1".
  c->database_ = "g_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto node = c->Node(0);
  EXPECT_TRUE(node && node->Exec("CREATE DATABASE `" + c->database_ + "` CHARACTER SET utf8mb4").ok())
      << "node 0 does not answer";
  return c;
}

GaleraCluster::~GaleraCluster() {
  Restore();
  // Best effort: the result of the drop is ignored.
  if (auto node = Node(0)) (void)node->Exec("DROP DATABASE IF EXISTS `" + database_ + "`");
}

void GaleraCluster::Restore() {
  const size_t n = hosts_.size();
  for (size_t i = 0; i < n; ++i) {
    // SIGCONT comes first so that stopped nodes run again before the checks below.
    if (i < stopped_.size() && stopped_[i]) kill(Pid(i), SIGCONT);
    if (i < killed_.size() && killed_[i]) {
      // The scripts' own start: the crashed node's position recovered, then IST, until Synced.
      const std::string cmd = "bash -c 'source \"" SOURCE_DIR "/scripts/lib/cluster.sh\" && CLUSTER_DIR=\"" +
                              dir_ + "\" && CLUSTER_BASE_PORT=$(cat \"" + dir_ + "/base_port\") && galera_start " +
                              std::to_string(i + 1) + "' >/dev/null";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << "restarting node " << i << ": " << cmd;
    }
  }
  // A second pass, after the restarts, so that SET GLOBAL reaches nodes that are answering again.
  for (size_t i = 0; i < n; ++i) {
    const bool desynced = i < desynced_.size() && desynced_[i];
    const bool rejecting = i < rejecting_.size() && rejecting_[i];
    if (!desynced && !rejecting) continue;
    auto node = Node(i);
    EXPECT_TRUE(node) << "node " << i << " does not answer";
    if (!node) continue;
    if (desynced) {
      EXPECT_TRUE(node->Exec("SET GLOBAL wsrep_desync = OFF").ok());
    }
    if (rejecting) {
      EXPECT_TRUE(node->Exec("SET GLOBAL wsrep_reject_queries = NONE").ok());
    }
  }
  // The flags are cleared whether or not each undo succeeded.
  desynced_.assign(n, false);
  rejecting_.assign(n, false);
  stopped_.assign(n, false);
  killed_.assign(n, false);
  WaitSynced();
}

Options GaleraCluster::NodesOptions(const std::vector<std::string>& hosts) const {
  Options o;
  o.hosts = hosts;
  o.database = database_;
  o.username = user_;
  o.password = password_;
  // Small pools and short deadlines, so a faulted node makes a test fail fast instead of hanging.
  o.max_open_conns = 4;
  o.max_idle_conns = 4;
  o.connect_timeout = seconds(1);
  o.statement_timeout = milliseconds(500);
  return o;
}

std::shared_ptr<DB> GaleraCluster::Node(size_t i) const {
  Options o;
  const size_t colon = hosts_[i].rfind(':');
  o.host = hosts_[i].substr(0, colon);
  o.port = std::atoll(hosts_[i].c_str() + colon + 1);
  o.username = user_;
  o.password = password_;
  o.max_open_conns = 1;
  o.max_idle_conns = 1;
  o.connect_timeout = seconds(2);
  auto db = Open(o);
  return db.ok() ? db.value() : nullptr;
}

void GaleraCluster::Desync(size_t i) {
  auto node = Node(i);
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->Exec("SET GLOBAL wsrep_desync = ON").ok());
  // The flag is set only once the statement succeeded, because a failed ASSERT returns early.
  desynced_[i] = true;
}

void GaleraCluster::RejectQueries(size_t i) {
  auto node = Node(i);
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->Exec("SET GLOBAL wsrep_reject_queries = ALL").ok());
  rejecting_[i] = true;
}

void GaleraCluster::Stop(size_t i) {
  ASSERT_EQ(kill(Pid(i), SIGSTOP), 0);
  stopped_[i] = true;
}

void GaleraCluster::Kill(size_t i) {
  const pid_t pid = Pid(i);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Marked before the wait, so Restore restarts the node even if it lingers.
  killed_[i] = true;
  // Gone (its port refuses) once the process is reaped by whoever started it.
  for (int n = 0; n < 200 && kill(pid, 0) == 0; ++n) std::this_thread::sleep_for(milliseconds(25));
}

pid_t GaleraCluster::Pid(size_t i) const {
  // Node i's pid file lives in galera-(i+1), the scripts' numbering.
  std::ifstream in(dir_ + "/galera-" + std::to_string(i + 1) + "/mysqld.pid");
  pid_t pid = 0;
  in >> pid;
  EXPECT_GT(pid, 0) << "no pid file for node " << i;
  return pid;
}

// Every node Synced in a cluster of all of them (a node let go after SIGSTOP may have been
// evicted meanwhile and rejoin by IST).
void GaleraCluster::WaitSynced() {
  // One deadline covers all nodes together: 120 s in total, not 120 s per node.
  const auto until = steady_clock::now() + seconds(120);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    for (;;) {
      if (auto node = Node(i)) {
        auto rows = node->Query(
            "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
            "('WSREP_CLUSTER_SIZE', 'WSREP_LOCAL_STATE_COMMENT') ORDER BY VARIABLE_NAME");
        // ORDER BY puts WSREP_CLUSTER_SIZE in row 0 and WSREP_LOCAL_STATE_COMMENT in row 1. Values
        // are compared as text, so three hosts need "3".
        if (rows.ok() && rows->size() == 2 && rows->at(0).String(1) == std::to_string(hosts_.size()) &&
            rows->at(1).String(1) == "Synced") {
          break;
        }
      }
      if (steady_clock::now() > until) {
        ADD_FAILURE() << "node " << i << " not Synced in a cluster of " << hosts_.size() << " within 120 s";
        // After a time-out, the remaining nodes are not checked.
        return;
      }
      // Each attempt opens a fresh single-connection pool, so a node that was restarted is reached
      // anew.
      std::this_thread::sleep_for(milliseconds(250));
    }
  }
}

}  // namespace pkg::mysql::testing

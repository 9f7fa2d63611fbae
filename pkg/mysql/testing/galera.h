// The three-node Galera cluster of scripts/test-services.sh start-galera, for tests that take a
// node away (stop, kill, desync, reject queries) and must leave the cluster whole afterwards.
//
//   class MyTest : public pkg::mysql::testing::GaleraTest {};
//   TEST_F(MyTest, X) { galera().Desync(0); ... }  // TearDown brings every node back, drops the database
//
// Skips when TEST_GALERA_HOSTS is not set (make test sets it). GaleraCluster alone serves a
// fixture that has another base.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/mysql/mysql.h"

namespace pkg::mysql::testing {

class GaleraCluster {
 public:
  // The cluster TEST_GALERA_* describe, all nodes Synced and a fresh database made; nullptr when
  // the variables are not set.
  static std::unique_ptr<GaleraCluster> FromEnv();
  // Restores every node and drops the database.
  ~GaleraCluster();

  static constexpr const char* kSkipMessage =
      "TEST_GALERA_HOSTS not set: start the Galera cluster first (make test, or "
      "eval \"$(scripts/test-services.sh start-galera DIR)\")";

  // "127.0.0.1:port" of node i (0-based; the scripts number them from 1).
  const std::vector<std::string>& hosts() const { return hosts_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& database() const { return database_; }
  // wsrep_node_name of node i ("node-1" is node 0).
  static std::string NodeName(size_t i) { return "node-" + std::to_string(i + 1); }
  // Pool settings for `hosts` in that order, on the database, with short deadlines.
  Options NodesOptions(const std::vector<std::string>& hosts) const;
  // A pool on node i alone, without a database, for SET GLOBAL and the state; nullptr when the
  // node does not answer.
  std::shared_ptr<DB> Node(size_t i) const;

  // Ways to make node i unusable; each is undone by Restore.
  void Desync(size_t i);         // wsrep_desync=ON: Donor/Desynced, still answering
  void RejectQueries(size_t i);  // wsrep_reject_queries=ALL: 1047 to statements on tables
  void Stop(size_t i);           // SIGSTOP: accepts TCP connections, answers nothing
  void Kill(size_t i);           // SIGKILL: refuses; Restore starts it again
  // Undoes every fault made so far and waits until all nodes are Synced in one cluster.
  void Restore();

 private:
  GaleraCluster() = default;
  pid_t Pid(size_t i) const;
  void WaitSynced();

  std::string dir_, user_, password_, database_;
  std::vector<std::string> hosts_;
  std::vector<bool> desynced_, rejecting_, stopped_, killed_;
};

class GaleraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = GaleraCluster::FromEnv();
    if (!cluster_) GTEST_SKIP() << GaleraCluster::kSkipMessage;
  }
  void TearDown() override { cluster_.reset(); }
  GaleraCluster& galera() { return *cluster_; }

 private:
  std::unique_ptr<GaleraCluster> cluster_;
};

}  // namespace pkg::mysql::testing

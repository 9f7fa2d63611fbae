// Fixtures for tests against the real MariaDB and Redis, and the forked-child runner.
#include "internal/database/testing/fixtures.h"

#include "internal/database/database.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

namespace {
// A forked child has the parent's heap but not its threads (say, a test's helper process
// readers): what those threads hold looks leaked to LeakSanitizer when the child exits, and its
// report would replace the exit code the test is about.
std::atomic<bool> in_forked_child{false};
}  // namespace

// LeakSanitizer calls this hook at exit and skips its leak check when it returns nonzero.
// RunForked sets the flag only in the child, so the parent test process is still checked.
extern "C" int __lsan_is_turned_off() { return in_forked_child.load() ? 1 : 0; }

namespace internal::database::testing {

namespace {

// An unset variable and one set to the empty string both give "". The TEST_* checks below
// therefore treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Joins the process id, a per-process counter and 32 random bits as t_<pid>_<counter>_<8 hex
// digits>. Concurrent test processes and repeated calls in one process then get different names.
// The result holds only letters, digits and underscores, so the backtick quoting in CREATE and
// DROP DATABASE needs no escaping.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "t_%d_%d_%08x", static_cast<int>(getpid()), counter++, rd());
  return buf;
}

// Appended after the names of the missing variables in every GTEST_SKIP message of this file.
constexpr const char* kSkipMessage =
    " not set: start the test services first (make test, or "
    "eval \"$(scripts/test-services.sh start DIR)\")";

}  // namespace

// Host and port must both be non-empty; user and password may be empty. A non-numeric port becomes
// 0 through atoll.
std::optional<config::MySQLConfig> TestMySQLServer() {
  if (Env("TEST_MYSQL_HOST").empty() || Env("TEST_MYSQL_PORT").empty()) return std::nullopt;
  config::MySQLConfig c;
  c.Host = Env("TEST_MYSQL_HOST");
  c.Port = std::atoll(Env("TEST_MYSQL_PORT").c_str());
  c.Username = Env("TEST_MYSQL_USER");
  c.Password = Env("TEST_MYSQL_PASSWORD");
  c.MaxOpenConns = 10;
  c.MaxIdleConns = 5;
  return c;
}

std::optional<config::RedisConfig> TestRedis() {
  if (Env("TEST_REDIS_ADDR").empty()) return std::nullopt;
  config::RedisConfig c;
  c.Addr = Env("TEST_REDIS_ADDR");
  c.Password = Env("TEST_REDIS_PASSWORD");
  c.PoolSize = 4;
  return c;
}

pkg::mysql::Options OptionsFor(const config::MySQLConfig& cfg) {
  return MySQLOptions(cfg, "info");
}

// The order matters: CreateDatabase runs its CREATE DATABASE on server_, so the server pool must
// be open first. GTEST_SKIP and a failed ASSERT both return from SetUp, and TearDown still runs,
// which is why TearDown checks server_.
void MySQLTest::SetUp() {
  auto server = TestMySQLServer();
  if (!server) GTEST_SKIP() << "TEST_MYSQL_HOST/TEST_MYSQL_PORT" << kSkipMessage;
  auto admin = pkg::mysql::Open(OptionsFor(*server));
  ASSERT_TRUE(admin.ok()) << admin.error().text();
  server_ = admin.value();
  cfg_ = CreateDatabase();
  auto pool = pkg::mysql::Open(OptionsFor(cfg_));
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  db_ = pool.value();
}

// Dereferences TestMySQLServer() without a check, so it may only be called after SetUp has got
// past its skip. The name is recorded even when CREATE fails (EXPECT, not ASSERT), and TearDown's
// DROP DATABASE IF EXISTS accepts a database that was never made.
config::MySQLConfig MySQLTest::CreateDatabase() {
  config::MySQLConfig c = *TestMySQLServer();
  c.Database = UniqueName();
  auto r = server_->Exec("CREATE DATABASE `" + c.Database + "` CHARACTER SET utf8mb4");
  EXPECT_TRUE(r.ok()) << r.error().text();
  created_.push_back(c.Database);
  return c;
}

// Releases the test's own pool, then drops every database made in this test. A skipped test has no
// server_ and drops nothing.
void MySQLTest::TearDown() {
  db_.reset();
  if (!server_) return;
  for (const auto& name : created_) {
    auto r = server_->Exec("DROP DATABASE IF EXISTS `" + name + "`");
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
}

namespace {

// The nodes of TEST_GALERA_HOSTS ("host:port,host:port,..."), as options without a database.
// Polls `done` every 50 ms for up to 10 s.
bool Eventually(const std::function<bool()>& done) {
  // 200 tries at 50 ms apart give at most about 10 s. It returns true on the first success,
  // without a further sleep.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

// For each host, in order: the node must answer, then it must list the cluster's database within
// Eventually's 10 s, and only then is a pool opened on that host alone. options_ and pools_ grow
// together, so index i refers to the same node in both.
void GaleraTest::SetUp() {
  cluster_ = pkg::mysql::testing::GaleraCluster::FromEnv();
  if (!cluster_) GTEST_SKIP() << pkg::mysql::testing::GaleraCluster::kSkipMessage;
  for (size_t i = 0; i < cluster_->hosts().size(); ++i) {
    auto node = cluster_->Node(i);
    ASSERT_TRUE(node) << cluster_->hosts()[i] << " does not answer";
    ASSERT_TRUE(Eventually([&] {
      auto n = node->QueryRow("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
                              {cluster_->database()});
      return n.ok() && n->Int(0) == 1;
    })) << "node " << i + 1 << " never saw the database";
    // The shipped deadlines: these pools stand for server instances.
    pkg::mysql::Options o = cluster_->NodesOptions({cluster_->hosts()[i]});
    // A default-constructed Options supplies the default connect and statement deadlines that
    // replace those from NodesOptions.
    const pkg::mysql::Options shipped;
    o.connect_timeout = shipped.connect_timeout;
    o.statement_timeout = shipped.statement_timeout;
    o.max_open_conns = 10;
    o.max_idle_conns = 5;
    auto pool = pkg::mysql::Open(o);
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    options_.push_back(o);
    pools_.push_back(pool.value());
  }
}

// Runs inside one transaction so that every statement uses the same connection and the session
// variable applies to the reads that follow. SELECT 1 is the first read that waits for the node to
// catch up, and the variable is set back to 0 before the connection is returned.
void GaleraTest::Synced(size_t i, const std::function<void(pkg::mysql::DB&)>& read) {
  auto err = node(i)->Transaction([&](pkg::mysql::DB& tx) {
    // The wait happens at the first read; the connection goes back to the pool as it came.
    if (auto on = tx.Exec("SET SESSION wsrep_sync_wait = 1"); !on.ok()) return on.error();
    if (auto first = tx.QueryRow("SELECT 1"); !first.ok()) return first.error();
    read(tx);
    auto off = tx.Exec("SET SESSION wsrep_sync_wait = 0");
    return off.ok() ? pkg::errors::Error() : off.error();
  });
  ASSERT_TRUE(err.ok()) << "node " << i + 1 << ": " << err.text();
}

void GaleraTest::Sync() {
  for (size_t i = 0; i < nodes(); ++i) Synced(i, [](pkg::mysql::DB&) {});
}

// Clears the node pools before resetting the cluster object.
void GaleraTest::TearDown() {
  pools_.clear();
  cluster_.reset();  // drops the database
}

// FLUSHDB empties only the client's selected database before each test; other databases on the
// server stay as they are.
void RedisTest::SetUp() {
  auto cfg = TestRedis();
  if (!cfg) GTEST_SKIP() << "TEST_REDIS_ADDR" << kSkipMessage;
  cfg_ = *cfg;
  auto client = pkg::redis::New(RedisOptions(cfg_));
  ASSERT_TRUE(client.ok()) << client.error().text();
  redis_ = client.value();
  auto flushed = redis_->Do({"FLUSHDB"});
  ASSERT_TRUE(flushed.ok()) << flushed.error().text();
}

// A skipped SetUp leaves redis_ null, so nothing is closed.
void RedisTest::TearDown() {
  if (redis_) redis_->Close();
}

// If pipe or fork fails, the result keeps its defaults: exit_code -1, signal 0, not timed out, no
// output. The fflush before fork keeps buffered parent output from being written a second time by
// the child. Only stdout goes into the pipe; stderr is not captured. The child ends with _exit, so
// no exit handlers run after fn.
ForkResult RunForked(const std::function<void()>& fn, std::chrono::seconds timeout) {
  ForkResult res;
  int fds[2];
  if (pipe(fds) != 0) return res;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return res;
  }
  if (pid == 0) {
    in_forked_child = true;
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    fn();
    std::fflush(nullptr);
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child's copy is closed.
  // Otherwise the loop would wait for the full timeout.
  close(fds[1]);
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    // A poll timeout or error goes back to the top, where the remaining time is computed again and
    // the child is killed once it reaches zero.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    // A return of 0 (end of file, when the child has exited or closed stdout) or a read error ends
    // the capture.
    if (got <= 0) break;
    res.out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  // Also reaps a child killed at the deadline. That child reports WIFSIGNALED with SIGKILL, so
  // exit_code stays -1.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

// _exit does not flush stdio buffers, so anything printed must be flushed first or it never
// reaches RunForked's pipe.
void ExitChild(int code) {
  std::fflush(nullptr);
  _exit(code);
}

// getline splits on '\n'. A final line without a newline is still checked, and a trailing newline
// adds no empty line. An empty needle matches every line, because find("") returns 0.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace internal::database::testing

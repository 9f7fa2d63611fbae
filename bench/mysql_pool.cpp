// Throughput of the MySQL pool: one-row selects and 100-row inserts, from 1 and 8 threads.
// Usage: eval "$(scripts/test-services.sh start DIR)"; build/bench/bench_mysql_pool
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mysql/mysql.h"

namespace {

// An unset variable comes back as an empty string, which main's guard and the Options fields rely
// on; for example, std::atoll("") gives port 0.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

template <class F>
void Run(const char* what, int threads, int per_thread, int rows_per_op, F op) {
  // The clock starts before the threads are created, so thread start-up and join are counted in
  // the rate.
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // The atomic counter lets every thread count its own failures; failed calls still count
        // toward ops in the rate figures.
        if (!op(t, i)) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With 8 threads at 50 inserts each and 100 rows per insert, 0.5 s gives 800 ops/s and 80000
  // rows/s.
  double ops = static_cast<double>(threads) * per_thread;
  std::printf("%-24s threads=%d  %8.0f ops/s  %8.0f rows/s  failures=%d\n", what, threads, ops / secs,
              ops * rows_per_op / secs, failures.load());
}

}  // namespace

int main() {
  if (Env("TEST_MYSQL_HOST").empty()) {
    std::fprintf(stderr, "TEST_MYSQL_* not set: eval \"$(scripts/test-services.sh start DIR)\" first\n");
    return 2;
  }
  pkg::mysql::Options o;
  o.host = Env("TEST_MYSQL_HOST");
  o.port = std::atoll(Env("TEST_MYSQL_PORT").c_str());
  o.username = Env("TEST_MYSQL_USER");
  o.password = Env("TEST_MYSQL_PASSWORD");
  // The pool allows 16 open connections, more than the 8 threads used below.
  o.max_open_conns = 16;
  o.max_idle_conns = 16;
  // This first pool has no database selected, so it can drop and recreate bench_pool.
  auto admin = pkg::mysql::Open(o).value();
  (void)admin->Exec("DROP DATABASE IF EXISTS bench_pool");
  (void)admin->Exec("CREATE DATABASE bench_pool CHARACTER SET utf8mb4");
  o.database = "bench_pool";
  auto db = pkg::mysql::Open(o).value();
  (void)db->Exec("CREATE TABLE e (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, device_id varchar(64), "
                 "name varchar(64), props json, received_at datetime(3), INDEX (received_at))");

  std::string insert = "INSERT INTO e (device_id, name, props, received_at) VALUES ";
  // The first row group gets no leading comma; this gives 100 groups of four placeholders.
  for (int r = 0; r < 100; ++r) insert += r ? ",(?,?,?,?)" : "(?,?,?,?)";
  std::vector<pkg::mysql::Value> args;
  for (int r = 0; r < 100; ++r) {
    args.emplace_back(std::string("bench-device"));
    args.emplace_back(std::string("level_up"));
    args.emplace_back(std::string(R"({"level":3})"));
    // The arguments are built once and reused by every insert, so each insert writes the same 100
    // rows with the same timestamp.
    args.emplace_back(pkg::mysql::Time{std::chrono::system_clock::now()});
  }
  // Dividing the counts keeps the totals fixed at 4000 selects and 400 inserts: 8 threads do 500
  // and 50 each.
  for (int threads : {1, 8}) {
    Run("SELECT ? (one row)", threads, 4000 / threads, 1,
        [&](int, int i) { return db->QueryRow("SELECT ?", {int64_t{i}}).ok(); });
    Run("INSERT 100 rows", threads, 400 / threads, 100, [&](int, int) { return db->Exec(insert, args).ok(); });
  }
  (void)admin->Exec("DROP DATABASE bench_pool");
  return 0;
}

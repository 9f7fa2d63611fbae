// The connection pool behind DB: limits, lifetime, replacement of broken connections, statement log.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "pkg/mysql/conn.h"

namespace pkg::mysql {

const errors::Error ErrNoRows = errors::Error::New("sql: no rows in result set");
const errors::Error ErrDuplicateKey = errors::Error::New("mysql: duplicate key");

namespace {

using detail::Conn;
using Clock = std::chrono::steady_clock;

constexpr auto kSlowStatement = std::chrono::milliseconds(200);

const errors::Error ErrPoolTimeout =
    errors::Error::New("mysql: timed out waiting for a free connection");

// One line per statement on standard output. Only the statement text and the number of bound
// values are shown: values may be password hashes or other secrets.
void LogStatement(std::string_view sql, size_t nargs, std::chrono::nanoseconds took,
                  const errors::Error& err, uint64_t rows) {
  std::string flat;
  flat.reserve(sql.size());
  bool space = false;
  for (char c : sql) {
    bool ws = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (ws) {
      space = !flat.empty();
      continue;
    }
    if (space) flat.push_back(' ');
    space = false;
    flat.push_back(c);
  }
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  char dur[32];
  std::snprintf(dur, sizeof dur, "%.3fms", static_cast<double>(took.count()) / 1e6);

  std::string line = "[mysql] ";
  line += stamp;
  line += " | ";
  line += dur;
  if (err.failed()) {
    line += " | FAILED: " + err.text();
  } else {
    if (took >= kSlowStatement) line += " | SLOW >= 200ms";
    line += " | rows " + std::to_string(rows);
  }
  line += " | args " + std::to_string(nargs) + " | " + flat + "\n";
  // One write per line so lines from parallel statements never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

class Pool final : public DB {
 public:
  explicit Pool(Options opts) : opts_(std::move(opts)) {}

  ~Pool() override {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

  errors::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    Conn::Outcome out = Run(sql, args, nullptr, false);
    if (out.err.failed()) return out.err;
    return out.exec;
  }

  errors::Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args) override {
    std::vector<Row> rows;
    Conn::Outcome out = Run(sql, args, &rows, false);
    if (out.err.failed()) return out.err;
    return rows;
  }

  errors::Result<Row> QueryRow(std::string_view sql, const std::vector<Value>& args) override {
    std::vector<Row> rows;
    Conn::Outcome out = Run(sql, args, &rows, true);
    if (out.err.failed()) return out.err;
    return std::move(rows.front());
  }

  errors::Error Ping(std::chrono::milliseconds deadline) override {
    detail::EnsureThreadInit();
    auto until = Clock::now() + deadline;
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto got = Acquire(until, attempt >= 2, &reused);
      if (!got.ok()) return got.error();
      std::unique_ptr<Conn> conn = std::move(got.value());
      Conn::Outcome out = conn->Ping();
      Release(std::move(conn), out.broken);
      if (out.err.ok() || !reused) return out.err;
    }
  }

  void SetStatementLog(bool enabled) override { log_enabled_.store(enabled); }

 private:
  // A statement that fails while being prepared on a pooled connection that turns out to be
  // dead ran nowhere, so it is retried on another (after two, a freshly dialled) connection.
  Conn::Outcome Run(std::string_view sql, const std::vector<Value>& args, std::vector<Row>* rows,
                    bool want_row) {
    detail::EnsureThreadInit();
    auto start = Clock::now();
    Conn::Outcome out;
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto got = Acquire(std::nullopt, attempt >= 2, &reused);
      if (!got.ok()) {
        out = Conn::Outcome{};
        out.err = got.error();
        break;
      }
      std::unique_ptr<Conn> conn = std::move(got.value());
      if (rows) rows->clear();
      out = conn->Run(sql, args, rows);
      Release(std::move(conn), out.broken);
      if (out.err.ok() || !(out.broken && out.before_execute && reused)) break;
    }
    if (out.err.ok() && want_row && rows->empty()) out.err = ErrNoRows;
    auto took = Clock::now() - start;
    if (log_enabled_.load() && (opts_.log_all_statements || out.err.failed() || took >= kSlowStatement)) {
      LogStatement(sql, args.size(), took, out.err, rows ? rows->size() : out.exec.affected_rows);
    }
    return out;
  }

  bool Expired(const Conn& c, Clock::time_point now) const {
    return opts_.max_lifetime.count() > 0 && now - c.created() >= opts_.max_lifetime;
  }

  // An idle connection (newest first), a new one within max_open, or a wait for a release.
  // Idle connections that are too old or visibly closed by the server are dropped on the way.
  errors::Result<std::unique_ptr<Conn>> Acquire(std::optional<Clock::time_point> until, bool fresh,
                                                bool* reused) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (!fresh && !Expired(*c, Clock::now()) && c->LooksAlive()) {
          *reused = true;
          return c;
        }
        c.reset();
        lock.lock();
        --open_;
      }
      if (opts_.max_open_conns <= 0 || open_ < opts_.max_open_conns) break;
      if (until) {
        if (cv_.wait_until(lock, *until) == std::cv_status::timeout && idle_.empty() &&
            open_ >= opts_.max_open_conns) {
          return ErrPoolTimeout;
        }
      } else {
        cv_.wait(lock);
      }
    }
    ++open_;
    lock.unlock();
    auto dialled = Conn::Dial(opts_);
    if (!dialled.ok()) {
      lock.lock();
      --open_;
      cv_.notify_one();
      return dialled.error();
    }
    *reused = false;
    return std::move(dialled.value());
  }

  void Release(std::unique_ptr<Conn> conn, bool broken) {
    std::unique_lock lock(mu_);
    int64_t keep = opts_.max_idle_conns;
    if (opts_.max_open_conns > 0) keep = std::min(keep, opts_.max_open_conns);
    if (!broken && !Expired(*conn, Clock::now()) && static_cast<int64_t>(idle_.size()) < keep) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    cv_.notify_one();
    lock.unlock();
    conn.reset();
  }

  const Options opts_;
  std::atomic<bool> log_enabled_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int64_t open_ = 0;
};

}  // namespace

errors::Result<std::shared_ptr<DB>> Open(const Options& opts) {
  auto pool = std::make_shared<Pool>(opts);
  // A server that cannot be reached yet is the caller's to report, not a statement failure.
  pool->SetStatementLog(opts.log_all_statements);
  auto version = pool->QueryRow("SELECT VERSION()", {});
  pool->SetStatementLog(true);
  if (!version.ok()) return version.error();
  return std::shared_ptr<DB>(pool);
}

}  // namespace pkg::mysql

// The connection pool behind DB: limits, lifetime, replacement of broken connections, the choice
// of a cluster's node, statement log.
#include <errmsg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <cctz/time_zone.h>

#include "pkg/logger/logger.h"
#include "pkg/mysql/conn.h"
#include "pkg/mysql/watchdog.h"
#include "pkg/text/text.h"
#include "pkg/timex/timex.h"

namespace pkg::mysql {

const errors::Error ErrNoRows = errors::Error::New("sql: no rows in result set");
const errors::Error ErrDuplicateKey = errors::Error::New("mysql: duplicate key");
const errors::Error ErrPoolWait = errors::Error::New("mysql: timed out waiting for a free connection");
const errors::Error ErrStatementTimeout = errors::Error::New("mysql: statement deadline passed");
const errors::Error ErrNoUsableNode = errors::Error::New("mysql: no usable node");
const errors::Error ErrConflict =
    errors::Error::New("mysql: rolled back by a conflict with a concurrent transaction");
const errors::Error ErrAlreadyExists = errors::Error::New("mysql: the table, column or index exists already");

namespace {

// Whether the calling thread's statements are background work (BackgroundWork).
thread_local bool background_work = false;

using detail::Conn;
using Clock = std::chrono::steady_clock;

constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// Before running again what lost to a concurrent transaction: long enough for the winner's
// commit to reach this node, jittered so that two losers do not meet again in step.
void ConflictPause() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 50)(rng)));
}

const errors::Error ErrTxBroken =
    errors::Error::New("mysql: the transaction's connection was lost");

// One line per statement on standard output, through the logger's writer. Only the statement text and the number of bound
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
  // The process zone, like every other local clock of the program.
  const std::string stamp = cctz::format("%Y-%m-%d %H:%M:%E3S", std::chrono::system_clock::now(),
                                         timex::LocalZone());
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
  logger::Write(line);
}

// Exec, Query and QueryRow as one statement each through the derived class's Run, which decides
// the connection (any pooled one, or a transaction's own).
template <class Self>
class Statements : public DB {
 public:
  errors::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    Conn::Outcome out = self().Run(sql, args, nullptr, false);
    if (out.err.failed()) return out.err;
    return out.exec;
  }

  errors::Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args) override {
    std::vector<Row> rows;
    Conn::Outcome out = self().Run(sql, args, &rows, false);
    if (out.err.failed()) return out.err;
    return rows;
  }

  errors::Result<Row> QueryRow(std::string_view sql, const std::vector<Value>& args) override {
    std::vector<Row> rows;
    Conn::Outcome out = self().Run(sql, args, &rows, true);
    if (out.err.failed()) return out.err;
    return std::move(rows.front());
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

class Pool final : public Statements<Pool> {
 public:
  friend class Statements<Pool>;
  Pool(Options opts, std::vector<detail::Endpoint> nodes)
      : opts_(std::move(opts)), nodes_(std::move(nodes)), cluster_(!opts_.hosts.empty()) {}

  errors::Error Ping(std::chrono::milliseconds deadline) override {
    const auto until = Clock::now() + deadline;
    return WithConn(until, [&](Conn& c) { return Guarded(c, until, [](Conn& conn) { return conn.Ping(); }); }).err;
  }

  void SetStatementLog(bool enabled) override { log_enabled_.store(enabled); }

  PoolStats Stats() const override {
    std::lock_guard lock(mu_);
    return {open_, open_ - static_cast<int64_t>(idle_.size()), waits_, wait_timeouts_,
            statement_timeouts_.load(), node_switches_.load(), conflict_retries_.load()};
  }

  errors::Error Transaction(const std::function<errors::Error(DB& tx)>& body, Retry retry) override {
    for (int attempt = 1;; ++attempt) {
      errors::Error err = TransactionOnce(body);
      if (retry != Retry::kOnConflict || !err.Is(ErrConflict) || attempt == kConflictAttempts) return err;
      Conflicted("transaction", err, attempt);
    }
  }

 private:
  class Tx;

  // One more attempt after ErrConflict: counted, logged, after a short pause.
  void Conflicted(std::string_view what, const errors::Error& err, int attempt) {
    conflict_retries_.fetch_add(1, std::memory_order_relaxed);
    logger::Warn("mysql: " + std::string(what) + " lost to a concurrent transaction, running it again",
                 {logger::Int("attempt", attempt + 1), logger::Err(err)});
    ConflictPause();
  }

  errors::Error TransactionOnce(const std::function<errors::Error(DB& tx)>& body) {
    // A pooled connection found dead at the start is replaced, as for single statements: nothing
    // has run in the transaction yet.
    const auto wait_until = Clock::now() + opts_.pool_wait;
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto got = Acquire(wait_until, attempt >= 2, &reused);
      if (!got.ok()) return got.error();
      std::unique_ptr<Conn> conn = std::move(got.value());
      Tx tx(*this, *conn);
      errors::Error err = tx.Statement("START TRANSACTION");
      if (err.failed() && tx.broken() && !tx.timed_out() && reused) {
        Release(std::move(conn), true);
        continue;
      }
      return Finish(std::move(conn), tx, err, body);
    }
  }

  // Runs `body` in the transaction that `begun` started (unless it failed), then commits or rolls
  // back, and returns the connection to the pool.
  errors::Error Finish(std::unique_ptr<Conn> conn, Tx& tx, errors::Error begun,
                       const std::function<errors::Error(DB& tx)>& body) {
    errors::Error err = std::move(begun);
    if (err.ok()) {
      err = body(tx);
      if (err.ok()) {
        // A failed commit leaves the transaction's fate unknown on this connection: drop it;
        // unless the server said it rolled it back (a lost certification).
        if (errors::Error c = tx.Statement("COMMIT"); c.failed()) {
          err = c;
          if (!c.Is(ErrConflict)) tx.MarkBroken();
        }
      } else if (!tx.broken() && tx.Statement("ROLLBACK").failed()) {
        tx.MarkBroken();  // closing the connection rolls back
      }
    }
    Release(std::move(conn), tx.broken());
    return err;
  }

  // The statements of one transaction, all on the connection it holds; no retries there.
  class Tx final : public Statements<Tx> {
   public:
    friend class Statements<Tx>;
    Tx(Pool& pool, Conn& conn) : pool_(pool), conn_(conn) {}

    errors::Error Ping(std::chrono::milliseconds deadline) override {
      Conn::Outcome out = pool_.Guarded(conn_, Clock::now() + deadline, [](Conn& c) { return c.Ping(); });
      Note(out);
      return out.err;
    }
    void SetStatementLog(bool enabled) override { pool_.SetStatementLog(enabled); }

    errors::Error Statement(std::string_view sql) { return Run(sql, {}, nullptr, false).err; }
    bool broken() const { return broken_; }
    bool timed_out() const { return timed_out_; }
    void MarkBroken() { broken_ = true; }

   private:
    Conn::Outcome Run(std::string_view sql, const std::vector<Value>& args, std::vector<Row>* rows,
                      bool want_row) {
      if (broken_) {
        Conn::Outcome out;
        out.err = ErrTxBroken;
        return out;
      }
      auto start = Clock::now();
      Conn::Outcome out = pool_.RunOn(conn_, sql, args, rows);
      Note(out);
      if (out.err.ok() && want_row && rows->empty()) out.err = ErrNoRows;
      pool_.Log(sql, args.size(), Clock::now() - start, out, rows);
      return out;
    }

    void Note(const Conn::Outcome& out) {
      broken_ = broken_ || out.broken;
      timed_out_ = timed_out_ || out.timed_out;
    }

    Pool& pool_;
    Conn& conn_;
    bool broken_ = false;
    bool timed_out_ = false;
  };

  // The server-side limit of the calling thread's statements.
  std::chrono::milliseconds StatementLimit() const {
    return background_work ? opts_.background_statement_timeout : opts_.statement_timeout;
  }

  // Runs `op` on `c` with its socket shut down at `until`. A call cut short is a time-out: its
  // connection is dropped and it is not tried again.
  template <class Op>
  Conn::Outcome Guarded(Conn& c, Clock::time_point until, Op op) {
    detail::Watchdog::Armed armed(watchdog_, c.socket(), until);
    Conn::Outcome out = op(c);
    if (armed.Disarm()) {
      // A reply that made it just before the cut still counts; the socket is gone either way.
      out.broken = true;
      if (out.err.failed()) {
        out.err = errors::Error::Wrap("mysql: no answer from the server by the deadline (" + out.err.text() + ")",
                                      ErrStatementTimeout);
        out.timed_out = true;
        out.before_execute = false;
      }
    }
    if (out.timed_out) statement_timeouts_.fetch_add(1, std::memory_order_relaxed);
    if (out.broken && cluster_) LeaveNode(c.node());
    return out;
  }

  // ---- Nodes (Options::hosts) ----

  const std::string& Name(size_t node) const { return opts_.hosts[node]; }

  // A new connection: to the one server; or to the first usable node from the one last found
  // good, the others each named with why they were passed over when none is.
  errors::Result<std::unique_ptr<Conn>> Dial() {
    if (!cluster_) return Conn::Dial(opts_, nodes_[0]);
    const size_t n = nodes_.size();
    const size_t first = good_.load(std::memory_order_relaxed);
    std::string why;
    for (size_t k = 0; k < n; ++k) {
      const size_t at = (first + k) % n;
      auto c = DialNode(nodes_[at]);
      if (c.ok()) {
        if (k > 0) MoveOn(first, at, "mysql: node not usable, using another", why);
        return c;
      }
      why += (why.empty() ? "" : "; ") + Name(at) + ": " + c.error().text();
    }
    return errors::Error::Wrap("mysql: no usable node (" + why + ")", ErrNoUsableNode);
  }

  // A connection to `node` once it passed the check, or why not (refused, timed out, its state).
  errors::Result<std::unique_ptr<Conn>> DialNode(const detail::Endpoint& node) {
    // The client library counts the dial's limit in whole seconds, at least one.
    const auto limit = std::max(std::chrono::seconds(1), opts_.connect_timeout);
    const std::string after = " after " + std::to_string(limit.count()) + " s";
    const auto start = Clock::now();
    unsigned code = 0;
    auto c = Conn::Dial(opts_, node, &code);
    if (!c.ok()) {
      if (Clock::now() - start >= limit - std::chrono::milliseconds(100)) {
        return errors::Error::New("timed out" + after + " (Error " + std::to_string(code) + ")");
      }
      if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR) {
        return errors::Error::New("refused or unreachable (Error " + std::to_string(code) + ")");
      }
      return c.error();
    }
    detail::Watchdog::Armed armed(watchdog_, c.value()->socket(), Clock::now() + limit);
    errors::Error err = c.value()->CheckNode();
    if (armed.Disarm()) return errors::Error::New("timed out" + after + " asking for its state");
    if (err.failed()) return err;
    return c;
  }

  // The connection to `node` failed under its user (lost, cut at its deadline, refused by wsrep):
  // its idle siblings go too, rather than each failing a statement in turn (a stopped server
  // does not close them), and the next dial starts at the node after it.
  void LeaveNode(size_t node) {
    std::vector<std::unique_ptr<Conn>> dropped;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->node() == node) {
          dropped.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      open_ -= static_cast<int64_t>(dropped.size());
      if (!dropped.empty()) cv_.notify_all();
    }
    MoveOn(node, (node + 1) % nodes_.size(), "mysql: connection to a node failed, moving to the next", "");
  }

  // Moves the starting node of the next dial from `from` to `to`, unless another caller already
  // moved it; counted and logged once per move.
  void MoveOn(size_t from, size_t to, std::string_view msg, const std::string& why) {
    if (from == to || !good_.compare_exchange_strong(from, to)) return;
    node_switches_.fetch_add(1, std::memory_order_relaxed);
    if (why.empty()) {
      logger::Warn(msg, {logger::String("node", Name(from)), logger::String("next", Name(to))});
    } else {
      logger::Warn(msg, {logger::String("skipped", why), logger::String("node", Name(to))});
    }
  }

  // One statement on `c` under the calling thread's deadline: the server's limit, then the
  // client's kStatementGrace later.
  Conn::Outcome RunOn(Conn& c, std::string_view sql, const std::vector<Value>& args, std::vector<Row>* rows) {
    const auto limit = StatementLimit();
    return Guarded(c, Clock::now() + limit + kStatementGrace,
                   [&](Conn& conn) { return conn.Run(sql, args, rows, limit); });
  }

  // Runs `op` on a pooled connection. A failure before anything ran on a pooled connection that
  // turns out to be dead is retried on another (after two, a freshly dialled) connection.
  template <class Op>
  Conn::Outcome WithConn(Clock::time_point until, Op op) {
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto got = Acquire(until, attempt >= 2, &reused);
      if (!got.ok()) {
        Conn::Outcome out;
        out.err = got.error();
        return out;
      }
      std::unique_ptr<Conn> conn = std::move(got.value());
      Conn::Outcome out = op(*conn);
      Release(std::move(conn), out.broken);
      if (out.err.ok() || !(out.broken && out.before_execute && reused)) return out;
    }
  }

  // A statement the server rolled back whole (1213) is run again: nothing of it stayed, and a pooled
  // statement has no transaction around it that could have been half done.
  Conn::Outcome Run(std::string_view sql, const std::vector<Value>& args, std::vector<Row>* rows,
                    bool want_row) {
    for (int attempt = 1;; ++attempt) {
      auto start = Clock::now();
      Conn::Outcome out = WithConn(start + opts_.pool_wait, [&](Conn& c) {
        if (rows) rows->clear();
        return RunOn(c, sql, args, rows);
      });
      if (out.err.ok() && want_row && rows->empty()) out.err = ErrNoRows;
      Log(sql, args.size(), Clock::now() - start, out, rows);
      if (!out.rolled_back || attempt == kConflictAttempts) return out;
      Conflicted("statement", out.err, attempt);
    }
  }

  void Log(std::string_view sql, size_t nargs, Clock::duration took, const Conn::Outcome& out,
           const std::vector<Row>* rows) {
    if (log_enabled_.load() && (opts_.log_all_statements || out.err.failed() || took >= kSlowStatement)) {
      LogStatement(sql, nargs, took, out.err, rows ? rows->size() : out.exec.affected_rows);
    }
  }

  bool Expired(const Conn& c, Clock::time_point now) const {
    return opts_.max_lifetime.count() > 0 && now - c.created() >= opts_.max_lifetime;
  }

  // An idle connection (newest first), a new one within max_open, or a wait for a release until
  // `until`. Idle connections that are too old or visibly closed by the server are dropped on
  // the way; checking costs no round trip, so a server that stopped answering cannot hold it.
  errors::Result<std::unique_ptr<Conn>> Acquire(Clock::time_point until, bool fresh, bool* reused) {
    std::unique_lock lock(mu_);
    bool waited = false;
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
      if (!waited) ++waits_;
      waited = true;
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty() &&
          open_ >= opts_.max_open_conns) {
        ++wait_timeouts_;
        return ErrPoolWait;
      }
    }
    ++open_;
    lock.unlock();
    auto dialled = Dial();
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
  const std::vector<detail::Endpoint> nodes_;  // the one server, or the nodes of hosts in order
  const bool cluster_;                         // hosts given: nodes are checked and moved between
  std::atomic<size_t> good_{0};                // the node a dial tries first
  std::atomic<uint64_t> node_switches_{0};
  detail::Watchdog watchdog_;
  std::atomic<bool> log_enabled_{true};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int64_t open_ = 0;
  uint64_t waits_ = 0;
  uint64_t wait_timeouts_ = 0;
  std::atomic<uint64_t> statement_timeouts_{0};
  std::atomic<uint64_t> conflict_retries_{0};
};

}  // namespace

BackgroundWork::BackgroundWork() : previous_(background_work) { background_work = true; }
BackgroundWork::~BackgroundWork() { background_work = previous_; }

errors::Result<std::shared_ptr<DB>> Open(const Options& opts) {
  std::vector<detail::Endpoint> nodes;
  if (opts.hosts.empty()) {
    nodes.push_back({opts.host, opts.port, 0});
  } else if (!opts.host.empty() || opts.port != 0) {
    return errors::Error::New("mysql: give host and port, or hosts, not both");
  }
  for (const std::string& h : opts.hosts) {
    detail::Endpoint e;
    e.node = nodes.size();
    if (!text::SplitHostPort(h, &e.host, &e.port)) {
      return errors::Error::New("mysql: node address " + text::Quote(h) + " is not host:port");
    }
    nodes.push_back(std::move(e));
  }
  auto pool = std::make_shared<Pool>(opts, std::move(nodes));
  // A server that cannot be reached yet is the caller's to report, not a statement failure.
  pool->SetStatementLog(opts.log_all_statements);
  auto version = pool->QueryRow("SELECT VERSION()", {});
  pool->SetStatementLog(true);
  if (!version.ok()) return version.error();
  return std::shared_ptr<DB>(pool);
}

}  // namespace pkg::mysql

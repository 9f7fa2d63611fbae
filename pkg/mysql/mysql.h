// MySQL access: a pool of MariaDB Connector/C connections and prepared statements with `?`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timex/timex.h"

namespace pkg::mysql {

// A date-time column value: an instant, sent and read as wall-clock time of the process-local
// zone (timex::LocalZone) with millisecond precision.
struct Time {
  timex::Instant at;
};

// A bound argument or a column value. monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string, Time>;

class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  const Value& at(size_t i) const { return cols_.at(i); }
  bool IsNull(size_t i) const { return std::holds_alternative<std::monostate>(cols_.at(i)); }
  // Conversions: NULL gives the zero value; numbers given as text (DECIMAL, SUM) are parsed.
  int64_t Int(size_t i) const;
  uint64_t Uint(size_t i) const;
  double Double(size_t i) const;
  std::string String(size_t i) const;
  std::optional<timex::Instant> TimeAt(size_t i) const;

 private:
  std::vector<Value> cols_;
};

struct ExecResult {
  uint64_t affected_rows = 0;
  uint64_t last_insert_id = 0;
};

// Returned (wrapped) for a lookup that finds no row, and for errno 1062.
extern const errors::Error ErrNoRows;
extern const errors::Error ErrDuplicateKey;

struct Options {
  // One server, or the nodes of a cluster (a MariaDB Galera cluster, or servers that share the
  // data some other way): "host:port" or "[v6]:port" each, host and port then left empty. See Open.
  std::string host;
  int64_t port = 0;
  std::vector<std::string> hosts;
  std::string database;
  std::string username;
  std::string password;
  int64_t max_open_conns = 0;  // <= 0: no limit
  int64_t max_idle_conns = 0;  // <= 0: none kept idle
  std::chrono::seconds max_lifetime{3600};
  bool log_all_statements = false;  // "debug": every statement; else failed or > 200 ms
  // Deadlines, so that a server that stops answering (not one that refuses) cannot hold a caller.
  // Dialling a connection, the greeting included (the client library counts whole seconds).
  std::chrono::seconds connect_timeout{5};
  // Waiting for a free connection while max_open_conns are all lent out: ErrPoolWait.
  std::chrono::milliseconds pool_wait{5000};
  // One statement: the server is asked to stop it then (a live server answers ErrStatementTimeout
  // and the connection stays); the client gives up kStatementGrace later (a server that does not
  // answer: ErrStatementTimeout and the connection is dropped). Background work gets the longer
  // figure (BackgroundWork). A ping gets the deadline it is given.
  std::chrono::milliseconds statement_timeout{10000};
  std::chrono::milliseconds background_statement_timeout{600000};
};

// How long after the server-side limit the client gives up on a statement.
inline constexpr std::chrono::milliseconds kStatementGrace{1000};

// Returned (wrapped) when no connection became free within Options::pool_wait, and when a
// statement overran its deadline.
extern const errors::Error ErrPoolWait;
extern const errors::Error ErrStatementTimeout;
// Returned (wrapped) when no node of Options::hosts could be dialled and found usable; the text
// names each node and why ("HOST:PORT: refused or unreachable (Error 2002)", "...: not synced:
// wsrep_local_state_comment=Donor/Desynced").
extern const errors::Error ErrNoUsableNode;

// Returned (wrapped) for errno 1213 and 1205: the server gave up the statement because a
// concurrent transaction won (an InnoDB deadlock or lock wait, a Galera certification failure at
// commit or a brute-force abort). 1213 rolls back the whole transaction; after 1205 Transaction
// rolls it back. Either way nothing of it stays written.
extern const errors::Error ErrConflict;
// Returned (wrapped) for errno 1050, 1060 and 1061: the table, column or index to create exists.
extern const errors::Error ErrAlreadyExists;

// How often a statement or transaction that met ErrConflict is run in all (see Transaction).
inline constexpr int kConflictAttempts = 4;

// Whether Transaction may run its body again after ErrConflict. Only a body whose every effect
// is in the transaction's own statements may (no request sent, no file written, no value handed
// out before the commit): the earlier attempt left nothing behind.
enum class Retry { kNever, kOnConflict };

// While one lives, the statements of its thread are background work (jobs, migrations), which
// may legitimately run longer than a request's: they get background_statement_timeout. Nests.
class BackgroundWork {
 public:
  BackgroundWork();
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

 private:
  bool previous_;
};

// A pool's figures for the operational metrics.
struct PoolStats {
  int64_t open = 0;     // connections open, idle or lent out
  int64_t in_use = 0;   // lent out to a statement or transaction
  uint64_t waits = 0;   // acquisitions that had to wait for a release, since the pool opened
  uint64_t wait_timeouts = 0;       // of those, the ones that gave up at pool_wait (ErrPoolWait)
  uint64_t statement_timeouts = 0;  // statements and pings that overran their deadline
  uint64_t node_switches = 0;  // with Options::hosts: times the pool moved off the node it used
  uint64_t conflict_retries = 0;    // statements and transactions run again after ErrConflict
};

class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {}) = 0;
  virtual errors::Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args = {}) = 0;
  // The first row, or an error that Is(ErrNoRows).
  virtual errors::Result<Row> QueryRow(std::string_view sql, const std::vector<Value>& args = {}) = 0;
  virtual errors::Error Ping(std::chrono::milliseconds deadline) = 0;
  // Statement log off (migration) or back on.
  virtual void SetStatementLog(bool enabled) = 0;
  // Zero for a handle without connections of its own.
  virtual PoolStats Stats() const { return {}; }

  // Runs `body` with a handle whose statements share one transaction on one connection: committed
  // when `body` returns no error, rolled back otherwise (the commit's own failure is returned).
  // `body` must use only the handle it is given. A handle that is already a transaction, or one
  // without connections of its own (a test double), runs `body` on itself, once.
  // With Retry::kOnConflict, a body or commit that failed with ErrConflict is rolled back and the
  // whole body run again, up to kConflictAttempts in all; the last error is returned. With
  // kNever the first error is. (A single statement on the pool is always run again after 1213:
  // the server rolled all of it back, and the caller cannot tell the attempts apart.)
  virtual errors::Error Transaction(const std::function<errors::Error(DB& tx)>& body, Retry retry) {
    (void)retry;
    return body(*this);
  }
  errors::Error Transaction(const std::function<errors::Error(DB& tx)>& body) {
    return Transaction(body, Retry::kNever);
  }
};

// The text and arguments of one page of a list: " LIMIT ? OFFSET ?" for page `page` (from 1) of
// `page_size` rows, its two values appended to `args`. A page far past the end reads nothing
// rather than wrapping the offset around.
inline constexpr std::string_view kPageClause = " LIMIT ? OFFSET ?";
inline void AppendPage(std::vector<Value>* args, int64_t page, int64_t page_size) {
  const uint64_t size = static_cast<uint64_t>(page_size);
  const uint64_t skip = static_cast<uint64_t>(page - 1);
  args->emplace_back(size);
  args->emplace_back(skip > std::numeric_limits<uint64_t>::max() / size ? std::numeric_limits<uint64_t>::max()
                                                                       : skip * size);
}

// Opens a pool; checks one connection and SELECT VERSION().
//
// With Options::hosts a new connection dials the nodes in their order, starting from the one the
// pool last found good, and takes the first that answers within connect_timeout and is usable:
// one query at the dial (none per statement) reads its wsrep state, and a node running wsrep must
// be ready, in the Primary component, Synced and not rejecting queries (a server without wsrep
// is usable as it is). Passing a node over logs a warning naming it and why. A connection whose
// node fails under it (connection lost, a deadline cut, errno 1047 "WSREP has not yet prepared
// node") is dropped with every idle connection to that node, and the next dial starts at the node
// after it; the statement that met the failure fails. Without hosts nothing is checked.
errors::Result<std::shared_ptr<DB>> Open(const Options& opts);

}  // namespace pkg::mysql

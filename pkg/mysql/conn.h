// One MariaDB Connector/C connection and the running of one prepared statement on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mysql.h>

#include "pkg/mysql/mysql.h"

namespace pkg::mysql::detail {

// Where a connection goes: `node` is the endpoint's place in the pool's list.
struct Endpoint {
  std::string host;
  int64_t port = 0;
  size_t node = 0;
};

// Why a Galera node may not take statements, from its wsrep status and variables (names in any
// case, values as the server gives them); empty when it may, and when it runs no wsrep.
std::string WsrepUnusable(const std::vector<std::pair<std::string, std::string>>& vars);

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // `code` receives the client library's or server's errno of a failure.
  static errors::Result<std::unique_ptr<Conn>> Dial(const Options& opts, const Endpoint& at,
                                                    unsigned* code = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Outcome {
    errors::Error err;
    bool broken = false;         // the connection is unusable; close it
    bool before_execute = false;  // failed while preparing: nothing ran on the server
    bool timed_out = false;       // overran its deadline (server- or client-side): never retried
    bool rolled_back = false;     // 1213: the server rolled back the whole transaction
    ExecResult exec;
  };
  // Prepares, binds and runs one statement; fills `rows` when the statement returns a result set.
  // The server is asked to stop it after `limit` (session setting, sent only when it changes).
  Outcome Run(std::string_view sql, const std::vector<Value>& args, std::vector<Row>* rows,
              std::chrono::milliseconds limit);
  Outcome Ping();
  // One query for the node's wsrep state: an error saying why it may not take statements (see
  // WsrepUnusable), or why the question failed.
  errors::Error CheckNode();

  // The connection's socket, for the watchdog.
  int socket() const;

  // An idle connection has nothing to read: readable means the server closed it (or killed the
  // session). Costs no round trip.
  bool LooksAlive() const;

  Clock::time_point created() const { return created_; }
  size_t node() const { return node_; }

 private:
  Conn(MYSQL* m, size_t node) : m_(m), created_(Clock::now()), node_(node) {}

  // Prepared statements are kept per connection, keyed by their text, so that a repeated
  // statement costs one round trip instead of three.
  struct Cached {
    MYSQL_STMT* stmt;
    uint64_t last_use;
  };
  static constexpr size_t kMaxCachedStatements = 64;
  // The cached statement for `sql`, prepared now if needed; nullptr with `out` set on failure.
  MYSQL_STMT* Prepared(std::string_view sql, Outcome* out);
  void Forget(std::string_view sql);
  Outcome RunOnce(MYSQL_STMT* s, const std::vector<Value>& args, std::vector<Row>* rows);

  // Sets the session's statement limit to `limit` unless it already is.
  Outcome Limit(std::chrono::milliseconds limit);

  MYSQL* m_;
  Clock::time_point created_;
  size_t node_;
  std::chrono::milliseconds limit_{-1};  // the session's statement limit; -1 not set yet
  // Looked up by the statement's text without building a string for each lookup.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, SqlHash, std::equal_to<>> stmts_;
  uint64_t uses_ = 0;
};

}  // namespace pkg::mysql::detail

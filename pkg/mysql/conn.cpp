// Dialing a connection and running prepared statements with bound arguments and typed results.
#include "pkg/mysql/conn.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "pkg/text/text.h"

namespace pkg::mysql::detail {

namespace {

// These codes set Outcome.broken: the session cannot continue, and only a new connection (for
// Galera, to another node) can help.
bool IsConnectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:      // 2006
    case CR_SERVER_LOST:            // 2013
    case CR_SERVER_LOST_EXTENDED:   // 2055
    case CR_CONNECTION_ERROR:       // 2002
    case CR_CONN_HOST_ERROR:        // 2003
    case CR_COMMANDS_OUT_OF_SYNC:   // 2014
    case ER_CONNECTION_KILLED:      // 1927, MariaDB tells a killed session so
    case 4031:                      // MySQL 8: disconnected for inactivity
    case ER_SERVER_SHUTDOWN:        // 1053
    // Galera: the node is not (or no longer) ready, or rejects queries; only another node helps.
    case ER_UNKNOWN_COM_ERROR:      // 1047, "WSREP has not yet prepared node for application use"
      return true;
    default:
      return false;
  }
}

// The server stopped a statement at the session's limit; the connection stays usable.
bool IsStatementTimeout(unsigned code) {
  return code == ER_STATEMENT_TIMEOUT  // 1969, MariaDB's max_statement_time
         || code == 3024;              // MySQL 8's max_execution_time
}

// The text has the form "Error <code> (<sqlstate>): <message>", with HY000 when no sqlstate is
// given. The listed codes are wrapped around sentinel errors so that callers can match them; any
// other code becomes a plain error.
errors::Error ServerError(unsigned code, const char* sqlstate, const char* message) {
  std::string text = "Error " + std::to_string(code) + " (" + (sqlstate ? sqlstate : "HY000") +
                     "): " + (message ? message : "");
  if (code == ER_DUP_ENTRY) return errors::Error::Wrap(std::move(text), ErrDuplicateKey);
  if (IsStatementTimeout(code)) return errors::Error::Wrap(std::move(text), ErrStatementTimeout);
  if (code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT) return errors::Error::Wrap(std::move(text), ErrConflict);
  if (code == ER_TABLE_EXISTS_ERROR || code == ER_DUP_FIELDNAME || code == ER_DUP_KEYNAME) {
    return errors::Error::Wrap(std::move(text), ErrAlreadyExists);
  }
  return errors::Error::New(std::move(text));
}

// Adding 500 µs and flooring to milliseconds rounds to the nearest millisecond: .0015 s becomes 2
// ms and .0014 s becomes 1 ms. The civil time is in the local zone, and second_part is in
// microseconds, hence the factor of 1000.
MYSQL_TIME ToMysqlTime(timex::Instant t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t + microseconds(500));
  auto secs = floor<seconds>(ms);
  auto frac = ms - secs;
  cctz::civil_second cs = cctz::convert(time_point<system_clock, seconds>(secs.time_since_epoch()),
                                        timex::LocalZone());
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(cs.year());
  out.month = static_cast<unsigned>(cs.month());
  out.day = static_cast<unsigned>(cs.day());
  out.hour = static_cast<unsigned>(cs.hour());
  out.minute = static_cast<unsigned>(cs.minute());
  out.second = static_cast<unsigned>(cs.second());
  out.second_part = static_cast<unsigned long>(frac.count()) * 1000;
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

// The all-zero date comes back as NULL (monostate). Otherwise the civil time is read in the local
// zone, and second_part is added as microseconds.
Value FromMysqlTime(const MYSQL_TIME& t) {
  using namespace std::chrono;
  if (t.year == 0 && t.month == 0 && t.day == 0) return std::monostate{};  // zero date
  cctz::civil_second cs(t.year, t.month, t.day, t.hour, t.minute, t.second);
  auto secs = cctz::convert(cs, timex::LocalZone());
  return Time{timex::Instant(secs) + microseconds(t.second_part)};
}

// Frees what one execution leaves on a kept statement, on every path.
class ExecutionGuard {
 public:
  // Once execute has succeeded, every return frees the metadata and the buffered rows, so the
  // cached statement can run again.
  explicit ExecutionGuard(MYSQL_STMT* s) : s_(s) {}
  ~ExecutionGuard() {
    if (meta_ != nullptr) mysql_free_result(meta_);
    mysql_stmt_free_result(s_);
  }
  MYSQL_RES*& meta() { return meta_; }

 private:
  MYSQL_STMT* s_;
  MYSQL_RES* meta_ = nullptr;
};

// before_execute tells the caller whether the statement could have run. Only a deadlock sets
// rolled_back; a lock wait timeout maps to the same ErrConflict but does not.
Conn::Outcome StmtFailure(MYSQL_STMT* s, bool before_execute) {
  Conn::Outcome out;
  unsigned code = mysql_stmt_errno(s);
  out.err = ServerError(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s));
  out.broken = IsConnectionLost(code);
  out.before_execute = before_execute;
  out.timed_out = IsStatementTimeout(code);
  out.rolled_back = code == ER_LOCK_DEADLOCK;
  return out;
}

// YEAR is read as an integer, like the true integer types.
bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// Storage behind the result binds of one column.
struct Cell {
  // `i` holds both signed and unsigned values; kUint reinterprets its bits. is_null and length are
  // written by fetch through the bind pointers, so `cells` must not be resized after binding.
  enum class Kind { kInt, kUint, kDouble, kTime, kText } kind = Kind::kText;
  int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string buf;
  unsigned long length = 0;
  my_bool is_null = 0;
};

}  // namespace

// Returns the first reason the node is unusable, or an empty string if it is usable. Names are
// matched case-insensitively. A missing variable reads as "(none)", so a server without wsrep_on
// counts as usable. A cluster status of Non-primary, for example, returns "non-primary:
// wsrep_cluster_status=Non-primary".
std::string WsrepUnusable(const std::vector<std::pair<std::string, std::string>>& vars) {
  using text::EqualFold;
  auto get = [&](std::string_view name) -> std::string {
    for (const auto& [k, v] : vars) {
      if (EqualFold(k, name)) return v;
    }
    return "(none)";
  };
  // A server built with wsrep but not running it reports wsrep_ready OFF and a Disconnected
  // cluster: wsrep_on tells the two apart.
  if (!EqualFold(get("wsrep_on"), "ON")) return "";
  if (const std::string v = get("wsrep_cluster_status"); v != "Primary") {
    return "non-primary: wsrep_cluster_status=" + v;
  }
  if (const std::string v = get("wsrep_local_state_comment"); v != "Synced") {
    return "not synced: wsrep_local_state_comment=" + v;
  }
  if (const std::string v = get("wsrep_ready"); !EqualFold(v, "ON")) return "not ready: wsrep_ready=" + v;
  // Only a server that has the variable answers it.
  if (const std::string v = get("wsrep_reject_queries"); v != "(none)" && !EqualFold(v, "NONE")) {
    return "rejects queries: wsrep_reject_queries=" + v;
  }
  return "";
}

// `code` receives the server error number only when the connect fails; otherwise it is left
// untouched.
errors::Result<std::unique_ptr<Conn>> Conn::Dial(const Options& opts, const Endpoint& at, unsigned* code) {
  // The client library would silently cut a larger port down to 16 bits.
  if (at.port < 0 || at.port > 65535) {
    return errors::Error::New("mysql: invalid port " + std::to_string(at.port));
  }
  static std::once_flag library_init;
  // call_once makes concurrent first dials initialise the client library exactly once.
  std::call_once(library_init, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return errors::Error::New("mysql: out of memory");
  // The library's own per-read and per-write limits (it does not retry a timed-out read) only
  // back up the pool's watchdog: the longest deadline any call may have, in whole seconds.
  using std::chrono::ceil;
  using std::chrono::seconds;
  // The read and write timeouts are the longest deadline in whole seconds, rounded up (30.2 s
  // becomes 31), and at least 1, as is the connect timeout.
  const auto longest = std::max(opts.statement_timeout, opts.background_statement_timeout) + kStatementGrace;
  unsigned connect_to = static_cast<unsigned>(std::max<int64_t>(1, opts.connect_timeout.count()));
  unsigned read_to = static_cast<unsigned>(std::max<int64_t>(1, ceil<seconds>(longest).count()));
  unsigned write_to = read_to;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool no = 0;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_to);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_to);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_to);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // A silent reconnect would lose the session's statement limit and prepared statements, while
  // limit_ and stmts_ would still describe them.
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  if (mysql_real_connect(m, at.host.c_str(), opts.username.c_str(), opts.password.c_str(),
                         opts.database.c_str(), static_cast<unsigned>(at.port), nullptr,
                         0) == nullptr) {
    // The error is built before mysql_close, because the message and code live in `m`.
    errors::Error err = ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    if (code != nullptr) *code = mysql_errno(m);
    mysql_close(m);
    return err;
  }
  return std::unique_ptr<Conn>(new Conn(m, at.node));
}

errors::Error Conn::CheckNode() {
  // information_schema rather than SHOW STATUS: a node that rejects queries still answers SHOW
  // and table-less SELECTs, but shows wsrep_reject_queries here.
  static constexpr std::string_view kSql =
      "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
      "('WSREP_READY', 'WSREP_CLUSTER_STATUS', 'WSREP_LOCAL_STATE_COMMENT') UNION ALL "
      "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_VARIABLES WHERE VARIABLE_NAME IN "
      "('WSREP_ON', 'WSREP_REJECT_QUERIES')";
  // UNION ALL returns the status and variable rows as one result, which is read into one list.
  if (mysql_real_query(m_, kSql.data(), kSql.size()) != 0) {
    // MySQL 8 keeps its status in performance_schema only; it runs no wsrep.
    if (mysql_errno(m_) == ER_UNKNOWN_TABLE) return {};
    return errors::Error::Prefix("node check failed: ", ServerError(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
  }
  MYSQL_RES* res = mysql_store_result(m_);
  if (res == nullptr) {
    return errors::Error::Prefix("node check failed: ", ServerError(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
  }
  std::vector<std::pair<std::string, std::string>> vars;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // Rows with a NULL name are skipped; a NULL value becomes an empty string.
    if (row[0] != nullptr) vars.emplace_back(row[0], row[1] != nullptr ? row[1] : "");
  }
  mysql_free_result(res);
  std::string why = WsrepUnusable(vars);
  if (why.empty()) return {};
  return errors::Error::New(std::move(why));
}

Conn::~Conn() {
  // Cached statements are closed before the connection they belong to.
  for (auto& [sql, c] : stmts_) mysql_stmt_close(c.stmt);
  mysql_close(m_);
}

Conn::Outcome Conn::Ping() {
  Outcome out;
  if (mysql_ping(m_) != 0) {
    out.err = ServerError(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    out.broken = true;
    // A failed ping is always treated as broken, with nothing executed.
    out.before_execute = true;
  }
  return out;
}

int Conn::socket() const { return static_cast<int>(mysql_get_socket(m_)); }

// limit_ caches the session value, so a repeated limit sends nothing. For 2500 ms, MariaDB gets
// "max_statement_time = 2.500" and other servers get "max_execution_time = 2500". limit_ is also
// updated when the variable is unknown, so the SET is not retried on every call.
Conn::Outcome Conn::Limit(std::chrono::milliseconds limit) {
  Outcome out;
  if (limit == limit_) return out;
  // MariaDB stops any statement (seconds, fractions allowed); MySQL 8 only reads (milliseconds).
  char sql[96];
  const char* server = mysql_get_server_info(m_);
  if (server != nullptr && std::strstr(server, "MariaDB") != nullptr) {
    std::snprintf(sql, sizeof sql, "SET SESSION max_statement_time = %lld.%03lld",
                  static_cast<long long>(limit.count() / 1000), static_cast<long long>(limit.count() % 1000));
  } else {
    std::snprintf(sql, sizeof sql, "SET SESSION max_execution_time = %lld", static_cast<long long>(limit.count()));
  }
  // A server without the variable keeps only the client's deadline.
  if (mysql_real_query(m_, sql, std::strlen(sql)) != 0 && mysql_errno(m_) != ER_UNKNOWN_SYSTEM_VARIABLE) {
    out.err = ServerError(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    out.broken = IsConnectionLost(mysql_errno(m_));
    out.before_execute = true;
    return out;
  }
  limit_ = limit;
  return out;
}

bool Conn::LooksAlive() const {
  pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
  int n = poll(&p, 1, 0);
  // poll with timeout 0 never blocks. An idle connection should have nothing to read, so a
  // readable socket means the server sent something unasked and the connection is treated as not
  // alive.
  return n <= 0;  // n < 0 (interrupted): let the statement find out
}

// The cache is least-recently-used: the counter uses_ stamps each hit and insert. When the cache
// is full, a linear scan closes the entry with the smallest stamp before the new one is added.
// UPDATE_MAX_LENGTH makes store_result fill max_length, which RunOnce uses to size text buffers.
MYSQL_STMT* Conn::Prepared(std::string_view sql, Outcome* out) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    it->second.last_use = ++uses_;
    return it->second.stmt;
  }
  MYSQL_STMT* s = mysql_stmt_init(m_);
  if (s == nullptr) {
    out->err = errors::Error::New("mysql: cannot allocate a statement");
    out->broken = true;
    return nullptr;
  }
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
    *out = StmtFailure(s, true);
    mysql_stmt_close(s);
    return nullptr;
  }
  my_bool update_max = 1;
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (stmts_.size() >= kMaxCachedStatements) {
    auto oldest = std::min_element(stmts_.begin(), stmts_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    mysql_stmt_close(oldest->second.stmt);
    stmts_.erase(oldest);
  }
  stmts_.emplace(std::string(sql), Cached{s, ++uses_});
  return s;
}

void Conn::Forget(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    mysql_stmt_close(it->second.stmt);
    stmts_.erase(it);
  }
}

Conn::Outcome Conn::Run(std::string_view sql, const std::vector<Value>& args, std::vector<Row>* rows,
                        std::chrono::milliseconds limit) {
  // The session limit is set before preparing; if it fails, nothing ran.
  if (Outcome set = Limit(limit); set.err.failed()) return set;
  for (int attempt = 0;; ++attempt) {
    Outcome out;
    MYSQL_STMT* s = Prepared(sql, &out);
    if (s == nullptr) return out;
    out = RunOnce(s, args, rows);
    if (out.err.failed()) {
      // A failed execution may leave the statement in any state: prepare afresh next time.
      unsigned code = mysql_stmt_errno(s);
      Forget(sql);
      // A table changed under the kept statement: the server asks for a new prepare (nothing
      // ran), or a read came back with other columns (a read may simply run again).
      if ((code == ER_NEED_REPREPARE || code == CR_NEW_STMT_METADATA) && attempt == 0) {
        // Only the first attempt is retried. Rows a failed read may already have appended are
        // cleared first.
        if (rows) rows->clear();
        continue;
      }
    }
    return out;
  }
}

Conn::Outcome Conn::RunOnce(MYSQL_STMT* s, const std::vector<Value>& args, std::vector<Row>* rows) {
  unsigned long want = mysql_stmt_param_count(s);
  if (want != args.size()) {
    Outcome out;
    out.err = errors::Error::New("mysql: statement expects " + std::to_string(want) +
                                 " arguments, got " + std::to_string(args.size()));
    return out;
  }

  // Argument storage must outlive execute; sized up front so pointers stay put.
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<MYSQL_TIME> times(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = args[i];
    if (std::holds_alternative<std::monostate>(v)) {
      // A monostate argument binds as SQL NULL, with no buffer.
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* p = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(p);
    } else if (auto* u = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (auto* d = std::get_if<double>(&v)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else if (auto* str = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(str->data());
      b.buffer_length = lengths[i] = str->size();
      b.length = &lengths[i];
    } else if (auto* t = std::get_if<Time>(&v)) {
      times[i] = ToMysqlTime(t->at);
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times[i];
    }
  }
  // bind_param is skipped when the statement has no parameters.
  if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return StmtFailure(s, true);

  // A failure at execute may come after the server ran the statement, so before_execute is false.
  if (mysql_stmt_execute(s) != 0) return StmtFailure(s, false);

  Outcome out;
  ExecutionGuard stmt(s);
  stmt.meta() = mysql_stmt_result_metadata(s);
  // Without result metadata, the statement returned no rows, e.g. an INSERT or UPDATE, and only
  // its counts are reported.
  if (stmt.meta() == nullptr) {
    out.exec.affected_rows = mysql_stmt_affected_rows(s);
    out.exec.last_insert_id = mysql_stmt_insert_id(s);
    return out;
  }
  // store_result buffers the whole result on the client, which also computes max_length for each
  // column.
  if (mysql_stmt_store_result(s) != 0) return StmtFailure(s, false);

  unsigned n = mysql_num_fields(stmt.meta());
  MYSQL_FIELD* fields = mysql_fetch_fields(stmt.meta());
  std::vector<Cell> cells(n);
  std::vector<MYSQL_BIND> rb(n);
  for (unsigned i = 0; i < n; ++i) {
    Cell& c = cells[i];
    MYSQL_BIND& b = rb[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &c.is_null;
    b.length = &c.length;
    enum_field_types t = fields[i].type;
    if (IsIntegerType(t)) {
      bool unsig = (fields[i].flags & UNSIGNED_FLAG) != 0;
      c.kind = unsig ? Cell::Kind::kUint : Cell::Kind::kInt;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = unsig;
    } else if (t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE) {
      c.kind = Cell::Kind::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
    } else if (t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP) {
      c.kind = Cell::Kind::kTime;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.t;
    } else {
      // Text, blobs, json, decimals, dates and times of day arrive as text.
      c.kind = Cell::Kind::kText;
      // The +1 keeps the buffer non-empty even when max_length is 0.
      c.buf.resize(fields[i].max_length + 1);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
    }
  }
  if (mysql_stmt_bind_result(s, rb.data()) != 0) return StmtFailure(s, false);

  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    // A truncated value does not stop the loop; it is caught below by comparing length with the
    // buffer size.
    if (rc == 1) return StmtFailure(s, false);
    std::vector<Value> cols;
    cols.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      Cell& c = cells[i];
      if (c.is_null) {
        cols.emplace_back(std::monostate{});
        continue;
      }
      switch (c.kind) {
        case Cell::Kind::kInt: cols.emplace_back(c.i); break;
        case Cell::Kind::kUint: cols.emplace_back(static_cast<uint64_t>(c.i)); break;
        case Cell::Kind::kDouble: cols.emplace_back(c.d); break;
        case Cell::Kind::kTime: cols.push_back(FromMysqlTime(c.t)); break;
        case Cell::Kind::kText:
          // `length` reports the value's full length even when the buffer held only part of it.
          if (c.length > c.buf.size()) {
            // max_length was not known for this column: fetch the whole value.
            std::string whole(c.length, '\0');
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = whole.data();
            one.buffer_length = whole.size();
            // fetch_column at offset 0 rereads the whole value into `whole`.
            if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return StmtFailure(s, false);
            cols.emplace_back(std::move(whole));
          } else {
            cols.emplace_back(std::string(c.buf.data(), c.length));
          }
          break;
      }
    }
    // With rows null, every row is still fetched and then discarded.
    if (rows != nullptr) rows->emplace_back(std::move(cols));
  }
  // After a stored SELECT, this reports the number of rows fetched.
  out.exec.affected_rows = mysql_stmt_affected_rows(s);
  return out;
}

}  // namespace pkg::mysql::detail

// One MariaDB Connector/C connection and the running of one prepared statement on it.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <mysql.h>

#include "pkg/mysql/mysql.h"

namespace pkg::mysql::detail {

// Client errors after which the connection cannot be used again.
bool IsConnectionLost(unsigned code);

// "Error 1062 (23000): Duplicate entry ..."; 1062 also answers Is(ErrDuplicateKey).
errors::Error ServerError(unsigned code, const char* sqlstate, const char* message);

// Date-time conversion in the process-local zone, rounded to the millisecond when sending.
MYSQL_TIME ToMysqlTime(timex::Instant t);
Value FromMysqlTime(const MYSQL_TIME& t);

// Makes sure the client library is initialised once and this thread is registered with it.
void EnsureThreadInit();

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  static errors::Result<std::unique_ptr<Conn>> Dial(const Options& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Outcome {
    errors::Error err;
    bool broken = false;         // the connection is unusable; close it
    bool before_execute = false;  // failed while preparing: nothing ran on the server
    ExecResult exec;
  };
  // Prepares, binds and runs one statement; fills `rows` when the statement returns a result set.
  Outcome Run(std::string_view sql, const std::vector<Value>& args, std::vector<Row>* rows);
  Outcome Ping();

  Clock::time_point created() const { return created_; }

 private:
  explicit Conn(MYSQL* m) : m_(m), created_(Clock::now()) {}
  MYSQL* m_;
  Clock::time_point created_;
};

}  // namespace pkg::mysql::detail

// Redis access: a small pool of hiredis contexts, each dropped and redialled after any error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace pkg::redis {

struct Reply {
  enum class Type { kNil, kInteger, kString, kStatus, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;  // kString, kStatus
  std::vector<Reply> elements;
};

struct Options {
  std::string addr;  // host:port
  std::string password;
  int64_t db = 0;
  int64_t pool_size = 0;  // 0: the client's default
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds io_timeout{3000};
};

class Client {
 public:
  virtual ~Client() = default;
  // One command; a Redis error reply comes back as an error value.
  virtual errors::Result<Reply> Do(const std::vector<std::string>& args) = 0;
  virtual void Close() = 0;
  // Commands that failed (connection, time-out or an error reply) since the client was made.
  virtual uint64_t Errors() const { return 0; }

  // Conveniences over Do.
  errors::Result<int64_t> Incr(const std::string& key);
  errors::Error Expire(const std::string& key, int64_t seconds);
  errors::Error Ping();
};

errors::Result<std::shared_ptr<Client>> New(const Options& opts);

}  // namespace pkg::redis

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

// Where the server is: either `addr`, or the Sentinels that monitor it under `master_name`.
struct Options {
  std::string addr;  // host:port; empty when `sentinels` are given
  std::vector<std::string> sentinels;  // host:port of each Sentinel
  std::string master_name;             // the Sentinels' name of the primary
  std::string sentinel_password;       // AUTH sent to the Sentinels; empty sends none
  std::string password;
  int64_t db = 0;
  int64_t pool_size = 0;  // 0: the client's default
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds io_timeout{3000};
  // With Sentinels: the connect to one Sentinel, and then each of its answers, within
  // sentinel_timeout before the next Sentinel is asked; the primary they name is connected to and
  // checked (AUTH, ROLE, SELECT) within primary_dial_timeout instead of dial_timeout, since a
  // primary that does not answer at once is likely the one being failed over. At most once per
  // sentinel_recheck a command first asks one Sentinel whether the primary is still the pool's.
  std::chrono::milliseconds sentinel_timeout{500};
  std::chrono::milliseconds primary_dial_timeout{1000};
  std::chrono::milliseconds sentinel_recheck{1000};
};

// A dial that found no primary through the Sentinels: none answered, none knows the name, or the
// one named is not (or no longer) the primary. The text names each Sentinel tried.
extern const errors::Error ErrNoPrimary;

class Client {
 public:
  virtual ~Client() = default;
  // One command; a Redis error reply comes back as an error value. With Sentinels, a connection
  // error, a READONLY / MASTERDOWN reply or another primary named by a Sentinel drops every pooled
  // connection, and the next dial asks the Sentinels for the primary again.
  virtual errors::Result<Reply> Do(const std::vector<std::string>& args) = 0;
  virtual void Close() = 0;
  // Commands that failed (connection, time-out or an error reply) since the client was made.
  virtual uint64_t Errors() const { return 0; }

  // Conveniences over Do.
  errors::Result<int64_t> Incr(const std::string& key);
  errors::Error Expire(const std::string& key, int64_t seconds);
  errors::Error Ping();
};

// Fails only on contradictory options: both addr and sentinels, or sentinels without a name.
errors::Result<std::shared_ptr<Client>> New(const Options& opts);

}  // namespace pkg::redis

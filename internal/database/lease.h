// A named lease in job_locks: one holder at a time across threads and server instances.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"

namespace internal::database {

// Not a mutex: a holder that dies keeps the lease only until `ttl` has passed, so `ttl` must be
// far longer than one hold (or the holder must Renew). Released when the object goes.
class Lease {
 public:
  Lease(pkg::mysql::DB& db, std::string name, std::chrono::seconds ttl);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Waits up to `wait` for the lease: kConflict when another holder kept it that long,
  // kUnavailable at once on a stop request, the database's error when it fails. A write that lost
  // to another taker's (pkg::mysql::ErrConflict: a Galera certification, a deadlock) is waited
  // out like any holder.
  pkg::errors::Error Acquire(std::chrono::milliseconds wait, std::stop_token stop = {});
  // Extends a held lease by `ttl` from now; false when it was lost (expired and taken).
  bool Renew();
  bool held() const { return held_; }

  // The condition that this holder still has the lease, for statements that must not run once it
  // is lost, and its arguments.
  static constexpr std::string_view kStillHeld =
      "EXISTS (SELECT 1 FROM job_locks WHERE owner = ? AND name = ? AND expires_at > UTC_TIMESTAMP(3))";
  std::vector<pkg::mysql::Value> HeldArgs() const { return {owner_, name_}; }

 private:
  pkg::mysql::DB& db_;
  const std::string name_;
  const std::chrono::seconds ttl_;
  int64_t owner_ = 0;
  bool held_ = false;
};

}  // namespace internal::database

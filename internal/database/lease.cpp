// A named lease in job_locks: one holder at a time across threads and server instances.
#include "internal/database/lease.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>

namespace internal::database {

using pkg::errors::Error;
using pkg::errors::Kind;

namespace {
constexpr auto kPoll = std::chrono::milliseconds(50);
}  // namespace

Lease::Lease(pkg::mysql::DB& db, std::string name, std::chrono::seconds ttl)
    : db_(db), name_(std::move(name)), ttl_(ttl) {
  std::random_device rd;
  owner_ = static_cast<int64_t>((uint64_t{rd()} << 31) ^ rd()) & std::numeric_limits<int64_t>::max();
  if (owner_ == 0) owner_ = 1;
}

Lease::~Lease() {
  if (held_) {
    (void)db_.Exec("UPDATE job_locks SET owner = 0, expires_at = '1970-01-02' WHERE name = ? AND owner = ?",
                   {name_, owner_});
  }
}

Error Lease::Acquire(std::chrono::milliseconds wait, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A taker on another node that wrote the row first makes ours fail certification, and a local
  // one may win a deadlock (ErrConflict): that is the lease being taken, not a failure.
  auto seed = db_.Exec("INSERT IGNORE INTO job_locks (name, owner, expires_at) VALUES (?, 0, '1970-01-02')",
                       {name_});
  if (!seed.ok() && !seed.error().Is(pkg::mysql::ErrConflict)) return seed.error();
  for (;;) {
    // The database's clock for both sides, so instances with skewed clocks agree on expiry.
    auto r = db_.Exec(
        "UPDATE job_locks SET owner = ?, expires_at = UTC_TIMESTAMP(3) + INTERVAL ? SECOND "
        "WHERE name = ? AND expires_at < UTC_TIMESTAMP(3)",
        {owner_, static_cast<int64_t>(ttl_.count()), name_});
    if (!r.ok() && !r.error().Is(pkg::mysql::ErrConflict)) return r.error();
    if (r.ok() && r->affected_rows == 1) {
      held_ = true;
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New(Kind::kConflict, "lease " + name_ + ": held by another holder");
    }
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any().wait_for(lock, stop, kPoll, [] { return false; });
    if (stop.stop_requested()) return Error::New(Kind::kUnavailable, "lease " + name_ + ": stopped while waiting");
  }
}

bool Lease::Renew() {
  if (!held_) return false;
  auto r = db_.Exec(
      "UPDATE job_locks SET expires_at = UTC_TIMESTAMP(3) + INTERVAL ? SECOND "
      "WHERE name = ? AND owner = ? AND expires_at > UTC_TIMESTAMP(3)",
      {static_cast<int64_t>(ttl_.count()), name_, owner_});
  if (r.ok() && r->affected_rows == 0) {
    // An unchanged row (renewed twice within a millisecond) is still held.
    auto row = db_.QueryRow("SELECT COUNT(*) FROM job_locks WHERE name = ? AND owner = ? "
                            "AND expires_at > UTC_TIMESTAMP(3)", {name_, owner_});
    held_ = row.ok() && row->Int(0) == 1;
    return held_;
  }
  // A failed statement leaves the lease as it was: it may well still be ours.
  if (r.ok()) held_ = true;
  return r.ok();
}

}  // namespace internal::database

// Demo rows on the game database: batched inserts and the delete of everything marked "demo-".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/database/lease.h"
#include "internal/feedback/model.h"
#include "internal/ingest/model.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::demo {

class Repository {
 public:
  explicit Repository(pkg::mysql::DB& db) : db_(db) {}

  // Each call is one multi-row statement. Devices and activity keep an existing row with the
  // same key unchanged.
  pkg::errors::Error InsertDevices(std::span<const ingest::Device> rows);
  pkg::errors::Error InsertDailyActive(std::span<const ingest::DailyActive> rows);
  pkg::errors::Error InsertEvents(std::span<const ingest::Event> rows);
  // With the rows' own times and status.
  pkg::errors::Error InsertFeedbacks(std::span<const feedback::Feedback> rows);

  // Deletes every row whose device id starts with "demo-" from events, daily_active, devices and
  // feedbacks, in that order; stops at the first failing table.
  pkg::errors::Error DeleteDemoRows();
  // The earliest first_seen of a "demo-" device: no demo row lies before its day. Nothing when
  // there is no such device.
  pkg::errors::Result<std::optional<pkg::timex::Instant>> FirstDemoSeen();
  // The distinct names of the demo devices' events.
  pkg::errors::Result<std::vector<std::string>> DemoEventNames();

  // The database-wide demo lease, held while the result lives: seedings and purges of every
  // instance take turns, so two at once neither double nor tear the set. kConflict when another
  // holder kept it kLockWait.
  pkg::errors::Result<std::unique_ptr<database::Lease>> Lock();
  static constexpr std::chrono::seconds kLockTTL{300};
  static constexpr std::chrono::seconds kLockWait{60};

 private:
  pkg::mysql::DB& db_;
};

}  // namespace internal::demo

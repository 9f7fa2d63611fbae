// Ingest queries on the game database: event batches, the device row, daily activity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/ingest/model.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::ingest {

class Repository {
 public:
  // `db` must outlive the repository.
  explicit Repository(pkg::mysql::DB& db) : db_(db) {}

  // All rows in one multi-row INSERT: the batch is stored whole or not at all. Takes the rows
  // so that their texts move into the bound values.
  pkg::errors::Error InsertEvents(std::vector<Event> events);
  // Insert, or on an existing device move last_seen and replace version/platform when non-empty.
  pkg::errors::Error UpsertDevice(std::string_view device_id, std::string_view app_version,
                                  std::string_view platform, pkg::timex::Instant t);
  // Insert the (device, day) row; an existing one is kept and is no error.
  pkg::errors::Error UpsertDailyActive(std::string_view device_id, std::string_view day);

 private:
  pkg::mysql::DB& db_;
};

}  // namespace internal::ingest

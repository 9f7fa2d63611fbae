// Ingest queries on the game database: event batches, the device row, daily activity.
#include "internal/ingest/repository.h"

namespace internal::ingest {

using pkg::errors::Error;
using pkg::mysql::Value;

namespace {

constexpr std::string_view kInsertEventsHead =
    "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, "
    "received_at) VALUES ";
constexpr std::string_view kEventPlaceholders = "(?,?,?,?,?,?,?,?)";

// VALUES(col) rather than MySQL 8's row alias: the alias is a syntax error on MariaDB.
// LENGTH() = 0 rather than = '': under PAD SPACE collations '' equals ' ', and a version made
// of blanks is still a value the client sent.
constexpr std::string_view kUpsertDevice =
    "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) "
    "VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
    "last_seen = VALUES(last_seen), "
    "app_version = IF(LENGTH(VALUES(app_version)) = 0, app_version, VALUES(app_version)), "
    "platform = IF(LENGTH(VALUES(platform)) = 0, platform, VALUES(platform))";

constexpr std::string_view kUpsertDailyActive =
    "INSERT INTO daily_active (device_id, date) VALUES (?, ?) "
    "ON DUPLICATE KEY UPDATE device_id = device_id";

}  // namespace

Error Repository::InsertEvents(std::vector<Event> events) {
  if (events.empty()) return {};
  std::string sql(kInsertEventsHead);
  sql.reserve(sql.size() + events.size() * (kEventPlaceholders.size() + 1));
  std::vector<Value> args;
  args.reserve(events.size() * 8);
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) sql.push_back(',');
    sql.append(kEventPlaceholders);
    Event& e = events[i];
    args.emplace_back(std::move(e.DeviceID));
    args.emplace_back(std::move(e.SessionID));
    args.emplace_back(std::move(e.AppVersion));
    args.emplace_back(std::move(e.Platform));
    args.emplace_back(std::move(e.Name));
    args.emplace_back(std::move(e.Props));
    args.emplace_back(e.ClientTs);
    args.emplace_back(pkg::mysql::Time{e.ReceivedAt});
  }
  auto r = db_.Exec(sql, args);
  return r.ok() ? Error() : r.error();
}

Error Repository::UpsertDevice(std::string_view device_id, std::string_view app_version,
                               std::string_view platform, pkg::timex::Instant t) {
  auto r = db_.Exec(kUpsertDevice, {std::string(device_id), pkg::mysql::Time{t}, pkg::mysql::Time{t},
                                     std::string(app_version), std::string(platform)});
  return r.ok() ? Error() : r.error();
}

Error Repository::UpsertDailyActive(std::string_view device_id, std::string_view day) {
  auto r = db_.Exec(kUpsertDailyActive, {std::string(device_id), std::string(day)});
  return r.ok() ? Error() : r.error();
}

}  // namespace internal::ingest

// Demo rows on the game database: batched inserts and the delete of everything marked "demo-".
#include "internal/demo/repository.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/demo/model.h"

namespace internal::demo {
namespace {

using pkg::errors::Error;
using pkg::mysql::Time;
using pkg::mysql::Value;

// INSERT head + n copies of the row's placeholders + tail.
std::string MultiRow(std::string_view head, std::string_view placeholders, size_t n,
                     std::string_view tail = {}) {
  // For example, head "INSERT ... VALUES ", placeholders "(?,?)" and n = 3 give "INSERT ... VALUES
  // (?,?),(?,?),(?,?)", followed by the tail.
  std::string sql(head);
  // This counts a comma for every copy, one more than is written, so it is an upper bound.
  sql.reserve(head.size() + n * (placeholders.size() + 1) + tail.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) sql.push_back(',');
    sql.append(placeholders);
  }
  sql.append(tail);
  return sql;
}

// Reduces Exec's result to an Error and drops what the statement returned.
Error Run(pkg::mysql::DB& db, const std::string& sql, const std::vector<Value>& args) {
  auto r = db.Exec(sql, args);
  return r.ok() ? Error() : r.error();
}

// The demo tables, in the order the purge empties them.
constexpr std::string_view kDemoTables[] = {"events", "daily_active", "devices", "feedbacks"};

// " WHERE" the row's device id starts with "demo-", and its arguments. LIKE finds the rows
// through the device index; under the default collations it also ignores case, so the binary
// prefix test keeps a real "Demo-..." device out of it.
std::string DemoRows() {
  // The prefix "demo-" has five characters, so this yields "LEFT(device_id, 5) = CAST(? AS
  // BINARY)".
  return " WHERE device_id LIKE ? AND LEFT(device_id, " + std::to_string(kDevicePrefix.size()) +
         ") = CAST(? AS BINARY)";
}
// The arguments follow the placeholder order: "demo-%" for LIKE, then "demo-" for the binary
// comparison.
std::vector<Value> DemoArgs() { return {std::string(kDevicePrefix) + "%", std::string(kDevicePrefix)}; }

}  // namespace

Error Repository::InsertDevices(std::span<const ingest::Device> rows) {
  // An empty span sends no statement, since "VALUES " with no rows is not valid SQL.
  if (rows.empty()) return {};
  std::vector<Value> args;
  // There are five values per row, in the column order of the placeholders.
  args.reserve(rows.size() * 5);
  for (const auto& d : rows) {
    args.insert(args.end(), {d.DeviceID, Time{d.FirstSeen}, Time{d.LastSeen}, d.AppVersion, d.Platform});
  }
  // The no-op ON DUPLICATE KEY UPDATE keeps an existing row as it is instead of failing the whole
  // batch.
  return Run(db_,
             MultiRow("INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES ",
                      "(?,?,?,?,?)", rows.size(), " ON DUPLICATE KEY UPDATE device_id = device_id"),
             args);
}

Error Repository::InsertDailyActive(std::span<const ingest::DailyActive> rows) {
  if (rows.empty()) return {};
  std::vector<Value> args;
  args.reserve(rows.size() * 2);
  for (const auto& a : rows) args.insert(args.end(), {a.DeviceID, a.Date});
  return Run(db_,
             MultiRow("INSERT INTO daily_active (device_id, date) VALUES ", "(?,?)", rows.size(),
                      " ON DUPLICATE KEY UPDATE device_id = device_id"),
             args);
}

Error Repository::InsertEvents(std::span<const ingest::Event> rows) {
  if (rows.empty()) return {};
  std::vector<Value> args;
  args.reserve(rows.size() * 8);
  for (const auto& e : rows) {
    args.insert(args.end(), {e.DeviceID, e.SessionID, e.AppVersion, e.Platform, e.Name, e.Props,
                             e.ClientTs, Time{e.ReceivedAt}});
  }
  // Events have no duplicate clause, so each call adds every row it is given.
  return Run(db_,
             MultiRow("INSERT INTO events (device_id, session_id, app_version, platform, name, props, "
                      "client_ts, received_at) VALUES ",
                      "(?,?,?,?,?,?,?,?)", rows.size()),
             args);
}

Error Repository::InsertFeedbacks(std::span<const feedback::Feedback> rows) {
  if (rows.empty()) return {};
  std::vector<Value> args;
  // There are thirteen values per row, matching the thirteen placeholders.
  args.reserve(rows.size() * 13);
  for (const auto& f : rows) {
    args.insert(args.end(), {f.DeviceID, f.AppVersion, f.Platform, f.Category, f.Content, f.Contact,
                             f.SaveSummary, f.LogTail, f.ScreenshotPath, f.Status, f.AdminNote,
                             Time{f.CreatedAt}, Time{f.UpdatedAt}});
  }
  return Run(db_,
             MultiRow("INSERT INTO feedbacks (device_id, app_version, platform, category, content, "
                      "contact, save_summary, log_tail, screenshot_path, status, admin_note, "
                      "created_at, updated_at) VALUES ",
                      "(?,?,?,?,?,?,?,?,?,?,?,?,?)", rows.size()),
             args);
}

pkg::errors::Result<std::unique_ptr<database::Lease>> Repository::Lock() {
  // The lease is named "demo_data" with a 300-second TTL, and every instance uses the same name.
  auto lease = std::make_unique<database::Lease>(db_, "demo_data", kLockTTL);
  // Acquire waits up to kLockWait; on failure the error is returned and the unacquired lease is
  // destroyed with its pointer.
  if (Error err = lease->Acquire(kLockWait); err.failed()) return err;
  // The caller owns the lease, and it is held for as long as this pointer lives.
  return lease;
}

Error Repository::DeleteDemoRows() {
  // Each delete is its own statement, so a failing table leaves the tables before it already
  // emptied.
  for (std::string_view table : kDemoTables) {
    if (Error err = Run(db_, "DELETE FROM " + std::string(table) + DemoRows(), DemoArgs()); err.failed()) return err;
  }
  return {};
}

pkg::errors::Result<std::optional<pkg::timex::Instant>> Repository::FirstDemoSeen() {
  // MIN returns one row even when no device matches, with NULL in it, so an empty set is not a
  // query error.
  auto row = db_.QueryRow("SELECT MIN(first_seen) FROM devices" + DemoRows(), DemoArgs());
  if (!row.ok()) return row.error();
  return row->TimeAt(0);
}

pkg::errors::Result<std::vector<std::string>> Repository::DemoEventNames() {
  // DISTINCT returns each name once, in no set order.
  auto rows = db_.Query("SELECT DISTINCT name FROM events" + DemoRows(), DemoArgs());
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  for (const auto& r : rows.value()) out.push_back(r.String(0));
  return out;
}

}  // namespace internal::demo

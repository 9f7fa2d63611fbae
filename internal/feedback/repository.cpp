// Feedback rows on the game database.
#include "internal/feedback/repository.h"

#include <chrono>

namespace internal::feedback {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::Value;

namespace {

constexpr std::string_view kColumns =
    "id, device_id, app_version, platform, category, content, contact, save_summary, log_tail, "
    "screenshot_path, status, admin_note, created_at, updated_at";

Feedback FromRow(const pkg::mysql::Row& r) {
  Feedback fb;
  fb.ID = r.Uint(0);
  fb.DeviceID = r.String(1);
  fb.AppVersion = r.String(2);
  fb.Platform = r.String(3);
  fb.Category = r.String(4);
  fb.Content = r.String(5);
  fb.Contact = r.String(6);
  fb.SaveSummary = r.String(7);
  fb.LogTail = r.String(8);
  fb.ScreenshotPath = r.String(9);
  fb.Status = r.String(10);
  fb.AdminNote = r.String(11);
  fb.CreatedAt = r.TimeAt(12).value_or(pkg::timex::Instant{});
  fb.UpdatedAt = r.TimeAt(13).value_or(pkg::timex::Instant{});
  return fb;
}

// "=" finds the rows through the index under the column's collation, which ignores letter case
// (and trailing blanks on MariaDB); the binary comparison keeps the match exact.
void AddExact(std::string_view column, const std::string& value, std::string* where,
              std::vector<Value>* args) {
  if (value.empty()) return;
  where->append(where->empty() ? " WHERE " : " AND ");
  where->append(column).append(" = ? AND CAST(").append(column).append(" AS BINARY) = CAST(? AS BINARY)");
  args->emplace_back(value);
  args->emplace_back(value);
}

// The conditions of the list's filters, shared by the page and the export.
void AddFilter(const ListFilter& filter, std::string* where, std::vector<Value>* args) {
  AddExact("status", filter.status, where, args);
  AddExact("category", filter.category, where, args);
  if (!filter.keyword.empty()) {
    where->append(where->empty() ? " WHERE " : " AND ");
    where->append("content LIKE ?");
    args->emplace_back("%" + filter.keyword + "%");
  }
}

}  // namespace

Result<uint64_t> Repository::Create(const Feedback& fb) {
  const pkg::mysql::Time now{std::chrono::system_clock::now()};
  auto r = db_.Exec(
      "INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, "
      "save_summary, log_tail, screenshot_path, status, admin_note, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {fb.DeviceID, fb.AppVersion, fb.Platform, fb.Category, fb.Content, fb.Contact, fb.SaveSummary,
       fb.LogTail, fb.ScreenshotPath, fb.Status,
       fb.AdminNote, now, now});
  if (!r.ok()) return r.error();
  return r->last_insert_id;
}

Result<ListResult> Repository::List(int64_t page, int64_t page_size, const ListFilter& filter) {
  std::string where;
  std::vector<Value> args;
  AddFilter(filter, &where, &args);
  ListResult out;
  auto total = db_.QueryRow("SELECT COUNT(*) FROM feedbacks" + where, args);
  if (!total.ok()) return total.error();
  out.total = total->Int(0);

  pkg::mysql::AppendPage(&args, page, page_size);
  auto rows = db_.Query("SELECT " + std::string(kColumns) + " FROM feedbacks" + where + " ORDER BY id DESC" +
                            std::string(pkg::mysql::kPageClause),
                        args);
  if (!rows.ok()) return rows.error();
  out.rows.reserve(rows->size());
  for (const auto& r : rows.value()) out.rows.push_back(FromRow(r));
  return out;
}

Result<std::vector<Feedback>> Repository::ExportRows(const ListFilter& filter, uint64_t before, int64_t limit) {
  std::string where;
  std::vector<Value> args;
  AddFilter(filter, &where, &args);
  if (before != 0) {
    where.append(where.empty() ? " WHERE " : " AND ");
    where.append("id < ?");
    args.emplace_back(before);
  }
  args.emplace_back(limit);
  // Only the exported columns: the long texts (save summary, log tail, notes) would multiply
  // what one page holds.
  auto rows = db_.Query(
      "SELECT id, category, content, app_version, platform, status, created_at, device_id, contact "
      "FROM feedbacks" + where + " ORDER BY id DESC LIMIT ?",
      args);
  if (!rows.ok()) return rows.error();
  std::vector<Feedback> out;
  out.reserve(rows->size());
  for (const auto& r : rows.value()) {
    Feedback fb;
    fb.ID = r.Uint(0);
    fb.Category = r.String(1);
    fb.Content = r.String(2);
    fb.AppVersion = r.String(3);
    fb.Platform = r.String(4);
    fb.Status = r.String(5);
    fb.CreatedAt = r.TimeAt(6).value_or(pkg::timex::Instant{});
    fb.DeviceID = r.String(7);
    fb.Contact = r.String(8);
    out.push_back(std::move(fb));
  }
  return out;
}

Result<Feedback> Repository::GetByID(uint64_t id) {
  auto row = db_.QueryRow("SELECT " + std::string(kColumns) + " FROM feedbacks WHERE id = ?", {id});
  if (!row.ok()) return row.error();
  return FromRow(row.value());
}

Error Repository::UpdateStatus(uint64_t id, std::string_view status, pkg::timex::Instant now) {
  auto r = db_.Exec("UPDATE feedbacks SET status = ?, updated_at = ? WHERE id = ?",
                    {std::string(status), pkg::mysql::Time{now}, id});
  return r.ok() ? Error() : r.error();
}

Result<bool> Repository::AppendAdminNote(uint64_t id, std::string_view entry, size_t capacity,
                                         pkg::timex::Instant now) {
  // The row lock of the UPDATE serialises concurrent appends, and each reads the note as the
  // previous one left it, in the SET and in the room test alike. LENGTH rather than = '': under
  // PAD SPACE a note of blanks equals ''. LENGTH counts bytes, as the column's capacity does.
  auto r = db_.Exec(
      "UPDATE feedbacks SET admin_note = IF(COALESCE(LENGTH(admin_note), 0) = 0, ?, "
      "CONCAT(admin_note, ?)), updated_at = ? WHERE id = ? AND "
      "COALESCE(LENGTH(admin_note), 0) + IF(COALESCE(LENGTH(admin_note), 0) = 0, 0, 1) + ? <= ?",
      {std::string(entry), "\n" + std::string(entry), pkg::mysql::Time{now}, id,
       static_cast<uint64_t>(entry.size()), static_cast<uint64_t>(capacity)});
  if (!r.ok()) return r.error();
  return r->affected_rows > 0;
}

}  // namespace internal::feedback

// Feedback rows on the game database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/feedback/model.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::feedback {

// Filters of the review list; an empty one is not applied.
struct ListFilter {
  std::string status;    // exact, letter case included
  std::string category;  // exact, letter case included
  std::string keyword;   // content LIKE %keyword%; its own % and _ stay wildcards
};

struct ListResult {
  std::vector<Feedback> rows;  // newest first
  int64_t total = 0;           // rows matching the filters
};

class Repository {
 public:
  // `db` must outlive the repository.
  explicit Repository(pkg::mysql::DB& db) : db_(db) {}

  // Inserts the row with both times set to now; returns the new id.
  pkg::errors::Result<uint64_t> Create(const Feedback& fb);

  // The page of `page_size` rows after skipping `(page - 1) * page_size` (page >= 1).
  pkg::errors::Result<ListResult> List(int64_t page, int64_t page_size, const ListFilter& filter);
  // The export's read: up to `limit` rows matching `filter` with ids below `before` (0: from the
  // newest), newest first; only the columns the export shows (id, category, content, app_version,
  // platform, status, created_at, device_id, contact) are filled in.
  pkg::errors::Result<std::vector<Feedback>> ExportRows(const ListFilter& filter, uint64_t before, int64_t limit);
  // The row, or an error that Is(pkg::mysql::ErrNoRows).
  pkg::errors::Result<Feedback> GetByID(uint64_t id);
  // Neither update checks whether the row exists; both set updated_at to `now`.
  pkg::errors::Error UpdateStatus(uint64_t id, std::string_view status, pkg::timex::Instant now);
  // Appends `entry` to admin_note in one statement, after a line feed unless the note is empty,
  // so that simultaneous replies each add a whole entry. False, and nothing written, when the
  // note would grow past `capacity` bytes or the row is missing.
  pkg::errors::Result<bool> AppendAdminNote(uint64_t id, std::string_view entry, size_t capacity,
                                            pkg::timex::Instant now);

 private:
  pkg::mysql::DB& db_;
};

}  // namespace internal::feedback

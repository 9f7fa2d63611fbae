// The table `audit_logs` of the admin database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/audit/model.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"

namespace internal::audit {

// Filters of the list; an empty one is not applied. Times are Unix seconds, `from` inclusive and
// `until` exclusive.
struct ListFilter {
  uint64_t admin_id = 0;
  std::string action;  // exact
  std::optional<int64_t> from;
  std::optional<int64_t> until;
};

struct ListResult {
  std::vector<Entry> rows;  // newest first
  int64_t total = 0;        // rows matching the filters
};

class Repository {
 public:
  // `db` (the admin database) must outlive the repository.
  explicit Repository(pkg::mysql::DB& db) : db_(db) {}

  // Inserts `entry` through `db`, which may be the handle of a transaction that holds the change
  // itself; fills in ID and, when unset, CreatedAt.
  static pkg::errors::Error Insert(pkg::mysql::DB& db, Entry& entry);
  pkg::errors::Error Insert(Entry& entry) { return Insert(db_, entry); }

  // The page of `page_size` rows after skipping `(page - 1) * page_size` (page >= 1).
  pkg::errors::Result<ListResult> List(int64_t page, int64_t page_size, const ListFilter& filter);
  // The export's read: up to `limit` rows matching `filter` with ids below `before` (0: from the
  // newest), newest first.
  pkg::errors::Result<std::vector<Entry>> ExportRows(const ListFilter& filter, uint64_t before, int64_t limit);

 private:
  pkg::mysql::DB& db_;
};

}  // namespace internal::audit

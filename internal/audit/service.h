// The admins' change log: recording changes and the filtered, paged list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/audit/labels.h"
#include "internal/audit/repository.h"
#include "pkg/errors/error.h"

namespace internal::audit {

extern const pkg::errors::Error ErrInvalidDate;

inline constexpr int64_t kDefaultPageSize = 20;
inline constexpr int64_t kMaxPageSize = 100;

// The CSV download: the console table's columns, rows read kExportPageRows at a time.
inline constexpr std::array<std::string_view, 6> kExportHeader = {"时间", "操作人", "操作", "对象", "详情", "来源 IP"};
inline constexpr int64_t kExportPageRows = 500;

// A list request as parsed (an unparsable number reads as 0); Service::List clamps it.
struct ListQuery {
  int64_t page = 1;
  int64_t page_size = kDefaultPageSize;
  uint64_t admin_id = 0;    // 0: every admin
  std::string action;       // exact key; empty: every action
  std::string start_date;   // YYYY-MM-DD in the business zone, inclusive; empty: no bound
  std::string end_date;     // inclusive
};

struct Page {
  std::vector<Entry> list;
  int64_t page = 1;
  int64_t page_size = 0;
  int64_t total = 0;
};

class Service {
 public:
  // `repo` must outlive the service.
  // `labels` read the values of other domains that details hold, for the export.
  explicit Service(Repository& repo, DetailLabels labels = {}) : repo_(repo), labels_(std::move(labels)) {}

  // A page below 1 becomes 1; a size outside 1..100 becomes 20. A date that is not an existing
  // YYYY-MM-DD gives ErrInvalidDate; database failures pass up.
  pkg::errors::Result<Page> List(const ListQuery& q);
  // The filters of `q` as List reads them (its page ignored); ErrInvalidDate as List.
  static pkg::errors::Result<ListFilter> FilterOf(const ListQuery& q);
  // Appends the CSV rows (kExportHeader's columns, values as the console shows them) of the next
  // `limit` entries matching `filter` with ids below `*before` (0: from the newest), newest
  // first, and moves `*before` past them. True while more may follow.
  pkg::errors::Result<bool> ExportPage(const ListFilter& filter, uint64_t* before, int64_t limit,
                                       std::string& out);

  // Inserts an entry for a change already made outside the admin database; a failure is logged
  // with the entry (the change itself stands).
  void Record(Entry entry);

 private:
  Repository& repo_;
  DetailLabels labels_;
};

}  // namespace internal::audit

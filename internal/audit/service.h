// The admins' change log: recording changes and the filtered, paged list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/audit/repository.h"
#include "pkg/errors/error.h"

namespace internal::audit {

extern const pkg::errors::Error ErrInvalidDate;

inline constexpr int64_t kDefaultPageSize = 20;
inline constexpr int64_t kMaxPageSize = 100;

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
  explicit Service(Repository& repo) : repo_(repo) {}

  // A page below 1 becomes 1; a size outside 1..100 becomes 20. A date that is not an existing
  // YYYY-MM-DD gives ErrInvalidDate; database failures pass up.
  pkg::errors::Result<Page> List(const ListQuery& q);

  // Inserts an entry for a change already made outside the admin database; a failure is logged
  // with the entry (the change itself stands).
  void Record(Entry entry);

 private:
  Repository& repo_;
};

}  // namespace internal::audit

// The change log's rules: list bounds in the business zone, after-the-fact recording.
#include "internal/audit/service.h"

#include "internal/api/csv.h"
#include "pkg/logger/logger.h"
#include "pkg/timex/timex.h"

namespace internal::audit {

using pkg::errors::Error;
using pkg::errors::Kind;
using pkg::errors::Result;

// Both dates share this one error, so the message does not say which of the two was bad.
const Error ErrInvalidDate = Error::New(Kind::kInvalid, "日期格式应为 YYYY-MM-DD");

Result<ListFilter> Service::FilterOf(const ListQuery& q) {
  ListFilter filter;
  filter.admin_id = q.admin_id;
  filter.action = q.action;
  // An empty date adds no bound. Any non-empty text that ParseDay rejects fails the whole query;
  // it is not ignored.
  if (!q.start_date.empty()) {
    auto day = pkg::timex::ParseDay(q.start_date);
    if (!day.ok()) return ErrInvalidDate;
    // The start is the first second of the given day, and the repository compares with `>=`, so
    // the start day is included.
    filter.from = pkg::timex::UnixSeconds(day.value());
  }
  if (!q.end_date.empty()) {
    auto day = pkg::timex::ParseDay(q.end_date);
    if (!day.ok()) return ErrInvalidDate;
    // The bound is the first second of the next day, and the repository compares with `<`. So
    // end_date D covers every second of D and nothing after it.
    filter.until = pkg::timex::UnixSeconds(pkg::timex::NextDay(day.value()));
  }
  return filter;
}

Result<Page> Service::List(const ListQuery& q) {
  auto filter = FilterOf(q);
  if (!filter.ok()) return filter.error();
  Page page;
  // A page of 0 or below becomes 1. A size of 0 or 101 becomes 20, while 1 and 100 are kept.
  page.page = q.page <= 0 ? 1 : q.page;
  page.page_size = q.page_size < 1 || q.page_size > kMaxPageSize ? kDefaultPageSize : q.page_size;
  auto r = repo_.List(page.page, page.page_size, filter.value());
  if (!r.ok()) return r.error();
  page.list = std::move(r->rows);
  page.total = r->total;
  return page;
}

Result<bool> Service::ExportPage(const ListFilter& filter, uint64_t* before, int64_t limit, std::string& out) {
  // *before is read here and moved to each row's id below. After the loop it holds the smallest id
  // written, ready for the next call.
  auto rows = repo_.ExportRows(filter, *before, limit);
  if (!rows.ok()) return rows.error();
  for (const Entry& e : rows.value()) {
    const std::string at = api::CsvTime(pkg::timex::Instant(std::chrono::seconds(e.CreatedAt)), "%Y-%m-%d %H:%M:%S");
    // This gives e.g. "root #1". An empty name shows as "- #7", so the id is always visible.
    const std::string who = (e.AdminName.empty() ? "-" : e.AdminName) + " #" + std::to_string(e.AdminID);
    pkg::csv::AppendRow(out, {at, who, ActionLabel(e.Action), TargetText(e.TargetType, e.TargetID),
                              DetailText(e, labels_), e.ClientIP.empty() ? std::string_view("-") : e.ClientIP});
    *before = e.ID;
  }
  // A full batch (e.g. 500 of limit 500) returns true even when no rows remain, so the next call
  // may return zero rows. A short batch means the end.
  return static_cast<int64_t>(rows->size()) == limit;
}

void Service::Record(Entry entry) {
  // The entry is taken by value, so the id and time that Insert fills in change only this copy. A
  // failure is logged and never reaches the caller.
  if (Error err = repo_.Insert(entry); err.failed()) {
    namespace lg = pkg::logger;
    lg::Error("audit: record failed",
              {lg::Err(err), lg::String("action", entry.Action), lg::Int("admin_id", int64_t(entry.AdminID)),
               lg::String("target_id", entry.TargetID)});
  }
}

}  // namespace internal::audit

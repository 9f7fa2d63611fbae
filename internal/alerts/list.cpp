// The list of deliveries.
#include "internal/alerts/list.h"

namespace internal::alerts {

pkg::errors::Result<Page> List(pkg::mysql::DB& db, int64_t page, int64_t page_size) {
  Page out;
  // A page below 1, including 0 or a negative number, is read as page 1.
  out.page = page < 1 ? 1 : page;
  // A page_size of 0 or 500 falls back to 20, not to the cap of 100; a size of exactly 100 is
  // kept.
  out.page_size = page_size < 1 || page_size > kMaxPageSize ? kDefaultPageSize : page_size;
  auto total = db.QueryRow("SELECT COUNT(*) FROM alert_deliveries");
  if (!total.ok()) return total.error();
  // The total counts delivery rows, so one alert sent to two webhooks counts twice.
  out.total = total->Int(0);
  // A page past the end is empty, without a scan of the offset.
  if ((out.page - 1) > out.total / out.page_size) return out;
  // The offset is (page - 1) x page_size, so page 3 of 20 skips 40 rows. Ids descend, so the
  // newest delivery comes first.
  auto rows = db.Query(
      "SELECT d.id, a.id, a.created_at, a.kind, a.subject, d.webhook, d.attempts, d.status, d.last_error, "
      "d.updated_at FROM alert_deliveries AS d JOIN alerts AS a ON a.id = d.alert_id "
      "ORDER BY d.id DESC LIMIT ? OFFSET ?",
      {out.page_size, (out.page - 1) * out.page_size});
  if (!rows.ok()) return rows.error();
  for (const auto& r : rows.value()) {
    // Fields are filled in the SELECT's column order. The two times are read with TimeAt into the
    // optional fields.
    out.list.push_back({r.Int(0), r.Int(1), r.TimeAt(2), r.String(3), r.String(4), r.String(5), r.Int(6), r.String(7),
                        r.String(8), r.TimeAt(9)});
  }
  return out;
}

}  // namespace internal::alerts

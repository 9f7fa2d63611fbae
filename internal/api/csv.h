// Tables the console downloads as CSV: the header row, then the rows page by page as the
// transport asks for them, so a large table is never held whole.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/csv/csv.h"
#include "pkg/errors/error.h"
#include "pkg/httpx/context.h"
#include "pkg/timex/timex.h"

namespace internal::api {

// Appends the next rows (pkg::csv::AppendRow) to `out`; true while more follow. Runs on a worker
// thread, one call per piece of the body, the next only after the previous piece went out.
using CsvPages = std::function<pkg::errors::Result<bool>(std::string& out)>;

struct CsvFile {
  std::string_view ascii_name;  // "feedbacks.csv"
  std::string_view utf8_name;   // "反馈列表.csv"
};

// Answers with the download: the byte-order mark, `header`, then the pages. The first page is
// read before anything is sent, so its failure is answered as Fail(ctx, err, failure_text); a
// later one is logged and cuts the body short, which the client sees as an incomplete download.
// An instant as the console's tables show it (its Timestamp component): `format` in the business
// zone, "%Y-%m-%d %H:%M" for dayjs's "YYYY-MM-DD HH:mm"; "-" for none.
std::string CsvTime(pkg::timex::Instant t, const char* format = "%Y-%m-%d %H:%M");

void SendCsv(pkg::httpx::Context& ctx, CsvFile file, std::span<const std::string_view> header,
             CsvPages pages, std::string_view failure_text);

}  // namespace internal::api

// HTTP binding of the change log: query parameters in, a page out.
#include "internal/audit/handler.h"

#include <optional>
#include <string>

#include "internal/api/csv.h"
#include "internal/api/params.h"
#include "pkg/response/response.h"

namespace internal::audit {

namespace response = pkg::response;
using pkg::httpx::Context;

namespace {

// Absent or empty: 0 (no filter); otherwise unsigned decimal digits within 64 bits.
std::optional<uint64_t> QueryID(const Context& ctx, std::string_view key) {
  const std::string text = ctx.req().Query(key);
  if (text.empty()) return 0;
  return api::ParseID(text);
}

// The list's query, read the same way by the page and the download; false when it was answered
// (400 for an admin id that is not one).
bool ReadQuery(Context& ctx, ListQuery* q) {
  q->page = api::QueryInt(ctx, "page", 1);
  q->page_size = api::QueryInt(ctx, "page_size", kDefaultPageSize);
  auto admin_id = QueryID(ctx, "admin_id");
  if (!admin_id) {
    response::BadRequest(ctx, "无效的管理员ID");
    return false;
  }
  q->admin_id = *admin_id;
  q->action = ctx.req().Query("action");
  q->start_date = ctx.req().Query("start_date");
  q->end_date = ctx.req().Query("end_date");
  return true;
}

}  // namespace

void Handler::Export(Context& ctx) {
  ListQuery q;
  if (!ReadQuery(ctx, &q)) return;
  auto filter = Service::FilterOf(q);
  if (!filter.ok()) return response::Fail(ctx, filter.error(), "导出操作日志失败");
  api::CsvPages pages = [svc = &service_, f = std::move(filter.value()), before = uint64_t{0}](std::string& out) mutable {
    return svc->ExportPage(f, &before, kExportPageRows, out);
  };
  api::SendCsv(ctx, {"audit-logs.csv", "操作日志.csv"}, kExportHeader, std::move(pages), "导出操作日志失败");
}

void Handler::List(Context& ctx) {
  ListQuery q;
  if (!ReadQuery(ctx, &q)) return;
  auto page = service_.List(q);
  if (!page.ok()) return response::Fail(ctx, page.error(), "获取操作日志失败");
  response::Json list = response::Json::array();
  for (const Entry& e : page->list) list.push_back(ToJson(e));
  response::Success(ctx, response::Json{{"list", std::move(list)},
                                        {"page", page->page},
                                        {"page_size", page->page_size},
                                        {"total", page->total}});
}

}  // namespace internal::audit

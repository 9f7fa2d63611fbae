// HTTP binding of the change log: query parameters in, a page out.
#include "internal/audit/handler.h"

#include <charconv>
#include <optional>

#include "pkg/response/response.h"

namespace internal::audit {

namespace response = pkg::response;
using pkg::httpx::Context;

namespace {

// A query number as the feedback list reads it: an optional sign and decimal digits within 64
// bits; anything else reads as 0.
int64_t QueryInt(const Context& ctx, std::string_view key, int64_t absent) {
  const std::string text = ctx.req().Query(key);
  if (text.empty()) return absent;
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return 0;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && ptr == digits.data() + digits.size() ? v : 0;
}

// Absent or empty: 0 (no filter); otherwise unsigned decimal digits within 64 bits.
std::optional<uint64_t> QueryID(const Context& ctx, std::string_view key) {
  const std::string text = ctx.req().Query(key);
  if (text.empty()) return 0;
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

}  // namespace

void Handler::List(Context& ctx) {
  ListQuery q;
  q.page = QueryInt(ctx, "page", 1);
  q.page_size = QueryInt(ctx, "page_size", kDefaultPageSize);
  auto admin_id = QueryID(ctx, "admin_id");
  if (!admin_id) return response::BadRequest(ctx, "无效的管理员ID");
  q.admin_id = *admin_id;
  q.action = ctx.req().Query("action");
  q.start_date = ctx.req().Query("start_date");
  q.end_date = ctx.req().Query("end_date");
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

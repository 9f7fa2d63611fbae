// HTTP binding of the dashboards: query parameters in, envelopes out.
#include "internal/dashboard/handler.h"

#include <charconv>

#include "internal/api/csv.h"
#include "internal/dashboard/export.h"
#include "internal/api/params.h"
#include "pkg/httpx/target.h"
#include "pkg/response/response.h"
#include "pkg/timex/rfc3339.h"

namespace internal::dashboard {

using pkg::httpx::Context;
namespace response = pkg::response;

namespace {

// Whether the query names `key` at all, with an empty value or none (keys decoded as Query does).
bool HasQuery(const Context& ctx, std::string_view key) {
  std::string_view query = ctx.req().raw_query;
  std::string k;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.empty() && pkg::httpx::PercentDecode(pair.substr(0, pair.find('=')), &k, true) && k == key) {
      return true;
    }
  }
  return false;
}

// A window length in days: a decimal integer (optional sign) from 1 to 90, else `fallback`.
int64_t WindowDays(const Context& ctx, int64_t fallback) {
  const std::string text = ctx.req().Query("days");
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return fallback;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return fallback;
  return v >= 1 && v <= kMaxWindowDays ? v : fallback;
}

}  // namespace

void Handler::GetOverview(Context& ctx) {
  auto data = service_.GetOverview(ctx.req().Query("source"), ctx.req().Query("version"));
  if (!data.ok()) return response::Fail(ctx, data.error(), "get overview failed");
  response::Success(ctx, ToJson(data.value()));
}

void Handler::GetVersions(Context& ctx) {
  auto list = service_.GetVersions();
  if (!list.ok()) return response::Fail(ctx, list.error(), "get versions failed");
  response::Success(ctx, response::Json(list.value()));
}

void Handler::GetChart(Context& ctx) {
  const std::string type = ctx.req().Query("type");
  if (type != kChartNewDevices && type != kChartEvents && type != kChartActiveDevices) {
    return response::BadRequest(ctx, "type must be one of: new_devices, events, active_devices");
  }
  const std::string start = ctx.req().Query("start");
  const std::string end = ctx.req().Query("end");
  if (start.empty() || end.empty()) return response::BadRequest(ctx, "start and end dates are required");
  const std::string period = HasQuery(ctx, "period") ? ctx.req().Query("period") : "day";
  auto data =
      service_.GetChart(type, period, start, end, ctx.req().Query("source"), ctx.req().Query("version"));
  // Every failure of this route is a 400 with the error's own text, a database's included.
  if (!data.ok()) return response::BadRequest(ctx, data.error().text());
  response::Success(ctx, ToJson(data.value()));
}

void Handler::GetErrors(Context& ctx) {
  auto rows = service_.GetErrors(WindowDays(ctx, kDefaultErrorDays), ctx.req().Query("source"),
                                 ctx.req().Query("version"));
  if (!rows.ok()) return response::Fail(ctx, rows.error(), "get errors failed");
  response::Json list = response::Json::array();
  for (const ErrorRow& r : rows.value()) list.push_back(ToJson(r));
  response::Success(ctx, list);
}

void Handler::GetGameplay(Context& ctx) {
  auto data = service_.GetGameplay(WindowDays(ctx, kDefaultGameplayDays), ctx.req().Query("source"),
                                   ctx.req().Query("version"));
  if (!data.ok()) return response::Fail(ctx, data.error(), "get gameplay failed");
  response::Success(ctx, ToJson(data.value()));
}

// `days` as the gameplay's (1 to 90, else 30), `source` and `version` as the overview's. The
// reply lists the cohorts oldest first: {"date", "new_devices", "d1", "d7", "d30"}, where a dN
// is null while its day (the cohort's day + N) lies after today, else {"active": devices of the
// cohort active that day, "rate": active / new_devices, 0 for an empty cohort}.
void Handler::GetRetention(Context& ctx) {
  auto rows = service_.GetRetention(WindowDays(ctx, kDefaultRetentionDays), ctx.req().Query("source"),
                                    ctx.req().Query("version"));
  if (!rows.ok()) return response::Fail(ctx, rows.error(), "get retention failed");
  response::Json list = response::Json::array();
  for (const RetentionRow& r : rows.value()) list.push_back(ToJson(r));
  response::Success(ctx, list);
}

// The downloads read the figures with the same parameters as their tables' routes; each table is
// small (a window's groups, at most 90 cohorts), so it is one piece.
void Handler::ExportErrors(Context& ctx) {
  api::SendCsv(
      ctx, {"errors.csv", "错误榜.csv"}, kErrorsHeader,
      [this, days = WindowDays(ctx, kDefaultErrorDays), source = ctx.req().Query("source"),
       version = ctx.req().Query("version")](std::string& out) -> pkg::errors::Result<bool> {
        auto rows = service_.GetErrors(days, source, version);
        if (!rows.ok()) return rows.error();
        AppendErrors(rows.value(), out);
        return false;
      },
      "export errors failed");
}

void Handler::ExportGameplay(Context& ctx) {
  using Append = void (*)(const GameplayData&, std::string&);
  const std::string table = ctx.req().Query("table");
  Append append = nullptr;
  std::span<const std::string_view> header;
  std::string_view name;  // the console card's title
  if (table == kGameplayTables[0]) {
    append = AppendBattles;
    header = kBattlesHeader;
    name = "战斗胜率.csv";
  } else if (table == kGameplayTables[1]) {
    append = AppendDispatches;
    header = kDispatchesHeader;
    name = "事务派遣成功率.csv";
  } else if (table == kGameplayTables[2]) {
    append = AppendStories;
    header = kStoriesHeader;
    name = "剧情奇遇触达.csv";
  } else {
    return response::BadRequest(ctx, "table must be one of: battles, dispatches, stories");
  }
  const std::string ascii = "gameplay-" + table + ".csv";
  api::SendCsv(
      ctx, {ascii, name}, header,
      [this, append, days = WindowDays(ctx, kDefaultGameplayDays), source = ctx.req().Query("source"),
       version = ctx.req().Query("version")](std::string& out) -> pkg::errors::Result<bool> {
        auto data = service_.GetGameplay(days, source, version);
        if (!data.ok()) return data.error();
        append(data.value(), out);
        return false;
      },
      "export gameplay failed");
}

void Handler::ExportRetention(Context& ctx) {
  api::SendCsv(
      ctx, {"retention.csv", "新增留存.csv"}, kRetentionHeader,
      [this, days = WindowDays(ctx, kDefaultRetentionDays), source = ctx.req().Query("source"),
       version = ctx.req().Query("version")](std::string& out) -> pkg::errors::Result<bool> {
        auto rows = service_.GetRetention(days, source, version);
        if (!rows.ok()) return rows.error();
        AppendRetention(rows.value(), out);
        return false;
      },
      "export retention failed");
}

// `fp` (required; an empty fingerprint is the group of reports without one, `fp=`), `days` as
// the report's (default 30), `source` and `version` as the overview's.
void Handler::GetErrorDetail(Context& ctx, const api::Principal& self) {
  if (!HasQuery(ctx, "fp")) return response::BadRequest(ctx, "fp required");
  auto detail = service_.GetErrorDetail(ctx.req().Query("fp"), WindowDays(ctx, kDefaultErrorDetailDays),
                                        ctx.req().Query("source"), ctx.req().Query("version"),
                                        self.Role <= api::kRoleOperator);
  if (!detail.ok()) return response::Fail(ctx, detail.error(), "get error detail failed");
  response::Success(ctx, ToJson(detail.value(), self.Role <= api::kRoleOperator));
}

void Handler::GetDeviceEvents(Context& ctx) {
  const std::string device = ctx.Param("device_id");
  TimelineParams p{ctx.req().Query("around"), ctx.req().Query("from"), ctx.req().Query("to"),
                   ctx.req().Query("cursor"), api::QueryInt(ctx, "page_size", kDefaultTimelinePageSize)};
  const CursorTag tag = [this](std::string_view data) { return jwt_.Tag("timeline-cursor", data); };
  auto q = ParseTimelineQuery(p, device, service_.Now(), tag);
  if (!q.ok()) return response::BadRequest(ctx, q.error().text());
  auto page = service_.GetDeviceEvents(device, q.value());
  if (!page.ok()) return response::Fail(ctx, page.error(), "get device events failed");
  response::Json list = response::Json::array();
  for (const EventRow& e : page->list) list.push_back(ToJson(e));
  const auto& local = pkg::timex::LocalZone();
  response::Success(
      ctx, response::Json{{"device_id", device},
                          {"from", pkg::timex::FormatRFC3339(q->lo, local)},
                          {"to", pkg::timex::FormatRFC3339(q->hi, local)},
                          {"page_size", q->page_size},
                          {"list", std::move(list)},
                          {"next_cursor", page->next ? response::Json(EncodeCursor(device, q->lo, q->hi, *page->next, tag))
                                                     : response::Json(nullptr)}});
}

}  // namespace internal::dashboard

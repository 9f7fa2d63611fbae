// Retention of daily cohorts of new devices: the statement, the rule for days not yet come, and
// the reply's layout.
#include "internal/dashboard/retention.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "internal/dashboard/repository.h"
#include "internal/dashboard/service.h"

namespace internal::dashboard {

using pkg::errors::Result;
using pkg::mysql::Row;
using pkg::mysql::Value;
using pkg::timex::Instant;

nlohmann::ordered_json ToJson(const RetentionRow& r) {
  nlohmann::ordered_json out = {{"date", r.Date}, {"new_devices", r.NewDevices}};
  for (size_t j = 0; j < kRetentionOffsets.size(); ++j) {
    const auto& cell = r.Cells[j];
    out["d" + std::to_string(kRetentionOffsets[j])] =
        cell ? nlohmann::ordered_json{{"active", cell->Active}, {"rate", cell->Rate}} : nlohmann::ordered_json();
  }
  return out;
}

Result<std::vector<CohortCounts>> Repository::Cohorts(const Scope& s, const std::vector<CohortWindow>& days) {
  std::vector<CohortCounts> out(days.size());
  if (days.empty()) return out;
  constexpr size_t kLater = kRetentionOffsets.size();
  // The cohorts as a derived table of first_seen bounds (those of the new-devices chart) and
  // later day strings; each later day is one lookup of (date, device_id) per device, and since
  // that pair is daily_active's key, no join can multiply a device. The lookups go through the
  // date index, not the primary key: a cohort's lookups of one day then stay within that day's
  // few pages instead of spreading over the whole table (about 30 % faster).
  std::string sql = "SELECT d.i, COUNT(*)";
  for (size_t j = 0; j < kLater; ++j) sql += ", COUNT(a" + std::to_string(j) + ".device_id)";
  sql += " FROM (";
  std::vector<Value> args;
  for (size_t i = 0; i < days.size(); ++i) {
    // The index is a literal, as in the chart; the first row names the columns.
    sql += i == 0 ? "SELECT 0 AS i, CAST(? AS DATETIME(3)) AS lo, CAST(? AS DATETIME(3)) AS hi"
                  : " UNION ALL SELECT " + std::to_string(i) + ", CAST(? AS DATETIME(3)), CAST(? AS DATETIME(3))";
    args.emplace_back(Millis(days[i].first));
    args.emplace_back(Millis(days[i].last));
    for (size_t j = 0; j < kLater; ++j) {
      sql += ", CAST(? AS CHAR(10))";
      if (i == 0) sql += " AS d" + std::to_string(j);
      // A NULL key matches nothing, and the server skips the lookup.
      args.push_back(days[i].later[j] ? Value(*days[i].later[j]) : Value());
    }
  }
  sql += ") AS d JOIN devices ON devices.first_seen BETWEEN d.lo AND d.hi";
  for (size_t j = 0; j < kLater; ++j) {
    const std::string a = "a" + std::to_string(j);
    sql += " LEFT JOIN daily_active AS " + a + " FORCE INDEX (idx_daily_active_date) ON " + a +
           ".device_id = devices.device_id AND " + a + ".date = d.d" + std::to_string(j);
  }
  sql += ScopeWhere(s, "devices.", &args) + " GROUP BY d.i";
  auto rows = db_.Query(sql, args);
  if (!rows.ok()) return rows.error();
  for (const Row& r : rows.value()) {
    const int64_t i = r.Int(0);
    if (i < 0 || static_cast<size_t>(i) >= out.size()) continue;
    CohortCounts& c = out[static_cast<size_t>(i)];
    c.NewDevices = r.Int(1);
    for (size_t j = 0; j < kLater; ++j) c.Active[j] = r.Int(static_cast<int>(j + 2));
  }
  return out;
}

namespace {

cctz::civil_day DayOf(Instant t) {
  return cctz::civil_day(cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), pkg::timex::Loc()));
}

// Noon of a business day: no clock change moves it off its day.
Instant NoonOf(cctz::civil_day d) {
  return Instant(cctz::convert(cctz::civil_second(d.year(), d.month(), d.day(), 12, 0, 0), pkg::timex::Loc()));
}

}  // namespace

Result<std::vector<RetentionRow>> Service::GetRetention(int64_t days, std::string_view source,
                                                        std::string_view version) {
  if (days < 1 || days > kMaxWindowDays) days = kDefaultRetentionDays;
  const cctz::civil_day today = DayOf(now_());
  std::vector<CohortWindow> windows;
  std::vector<cctz::civil_day> firsts;
  for (cctz::civil_day d = today - (days - 1); d <= today; ++d) {
    const Instant noon = NoonOf(d);
    CohortWindow w{pkg::timex::StartOfDay(noon), pkg::timex::EndOfDay(noon), {}};
    for (size_t j = 0; j < kRetentionOffsets.size(); ++j) {
      // Today has come: its figure grows during the day.
      if (d + kRetentionOffsets[j] <= today) w.later[j] = pkg::timex::DayString(NoonOf(d + kRetentionOffsets[j]));
    }
    windows.push_back(std::move(w));
    firsts.push_back(d);
  }
  auto counts = repo_.Cohorts(MakeScope(source, version), windows);
  if (!counts.ok()) return counts.error();
  std::vector<RetentionRow> out;
  for (size_t i = 0; i < firsts.size(); ++i) {
    const CohortCounts& c = counts.value()[i];
    RetentionRow row{pkg::timex::DayString(NoonOf(firsts[i])), c.NewDevices, {}};
    for (size_t j = 0; j < kRetentionOffsets.size(); ++j) {
      if (!windows[i].later[j]) continue;
      const double rate =
          c.NewDevices > 0 ? static_cast<double>(c.Active[j]) / static_cast<double>(c.NewDevices) : 0;
      row.Cells[j] = RetentionCell{c.Active[j], rate};
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace internal::dashboard

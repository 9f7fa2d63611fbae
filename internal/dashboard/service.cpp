// Dashboard rules: the cached overview, the version list, trend charts, the client error report
// and gameplay statistics.
#include "internal/dashboard/service.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <cstdio>
#include <future>
#include <limits>
#include <system_error>

#include "internal/database/redis_keys.h"
#include "pkg/text/text.h"

namespace internal::dashboard {

using pkg::errors::Error;
using pkg::errors::Kind;
using pkg::errors::Result;
using pkg::timex::Instant;
namespace keys = internal::database;

const Error ErrEndBeforeStart = Error::New(Kind::kInvalid, "end date must not be before start date");
const Error ErrRangeTooLong = Error::New(Kind::kInvalid, "date range must not exceed 366 days");

namespace {

// The cached top-event list; anything but an array of such objects reads as no list.
std::vector<TopEvent> DecodeTopEvents(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_array() || doc.is_null())) return {};
  std::vector<TopEvent> out;
  if (doc.is_null()) return out;
  for (const auto& item : doc) {
    TopEvent t;
    if (item.is_null()) {
      out.push_back(t);
      continue;
    }
    if (!item.is_object()) return {};
    if (auto it = item.find("name"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) return {};
      t.Name = it->get<std::string>();
    }
    if (auto it = item.find("count"); it != item.end() && !it->is_null()) {
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        t.Count = it->get<int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        t.Count = static_cast<int64_t>(it->get<uint64_t>());
      } else {
        return {};
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string EncodeTopEvents(const std::vector<TopEvent>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const TopEvent& t : list) arr.push_back(ToJson(t));
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

cctz::civil_day CivilDay(Instant t) {
  return cctz::civil_day(
      cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), pkg::timex::Loc()));
}

// An instant inside the business day `d`; noon, so that no clock change can move it off the day.
Instant Inside(cctz::civil_day d) {
  return Instant(
      cctz::convert(cctz::civil_second(d.year(), d.month(), d.day(), 12, 0, 0), pkg::timex::Loc()));
}

}  // namespace

void InvalidateOverviewCache(pkg::redis::Client& redis, std::string_view day) {
  const std::string unfiltered = keys::OverviewVersion("");
  (void)redis.Do({"DEL", keys::OverviewCacheKey(day, "player", unfiltered),
                  keys::OverviewCacheKey(day, "all", unfiltered)});
}

Service::Service(Repository& repo, pkg::redis::Client& redis, std::function<Instant()> now)
    : repo_(repo), redis_(redis), now_(std::move(now)) {}

void Service::fillOnlineNow(OverviewData& data, Instant now) {
  const int64_t since = pkg::timex::UnixSeconds(now) - keys::kOnlineWindowSeconds;
  auto n = redis_.Do({"ZCOUNT", std::string(keys::kOnlineDevicesKey), std::to_string(since), "+inf"});
  if (n.ok() && n->type == pkg::redis::Reply::Type::kInteger) data.OnlineNow = n->integer;
}

Result<OverviewData> Service::GetOverview(std::string_view source, std::string_view version) {
  const Instant now = now_();
  const std::string day = pkg::timex::DayString(now);
  const std::string key =
      keys::OverviewCacheKey(day, keys::OverviewScope(source), keys::OverviewVersion(version));
  OverviewData out;

  auto cached = redis_.Do({"HGETALL", key});
  if (cached.ok() && cached->type == pkg::redis::Reply::Type::kArray && !cached->elements.empty()) {
    const auto& el = cached->elements;
    for (size_t i = 0; i + 1 < el.size(); i += 2) {
      const std::string& field = el[i].str;
      const std::string& value = el[i + 1].str;
      int64_t n = 0;
      const auto count = [&](int64_t* into) { *into = pkg::text::ParseInt64(value, &n) ? n : 0; };
      if (field == keys::kOverviewFieldTotalDevices) count(&out.TotalDevices);
      if (field == keys::kOverviewFieldNewToday) count(&out.NewToday);
      if (field == keys::kOverviewFieldActiveToday) count(&out.ActiveToday);
      if (field == keys::kOverviewFieldEventsToday) count(&out.EventsToday);
      if (field == keys::kOverviewFieldTopEvents) out.TopEvents = DecodeTopEvents(value);
    }
    fillOnlineNow(out, now);
    return out;
  }

  const Scope scope = MakeScope(source, version);
  const Instant start = pkg::timex::StartOfDay(now);
  auto total = repo_.CountDevices(scope);
  if (!total.ok()) return total.error();
  out.TotalDevices = total.value();
  auto fresh = repo_.CountNewDevices(scope, start);
  if (!fresh.ok()) return fresh.error();
  out.NewToday = fresh.value();
  auto plan = repo_.Plan(start, now);
  if (!plan.ok()) return plan.error();
  auto events = repo_.CountEvents(scope, plan.value());
  if (!events.ok()) return events.error();
  out.EventsToday = events.value();
  auto top = repo_.TopEvents(scope, plan.value());
  if (!top.ok()) return top.error();
  out.TopEvents = std::move(top.value());
  // The active count is secondary: a failure shows as 0, but is not cached, so the next request
  // computes it again instead of serving the 0 as a fact for a minute.
  auto active = repo_.CountActive(scope, day);
  if (active.ok()) {
    out.ActiveToday = active.value();
    (void)redis_.Do({"HSET", key, std::string(keys::kOverviewFieldTotalDevices),
                     std::to_string(out.TotalDevices), std::string(keys::kOverviewFieldNewToday),
                     std::to_string(out.NewToday), std::string(keys::kOverviewFieldActiveToday),
                     std::to_string(out.ActiveToday), std::string(keys::kOverviewFieldEventsToday),
                     std::to_string(out.EventsToday), std::string(keys::kOverviewFieldTopEvents),
                     EncodeTopEvents(out.TopEvents)});
    (void)redis_.Expire(key, keys::kOverviewCacheTTLSeconds);
  }
  fillOnlineNow(out, now);
  return out;
}

Result<std::vector<std::string>> Service::GetVersions() { return repo_.Versions(); }

Result<ChartData> Service::GetChart(std::string_view type, std::string_view period, std::string_view start,
                                    std::string_view end, std::string_view source, std::string_view version) {
  auto first = pkg::timex::ParseDay(start);
  if (!first.ok())
    return Error::Wrap(Kind::kInvalid, "invalid start date: " + first.error().text(), first.error());
  auto last = pkg::timex::ParseDay(end);
  if (!last.ok())
    return Error::Wrap(Kind::kInvalid, "invalid end date: " + last.error().text(), last.error());
  const cctz::civil_day from = CivilDay(first.value());
  const cctz::civil_day to = CivilDay(last.value());
  if (to < from) return ErrEndBeforeStart;
  if (to - from + 1 > kMaxChartDays) return ErrRangeTooLong;

  const Scope scope = MakeScope(source, version);
  const Instant now = now_();
  const std::string today = pkg::timex::DayString(now);

  std::vector<DayWindow> days;
  for (cctz::civil_day d = from; d <= to; ++d) {
    const Instant inside = Inside(d);
    days.push_back(
        {pkg::timex::DayString(inside), pkg::timex::StartOfDay(inside), pkg::timex::EndOfDay(inside)});
  }

  ChartData out{std::string(type), std::string(period), {}};
  std::vector<int64_t> values(days.size(), 0);
  if (type == kChartNewDevices) {
    auto counts = repo_.NewDevicesPerDay(scope, days);
    if (!counts.ok()) return counts.error();
    values = std::move(counts.value());
  } else if (type == kChartActiveDevices) {
    // A failed count shows as zeros.
    auto counts = repo_.ActivePerDay(scope, days.front().day, days.back().day);
    if (counts.ok()) {
      for (size_t i = 0; i < days.size(); ++i) {
        auto it = counts->find(days[i].day);
        if (it != counts->end()) values[i] = it->second;
      }
    }
  } else {
    // Past (and future) days come from the roll-up, which outlives the raw events; only today is
    // counted live, under the request's audience.
    bool other_days = false;
    for (size_t i = 0; i < days.size(); ++i) {
      if (days[i].day != today) {
        other_days = true;
        continue;
      }
      auto plan = repo_.Plan(pkg::timex::StartOfDay(now), now);
      if (!plan.ok()) return plan.error();
      auto live = repo_.CountEvents(scope, plan.value());
      if (!live.ok()) return live.error();
      values[i] = live.value();
    }
    if (other_days) {
      auto rolled = repo_.DailyEvents(days.front().day, days.back().day);
      if (rolled.ok()) {
        for (size_t i = 0; i < days.size(); ++i) {
          if (days[i].day == today) continue;
          auto it = rolled->find(days[i].day);
          if (it != rolled->end()) values[i] = it->second;
        }
      }
    }
  }
  for (size_t i = 0; i < days.size(); ++i) out.Points.push_back({days[i].day, values[i]});
  return out;
}

Instant Service::WindowStart(Instant now, int64_t days) {
  return pkg::timex::StartOfDay(Inside(CivilDay(now) - (days - 1)));
}

Result<std::vector<ErrorRow>> Service::GetErrors(int64_t days, std::string_view source,
                                                 std::string_view version) {
  if (days < 1 || days > kMaxWindowDays) days = kDefaultErrorDays;
  const Instant now = now_();
  auto plan = repo_.Plan(WindowStart(now, days), now);
  if (!plan.ok()) return plan.error();
  return repo_.Errors(MakeScope(source, version), plan.value());
}

namespace {

// Runs `fn` on a thread of its own, or when no thread can be had, on the caller's at get().
template <class Fn>
auto Spawn(Fn fn) -> std::future<decltype(fn())> {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, fn);
  }
}

}  // namespace

Result<GameplayData> Service::GetGameplay(int64_t days, std::string_view source, std::string_view version) {
  if (days < 1 || days > kMaxWindowDays) days = kDefaultGameplayDays;
  const Scope scope = MakeScope(source, version);
  const Instant now = now_();
  const Instant since = WindowStart(now, days);
  auto plan = repo_.Plan(since, now);
  if (!plan.ok()) return plan.error();
  const WindowPlan& window = plan.value();
  auto build = repo_.Maxima();
  if (!build.ok()) return build.error();
  // The six statements read independently, each on a connection of its own: side by side, the
  // reply takes as long as the slowest instead of all of them. It is still all or nothing, and
  // an error is the first in the statements' order.
  auto battles = Spawn([&] { return repo_.Battles(scope, window); });
  auto dispatches = Spawn([&] { return repo_.Dispatches(scope, window); });
  auto stories = Spawn([&] { return repo_.Stories(scope, window); });
  auto choices = Spawn([&] { return repo_.Choices(scope, window); });
  auto furthest = Spawn([&] { return repo_.FurthestDays(scope, since, now, build.value(), window); });
  auto levels = repo_.HighestLevels(scope, since, now, build.value(), window);
  auto b = battles.get();
  auto d = dispatches.get();
  auto st = stories.get();
  auto c = choices.get();
  auto f = furthest.get();
  if (!b.ok()) return b.error();
  if (!d.ok()) return d.error();
  if (!st.ok()) return st.error();
  if (!c.ok()) return c.error();
  if (!f.ok()) return f.error();
  if (!levels.ok()) return levels.error();
  GameplayData out;
  out.Battles = std::move(b.value());
  out.Dispatches = std::move(d.value());
  out.Stories = std::move(st.value());
  out.Choices = std::move(c.value());
  out.ProgressYears = ProgressYears(f.value());
  out.SchoolLevels = SchoolLevels(levels.value());
  return out;
}

std::vector<BucketStat> ProgressYears(const BucketCounts& per_year) {
  constexpr int kLastYear = 10;
  std::vector<BucketStat> out;
  char label[32];
  for (int y = 1; y <= kLastYear + 1; ++y) {
    if (per_year[static_cast<size_t>(y)] == 0) continue;
    if (y <= kLastYear) {
      std::snprintf(label, sizeof label, "第%d年", y);
    } else {
      std::snprintf(label, sizeof label, "%d年+", kLastYear);
    }
    out.push_back({label, per_year[static_cast<size_t>(y)]});
  }
  return out;
}

std::vector<BucketStat> SchoolLevels(const BucketCounts& per_level) {
  constexpr int kTopLevel = 10;
  std::vector<BucketStat> out;
  char label[32];
  for (int l = 1; l <= kTopLevel; ++l) {
    if (per_level[static_cast<size_t>(l)] == 0) continue;
    std::snprintf(label, sizeof label, "%d级", l);
    out.push_back({label, per_level[static_cast<size_t>(l)]});
  }
  return out;
}

}  // namespace internal::dashboard

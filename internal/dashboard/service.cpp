// Dashboard rules: the cached overview, the version list, trend charts, the client error report
// and gameplay statistics.
#include "internal/dashboard/service.h"


#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "internal/database/limits.h"
#include "internal/database/redis_keys.h"
#include "pkg/text/text.h"

namespace internal::dashboard {

using pkg::errors::Error;
using pkg::errors::Kind;
using pkg::errors::Result;
using pkg::timex::Instant;
namespace keys = internal::database;
using derived::Bit;
using derived::Figure;

const Error ErrEndBeforeStart = Error::New(Kind::kInvalid, "end date must not be before start date");
const Error ErrRangeTooLong = Error::New(Kind::kInvalid, "date range must not exceed 366 days");
const Error ErrErrorNotFound = Error::New(Kind::kNotFound, "error fingerprint not found");
const Error ErrDeviceNotFound = Error::New(Kind::kNotFound, "device not found");

namespace {

// What the gameplay dashboard reads: a day marked for none of them keeps its sealed sums.
constexpr derived::FigureSet kGameplayFigures = Bit(Figure::kBattles) | Bit(Figure::kDispatches) |
                                                Bit(Figure::kStories) | Bit(Figure::kChoices) |
                                                Bit(Figure::kFurthest) | Bit(Figure::kLevels);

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

}  // namespace

void InvalidateOverviewCache(pkg::redis::Client& redis, std::string_view day) {
  const std::string unfiltered = keys::OverviewVersion("");
  (void)redis.Do({"DEL", keys::OverviewCacheKey(day, "player", unfiltered),
                  keys::OverviewCacheKey(day, "all", unfiltered)});
}

Service::Service(Repository& repo, pkg::redis::Client& redis, pkg::exec::Executor& exec,
                 std::function<Instant()> now)
    : repo_(repo), redis_(redis), exec_(exec), now_(std::move(now)) {}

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
  // The counts read independently, side by side as the gameplay statements; today's events and
  // top events wait for the plan of the day's sealed slices. An error is the first in the order
  // total, new, plan, events, top events. A return before every Get still waits for the rest
  // (exec::Future).
  auto total_f = exec_.Submit([&] { return repo_.CountDevices(scope); });
  auto fresh_f = exec_.Submit([&] { return repo_.CountNewDevices(scope, start); });
  auto active_f = exec_.Submit([&] { return repo_.CountActive(scope, day); });
  auto plan = repo_.Plan(start, now, Bit(Figure::kEvents));
  auto total = total_f.Get();
  if (!total.ok()) return total.error();
  out.TotalDevices = total.value();
  auto fresh = fresh_f.Get();
  if (!fresh.ok()) return fresh.error();
  out.NewToday = fresh.value();
  if (!plan.ok()) return plan.error();
  auto events_f = exec_.Submit([&] { return repo_.CountEvents(scope, plan.value()); });
  auto top = repo_.TopEvents(scope, plan.value());
  auto events = events_f.Get();
  if (!events.ok()) return events.error();
  out.EventsToday = events.value();
  if (!top.ok()) return top.error();
  out.TopEvents = std::move(top.value());
  // The active count is secondary: a failure shows as 0, but is not cached, so the next request
  // computes it again instead of serving the 0 as a fact for a minute.
  auto active = active_f.Get();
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
  if (last.value() < first.value()) return ErrEndBeforeStart;
  if (pkg::timex::AddDays(first.value(), kMaxChartDays) <= last.value()) return ErrRangeTooLong;

  const Scope scope = MakeScope(source, version);
  const Instant now = now_();
  const std::string today = pkg::timex::DayString(now);

  std::vector<DayWindow> days;
  for (Instant d = pkg::timex::StartOfDay(first.value()); d <= last.value(); d = pkg::timex::NextDay(d)) {
    days.push_back({pkg::timex::DayString(d), d, pkg::timex::EndOfDay(d)});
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
    // Past (and future) days come from the roll-up, which outlives the raw events (a day marked
    // dirty is counted live as the roll-up counts it); only today is counted live under the
    // request's audience.
    bool other_days = false;
    for (size_t i = 0; i < days.size(); ++i) {
      if (days[i].day != today) {
        other_days = true;
        continue;
      }
      auto plan = repo_.Plan(pkg::timex::StartOfDay(now), now, Bit(Figure::kEvents));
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
  return pkg::timex::AddDays(now, -(days - 1));
}

Result<std::vector<ErrorRow>> Service::GetErrors(int64_t days, std::string_view source,
                                                 std::string_view version) {
  if (days < 1 || days > kMaxWindowDays) days = kDefaultErrorDays;
  const Instant now = now_();
  auto plan = repo_.Plan(WindowStart(now, days), now, Bit(Figure::kErrors));
  if (!plan.ok()) return plan.error();
  return repo_.Errors(MakeScope(source, version), plan.value());
}

namespace {

// Each name's count and part of `total`, most first, then by name.
std::vector<Share> Shares(const std::map<std::string, int64_t>& counts, int64_t total) {
  std::vector<Share> out;
  for (const auto& [name, n] : counts) out.push_back({name, n, total > 0 ? static_cast<double>(n) / total : 0});
  std::stable_sort(out.begin(), out.end(), [](const Share& a, const Share& b) { return a.Count > b.Count; });
  return out;
}

}  // namespace

Result<ErrorDetail> Service::GetErrorDetail(std::string_view fp, int64_t days, std::string_view source,
                                            std::string_view version, bool with_latest) {
  if (days < 1 || days > kMaxWindowDays) days = kDefaultErrorDetailDays;
  const Scope scope = MakeScope(source, version);
  const Instant now = now_();
  const Instant since = WindowStart(now, days);
  auto plan = repo_.Plan(since, now, Bit(Figure::kErrors));
  if (!plan.ok()) return plan.error();
  const std::string key(fp);
  // The devices' statement runs beside the grouped one; an error is the first in that order.
  auto devices_f = exec_.Submit([&] { return repo_.ErrorDeviceList(scope, plan.value(), key, kErrorDetailLatest); });
  auto slices = repo_.ErrorSlices(scope, plan.value(), now, key);
  auto devices = devices_f.Get();
  if (!slices.ok()) return slices.error();
  if (!devices.ok()) return devices.error();
  if (slices->empty()) return ErrErrorNotFound;

  ErrorDetail out;
  out.Fp = key;
  out.Days = days;
  out.Devices = devices->total;
  std::map<std::string, int64_t> per_day, per_version, per_platform;
  for (const ErrorSlice& s : slices.value()) {
    out.Occurrences += s.count;
    per_day[s.day] += s.count;
    per_version[s.version] += s.count;
    per_platform[s.platform] += s.count;
    if (s.first && (!out.FirstSeen || *s.first < *out.FirstSeen)) out.FirstSeen = s.first;
    if (s.last && (!out.LastSeen || *s.last > *out.LastSeen)) out.LastSeen = s.last;
    out.EType = std::max(out.EType, s.type);
    out.Msg = std::max(out.Msg, s.msg);
    out.Scene = std::max(out.Scene, s.scene);
  }
  for (Instant d = pkg::timex::StartOfDay(since); d <= now; d = pkg::timex::NextDay(d)) {
    const std::string day = pkg::timex::DayString(d);
    auto it = per_day.find(day);
    out.Daily.push_back({day, it == per_day.end() ? 0 : it->second});
  }
  out.Versions = Shares(per_version, out.Occurrences);
  out.Platforms = Shares(per_platform, out.Occurrences);
  if (!with_latest || devices->latest.empty()) return out;
  // The latest occurrences lie on the devices listed. With every device listed, that is all of
  // them since the window's start; else each device left out had its last one no later than the
  // last listed device's, and the listed devices have that many at least as late, so none before.
  std::vector<std::string> ids;
  for (const auto& [id, at] : devices->latest) ids.push_back(id);
  const Instant from = devices->latest.size() < kErrorDetailLatest ? since : devices->latest.back().second;
  auto latest = repo_.ErrorOccurrences(scope, key, ids, from, kErrorDetailLatest);
  if (!latest.ok()) return latest.error();
  out.Latest = std::move(latest.value());
  return out;
}

Result<TimelinePage> Service::GetDeviceEvents(std::string_view device, const TimelineQuery& q) {
  // A device id past its column was never stored.
  if (device.size() > database::kDeviceIDSize) return ErrDeviceNotFound;
  auto rows = repo_.DeviceEvents(device, q, q.page_size + 1);
  if (!rows.ok()) return rows.error();
  TimelinePage page;
  page.list = std::move(rows.value());
  if (static_cast<int64_t>(page.list.size()) > q.page_size) {
    page.list.resize(static_cast<size_t>(q.page_size));
    const EventRow& last = page.list.back();
    if (last.ReceivedAt) page.next = TimelinePos{*last.ReceivedAt, last.ID};
  }
  if (page.list.empty() && !q.after) {
    auto known = repo_.DeviceKnown(device);
    if (!known.ok()) return known.error();
    if (!known.value()) return ErrDeviceNotFound;
  }
  return page;
}

Result<GameplayData> Service::GetGameplay(int64_t days, std::string_view source, std::string_view version) {
  if (days < 1 || days > kMaxWindowDays) days = kDefaultGameplayDays;
  const Scope scope = MakeScope(source, version);
  const Instant now = now_();
  const Instant since = WindowStart(now, days);
  auto plan = repo_.Plan(since, now, kGameplayFigures);
  if (!plan.ok()) return plan.error();
  const WindowPlan& window = plan.value();
  auto build = repo_.Maxima();
  if (!build.ok()) return build.error();
  // The six statements read independently, each on a connection of its own: five on the
  // executor while this thread runs the sixth, so the reply takes about as long as the slowest
  // instead of all of them. It is still all or nothing, and an error is the first in the
  // statements' order.
  auto battles = exec_.Submit([&] { return repo_.Battles(scope, window); });
  auto dispatches = exec_.Submit([&] { return repo_.Dispatches(scope, window); });
  auto stories = exec_.Submit([&] { return repo_.Stories(scope, window); });
  auto choices = exec_.Submit([&] { return repo_.Choices(scope, window); });
  auto furthest = exec_.Submit([&] { return repo_.FurthestDays(scope, since, now, build.value(), window); });
  auto levels = repo_.HighestLevels(scope, since, now, build.value(), window);
  auto b = battles.Get();
  auto d = dispatches.Get();
  auto st = stories.Get();
  auto c = choices.Get();
  auto f = furthest.Get();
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

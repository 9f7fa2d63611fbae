// Demo data rules: seeding, purging, and the automatic purge a day after seeding.
#include "internal/demo/service.h"

#include <set>
#include <string>
#include <vector>

#include <cctz/time_zone.h>

#include "internal/database/redis_keys.h"
#include "internal/demo/generate.h"
#include "pkg/logger/logger.h"
#include "pkg/text/text.h"

namespace internal::demo {
namespace {

using pkg::errors::Error;
using pkg::timex::Instant;

// These are the rows per statement for devices, and for activity and events below.
constexpr size_t kDeviceBatch = 200;
constexpr size_t kActiveBatch = 500;
constexpr size_t kEventBatch = 500;

// Calls insert on consecutive slices of at most `batch` rows; stops at the first failure.
template <class T, class Insert>
Error InBatches(const std::vector<T>& rows, size_t batch, Insert insert) {
  // For example, 1,234 rows with batch 500 go as slices of 500, 500 and 234; an empty vector makes
  // no call and succeeds.
  for (size_t i = 0; i < rows.size(); i += batch) {
    const size_t n = std::min(batch, rows.size() - i);
    // The span views the vector's own storage, so the rows are not copied.
    if (Error err = insert(std::span<const T>(rows.data() + i, n)); err.failed()) return err;
  }
  return {};
}

}  // namespace

Service::Service(Repository& repo, pkg::redis::Client& rdb, DashboardHooks hooks,
                 std::function<Instant()> now)
    : repo_(repo), rdb_(rdb), hooks_(std::move(hooks)), now_(std::move(now)) {}

void Service::MarkDirtyAndInvalidate(Instant now, std::optional<Instant> first, const std::vector<std::string>& names) {
  const Instant today0 = pkg::timex::StartOfDay(now);
  // A set reaches from kHistoryDays back into today, whose closed slots are sealed already; one
  // seeded days ago reaches further back.
  Instant from = AddDays(today0, -kHistoryDays);
  // A seeding passes nothing, so the range starts kHistoryDays before today. A purge passes the
  // earliest demo first_seen, and a device first seen earlier moves the start back to that
  // device's day.
  if (first && *first < from) from = pkg::timex::StartOfDay(*first);
  if (hooks_.mark_dirty) {
    // Unmarked, the days keep their old figures until something else rebuilds them; the rows are
    // written all the same.
    if (Error err = hooks_.mark_dirty(from, today0, names); err.failed()) {
      pkg::logger::Error("demo: marking the changed days failed", {pkg::logger::Err(err)});
    }
  }
  // Only today's overview cache entry is dropped.
  if (hooks_.invalidate_overview_cache) hooks_.invalidate_overview_cache(pkg::timex::DayString(now));
}

pkg::errors::Result<SeedResult> Service::Seed() {
  // `lock` lives until return, so the purge, the inserts and the Redis writes all run under the
  // lease.
  auto lock = repo_.Lock();
  if (!lock.ok()) return lock.error();
  // PurgeLocked runs under the lease taken above; clearing the old set first makes a second
  // seeding replace it rather than double it.
  if (Error err = PurgeLocked(); err.failed()) return err;
  const Instant now = now_();
  DataSet set = Generate(now);

  // Tables are filled in order: devices, activity, events, then feedbacks. The first failure stops
  // the rest; rows already inserted stay until the next seeding's purge or a purge deletes them.
  Error err = InBatches(set.devices, kDeviceBatch, [&](auto rows) { return repo_.InsertDevices(rows); });
  if (err.ok()) err = InBatches(set.active, kActiveBatch, [&](auto rows) { return repo_.InsertDailyActive(rows); });
  if (err.ok()) err = InBatches(set.events, kEventBatch, [&](auto rows) { return repo_.InsertEvents(rows); });
  // All feedbacks go in one statement, without batching.
  if (err.ok()) err = repo_.InsertFeedbacks(set.feedbacks);
  if (err.failed()) return err;

  // Whole seconds as a decimal string, used both as the online score and as the seeded-at marker.
  const std::string unix_now = std::to_string(pkg::timex::UnixSeconds(now));
  std::vector<std::string> zadd = {"ZADD", std::string(database::kOnlineDevicesKey)};
  // Devices 1 to kOnlineCount get score `now` in the online set.
  for (int i = 1; i <= kOnlineCount; ++i) {
    zadd.push_back(unix_now);
    zadd.push_back(DeviceID(i));
  }
  // A failed online write is only logged, and the seeding continues.
  if (auto r = rdb_.Do(zadd); !r.ok()) {
    pkg::logger::Error("demo: seed online zset failed", {pkg::logger::Err(r.error())});
  }

  std::set<std::string> names;
  // The std::set removes duplicates and sorts the names.
  for (const auto& e : set.events) names.insert(e.Name);
  // After marking, the seeded-at marker is written and its reply ignored; without it, no automatic
  // purge fires.
  MarkDirtyAndInvalidate(now, std::nullopt, std::vector<std::string>(names.begin(), names.end()));
  (void)rdb_.Do({"SET", std::string(database::kDemoSeededAtKey), unix_now});

  SeedResult result;
  result.Devices = static_cast<int64_t>(set.devices.size());
  result.Events = static_cast<int64_t>(set.events.size());
  result.Feedbacks = static_cast<int64_t>(set.feedbacks.size());
  // For example, now at 2025-03-07 23:45 in Loc() gives "2025-03-08 23:45" when kLifetime is 24 h.
  result.PurgeAt = cctz::format("%Y-%m-%d %H:%M", now + kLifetime, pkg::timex::Loc());
  pkg::logger::Info("demo: seeded", {pkg::logger::Int("devices", result.Devices),
                                     pkg::logger::Int("events", result.Events),
                                     pkg::logger::Int("feedbacks", result.Feedbacks)});
  return result;
}

Error Service::Purge() {
  auto lock = repo_.Lock();
  if (!lock.ok()) return lock.error();
  return PurgeLocked();
}

Error Service::PurgeLocked() {
  // The first-seen time and the event names are read before the delete, which removes the rows
  // they come from.
  auto first = repo_.FirstDemoSeen();
  if (!first.ok()) return first.error();
  // Any events of a demo device go, whatever sent them: the marks name what was there.
  auto names = repo_.DemoEventNames();
  if (!names.ok()) return names.error();
  // A failed delete returns before the Redis cleanup, so the marker stays and the auto-purge tries
  // again on a later tick.
  if (Error err = repo_.DeleteDemoRows(); err.failed()) return err;
  std::vector<std::string> zrem = {"ZREM", std::string(database::kOnlineDevicesKey)};
  // All kDeviceCount ids are removed, not only the online ones; Redis ignores members that are
  // absent.
  for (int i = 1; i <= kDeviceCount; ++i) zrem.push_back(DeviceID(i));
  (void)rdb_.Do(zrem);
  // Marking uses the service clock, not a tick's time.
  MarkDirtyAndInvalidate(now_(), first.value(), names.value());
  (void)rdb_.Do({"DEL", std::string(database::kDemoSeededAtKey)});
  return {};
}

void Service::StartAutoPurge(pkg::jobs::Runner& runner) {
  // With run_at_start false, the first check comes one interval after the runner starts.
  runner.Add(std::string(kAutoPurgeJob), kAutoPurgeInterval, /*run_at_start=*/false,
             [this](const pkg::jobs::Tick& tick) {
               // The tick time is cast to Instant's duration.
               AutoPurgeTick(std::chrono::time_point_cast<Instant::duration>(tick.now));
             });
}

void Service::AutoPurgeTick(Instant now) {
  const std::string key(database::kDemoSeededAtKey);
  auto r = rdb_.Do({"GET", key});
  // A missing marker, a non-string reply or a Redis error ends the tick and the data stays.
  if (!r.ok() || r->type != pkg::redis::Reply::Type::kString) return;
  int64_t seeded = 0;
  // An unparseable marker is deleted so it is not read again each tick; the demo rows are kept.
  if (!pkg::text::ParseInt64(r->str, &seeded)) {
    (void)rdb_.Do({"DEL", key});
    return;
  }
  // Whole seconds on both sides: the marker holds whole seconds, and this cannot overflow.
  constexpr int64_t kLifetimeSeconds = std::chrono::seconds(kLifetime).count();
  // For example, with a 24 h lifetime (86,400 s) and seeding at S, the tick returns at S+86,399
  // and purges at S+86,400.
  if (pkg::timex::UnixSeconds(now) - kLifetimeSeconds < seeded) return;
  pkg::logger::Info("demo: auto-purge firing (seeded >24h ago)");
  // Purge takes the lease itself. If it fails, the error is logged and the marker stays, so the
  // next tick retries.
  if (Error err = Purge(); err.failed()) {
    pkg::logger::Error("demo: auto-purge failed", {pkg::logger::Err(err)});
  }
}

}  // namespace internal::demo

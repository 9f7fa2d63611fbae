// The business time zone: its one process-wide value and the day operations on it.
#include "pkg/timex/timex.h"

#include "pkg/text/text.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>

#include <cctz/civil_time.h>

#include "pkg/timex/zoneinfo.h"

namespace pkg::timex {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Published once complete. Every zone ever published stays alive (a reader may still hold the
// previous one); interning keeps that to one entry per distinct zone.
std::atomic<const cctz::time_zone*> g_zone{nullptr};

const cctz::time_zone* Intern(const cctz::time_zone& tz) {
  static std::mutex mu;
  static std::deque<cctz::time_zone> zones;  // stable addresses
  std::lock_guard<std::mutex> lock(mu);
  for (const cctz::time_zone& z : zones) {
    if (z == tz) return &z;
  }
  return &zones.emplace_back(tz);
}

const cctz::time_zone& Zone() {
  const cctz::time_zone* z = g_zone.load(std::memory_order_acquire);
  if (z == nullptr) {
    std::fputs("timex: Init must be called before Loc\n", stderr);
    std::abort();
  }
  return *z;
}

// Instants are int64 nanoseconds; keep a week of margin so the day's end is representable too.
constexpr std::int64_t kMaxSeconds =
    std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 7 * 86400;

bool Representable(cctz::time_point<seconds> tp) {
  const auto s = tp.time_since_epoch().count();
  return s > -kMaxSeconds && s < kMaxSeconds;
}

cctz::civil_day DayOf(Instant t, const cctz::time_zone& tz) {
  return cctz::civil_day(cctz::convert(t, tz));
}

// The first instant of `d`: when midnight is skipped the day begins at the transition, when it
// repeats at its first occurrence.
cctz::time_point<seconds> FirstSecondOf(cctz::civil_day d, const cctz::time_zone& tz) {
  const auto cl = tz.lookup(cctz::civil_second(d));
  return cl.kind == cctz::time_zone::civil_lookup::SKIPPED ? cl.trans : cl.pre;
}

}  // namespace

errors::Error Init(std::string_view name) {
  if (name.empty()) return errors::Error::New("timex: timezone name must not be empty");
  cctz::time_zone tz;
  std::string why;
  if (!LoadZone(name, &tz, &why)) {
    return errors::Error::New("timex: load location " + text::Quote(name) + ": " + why);
  }
  g_zone.store(Intern(tz), std::memory_order_release);
  return {};
}

const cctz::time_zone& Loc() { return Zone(); }

Instant Now() {
  Zone();
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

int64_t UnixSeconds(Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixNow() { return UnixSeconds(std::chrono::system_clock::now()); }

Instant StartOfDay(Instant t) {
  const cctz::time_zone& tz = Zone();
  return FirstSecondOf(DayOf(t, tz), tz);
}

// The instant before the next day begins, so an hour repeated at the end of the day (a clock
// turned back at midnight) still belongs to it.
Instant EndOfDay(Instant t) {
  const cctz::time_zone& tz = Zone();
  return Instant(FirstSecondOf(DayOf(t, tz) + 1, tz)) - nanoseconds(1);
}

Instant NextDay(Instant t) { return EndOfDay(t) + nanoseconds(1); }

std::string DayString(Instant t) {
  const cctz::civil_day d = DayOf(t, Zone());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d.year()), d.month(),
                d.day());
  return buf;
}

Instant AddDays(Instant t, int64_t days) {
  const cctz::time_zone& tz = Zone();
  return FirstSecondOf(DayOf(t, tz) + days, tz);
}

std::string AddDays(std::string_view day, int64_t days) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (std::sscanf(std::string(day).c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3) return "";
  const cctz::civil_day c = cctz::civil_day(y, m, d) + days;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year()), c.month(), c.day());
  return buf;
}

errors::Result<Instant> ParseDay(std::string_view day) {
  const cctz::time_zone& tz = Zone();
  const auto fail = [&](std::string_view why) {
    return errors::Error::New("timex: parse day " + text::Quote(day) + ": " + std::string(why));
  };
  static constexpr std::string_view kLayout = "dddd-dd-dd";
  if (day.size() != kLayout.size()) return fail("want YYYY-MM-DD");
  int fields[3] = {0, 0, 0};
  int field = 0;
  for (std::size_t i = 0; i < day.size(); ++i) {
    const char c = day[i];
    if (kLayout[i] == '-') {
      if (c != '-') return fail("want YYYY-MM-DD");
      ++field;
    } else {
      if (c < '0' || c > '9') return fail("want YYYY-MM-DD");
      fields[field] = fields[field] * 10 + (c - '0');
    }
  }
  const auto [y, m, d] = fields;
  if (m < 1 || m > 12) return fail("month out of range");
  const cctz::civil_day cd(y, m, d);
  if (d < 1 || cd.month() != m || cd.day() != d) return fail("day out of range");
  const auto first = FirstSecondOf(cd, tz);
  if (!Representable(first)) return fail("year out of range");
  return Instant(first);
}

bool LoadZone(std::string_view name, cctz::time_zone* out, std::string* why) {
  const std::string n(name);
  if (!ValidZoneName(name)) {
    if (why) *why = "invalid time zone name";
    return false;
  }
  // Only names compiled in: cctz alone would also take "Fixed/..." and "libc:..." forms.
  cctz::time_zone tz;
  if ((n != "UTC" && !FindEmbeddedZone(n)) || !cctz::load_time_zone(n, &tz)) {
    if (why) *why = "unknown time zone " + n;
    return false;
  }
  if (out) *out = tz;
  return true;
}

namespace {

// The glibc reading of TZ: an optional ':', then a zone name or a zone file's path; unset means
// the host's zone and empty means UTC.
std::string LocalZoneName() {
  const char* env = std::getenv("TZ");
  if (env == nullptr) return HostZoneName();
  std::string_view tz = env;
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (tz.empty()) return "UTC";
  if (tz == "localtime") return HostZoneName();
  if (tz.starts_with('/')) {
    // By name first, as cctz does, so a path into a missing tree still names its zone.
    std::string name = ZoneNameFromPath(tz);
    return !name.empty() && FindEmbeddedZone(name) ? name : ZoneNameOfFile(std::string(tz));
  }
  return std::string(tz);
}

}  // namespace

const cctz::time_zone& LocalZone() {
  static const cctz::time_zone zone = [] {
    cctz::time_zone tz;
    if (!LoadZone(LocalZoneName(), &tz, nullptr)) tz = cctz::utc_time_zone();
    return tz;
  }();
  return zone;
}

}  // namespace pkg::timex

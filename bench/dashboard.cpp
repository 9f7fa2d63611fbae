// Dashboard endpoints of the real server over HTTP, beside the statements that define them run
// directly, on generated days of telemetry.
//
//   bench_dashboard migrate  HOST PORT USER PASSWORD DATABASE
//   bench_dashboard generate OUTDIR EVENTS DAYS DEVICES
//   bench_dashboard run      HOST PORT USER PASSWORD DATABASE REDIS_ADDR HTTP_PORT PHONE ADMIN_PASSWORD ROUNDS DAYS
//                            LINE_BUDGET_S
//   bench_dashboard triage   HOST PORT USER PASSWORD DATABASE HTTP_PORT PHONE ADMIN_PASSWORD ROUNDS
//
// triage times the operators' views over HTTP: pages of a device's timeline and an error's detail.
//
// generate writes tab-separated files for LOAD DATA (devices, daily_active, events) and the
// daily_stats rows the roll-up must produce,
// with day boundaries of the business zone and wall-clock values of the process-local zone, as
// the server stores them.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <nlohmann/json.hpp>

#include "bench/http_client.h"
#include "internal/database/migrate.h"
#include "pkg/logger/logger.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"
#include "pkg/timex/rfc3339.h"
#include "pkg/timex/timex.h"

namespace {

using Clock = std::chrono::steady_clock;
using pkg::mysql::Time;
using pkg::mysql::Value;
using pkg::timex::Instant;
// Generate, VersionOn and Run all read this value. main raises anything below 2 to 2, so there is
// always at least one past day for daily_stats plus today. Day index d is kDays-1-d days back, so
// the "29" in Device::first holds only for the default of 30.
int kDays = 30;  // days of history, today included; set from the command line
// The business zone; ZONE in the environment moves "today" (bench/dashboard.sh passes it on).
const std::string kZone = std::getenv("ZONE") != nullptr && *std::getenv("ZONE") ? std::getenv("ZONE") : "Asia/Shanghai";

// Every failure in this file ends here with exit status 1. Only main's usage message returns 2.
[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Does nothing unless `err` reports a failure; otherwise exits through Die with the error's text.
void Must(const char* what, const pkg::errors::Error& err) {
  if (err.failed()) Die(what, err.text());
}

// Takes the result by value so that its value can be moved out to the caller. A failed result
// exits through Die, so the caller never sees one.
template <class R>
auto MustOK(const char* what, R r) {
  if (!r.ok()) Die(what, r.error().text());
  return std::move(r.value());
}

// First instant of the business day `back` days before today.
Instant DayStart(int back) {
  // Turns the current time into a civil day in the zone pkg::timex::Loc gives, after Init(kZone).
  // It then steps back `back` civil days and converts that day's midnight to an absolute instant.
  // For example, back = 0 gives today's midnight and back = 29 gives the first day of a 30-day
  // month. Civil-day arithmetic keeps each result at a midnight even on days whose length differs
  // from 24 hours.
  const auto& loc = pkg::timex::Loc();
  const cctz::civil_day today = cctz::civil_day(cctz::convert(std::chrono::system_clock::now(), loc));
  return Instant(cctz::convert(cctz::civil_second(today - back), loc));
}

// A time argument as the server binds it: cut to the millisecond, so that a day's last instant
// stays in its day.
Time Millis(Instant t) { return Time{std::chrono::floor<std::chrono::milliseconds>(t)}; }

// The value is truncated to microseconds before formatting, and %E3S prints seconds with three
// fractional digits, the text form of a DATETIME(3) column. It uses LocalZone rather than the
// business zone, which DayStart uses.
std::string Wall(Instant t) {  // datetime(3) text in the process-local zone
  return cctz::format("%Y-%m-%d %H:%M:%E3S", std::chrono::time_point_cast<std::chrono::microseconds>(t),
                      pkg::timex::LocalZone());
}

// ---------------------------------------------------------------------------------------------
// Data set

struct Device {
  // "dev-" plus 16 hex digits of one random 64-bit draw.
  std::string id;
  // Points into Generate's constant platforms table; never owned or freed.
  const char* platform;
  int first;     // day index, 0 = 29 days ago, 29 = today
  int lag;       // days behind the newest release
  // Drives the in-game date written into day_advanced, session_end and session_start props.
  int speed;     // in-game days per real day
  // True for platforms ending in "Editor". Such devices are left out of every expected player
  // count, the same rows the "%Editor" NOT LIKE filters in Run exclude.
  bool editor;
  // Ascending and always starting with `first`, so back() is the last active day.
  std::vector<int> days;  // active day indexes
};

// Releases at the same points of any history length (days 0, 8, 16, 22 and 27 of a month).
const char* VersionOn(int day, int lag) {
  // Release days are stated for a 30-day history and scaled to kDays in the loop below.
  static const std::pair<int, const char*> releases[] = {{0, "1.0.0"}, {8, "1.1.0"}, {16, "1.2.0"}, {22, "1.2.1"}, {27, "1.10.0"}};
  // Stays the first release when day - lag is negative, i.e. when a lagging device's day comes
  // before even day 0.
  const char* v = releases[0].second;
  for (const auto& [d, name] : releases) {
    // Integer scaling: the last release whose scaled day is at or before day - lag wins. With
    // kDays = 30, day 20 and lag 3 give 17, so releases at 0, 8 and 16 qualify and "1.2.0" is
    // returned. With kDays = 90 the 8 becomes 24.
    if (d * kDays / 30 <= day - lag) v = name;
  }
  return v;
}

// One error identity. The same four strings are written into every client_error event that picks
// it, so the server can group reports by fp.
struct Fingerprint {
  std::string fp, type, msg, scene;
};

// Builds the whole data set in one pass. It counts non-editor events, new devices and daily
// actives while writing, so daily_stats.expected.tsv holds exactly what the written files imply.
// Returns 0, and exits through Die on any file or zone failure.
int Generate(const std::string& dir, int64_t total_events, int n_devices) {
  // DayStart and DayString below depend on the zone being set first.
  Must("timezone", pkg::timex::Init(kZone));
  // Fixed seed: device ids, platforms, activity patterns and fingerprints come out the same on
  // every run. Timestamps still follow the clock.
  std::mt19937_64 rng(20261215);
  // Both bounds inclusive: uni(0, 4) can return 4.
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  // Every generated event and last_seen lies at least a minute before the moment of generation.
  const Instant now = pkg::timex::Now() - std::chrono::minutes(1);
  // kDays + 1 entries: each day's start plus one end bound for the last day, so at(d, frac) may
  // read start[d + 1] for every d.
  std::vector<Instant> start(static_cast<size_t>(kDays) + 1);
  for (int d = 0; d < kDays; ++d) start[d] = DayStart(kDays - 1 - d);
  start[kDays] = now;  // today's events end now; a full day's share is squeezed in before it
  std::vector<std::string> day_string(static_cast<size_t>(kDays));
  // Date text as DayString gives it, reused in daily_active rows and the expected stats file.
  for (int d = 0; d < kDays; ++d) day_string[d] = pkg::timex::DayString(start[d]);
  // Places `frac` linearly between a day's start and the next start. On a 24-hour past day 0.5 is
  // noon. On today, with now at 09:00, 0.5 is 04:30.
  auto at = [&](int day, double frac) {
    return start[day] + std::chrono::duration_cast<std::chrono::nanoseconds>((start[day + 1] - start[day]) * frac);
  };

  // Devices: first seen evenly over the month, each active on its first day and then on some of
  // the following ones until it churns.
  const std::pair<const char*, double> platforms[] = {{"Windows", 0.58}, {"Android", 0.2}, {"iOS", 0.1}, {"MacOS", 0.07},
                                                      {"WindowsEditor", 0.03}, {"OSXEditor", 0.02}};
  std::vector<Device> devices(static_cast<size_t>(n_devices));
  // active[d] holds the index of every device active on day d; the event loop draws only from it.
  std::vector<std::vector<int>> active(static_cast<size_t>(kDays));
  for (int i = 0; i < n_devices; ++i) {
    Device& dv = devices[static_cast<size_t>(i)];
    char id[40];
    std::snprintf(id, sizeof id, "dev-%016llx", static_cast<unsigned long long>(rng()));
    dv.id = id;
    // Walks cumulative shares, which add up to 1.0. p = 0.65 passes Windows (0.58) leaving 0.07,
    // which is under Android's 0.2, so the device is Android.
    double p = std::uniform_real_distribution<double>(0, 1)(rng);
    // Fallback for a p that survives every subtraction through floating-point rounding.
    dv.platform = platforms[5].first;
    for (const auto& [name, share] : platforms) {
      if (p < share) {
        dv.platform = name;
        break;
      }
      p -= share;
    }
    dv.editor = std::string_view(dv.platform).ends_with("Editor");
    dv.first = uni(0, kDays - 1);
    dv.lag = uni(0, 4);
    dv.speed = uni(10, 160);
    // Per-device probability of showing up on any later day before churning.
    const double stay = std::uniform_real_distribution<double>(0.15, 0.8)(rng);
    dv.days.push_back(dv.first);
    // Each later day first risks a 6% churn that ends the device's history for good, then is
    // active with probability `stay`.
    for (int d = dv.first + 1; d < kDays; ++d) {
      if (chance(0.06)) break;
      if (chance(stay)) dv.days.push_back(d);
    }
    // Fill the per-day index lists only after a device's days are final.
    for (int d : dv.days) active[d].push_back(i);
  }

  std::vector<Fingerprint> fps;
  const char* types[] = {"NullReferenceException", "IndexOutOfRangeException", "KeyNotFoundException",
                         "InvalidOperationException", "ArgumentException"};
  const char* scenes[] = {"Battle", "WorldMap", "Story", "School", "MainMenu", "Dispatch"};
  const char* methods[] = {"BattleManager.Resolve", "StoryRunner.Next", "SaveSystem.Load", "UIPanel.Refresh",
                           "DispatchBoard.Finish", "Calendar.Advance", "Inventory.Add", "SchoolHall.Open"};
  // Fingerprints are 16 hex digits from the same generator; types, methods and scenes are chosen
  // uniformly.
  for (int i = 0; i < 300; ++i) {
    char fp[24];
    std::snprintf(fp, sizeof fp, "%016llx", static_cast<unsigned long long>(rng()));
    const char* type = types[uni(0, 4)];
    std::string msg = std::string(type) + " at " + methods[uni(0, 7)] + " (line " + std::to_string(uni(10, 2000)) + ")";
    fps.push_back({fp, type, msg, scenes[uni(0, 5)]});
  }
  // Error frequencies fall off like a power law: a few errors make most reports.
  std::discrete_distribution<int> pick_fp = [] {
    std::vector<double> w;
    // Weight 1/i gives the first fingerprint twice the weight of the second and 300 times that of
    // the last. The weights add to about 6.28, so the first takes roughly 16% of client_error
    // events.
    for (int i = 1; i <= 300; ++i) w.push_back(1.0 / i);
    return std::discrete_distribution<int>(w.begin(), w.end());
  }();

  // The weights add up to 100, so each reads as a percentage of events: day_advanced 18%,
  // client_error 2%.
  const std::pair<const char*, double> names[] = {
      {"day_advanced", 18}, {"battle_start", 10}, {"battle_end", 12}, {"dispatch_start", 5}, {"dispatch_finish", 8},
      {"story_event_start", 6}, {"story_event_end", 5}, {"story_choice_made", 8}, {"session_start", 4},
      {"session_end", 4}, {"ui_open", 12}, {"item_use", 6}, {"client_error", 2}};
  std::discrete_distribution<int> pick_name = [&] {
    std::vector<double> w;
    for (const auto& n : names) w.push_back(n.second);
    return std::discrete_distribution<int>(w.begin(), w.end());
  }();
  const char* btypes[] = {"pve", "boss", "arena", "sparring", "siege"};
  // "win" fills three of five slots, so a battle_end is a win with probability 3/5.
  const char* results[] = {"win", "win", "win", "lose", "giveup"};
  const char* panels[] = {"bag", "school", "map", "disciples", "shop", "settings"};

  // Opens a file in `dir` for writing, replacing any old one; a failure exits with the errno text.
  auto open = [&](const char* name) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    if (!f) Die(name, std::strerror(errno));
    return f;
  };
  FILE* ev = open("events.tsv");
  // Non-editor events per day, the events column of the expected stats.
  std::vector<int64_t> player_events(static_cast<size_t>(kDays));
  int64_t written = 0;
  std::string props;
  // Each day gets total/kDays, times 1.15 at day indexes whose d % 7 is 5 or 6 and 0.94 elsewhere.
  // With 30 days, 8 indexes take 1.15 and 21 take 0.94 before the last. That uses 28.94 shares, so
  // with 3,000,000 events the last day gets about 106,000.
  for (int d = 0; d < kDays; ++d) {
    // Weekends a little busier; the last day takes what rounding left.
    const int64_t share = d == kDays - 1 ? total_events - written
                                         : static_cast<int64_t>(static_cast<double>(total_events) / kDays *
                                                                (d % 7 >= 5 ? 1.15 : 0.94));
    // A negative remainder yields no events instead of a huge vector size.
    std::vector<double> times(static_cast<size_t>(std::max<int64_t>(share, 0)));
    for (auto& t : times) t = std::uniform_real_distribution<double>(0, 1)(rng);
    // Sorted fractions keep each day's rows in ascending received time.
    std::sort(times.begin(), times.end());
    const auto& who = active[d];
    for (double frac : times) {
      const Device& dv = devices[static_cast<size_t>(who[static_cast<size_t>(uni(0, static_cast<int>(who.size()) - 1))])];
      // In-game date: one plus whole days since first seen times speed, plus the elapsed part of
      // today. Speed 40, two days after first, frac 0.5: 1 + 80 + 20 = 101.
      const int progress = 1 + (d - dv.first) * dv.speed + static_cast<int>(frac * dv.speed);
      const int nm = pick_name(rng);
      const std::string_view name = names[nm].first;
      char buf[512];
      if (name == "battle_end") {
        std::snprintf(buf, sizeof buf, R"({"btype":"%s","result":"%s","duration_sec":%d})", btypes[uni(0, 4)],
                      results[uni(0, 4)], uni(15, 600));
      } else if (name == "battle_start") {
        std::snprintf(buf, sizeof buf, R"({"btype":"%s","enemy":"e_%d"})", btypes[uni(0, 4)], uni(1, 200));
      } else if (name == "dispatch_finish") {
        std::snprintf(buf, sizeof buf, R"({"oa":"oa_%03d","result":"%s"})", uni(1, 80), chance(0.7) ? "success" : "fail");
      } else if (name == "dispatch_start") {
        std::snprintf(buf, sizeof buf, R"({"oa":"oa_%03d","disciples":%d})", uni(1, 80), uni(1, 5));
      } else if (name == "story_event_start") {
        std::snprintf(buf, sizeof buf, R"({"id":"story_%03d","qiyu":%s})", uni(1, 120), chance(0.2) ? "true" : "false");
      } else if (name == "story_event_end") {
        std::snprintf(buf, sizeof buf, R"({"id":"story_%03d"})", uni(1, 120));
      } else if (name == "story_choice_made") {
        std::snprintf(buf, sizeof buf, R"({"story_id":"story_%03d","option_id":"opt_%d"})", uni(1, 120), uni(1, 4));
      } else if (name == "day_advanced") {
        // Progress goes under "date" here but under "game_date" for session events. Run's maxima
        // statement reads both.
        std::snprintf(buf, sizeof buf, R"({"date":%d})", progress);
      } else if (name == "session_end") {
        // School level grows by one per 350 in-game days, capped at 12. Progress 1000 gives 1 + 2
        // = 3.
        std::snprintf(buf, sizeof buf, R"({"game_date":%d,"school_level":%d,"duration_sec":%d})", progress,
                      std::min(12, 1 + progress / 350), uni(60, 7200));
      } else if (name == "client_error") {
        const Fingerprint& f = fps[static_cast<size_t>(pick_fp(rng))];
        std::snprintf(buf, sizeof buf, R"({"fp":"%s","type":"%s","msg":"%s","scene":"%s"})", f.fp.c_str(),
                      f.type.c_str(), f.msg.c_str(), f.scene.c_str());
      } else if (name == "ui_open") {
        std::snprintf(buf, sizeof buf, R"({"panel":"%s"})", panels[uni(0, 5)]);
      } else if (name == "item_use") {
        std::snprintf(buf, sizeof buf, R"({"item":"item_%d","count":%d})", uni(1, 300), uni(1, 5));
      } else {
        // Only session_start reaches here; every other name has its own branch.
        std::snprintf(buf, sizeof buf, R"({"game_date":%d})", progress);
      }
      const Instant received = at(d, frac);
      // The client clock is set 50 to 3000 ms before receipt.
      const int64_t client_ms = std::chrono::duration_cast<std::chrono::milliseconds>(received.time_since_epoch()).count() - uni(50, 3000);
      // Columns: device, session "s-" plus the id without "dev-" plus the day index (so one
      // session per device per day), version, platform, name, props, client ms, received wall
      // time.
      std::fprintf(ev, "%s\ts-%s-%d\t%s\t%s\t%s\t%s\t%lld\t%s\n", dv.id.c_str(), dv.id.c_str() + 4, d,
                   VersionOn(d, dv.lag), dv.platform, names[nm].first, buf, static_cast<long long>(client_ms),
                   Wall(received).c_str());
      // Editor events are still written but are not part of the expected player figures.
      if (!dv.editor) ++player_events[d];
      ++written;
    }
  }
  std::fclose(ev);

  FILE* dev = open("devices.tsv");
  FILE* act = open("daily_active.tsv");
  std::vector<int64_t> player_new(static_cast<size_t>(kDays)), player_dau(static_cast<size_t>(kDays));
  int64_t active_rows = 0;
  for (const Device& dv : devices) {
    const int last = dv.days.back();
    // First seen within the first 90% of the first day, last seen within the last 10% of the last
    // day.
    const Instant first_seen = at(dv.first, std::uniform_real_distribution<double>(0, 0.9)(rng));
    Instant last_seen = at(last, std::uniform_real_distribution<double>(0.9, 1)(rng));
    // A device active on one day only gets a last_seen 1 to 90 minutes after its first_seen
    // instead.
    if (last == dv.first) last_seen = first_seen + std::chrono::minutes(uni(1, 90));
    // On today last_seen can pass `now`; it is capped there. The version is the one the device's
    // last active day had.
    std::fprintf(dev, "%s\t%s\t%s\t%s\t%s\n", dv.id.c_str(), Wall(first_seen).c_str(),
                 Wall(std::min(last_seen, now)).c_str(), VersionOn(last, dv.lag), dv.platform);
    // One daily_active row per device per active day; the count of non-editor rows per day is the
    // expected DAU.
    for (int d : dv.days) {
      std::fprintf(act, "%s\t%s\n", dv.id.c_str(), day_string[d].c_str());
      ++active_rows;
      if (!dv.editor) ++player_dau[d];
    }
    // A device counts as new only on its first day.
    if (!dv.editor) ++player_new[dv.first];
  }
  std::fclose(dev);
  std::fclose(act);

  // What the server's roll-up must write for the past days (player audience, every version), to
  // check it against.
  FILE* st = open("daily_stats.expected.tsv");
  // Stops before today, which has no finished day to roll up. Columns: date, new players, player
  // events, player DAU.
  for (int d = 0; d < kDays - 1; ++d) {
    std::fprintf(st, "%s\t%lld\t%lld\t%lld\n", day_string[d].c_str(), static_cast<long long>(player_new[d]),
                 static_cast<long long>(player_events[d]), static_cast<long long>(player_dau[d]));
  }
  std::fclose(st);
  std::printf("generated %lld events, %d devices, %lld daily_active rows, %d past days (%s to %s)\n",
              static_cast<long long>(written), n_devices, static_cast<long long>(active_rows), kDays - 1,
              day_string[0].c_str(), day_string[kDays - 1].c_str());
  return 0;
}

// Wall time of `fn` in milliseconds with fractions, on the steady clock so clock changes do not
// skew it.
double Ms(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Nearest rank by rounding q*(n-1). With n = 10, q = 0.9 gives 8.6, so index 8 (the ninth
// smallest); q = 0.5 gives index 5. An empty vector yields 0. The copy is sorted, so the caller's
// order is untouched.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// argv here starts at HOST (main passes argv + 2). Run first checks that each endpoint's answer
// equals its direct statements and exits at the first mismatch. It then times every line,
// alternating sides, and prints the table. The checks come first so that a timing never compares
// different work.
int Run(char** argv, int rounds, double line_budget_s) {
  (void)pkg::logger::Init("error");
  Must("timezone", pkg::timex::Init(kZone));
  pkg::mysql::Options mo;
  mo.host = argv[0];
  mo.port = std::atoll(argv[1]);
  mo.username = argv[2];
  mo.password = argv[3];
  mo.database = argv[4];
  mo.max_open_conns = 1;  // one connection, as one request of the server uses one at a time
  mo.max_idle_conns = 1;
  mo.statement_timeout = std::chrono::hours(1);  // the slow statements of a large data set
  auto db_handle = MustOK("mysql", pkg::mysql::Open(mo));
  pkg::mysql::DB& db = *db_handle;
  // The direct side's statements go unlogged while measured.
  db.SetStatementLog(false);
  pkg::redis::Options ro;
  ro.addr = argv[5];
  auto redis_handle = MustOK("redis", pkg::redis::New(ro));
  pkg::redis::Client& redis = *redis_handle;
  const int http_port = std::atoi(argv[6]);

  // Presence: a few thousand devices online, so that ZCOUNT has a set to count in.
  {
    // One ZADD with 3000 members whose scores are now - i % 240, spread over the last four
    // minutes. In the same second the 120-second ZCOUNT below sees the 1572 members with i % 240
    // <= 120, fewer as seconds pass.
    std::vector<std::string> zadd = {"ZADD", "online:devices"};
    const int64_t now = pkg::timex::UnixNow();
    for (int i = 0; i < 3000; ++i) {
      zadd.push_back(std::to_string(now - i % 240));
      zadd.push_back("bench-online-" + std::to_string(i));
    }
    MustOK("zadd", redis.Do(zadd));
  }

  // The same Conn object carries the login and every request below.
  bench::Conn http("127.0.0.1", http_port);
  if (!http.ok()) Die("connect", std::strerror(errno));
  std::string body;
  // Login body from PHONE and ADMIN_PASSWORD; the token in data.token then signs every dashboard
  // request.
  const std::string login = nlohmann::json{{"phone", argv[7]}, {"password", argv[8]}}.dump();
  if (http.RoundTrip("POST /admin/api/auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(login.size()) + "\r\n\r\n" + login, &body) != 200) {
    Die("login", body);
  }
  const std::string token = nlohmann::json::parse(body)["data"]["token"];
  // Exits unless the status is 200 and the body carries "code":0; returns only the data member.
  auto get = [&](const std::string& target) {
    std::string out;
    const int status = http.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n", &out);
    if (status != 200 || out.find("\"code\":0") == std::string::npos) Die("GET " + target, std::to_string(status) + " " + out);
    return nlohmann::json::parse(out)["data"];
  };

  // The statements each endpoint runs for the player audience over every version.
  const Value editor = std::string("%Editor");
  const std::string today = pkg::timex::DayString(pkg::timex::Now());
  // The direct side reads and writes this hash. The "overview, miss" line deletes it before each
  // measurement so every timed call starts without it.
  const std::string cache_key = "admin:stats:daily:v4:" + today + ":player:all";
  auto zcount = [&] {
    // Devices whose presence score falls within the last 120 seconds.
    return MustOK("zcount", redis.Do({"ZCOUNT", "online:devices", std::to_string(pkg::timex::UnixNow() - 120), "+inf"})).integer;
  };
  struct Overview {
    int64_t total = 0, fresh = 0, events = 0, active = 0, online = 0;
    nlohmann::json top = nlohmann::json::array();
  };
  // The direct form of an overview with no cached entry: a lookup that finds nothing, five
  // counting statements, a cache write with a 60-second expiry, and then the live online count.
  auto overview_miss = [&] {
    Overview o;
    (void)MustOK("hgetall", redis.Do({"HGETALL", cache_key}));
    // Today's counts start at the business day's midnight.
    const Instant start = pkg::timex::StartOfDay(pkg::timex::Now());
    o.total = MustOK("total", db.QueryRow("SELECT COUNT(*) FROM devices WHERE platform NOT LIKE ?", {editor})).Int(0);
    o.fresh = MustOK("new", db.QueryRow("SELECT COUNT(*) FROM devices WHERE platform NOT LIKE ? AND first_seen >= ?",
                                        {editor, Millis(start)})).Int(0);
    o.events = MustOK("events", db.QueryRow("SELECT COUNT(*) FROM events WHERE platform NOT LIKE ? AND received_at >= ?",
                                            {editor, Millis(start)})).Int(0);
    // The ten most frequent event names today, as name/count objects in descending count order.
    // The check below compares them with the server's list as JSON, order included.
    for (const auto& r : MustOK("top", db.Query("SELECT name, COUNT(*) AS count FROM events WHERE platform NOT LIKE ? "
                                               "AND received_at >= ? GROUP BY name ORDER BY count DESC LIMIT 10",
                                               {editor, Millis(start)}))) {
      o.top.push_back({{"name", r.String(0)}, {"count", r.Int(1)}});
    }
    o.active = MustOK("active", db.QueryRow("SELECT COUNT(*) FROM daily_active JOIN devices ON devices.device_id = "
                                            "daily_active.device_id WHERE devices.platform NOT LIKE ? AND daily_active.date = ?",
                                            {editor, today})).Int(0);
    (void)MustOK("hset", redis.Do({"HSET", cache_key, "total_devices", std::to_string(o.total), "new_today",
                                   std::to_string(o.fresh), "active_today", std::to_string(o.active), "events_today",
                                   std::to_string(o.events), "top_events", o.top.dump()}));
    (void)MustOK("expire", redis.Do({"EXPIRE", cache_key, "60"}));
    // Counted after the cache write, so the online figure is never cached.
    o.online = zcount();
    return o;
  };
  auto overview_hit = [&] {
    Overview o;
    auto h = MustOK("hgetall", redis.Do({"HGETALL", cache_key}));
    // Walks the reply as flat key/value pairs; the bound ignores a trailing key without a value.
    for (size_t i = 0; i + 1 < h.elements.size(); i += 2) {
      const std::string& k = h.elements[i].str;
      const std::string& v = h.elements[i + 1].str;
      // With exceptions off, bad JSON yields a discarded value rather than a throw.
      if (k == "top_events") o.top = nlohmann::json::parse(v, nullptr, false);
      else if (k == "total_devices") o.total = std::strtoll(v.c_str(), nullptr, 10);
      else if (k == "events_today") o.events = std::strtoll(v.c_str(), nullptr, 10);
    }
    o.online = zcount();
    return o;
  };

  struct Day {
    std::string name;
    Instant first, last;
  };
  std::vector<Day> month;
  // Always 30 days, oldest first, whatever kDays is; Day::last is the end of each day as EndOfDay
  // gives it.
  for (int back = 29; back >= 0; --back) {  // the console's month
    const Instant first = DayStart(back);
    month.push_back({pkg::timex::DayString(first), first, pkg::timex::EndOfDay(first)});
  }
  const std::string chart_range = "&start=" + month.front().name + "&end=" + month.back().name;
  // The server's chart statements: one grouped statement per series, and today's events counted
  // live, the past days' read from the roll-up.
  auto chart = [&](const std::string& type) {
    // The new_devices branch returns its points directly; the other two series fill this map keyed
    // by date text first.
    std::map<std::string, int64_t> by_day;
    if (type == "new_devices") {
      // Builds a 30-row derived table of (index, lo, hi) with UNION ALL, one row per day. Its
      // bounds are cast to DATETIME(3) and devices are joined on first_seen BETWEEN lo and hi, so
      // one grouped statement replaces thirty. The arguments follow the placeholder order: sixty
      // bounds, then the editor pattern of the WHERE.
      std::string sql = "SELECT d.i, COUNT(*) FROM (";
      std::vector<Value> args;
      for (size_t i = 0; i < month.size(); ++i) {
        sql += i == 0 ? "SELECT 0 AS i, CAST(? AS DATETIME(3)) AS lo, CAST(? AS DATETIME(3)) AS hi"
                      : " UNION ALL SELECT " + std::to_string(i) + ", CAST(? AS DATETIME(3)), CAST(? AS DATETIME(3))";
        args.insert(args.end(), {Millis(month[i].first), Millis(month[i].last)});
      }
      args.push_back(editor);
      // Days with no joined device get no row and stay 0.
      std::vector<int64_t> points(month.size(), 0);
      for (const auto& r : MustOK("new_devices", db.Query(sql + ") AS d JOIN devices ON devices.first_seen BETWEEN d.lo "
                                                          "AND d.hi WHERE devices.platform NOT LIKE ? GROUP BY d.i", args))) {
        points[static_cast<size_t>(r.Int(0))] = r.Int(1);
      }
      return points;
    }
    if (type == "active_devices") {
      auto rows = db.Query("SELECT daily_active.date, COUNT(*) FROM daily_active JOIN devices ON devices.device_id = "
                           "daily_active.device_id WHERE devices.platform NOT LIKE ? AND daily_active.date BETWEEN ? AND ? "
                           "GROUP BY daily_active.date",
                           {editor, month.front().name, month.back().name});
      // If the statement fails, the map stays empty and every point becomes 0.
      if (rows.ok()) {
        for (const auto& r : rows.value()) by_day[r.String(0)] = r.Int(1);
      }
    } else {
      // Today is counted live from events. emplace below will not overwrite this count even if
      // daily_stats has a row for today.
      by_day[today] = MustOK("events today", db.QueryRow("SELECT COUNT(*) FROM events WHERE platform NOT LIKE ? AND "
                                                         "received_at >= ?",
                                                         {editor, Millis(month.back().first)})).Int(0);
      auto rows = db.Query("SELECT date, events FROM daily_stats WHERE date BETWEEN ? AND ?",
                           {month.front().name, month.back().name});
      if (rows.ok()) {
        for (const auto& r : rows.value()) by_day.emplace(r.String(0), r.Int(1));
      }
    }
    std::vector<int64_t> points;
    // Points in month order, 0 for any day without a row.
    for (const Day& d : month) points.push_back(by_day.count(d.name) ? by_day[d.name] : 0);
    return points;
  };
  // For comparison: one statement per day, the straightforward form of the same series.
  auto chart_per_day = [&](const std::string& type) {
    // Thirty separate statements per series. A failed read of daily_active or daily_stats counts
    // as 0 for that day; a failed count of devices or live events exits.
    std::vector<int64_t> points;
    for (const Day& d : month) {
      if (type == "new_devices") {
        points.push_back(MustOK("new_devices", db.QueryRow("SELECT COUNT(*) FROM devices WHERE platform NOT LIKE ? AND "
                                                           "first_seen BETWEEN ? AND ?",
                                                           {editor, Millis(d.first), Millis(d.last)})).Int(0));
      } else if (type == "active_devices") {
        auto r = db.QueryRow("SELECT COUNT(*) FROM daily_active JOIN devices ON devices.device_id = daily_active.device_id "
                             "WHERE devices.platform NOT LIKE ? AND daily_active.date = ?",
                             {editor, d.name});
        points.push_back(r.ok() ? r->Int(0) : 0);
      } else if (d.name == today) {
        points.push_back(MustOK("events today", db.QueryRow("SELECT COUNT(*) FROM events WHERE platform NOT LIKE ? AND "
                                                            "received_at >= ?",
                                                            {editor, Millis(d.first)})).Int(0));
      } else {
        auto r = db.QueryRow("SELECT events FROM daily_stats WHERE date = ?", {d.name});
        points.push_back(r.ok() ? r->Int(0) : 0);
      }
    }
    return points;
  };
  // Start of the business day days-1 back, so since(7) covers today and the six days before it.
  auto since = [&](int days) { return Millis(DayStart(days - 1)); };
  // Only the row count is returned: the top 20 fingerprints by reports in the window, each with
  // its distinct devices, last report and version list.
  auto errors = [&] {
    return MustOK("errors", db.Query(
        "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')) AS fp, MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.type'))) AS etype, "
        "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.msg'))) AS msg, MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.scene'))) AS scene, "
        "COUNT(*) AS sessions, COUNT(DISTINCT device_id) AS devices, MAX(received_at) AS last_seen, "
        "GROUP_CONCAT(DISTINCT app_version ORDER BY app_version SEPARATOR ', ') AS versions FROM events "
        "WHERE name = 'client_error' AND received_at >= ? AND platform NOT LIKE ? GROUP BY fp ORDER BY sessions DESC LIMIT 20",
        {since(7), editor})).size();
  };
  // Appended after the time bound in each statement, so every argument list reads (since, editor).
  const std::string filters = " AND platform NOT LIKE ?";
  // The two per-device maxima statements, folded into their buckets.
  auto maxima = [&](const Value& s) {
    // Ordered maps, so buckets come out ascending, the order the expected JSON arrays need.
    std::map<int64_t, int64_t> years, levels;
    // Per device, the highest in-game date found in day_advanced or session_end events. The
    // argument list repeats (since, editor) once per half of the UNION.
    for (const auto& r : MustOK("progress", db.Query(
             "SELECT MAX(d) AS d FROM (SELECT device_id, CAST(JSON_EXTRACT(props,'$.date') AS UNSIGNED) AS d FROM events "
             "WHERE name='day_advanced' AND received_at >= ?" + filters +
             " UNION ALL SELECT device_id, CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED) AS d FROM events "
             "WHERE name='session_end' AND JSON_EXTRACT(props,'$.game_date') IS NOT NULL AND received_at >= ?" + filters +
             ") AS u GROUP BY device_id", {s, editor, s, editor}))) {
      // Years of 360 days, capped at 11: d = 360 is year 1, d = 361 is year 2, d = 4000 would be
      // year 12 and falls into 11. Devices with no positive date are not counted.
      if (const int64_t d = r.Int(0); d > 0) ++years[std::min<int64_t>((d - 1) / 360 + 1, 11)];
    }
    for (const auto& r : MustOK("levels", db.Query(
             "SELECT MAX(CAST(JSON_EXTRACT(props,'$.school_level') AS UNSIGNED)) AS l FROM events WHERE name='session_end' "
             "AND JSON_EXTRACT(props,'$.school_level') IS NOT NULL AND received_at >= ?" + filters + " GROUP BY device_id",
             {s, editor}))) {
      // Only levels 1 through 10 get a bucket; anything higher is left out.
      if (const int64_t l = r.Int(0); l > 0 && l <= 10) ++levels[l];
    }
    return std::pair{years, levels};
  };
  // Returns the total of rows and buckets across the five statements, so each timed call consumes
  // every result.
  auto gameplay = [&](int days) {
    const Value s = since(days);
    const std::vector<Value> args = {s, editor};
    size_t rows = 0;
    rows += MustOK("battles", db.Query(
        "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.btype')) AS b_type, SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='win') AS win, "
        "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='lose') AS lose, SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='giveup') AS giveup, "
        "COUNT(*) AS total, COALESCE(AVG(CAST(JSON_EXTRACT(props,'$.duration_sec') AS SIGNED)),0) AS avg_sec FROM events "
        "WHERE name='battle_end' AND received_at >= ? AND JSON_EXTRACT(props,'$.btype') IS NOT NULL" + filters +
        " GROUP BY b_type ORDER BY total DESC", args)).size();
    rows += MustOK("dispatches", db.Query(
        "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.oa')) AS oa, SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='success') AS success, "
        "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='fail') AS fail, COUNT(*) AS total FROM events "
        "WHERE name='dispatch_finish' AND received_at >= ? AND JSON_EXTRACT(props,'$.oa') IS NOT NULL" + filters +
        " GROUP BY oa ORDER BY total DESC LIMIT 50", args)).size();
    rows += MustOK("stories", db.Query(
        "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.id')) AS story_id, "
        "COALESCE(SUM(name='story_event_start' AND JSON_CONTAINS(props,'true','$.qiyu') "
        "AND JSON_TYPE(JSON_EXTRACT(props,'$.qiyu'))='BOOLEAN'),0) > 0 AS qiyu, "
        "SUM(name='story_event_start') AS starts, SUM(name='story_event_end') AS ends FROM events "
        "WHERE name IN ('story_event_start','story_event_end') AND received_at >= ? AND JSON_EXTRACT(props,'$.id') IS NOT NULL" +
        filters + " GROUP BY story_id ORDER BY starts DESC LIMIT 50", args)).size();
    rows += MustOK("choices", db.Query(
        "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.story_id')) AS story_id, JSON_UNQUOTE(JSON_EXTRACT(props,'$.option_id')) AS option_id, "
        "COUNT(*) AS count FROM events WHERE name='story_choice_made' AND received_at >= ? "
        "AND JSON_EXTRACT(props,'$.story_id') IS NOT NULL" + filters +
        " GROUP BY story_id, option_id ORDER BY story_id, count DESC LIMIT 300", args)).size();
    const auto [years, levels] = maxima(s);
    return rows + years.size() + levels.size();
  };

  // Cohort retention by its definition: per cohort day, its new devices and, for each later day
  // that has come, how many of them were active that day; one statement each.
  auto retention = [&](int days) {
    // One row per cohort day, oldest first, from days-1 back to today.
    nlohmann::json rows = nlohmann::json::array();
    for (int back = days - 1; back >= 0; --back) {
      const Instant first = DayStart(back);
      // Cohort bounds and the editor pattern, reused by the retained statement, which appends one
      // date.
      const std::vector<Value> bounds = {Millis(first), Millis(pkg::timex::EndOfDay(first)), editor};
      const int64_t fresh = MustOK("cohort", db.QueryRow("SELECT COUNT(*) FROM devices WHERE first_seen BETWEEN ? AND ? "
                                                         "AND platform NOT LIKE ?", bounds)).Int(0);
      nlohmann::json row = {{"date", pkg::timex::DayString(first)}, {"new_devices", fresh}};
      for (int n : {1, 7, 30}) {
        nlohmann::json cell;  // null while the day has not come
        // A cell is filled only when cohort day + n is today or earlier. With back = 5, d1 (four
        // days back) is computed while d7 and d30 stay null.
        if (n <= back) {
          std::vector<Value> args = bounds;
          // The date n days after the cohort day, as daily_active stores dates.
          args.push_back(pkg::timex::DayString(DayStart(back - n)));
          const int64_t active = MustOK("retained", db.QueryRow(
              "SELECT COUNT(*) FROM devices WHERE first_seen BETWEEN ? AND ? AND platform NOT LIKE ? AND device_id IN "
              "(SELECT device_id FROM daily_active WHERE date = ?)", args)).Int(0);
          // The rate is active over new devices, or 0.0 when the cohort is empty.
          cell = {{"active", active}, {"rate", fresh > 0 ? static_cast<double>(active) / static_cast<double>(fresh) : 0.0}};
        }
        row["d" + std::to_string(n)] = cell;
      }
      rows.push_back(row);
    }
    return rows;
  };

  auto versions = [&] {
    std::vector<std::string> out;
    // Every version, editor events included, in descending text order, so "1.2.1" comes before
    // "1.10.0".
    for (const auto& r : MustOK("versions", db.Query("SELECT DISTINCT app_version FROM events WHERE app_version <> '' "
                                                     "ORDER BY app_version DESC"))) {
      out.push_back(r.String(0));
    }
    return out;
  };

  // Both sides must compute the same figures, or the comparison means nothing.
  auto points_of = [](const nlohmann::json& data) {
    // The integer value of each chart point, in the order the server sent them.
    std::vector<int64_t> out;
    for (const auto& p : data["points"]) out.push_back(p["value"].get<int64_t>());
    return out;
  };
  (void)redis.Do({"DEL", cache_key});
  {
    // The HTTP call goes first and misses in the cache. overview_miss then recomputes the same
    // figures and rewrites the hash.
    const auto h = get("/admin/api/dashboard/overview");
    const Overview d = overview_miss();
    // top_events is compared as JSON, so order and counts must both agree.
    if (h["total_devices"] != d.total || h["events_today"] != d.events || h["active_today"] != d.active ||
        h["new_today"] != d.fresh || h["top_events"] != d.top) {
      Die("overview differs", h.dump() + " vs direct total " + std::to_string(d.total));
    }
    std::printf("overview: total_devices %lld, new_today %lld, active_today %lld, events_today %lld, online_now %lld\n",
                static_cast<long long>(d.total), static_cast<long long>(d.fresh), static_cast<long long>(d.active),
                static_cast<long long>(d.events), static_cast<long long>(d.online));
    const auto vs = versions();
    if (get("/admin/api/dashboard/versions") != nlohmann::json(vs)) Die("versions differ", std::to_string(vs.size()));
    for (const char* type : {"new_devices", "events", "active_devices"}) {
      const auto per_day = chart_per_day(type);
      // The server's chart must equal the one-statement-per-day form for each of the three series.
      if (points_of(get(std::string("/admin/api/dashboard/chart?type=") + type + chart_range)) != per_day) {
        Die("chart differs", type);
      }
    }
    // Error lists are compared by row count only.
    const size_t error_rows = get("/admin/api/dashboard/errors?days=7").size();
    if (error_rows != errors()) Die("errors differ", std::to_string(error_rows));
    // The per-device maxima, built ahead for the sealed days, against their statements.
    for (int days : {30, kDays}) {
      // Checks both 30 days and the full history. When kDays is 30 the same comparison simply runs
      // twice.
      const auto [years, levels] = maxima(since(days));
      nlohmann::json want_years = nlohmann::json::array(), want_levels = nlohmann::json::array();
      for (const auto& [y, n] : years) {
        // Years 1 to 10 each get a per-year label; bucket 11 gets the label for more than ten
        // years. Levels are the number with a suffix.
        want_years.push_back({{"bucket", y <= 10 ? "第" + std::to_string(y) + "年" : std::string("10年+")}, {"devices", n}});
      }
      for (const auto& [l, n] : levels) want_levels.push_back({{"bucket", std::to_string(l) + "级"}, {"devices", n}});
      const auto h = get("/admin/api/dashboard/gameplay?days=" + std::to_string(days));
      if (h["progress_years"] != want_years || h["school_levels"] != want_levels) {
        Die("gameplay maxima differ", std::to_string(days) + " days: " + h["progress_years"].dump() + " " +
                                          h["school_levels"].dump() + " vs " + want_years.dump() + " " + want_levels.dump());
      }
    }
    for (int days : {30, 90}) {
      const auto want = retention(days);
      const auto h = get("/admin/api/dashboard/retention?days=" + std::to_string(days));
      // Retention must match the direct rows exactly, null cells included.
      if (h != want) Die("retention differs", std::to_string(days) + " days: " + h.dump() + " vs " + want.dump());
    }
    std::printf("versions: %zu; errors: %zu rows; gameplay maxima of 30 and %d days agree; retention of 30 and 90 days agrees\n",
                vs.size(), error_rows, kDays);
    std::fflush(stdout);
  }

  // Rows the storage engine read (the Handler_read_* counters) for one call: the direct side on
  // this session, the HTTP side server-wide (nothing else runs); the counters' own read is taken off.
  auto handler_reads = [&](bool global) {
    // Backslashes make the underscores in the LIKE pattern literal, so only the Handler_read_
    // counters are summed.
    return MustOK("status", db.QueryRow(std::string("SELECT CAST(SUM(VARIABLE_VALUE) AS SIGNED) FROM information_schema.") +
                                        (global ? "GLOBAL_STATUS" : "SESSION_STATUS") +
                                        " WHERE VARIABLE_NAME LIKE 'HANDLER\\_READ\\_%'")).Int(0);
  };
  // Reading the counters scans a status table and so adds reads of its own. Two back-to-back reads
  // differ by exactly that cost, which is subtracted from each measured call.
  auto probe_cost = [&](bool global) {
    const int64_t a = handler_reads(global);
    return handler_reads(global) - a;
  };
  const int64_t probe_global = probe_cost(true), probe_session = probe_cost(false);

  // Histories longer than 30 days get a 1000 ms goal; otherwise 500 ms.
  const double goal_ms = kDays > 30 ? 1000 : 500;
  // An empty http or direct function means that side is never measured.
  struct Line {
    std::string name;
    std::function<bool()> http;  // false: the endpoint failed
    std::function<void()> direct;
    int reps;
    std::function<void()> before;  // untimed, before each measurement of either side
    bool judged;                   // carries the latency goal
    std::vector<double> h, d;
    int failures = 0;
    // -1 means not measured; the table prints it blank.
    int64_t rows_http = -1, rows_direct = -1;
  };
  // Only a lost connection (negative status) exits. Any other failed reply is returned as false
  // and counted against the line.
  auto try_get = [&](const std::string& target) {
    std::string out;
    const int status = http.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n", &out);
    if (status < 0) Die("GET " + target, "connection lost");
    return status == 200 && out.find("\"code\":0") != std::string::npos;
  };
  // The target is captured by value because the string it was built from is gone by the time the
  // line runs.
  auto endpoint = [&](std::string target) { return [&, target] { return try_get(target); }; };
  std::vector<Line> lines;
  // Deleting the hash before each measurement makes both sides pay the miss.
  lines.push_back({"overview, miss", endpoint("/admin/api/dashboard/overview"), [&] { overview_miss(); }, rounds,
                   [&] { (void)redis.Do({"DEL", cache_key}); }, true});
  lines.push_back({"versions", endpoint("/admin/api/dashboard/versions"), [&] { versions(); }, rounds, [] {}, true});
  for (const char* type : {"new_devices", "events", "active_devices"}) {
    const std::string t = type;
    lines.push_back({"chart " + t + ", 30 days", endpoint("/admin/api/dashboard/chart?type=" + t + chart_range),
                     [&, t] { chart_per_day(t); }, rounds, [] {}, true});
  }
  lines.push_back({"errors, 7 days", endpoint("/admin/api/dashboard/errors?days=7"), [&] { errors(); }, rounds, [] {}, true});
  for (int days : {30, 90}) {
    lines.push_back({"gameplay, " + std::to_string(days) + " days",
                     endpoint("/admin/api/dashboard/gameplay?days=" + std::to_string(days)), [&, days] { gameplay(days); },
                     rounds, [] {}, true});
  }
  for (int days : {30, 90}) {
    lines.push_back({"retention, " + std::to_string(days) + " days",
                     endpoint("/admin/api/dashboard/retention?days=" + std::to_string(days)), [&, days] { retention(days); },
                     rounds, [] {}, true});
  }
  // Untimed request first: the entry of the last miss may have run out meanwhile.
  lines.push_back({"overview, hit", endpoint("/admin/api/dashboard/overview"), [&] { overview_hit(); }, rounds * 6,
                   [&] { (void)try_get("/admin/api/dashboard/overview"); }, false});
  // One side only: the floor of any admin request, and the charts as main's grouped statements.
  lines.push_back({"GET /health (no auth, no storage)", [&] {
                     std::string out;
                     return http.RoundTrip("GET /health HTTP/1.1\r\nHost: bench\r\n\r\n", &out) == 200;
                   }, {}, rounds * 6, [] {}, false});
  lines.push_back({"auth profile (admin request floor)", endpoint("/admin/api/auth/profile"), {}, rounds * 6, [] {}, false});
  for (const char* type : {"new_devices", "events", "active_devices"}) {
    const std::string t = type;
    // Direct side only: the grouped statements next to the per-day form timed in the chart lines
    // above.
    lines.push_back({"chart " + t + ", grouped statements", {}, [&, t] { chart(t); }, rounds, [] {}, false});
  }

  // System load is shown before and after, so a busy machine can be told from a slow endpoint.
  std::printf("load average before: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  // Sides alternate which goes first, so that caches warmed by one favour neither. A line stops
  // early once its next pair would overrun the budget (the slow statements of a large data set).
  for (Line& l : lines) {
    // Time spent on this line alone, checked against the budget.
    const auto started = Clock::now();
    double last_pair = 0;
    for (int i = 0; i < l.reps; ++i) {
      const double spent = std::chrono::duration<double>(Clock::now() - started).count();
      // The first pair always runs. Later pairs stop once elapsed time plus the last pair's
      // duration would pass the budget. With a 60 s budget, 55 s spent and an 8000 ms last pair,
      // 55 + 8 = 63 > 60, so the line ends.
      if (i > 0 && spent + last_pair / 1000 > line_budget_s) break;
      const bool http_first = i % 2 == 0;
      last_pair = 0;
      for (int side = 0; side < 2; ++side) {
        // Even rounds measure HTTP first and odd rounds direct first.
        const bool is_http = (side == 0) == http_first;
        if (is_http ? !l.http : !l.direct) continue;
        // Runs before each side, untimed, so both sides start from the same cache state.
        l.before();
        // Storage reads are measured on the first round only. The HTTP side reads the global
        // counters and the direct side this session's.
        const int64_t r0 = i == 0 ? handler_reads(is_http) : 0;
        double ms = 0;
        if (is_http) {
          bool ok = true;
          ms = Ms([&] { ok = l.http(); });
          l.h.push_back(ms);
          if (!ok) ++l.failures;
        } else {
          ms = Ms(l.direct);
          l.d.push_back(ms);
        }
        if (i == 0) {
          // Reads between the two probes, minus one probe's own cost.
          const int64_t rows = handler_reads(is_http) - r0 - (is_http ? probe_global : probe_session);
          (is_http ? l.rows_http : l.rows_direct) = rows;
        }
        last_pair += ms;
      }
    }
    // Raw milliseconds per measurement, printed in the order taken.
    std::printf("%s: http", l.name.c_str());
    for (double v : l.h) std::printf(" %.0f", v);
    std::printf("; direct");
    for (double v : l.d) std::printf(" %.0f", v);
    std::printf(" (ms)\n");
    std::fflush(stdout);
  }
  std::printf("load average after: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");

  // A blank cell for a side that was never measured.
  auto cell = [](const std::vector<double>& v, double q) {
    char buf[32] = "";
    if (!v.empty()) std::snprintf(buf, sizeof buf, "%.2f", Quantile(v, q));
    return std::string(buf);
  };
  auto count = [](int64_t rows) { return rows < 0 ? std::string() : std::to_string(rows); };
  // The total events count is a full COUNT(*) run after all timing, so its cost is not in any
  // line.
  std::printf("\n%lld events over %d days; goal: HTTP p50 under %.0f ms. Rows read: Handler_read_* of the first call.\n\n",
              static_cast<long long>(MustOK("count", db.QueryRow("SELECT COUNT(*) FROM events")).Int(0)), kDays, goal_ms);
  std::printf("| %-40s | %5s | %9s | %9s | %5s | %10s | %10s | %10s | %10s | %s |\n", "ms", "n", "HTTP p50", "HTTP p90",
              "n", "direct p50", "direct p90", "rows HTTP", "rows direct", "goal");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(7, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(7, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str(), std::string(12, '-').c_str(),
              std::string(13, '-').c_str(), "------");
  for (const Line& l : lines) {
    std::string goal = "for comparison";
    // Only judged lines get a verdict, from the HTTP median. Any failed requests are appended to
    // the verdict.
    if (l.judged) goal = Quantile(l.h, 0.5) < goal_ms ? "ok" : "MISS";
    if (l.failures > 0) goal += ", " + std::to_string(l.failures) + " failed";
    std::printf("| %-40s | %5zu | %9s | %9s | %5zu | %10s | %10s | %10s | %11s | %s |\n", l.name.c_str(), l.h.size(),
                cell(l.h, 0.5).c_str(), cell(l.h, 0.9).c_str(), l.d.size(), cell(l.d, 0.5).c_str(), cell(l.d, 0.9).c_str(),
                count(l.rows_http).c_str(), count(l.rows_direct).c_str(), goal.c_str());
  }
  return 0;
}

// Pages of random devices' timelines (around their latest event, the last 31 days and the page
// after it) and the 30-day detail of the most frequent errors, each `rounds` times over.
int Triage(char** argv, int rounds) {
  (void)pkg::logger::Init("error");
  // argv starts at HOST here too. The timeline and error detail are timed over HTTP only, then the
  // timeline statement's plan is printed, then the per-view quantiles. The pool options are left
  // at their defaults, unlike Run's single connection.
  Must("timezone", pkg::timex::Init(kZone));
  pkg::mysql::Options mo;
  mo.host = argv[0];
  mo.port = std::atoll(argv[1]);
  mo.username = argv[2];
  mo.password = argv[3];
  mo.database = argv[4];
  mo.statement_timeout = std::chrono::hours(1);
  auto db_handle = MustOK("mysql", pkg::mysql::Open(mo));
  pkg::mysql::DB& db = *db_handle;
  db.SetStatementLog(false);
  bench::Conn http("127.0.0.1", std::atoi(argv[5]));
  if (!http.ok()) Die("connect", std::strerror(errno));
  std::string body;
  const std::string login = nlohmann::json{{"phone", argv[6]}, {"password", argv[7]}}.dump();
  if (http.RoundTrip("POST /admin/api/auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(login.size()) + "\r\n\r\n" + login, &body) != 200) {
    Die("login", body);
  }
  const std::string token = nlohmann::json::parse(body)["data"]["token"];
  double last_ms = 0;
  // last_ms covers only the round trip; checking and parsing the reply are outside it.
  auto get = [&](const std::string& target) {
    std::string out;
    int status = 0;
    last_ms = Ms([&] {
      status = http.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n", &out);
    });
    if (status != 200 || out.find("\"code\":0") == std::string::npos) Die("GET " + target, std::to_string(status) + " " + out);
    return nlohmann::json::parse(out)["data"];
  };
  // Percent-encodes every byte except letters, digits, '-', '_' and '.'. ':' becomes "%3A" and '+'
  // becomes "%2B", so RFC 3339 offsets and cursors pass through a query string intact.
  auto enc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  };
  // Times in the requests are written with the process-local zone's offset.
  const auto& local = pkg::timex::LocalZone();
  const Instant now = pkg::timex::Now();

  std::vector<double> around, month, next, detail;
  size_t rows_seen = 0;
  for (int round = 0; round < rounds; ++round) {
    // Twenty random devices per round, each timed on three views.
    for (const auto& r : MustOK("devices", db.Query("SELECT device_id FROM devices ORDER BY RAND() LIMIT 20"))) {
      const std::string dev = r.String(0);
      auto latest = MustOK("latest", db.QueryRow("SELECT MAX(received_at) FROM events WHERE device_id = ?", {dev})).TimeAt(0);
      // A device with no events has no latest time and is skipped.
      if (!latest) continue;
      const std::string base = "/admin/api/devices/" + enc(dev) + "/events?page_size=50";
      (void)get(base + "&around=" + enc(pkg::timex::FormatRFC3339(*latest, local)));
      around.push_back(last_ms);
      // A 31-day window ending now; its row count feeds the average printed at the end.
      auto page = get(base + "&from=" + enc(pkg::timex::FormatRFC3339(now - std::chrono::hours(24 * 31), local)) +
                      "&to=" + enc(pkg::timex::FormatRFC3339(now, local)));
      month.push_back(last_ms);
      rows_seen += page["list"].size();
      // The cursor page is requested only when the first page returned a cursor string.
      if (page["next_cursor"].is_string()) {
        (void)get(base + "&cursor=" + enc(page["next_cursor"].get<std::string>()));
        next.push_back(last_ms);
      }
    }
    // Every fingerprint the 30-day list returns gets one detail request.
    for (const auto& row : get("/admin/api/dashboard/errors?days=30")) {
      (void)get("/admin/api/dashboard/errors/detail?days=30&fp=" + enc(row["fp"].get<std::string>()));
      detail.push_back(last_ms);
    }
  }
  // The timeline's statement as the server runs it, and the index the plan takes.
  auto sample = MustOK("sample", db.QueryRow("SELECT device_id FROM devices ORDER BY RAND() LIMIT 1")).String(0);
  // Asks for 51 rows, one more than the page size of 50 the requests above use.
  auto plan = MustOK("explain", db.Query(
      "EXPLAIN SELECT id, device_id, session_id, app_version, platform, name, props, client_ts, received_at FROM events "
      "WHERE device_id = ? AND received_at BETWEEN ? AND ? ORDER BY received_at DESC, id DESC LIMIT 51",
      {sample, Millis(now - std::chrono::hours(24 * 31)), Millis(now)}));
  for (const auto& r : plan) {
    std::printf("timeline plan: type=%s key=%s rows=%s extra=%s\n", r.String(3).c_str(), r.String(5).c_str(),
                r.String(8).c_str(), r.String(9).c_str());
  }
  // Views with no measurements print nothing. The verdict compares the median with the goal.
  const auto line = [](const char* name, const std::vector<double>& v, double goal) {
    if (v.empty()) return;
    const double p50 = Quantile(v, 0.5);
    std::printf("%-34s n=%4zu  p50 %7.1f ms  p90 %7.1f ms  max %7.1f ms  goal %.0f ms: %s\n", name, v.size(), p50,
                Quantile(v, 0.9), *std::max_element(v.begin(), v.end()), goal, p50 < goal ? "met" : "MISSED");
  };
  line("timeline page, around an event", around, 50);
  line("timeline page, last 31 days", month, 50);
  line("timeline next page (cursor)", next, 50);
  line("error detail, 30 days", detail, 200);
  // Average list length of the 31-day first pages; 0.0 when none were requested.
  std::printf("timeline rows per 31-day first page: %.1f\n", month.empty() ? 0.0 : double(rows_seen) / month.size());
  return 0;
}

}  // namespace

// Each mode needs its full argument count, otherwise usage is printed and 2 returned. kDays is set
// before Generate or Run reads it.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc >= 6) {
    // A DAYS of 0, 1 or text that does not parse becomes 2.
    kDays = std::max(2, std::atoi(argv[4]));
    return Generate(argv[2], std::atoll(argv[3]), std::atoi(argv[5]));
  }
  if (mode == "migrate" && argc >= 7) {
    (void)pkg::logger::Init("error");
    pkg::mysql::Options mo;
    mo.host = argv[2];
    mo.port = std::atoll(argv[3]);
    mo.username = argv[4];
    mo.password = argv[5];
    mo.database = argv[6];
    auto db = MustOK("mysql", pkg::mysql::Open(mo));
    Must("migrate", internal::database::AutoMigrateGame(*db));
    return 0;
  }
  // ROUNDS, DAYS and LINE_BUDGET_S are the last three arguments.
  if (mode == "run" && argc >= 14) {
    kDays = std::max(2, std::atoi(argv[12]));
    return Run(argv + 2, std::atoi(argv[11]), std::atof(argv[13]));
  }
  // ROUNDS is the last argument.
  if (mode == "triage" && argc >= 11) return Triage(argv + 2, std::atoi(argv[10]));
  std::fprintf(stderr,
               "usage: %s generate OUTDIR EVENTS DAYS DEVICES\n"
               "       %s migrate HOST PORT USER PASSWORD DATABASE\n"
               "       %s run HOST PORT USER PASSWORD DATABASE REDIS_ADDR HTTP_PORT PHONE ADMIN_PASSWORD ROUNDS DAYS LINE_BUDGET_S\n"
               "       %s triage HOST PORT USER PASSWORD DATABASE HTTP_PORT PHONE ADMIN_PASSWORD ROUNDS\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}

// The demo data set: devices with a month of sessions, their events, and six feedback rows.
#include "internal/demo/generate.h"

#include <array>
#include <chrono>
#include <string_view>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "internal/demo/model.h"

namespace internal::demo {
namespace {

using pkg::timex::Instant;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Drawn for every event after a session's first, which is always "game_start".
constexpr std::array<std::string_view, 7> kEventNames = {
    "game_start", "save_load", "battle_start", "battle_win", "qiyu_trigger", "mod_load", "game_quit",
};

// A device is always active on its first day. Each later day is kept only when Float() <= 0.45.
constexpr double kActiveChance = 0.45;  // of each day after a device's first

struct FeedbackTemplate {
  std::string_view category;
  std::string_view status;
  std::string_view content;
};

// Generate walks this array in order, so it fixes both the order of the feedback rows and the
// order of their device and time draws.
constexpr std::array<FeedbackTemplate, 6> kFeedbacks = {{
    {"bug", "open", "【演示数据】战斗中切换武学偶尔卡死，需要重启游戏"},
    {"bug", "in_progress", "【演示数据】读档后门派弟子名字显示成问号"},
    {"suggestion", "open", "【演示数据】希望增加一键派遣弟子采集的功能"},
    {"suggestion", "resolved", "【演示数据】奇遇事件能否加个回顾入口"},
    {"content", "open", "【演示数据】某段剧情对话的简体文本夹杂了繁体字"},
    {"other", "ignored", "【演示数据】只是想说这游戏挺好玩的"},
}};

// floor rounds a pre-epoch instant down to the earlier millisecond instead of toward zero.
int64_t UnixMillis(Instant t) {
  return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Each call adds a fixed constant to the state, wrapping mod 2^64, and scrambles the new state
// with xor-shifts and multiplies. The same seed always gives the same sequence.
uint64_t Rand::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Next() >> 11 keeps 53 bits, and scaling by 2^-53 maps them to [0, 1). The largest result is
// (2^53 - 1)/2^53, never 1.
double Rand::Float() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

// Requires n > 0. The floor (0 - un) % un equals 2^64 mod n. For n = 7 it is 2, so draws of 0 and
// 1 are rejected, and the remaining 2^64 - 2 values split evenly into the seven residues. For n =
// 1 the floor is 0, nothing is rejected, and the result is 0.
int64_t Rand::Intn(int64_t n) {
  const uint64_t un = static_cast<uint64_t>(n);
  // Values below 2^64 mod n would make the low results more likely: draw again.
  const uint64_t floor = (0 - un) % un;
  uint64_t x = Next();
  while (x < floor) x = Next();
  return static_cast<int64_t>(x % un);
}

// Every value comes from one Rand in a fixed order: per device two floats and an hour, then per
// day an activity draw, an hour, a count and names; then the feedback draws. Changing a draw or
// its order shifts all later values. Device data depend only on the day of now, while feedback
// times follow now itself.
DataSet Generate(Instant now) {
  const Instant today0 = pkg::timex::StartOfDay(now);
  Rand rng(kSeed);
  DataSet set;
  set.devices.reserve(kDeviceCount);
  for (int i = 1; i <= kDeviceCount; ++i) {
    const std::string id = DeviceID(i);
    // The product of two draws puts most first days near the start of the month.
    const double u1 = rng.Float();
    const double u2 = rng.Float();
    // u1 * u2 < 1, so offset lies in 0..28 and first_day falls between 29 days ago and yesterday.
    // For example, 0.5 and 0.5 give 7.25, which becomes 7, so the first day is 22 days back.
    const int offset = static_cast<int>(u1 * kHistoryDays * u2);
    const Instant first_day = AddDays(today0, offset - kHistoryDays);
    const Instant first_seen = first_day + hours(8 + rng.Intn(14));
    Instant last_seen = first_seen;
    for (int j = 0;; ++j) {
      const Instant day = AddDays(first_day, j);
      if (day > today0) break;
      // No activity draw is made on day 0, so that day is always active.
      if (j > 0 && rng.Float() > kActiveChance) continue;
      const std::string day_text = pkg::timex::DayString(day);
      set.active.push_back({id, day_text});
      const Instant session = day + hours(9 + rng.Intn(13));
      if (session > last_seen) last_seen = session;
      const std::string session_id = SessionID(day_text, i);
      const int count = 3 + static_cast<int>(rng.Intn(5));
      for (int k = 0; k < count; ++k) {
        ingest::Event e;
        e.DeviceID = id;
        e.SessionID = session_id;
        e.AppVersion = kAppVersion;
        e.Platform = kPlatform;
        // For k == 0 no Intn draw is made. Later events pick from all seven names, game_start
        // included.
        e.Name = k == 0 ? kEventNames[0] : kEventNames[rng.Intn(kEventNames.size())];
        e.Props = "{}";
        // All events of a session share the session's ClientTs, while ReceivedAt steps by one
        // minute per event.
        e.ClientTs = UnixMillis(session);
        e.ReceivedAt = session + minutes(k);
        set.events.push_back(std::move(e));
      }
    }
    set.devices.push_back({id, first_seen, last_seen, std::string(kAppVersion), std::string(kPlatform)});
  }
  for (const FeedbackTemplate& t : kFeedbacks) {
    feedback::Feedback fb;
    fb.DeviceID = DeviceID(static_cast<int>(rng.Intn(kDeviceCount)) + 1);
    fb.AppVersion = kAppVersion;
    fb.Platform = kPlatform;
    fb.Category = t.category;
    fb.Status = t.status;
    fb.Content = t.content;
    // Intn(72) puts CreatedAt a whole 0 to 71 hours before now.
    fb.CreatedAt = now - hours(rng.Intn(72));
    fb.UpdatedAt = fb.CreatedAt;
    set.feedbacks.push_back(std::move(fb));
  }
  return set;
}

}  // namespace internal::demo

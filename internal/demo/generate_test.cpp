// The demo generator without a database: its random source, the shape of a day's set, determinism.
#include "internal/demo/generate.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/demo/model.h"
#include "internal/demo/testing/fixture.h"

namespace internal::demo {
namespace {

using pkg::timex::Instant;
using std::chrono::hours;
using std::chrono::minutes;
using testing::At;

// Generate needs the business zone, so each test first sets it to Asia/Shanghai and fails if that
// does not succeed.
class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pkg::timex::Init("Asia/Shanghai").ok()); }
};

// Any change to Next's increment or mixing steps changes these five outputs for seed 1234567.
TEST_F(GenerateTest, RandIsSplitMix64) {
  // The published reference sequence for the seed 1234567.
  Rand r(1234567);
  const uint64_t want[] = {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                           4593380528125082431ULL, 16408922859458223821ULL};
  for (uint64_t w : want) EXPECT_EQ(r.Next(), w);
}

// A single Rand runs through every n in turn. With 5000 draws, even n = 72 expects about 69 hits
// per value, so a missing value points to a biased or narrowed range rather than chance.
TEST_F(GenerateTest, DrawsStayInTheirRangesAndReachEveryValue) {
  Rand r(kSeed);
  for (int64_t n : {1, 5, 7, 13, 14, 42, 72}) {
    std::set<int64_t> seen;
    for (int i = 0; i < 5000; ++i) {
      int64_t v = r.Intn(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(n)) << n;
  }
  for (int i = 0; i < 5000; ++i) {
    double u = r.Float();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// With now at 2025-03-07, offset 0..28 puts first days between 2025-02-06 (29 days back) and
// 2025-03-06. First-seen hours come from 8 + Intn(14), i.e. 08:00 to 21:00, and session hours from
// 9 + Intn(13), i.e. 09:00 to 21:00.
TEST_F(GenerateTest, ShapeOfADaysSet) {
  const Instant now = At(2025, 3, 7, 10, 30);
  const DataSet set = Generate(now);

  ASSERT_EQ(set.devices.size(), 42u);
  std::map<std::string, std::vector<std::string>> days_of;  // device -> active days, in order
  for (const auto& a : set.active) days_of[a.DeviceID].push_back(a.Date);
  std::map<std::pair<std::string, std::string>, std::vector<const ingest::Event*>> sessions;
  for (const auto& e : set.events) sessions[{e.DeviceID, e.SessionID}].push_back(&e);

  for (int i = 1; i <= 42; ++i) {
    const ingest::Device& d = set.devices[i - 1];
    SCOPED_TRACE(d.DeviceID);
    EXPECT_EQ(d.DeviceID, DeviceID(i));
    EXPECT_EQ(d.AppVersion, "1.0.9");
    EXPECT_EQ(d.Platform, "windows");
    // First seen between 29 days ago and yesterday, 08:00 to 21:00, on the first active day.
    const Instant first_day = pkg::timex::StartOfDay(d.FirstSeen);
    EXPECT_GE(first_day, At(2025, 2, 6, 0, 0));
    EXPECT_LE(first_day, At(2025, 3, 6, 0, 0));
    EXPECT_GE(d.FirstSeen - first_day, hours(8));
    EXPECT_LE(d.FirstSeen - first_day, hours(21));
    // FirstSeen must fall on a whole hour, because it is day start plus whole hours.
    EXPECT_EQ(d.FirstSeen, std::chrono::floor<hours>(d.FirstSeen));
    const auto& days = days_of[d.DeviceID];
    ASSERT_FALSE(days.empty());
    EXPECT_EQ(days.front(), pkg::timex::DayString(d.FirstSeen));
    // Compares day strings as text, which orders them correctly in the YYYY-MM-DD form used here.
    EXPECT_LE(days.back(), "2025-03-07");

    Instant latest = d.FirstSeen;
    for (const auto& day : days) {
      auto it = sessions.find({d.DeviceID, SessionID(day, i)});
      ASSERT_NE(it, sessions.end()) << day;
      const auto& evs = it->second;
      EXPECT_GE(evs.size(), 3u);
      EXPECT_LE(evs.size(), 7u);
      EXPECT_EQ(evs[0]->Name, "game_start");
      const Instant session = evs[0]->ReceivedAt;
      EXPECT_EQ(pkg::timex::DayString(session), day);
      EXPECT_GE(session - pkg::timex::StartOfDay(session), hours(9));
      EXPECT_LE(session - pkg::timex::StartOfDay(session), hours(21));
      for (size_t k = 0; k < evs.size(); ++k) {
        EXPECT_EQ(evs[k]->ReceivedAt, session + minutes(k));
        // Sessions start on whole hours, so milliseconds equal seconds times 1000 exactly.
        EXPECT_EQ(evs[k]->ClientTs, pkg::timex::UnixSeconds(session) * 1000);
        EXPECT_EQ(evs[k]->Props, "{}");
        EXPECT_EQ(evs[k]->AppVersion, "1.0.9");
        EXPECT_EQ(evs[k]->Platform, "windows");
      }
      latest = std::max(latest, session);
    }
    // LastSeen starts at FirstSeen and only moves to a later session start, which is the same fold
    // as latest.
    EXPECT_EQ(d.LastSeen, latest);
  }
  // Every session is one of an active day; names come from the table of seven.
  size_t active_sessions = 0;
  for (const auto& [_, days] : days_of) active_sessions += days.size();
  // Each active day yields exactly one session id per device, so the session count must equal the
  // number of active days.
  EXPECT_EQ(sessions.size(), active_sessions);
  std::set<std::string> names;
  for (const auto& e : set.events) names.insert(e.Name);
  EXPECT_EQ(names, (std::set<std::string>{"game_start", "save_load", "battle_start", "battle_win",
                                          "qiyu_trigger", "mod_load", "game_quit"}));
  // A month of history: most first days lie early, later days are active about 45 % of the time.
  EXPECT_GT(set.active.size(), 42u * 3);
  EXPECT_LT(set.active.size(), 42u * 30);

  ASSERT_EQ(set.feedbacks.size(), 6u);
  const std::pair<std::string, std::string> kinds[] = {
      {"bug", "open"},       {"bug", "in_progress"}, {"suggestion", "open"},
      {"suggestion", "resolved"}, {"content", "open"}, {"other", "ignored"}};
  for (size_t k = 0; k < 6; ++k) {
    const auto& f = set.feedbacks[k];
    EXPECT_EQ(std::make_pair(f.Category, f.Status), kinds[k]);
    EXPECT_TRUE(f.Content.starts_with("【演示数据】")) << f.Content;
    EXPECT_TRUE(f.DeviceID >= "demo-d01" && f.DeviceID <= "demo-d42") << f.DeviceID;
    EXPECT_EQ(f.CreatedAt, f.UpdatedAt);
    EXPECT_LE(f.CreatedAt, now);
    // Intn(72) gives 0 to 71 whole hours, which the modulo check below confirms.
    EXPECT_GE(f.CreatedAt, now - hours(71));
    EXPECT_EQ((now - f.CreatedAt) % hours(1), hours(0));
    // The concatenation is empty only if all five fields Generate never sets are empty.
    EXPECT_EQ(f.Contact + f.SaveSummary + f.LogTail + f.ScreenshotPath + f.AdminNote, "");
  }
  EXPECT_EQ(set.feedbacks[5].Content, "【演示数据】只是想说这游戏挺好玩的");
}

// Both instants lie on 2025-03-07, so device, day and event data must match, while feedback times
// shift by exactly night - morning. A set made on the next day uses the same draws, so it has the
// same number of active days, but on dates one day later.
TEST_F(GenerateTest, SameDaySameSetOtherDayAnother) {
  const Instant morning = At(2025, 3, 7, 0, 0, 1);
  const Instant night = At(2025, 3, 7, 23, 59, 59);
  const DataSet a = Generate(morning), b = Generate(night), c = Generate(At(2025, 3, 8, 9, 0));
  auto devices = [](const DataSet& s) {
    std::vector<std::tuple<std::string, Instant, Instant>> out;
    for (const auto& d : s.devices) out.emplace_back(d.DeviceID, d.FirstSeen, d.LastSeen);
    return out;
  };
  auto active = [](const DataSet& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& x : s.active) out.emplace_back(x.DeviceID, x.Date);
    return out;
  };
  auto events = [](const DataSet& s) {
    std::vector<std::tuple<std::string, std::string, std::string, int64_t, Instant>> out;
    for (const auto& e : s.events) out.emplace_back(e.DeviceID, e.SessionID, e.Name, e.ClientTs, e.ReceivedAt);
    return out;
  };
  EXPECT_EQ(devices(a), devices(b));
  EXPECT_EQ(active(a), active(b));
  EXPECT_EQ(events(a), events(b));
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(a.feedbacks[k].DeviceID, b.feedbacks[k].DeviceID);
    EXPECT_EQ(b.feedbacks[k].CreatedAt - a.feedbacks[k].CreatedAt, night - morning);
  }
  // The next day keeps the draws but moves every day by one.
  ASSERT_EQ(c.active.size(), a.active.size());
  EXPECT_NE(active(c), active(a));
}

// The results fall on midnight even from 15:00, since the 2024 case maps to 00:00. Counting back
// 29 days from 7 March gives 6 February in 2025 but 7 February in leap year 2024. One day after 31
// December moves to the new year.
TEST_F(GenerateTest, AddDaysCountsCalendarDaysInTheZone) {
  EXPECT_EQ(AddDays(At(2025, 3, 7, 0, 0), -29), At(2025, 2, 6, 0, 0));
  EXPECT_EQ(AddDays(At(2024, 3, 7, 15, 0), -29), At(2024, 2, 7, 0, 0));  // leap year
  EXPECT_EQ(AddDays(At(2025, 12, 31, 23, 0), 1), At(2026, 1, 1, 0, 0));
}

}  // namespace
}  // namespace internal::demo

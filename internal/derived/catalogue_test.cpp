// Every figure of the catalogue reads the same from sealed days, slots and slices plus live events
// as from events alone, and no event that may still be arriving lands in a sealed period.
#include "internal/derived/catalogue.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/derived/testing/fixture.h"
#include "internal/derived/periods.h"
#include "internal/derived/seal.h"
#include "internal/derived/window.h"
#include "pkg/timex/testing/clock.h"

namespace internal::derived {
namespace {

using pkg::mysql::Value;
using pkg::timex::Instant;
using pkg::timex::testing::At;
using std::chrono::milliseconds;

class CatalogueTest : public testing::DerivedTest, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* Zone() const override { return GetParam(); }

  // `n` events spread from `lo` to `hi`, of every figure's kinds, with props both well and badly
  // formed, versions spelled several ways and editor platforms among them.
  void AddEvents(int n, Instant lo, Instant hi) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
        {"client_error", {R"({"fp":"f1","type":"IO","msg":"m1","scene":"s1"})", R"({"fp":"f2","type":"Null"})",
                          R"({"msg":"no fp"})", R"({"fp":"f1","scene":null,"msg":"m9"})"}},
        {"battle_end", {R"({"btype":"boss","result":"win","duration_sec":30})", R"({"btype":"duel","result":"lose"})",
                        R"({"btype":"boss","result":"giveup","duration_sec":"12"})", R"({"result":"win"})"}},
        {"dispatch_finish", {R"({"oa":"o1","result":"success"})", R"({"oa":"o2","result":"fail"})", "{}"}},
        {"story_event_start", {R"({"id":"s1","qiyu":true})", R"({"id":"s1","qiyu":1})", R"({"id":"s2"})"}},
        {"story_event_end", {R"({"id":"s1"})", R"({"id":"s2"})"}},
        {"story_choice_made", {R"({"story_id":"s1","option_id":"a"})", R"({"story_id":"s1","option_id":"b"})"}},
        {"day_advanced", {R"({"date":361})", R"({"date":3601})", R"({"date":"40"})", "{}"}},
        {"session_end", {R"({"game_date":720,"school_level":3})", R"({"school_level":11})", R"({"game_date":null})"}},
        {"login", {"{}", ""}},
    };
    const std::vector<std::string> versions = {"1.0.0", "1.2.0", "all", "ALL", "all ", ""};
    const std::vector<std::string> platforms = {"Android", "iOS", "UnityEditor", "WindowsEditor"};
    std::uniform_int_distribution<int64_t> when(0, std::chrono::duration_cast<milliseconds>(hi - lo).count());
    std::string sql;
    std::vector<Value> args;
    for (int i = 0; i < n; ++i) {
      const auto& kind = kinds[rng_() % kinds.size()];
      const std::string& props = kind.second[rng_() % kind.second.size()];
      sql += sql.empty() ? "" : ",";
      sql += "(?, ?, ?, ?, ?, ?)";
      args.insert(args.end(), {"d" + std::to_string(rng_() % 12), versions[rng_() % versions.size()],
                               platforms[rng_() % platforms.size()], kind.first,
                               props.empty() ? Value() : Value(props), pkg::mysql::Time{lo + milliseconds(when(rng_))}});
    }
    ASSERT_TRUE(db()->Exec("INSERT INTO events (device_id, app_version, platform, name, props, received_at) VALUES " +
                               sql,
                           args)
                    .ok());
  }

  // The figure's rows over the window of `plan`, combined per key as a reader combines them.
  std::vector<std::string> Combined(const FigureDef& def, const Scope& scope, const WindowPlan& plan) {
    std::vector<std::string_view> cols = {"app_version", "a", "b", "c", "n", "sum_sec", "n_sec", "value",
                                          "t1",          "t2", "t3", "last_at", "first_at"};
    std::string keys = "CAST(app_version AS BINARY)";
    for (const Part& k : def.keys) {
      cols.push_back(k.column);
      keys.append(", ").append(k.column);
    }
    std::vector<Value> args;
    const std::string from = WindowRows(def.figure, cols, scope, plan, &args);
    auto rows = db()->Query("SELECT CONCAT_WS('|', " + keys +
                                ", SUM(a), SUM(b), SUM(c), SUM(n), SUM(sum_sec), SUM(n_sec), MAX(value), MAX(t1), "
                                "MAX(t2), MAX(t3), MAX(last_at), MIN(first_at)) FROM " +
                                from + " GROUP BY " + keys,
                            args);
    EXPECT_TRUE(rows.ok()) << def.stat;
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : rows.value()) out.push_back(r.String(0));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // One fingerprint's rows per business day and platform, as an error's detail reads them.
  std::vector<std::string> OneKeyByDay(const std::string& fp, const Scope& scope, const WindowPlan& plan, Instant now) {
    std::vector<Value> args;
    const KeyIs only{fp};
    const std::string from =
        DailyWindowRows(Figure::kErrors, {"k2", "device_id", "n", "first_at", "last_at"}, scope, plan, now, &args, &only);
    auto rows = db()->Query("SELECT CONCAT_WS('|', day, k2, SUM(n), COUNT(DISTINCT device_id), MIN(first_at), "
                            "MAX(last_at)) FROM " + from + " GROUP BY day, k2",
                            args);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().text());
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : rows.value()) out.push_back(r.String(0));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mt19937 rng_{20250312};
};

TEST_P(CatalogueTest, EveryFigureReadsTheSameSealedAsLive) {
  const Instant now = At(2025, 3, 12, 17, 22, 30, 500);
  const Instant today = pkg::timex::StartOfDay(now);
  AddEvents(1500, pkg::timex::AddDays(now, -4), now);
  SealMissingDays(*db(), now);
  SealMissingSlots(*db(), now);
  // Arriving after the seal, into the part no seal covers yet: its first millisecond and on.
  const Instant open = today + (now - kSealDelay - today) / kSliceWidth * kSliceWidth;
  AddEvents(200, open, now);
  AddEvents(1, open, open);

  for (const Instant since : {today, pkg::timex::AddDays(now, -3), now - std::chrono::hours(30)}) {
    auto plan = PlanWindow(*db(), since, now);
    ASSERT_TRUE(plan.ok());
    EXPECT_FALSE(plan->slots.empty());
    ASSERT_FALSE(plan->live.empty());
    EXPECT_EQ(plan->live.back().lo, std::max(open, since));
    const WindowPlan all_live{{}, {}, {{since, std::nullopt}}};
    // One key by day: "" is the group without a fingerprint.
    for (const std::string fp : {"f1", "f2", ""}) {
      for (const Scope& scope : {Scope{true, ""}, Scope{false, "1.2.0"}}) {
        SCOPED_TRACE("errors of '" + fp + "' by day since " + pkg::timex::DayString(since));
        const auto live = OneKeyByDay(fp, scope, all_live, now);
        EXPECT_FALSE(live.empty());
        EXPECT_EQ(OneKeyByDay(fp, scope, plan.value(), now), live);
      }
    }
    for (const FigureDef& def : Figures()) {
      for (const Scope& scope : {Scope{true, ""}, Scope{false, ""}, Scope{true, "all"}, Scope{false, "1.2.0"}}) {
        SCOPED_TRACE(std::string(def.stat) + " since " + pkg::timex::DayString(since) +
                     (scope.player ? " player " : " all ") + scope.version);
        const auto live = Combined(def, scope, all_live);
        EXPECT_FALSE(live.empty());
        EXPECT_EQ(Combined(def, scope, plan.value()), live);
      }
    }
  }
}

// An event is stamped before its insert commits, within the request's deadlines, far less than
// kSealDelay. At any instant, every period a seal covers ended kSealDelay ago: an event stamped
// since then always lands in the live part, never in sums already written without it.
TEST_P(CatalogueTest, NoSealedPeriodEndsWithinTheSealDelay) {
  const Instant start = At(2025, 3, 11, 22, 47);
  AddEvents(50, start - std::chrono::hours(30), start + std::chrono::hours(3));
  for (Instant now = start; now < start + std::chrono::hours(3); now += std::chrono::seconds(397)) {
    SealMissingDays(*db(), now);
    SealMissingSlots(*db(), now);
    auto plan = PlanWindow(*db(), start - std::chrono::hours(24), now);
    ASSERT_TRUE(plan.ok());
    ASSERT_FALSE(plan->live.empty());
    EXPECT_LE(plan->live.back().lo, now - kSealDelay) << pkg::timex::UnixSeconds(now);
    // And never more than a slice and the delay behind: the live part stays small.
    EXPECT_GT(plan->live.back().lo, now - kSealDelay - kSliceWidth - std::chrono::minutes(1));
  }
}

TEST(FiguresReadingTest, NamesReachTheFiguresThatReadThem) {
  const FigureSet events = Bit(Figure::kEvents);
  const struct {
    std::vector<std::string> names;
    FigureSet want;
  } cases[] = {
      {{}, events},
      {{"game_start", "battle_win", "qiyu_trigger"}, events},
      {{"client_error"}, events | Bit(Figure::kErrors)},
      {{"session_end"}, events | Bit(Figure::kFurthest) | Bit(Figure::kLevels)},
      {{"story_event_end", "story_choice_made"}, events | Bit(Figure::kStories) | Bit(Figure::kChoices)},
      // As events.name compares: without case and trailing blanks; beyond ASCII, every figure.
      {{"Battle_End"}, events | Bit(Figure::kBattles)},
      {{"dispatch_finish  "}, events | Bit(Figure::kDispatches)},
      {{" battle_end", "battle_ends"}, events},
      {{"game_start", "b\xC3\xA4ttle_end"}, kEveryFigure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FiguresReading(c.names), c.want) << ::testing::PrintToString(c.names);
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, CatalogueTest, ::testing::Values("Asia/Shanghai", "America/New_York"));

}  // namespace
}  // namespace internal::derived

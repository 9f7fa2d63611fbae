// The dashboards' tables as CSV: the console's figures (rates, durations, retention cells) and the
// rows' order and texts.
#include "internal/dashboard/export.h"

#include <gtest/gtest.h>

namespace internal::dashboard {
namespace {

TEST(DashboardExport, FiguresAsTheConsoleWritesThem) {
  // Math.round: halves go up.
  EXPECT_EQ(Percent(1, 2), "50%");
  EXPECT_EQ(Percent(1, 8), "13%");  // 12.5
  EXPECT_EQ(Percent(1, 3), "33%");
  EXPECT_EQ(Percent(0, 0), "-");
  // 0.4 rounds to 0 seconds, which prints as "-".
  EXPECT_EQ(DurationText(0.4), "-");
  EXPECT_EQ(DurationText(44.5), "45秒");
  // 59.4 rounds down to 59, which stays under the minute.
  EXPECT_EQ(DurationText(59.4), "59秒");
  EXPECT_EQ(DurationText(125), "2分5秒");
  // Number.toFixed(1): a tie goes up (12.25 is exact in binary).
  const struct {
    // The cases cover an absent cell, zero devices, the 12.25 tie, a third (33.33 printed as
    // 33.3), zero and a full rate.
    std::optional<RetentionCell> cell;
    int64_t new_devices;
    std::string text;
  } cells[] = {
      {std::nullopt, 10, ""},
      {RetentionCell{0, 0}, 0, "-"},
      {RetentionCell{1, 0.1225}, 400, "12.3%"},
      {RetentionCell{1, 1.0 / 3}, 3, "33.3%"},
      {RetentionCell{0, 0}, 5, "0.0%"},
      {RetentionCell{2, 1}, 2, "100.0%"},
  };
  // Streaming the expected text names the failing case.
  for (const auto& c : cells) EXPECT_EQ(RetentionCellText(c.cell, c.new_devices), c.text) << c.text;
  EXPECT_EQ(BattleLabel("oa_duel"), "比武切磋（OA）");
  // An unknown btype passes through unchanged.
  EXPECT_EQ(BattleLabel("new_kind"), "new_kind");
}

TEST(DashboardExport, RowsInTheTablesOrder) {
  GameplayData d;
  // Fields in order are type, wins, losses, giveups, total and average seconds. "=evil" has no
  // decided battle and no duration, so its rate and time are "-". The expected text shows
  // AppendRow prefixing cells that start with '=' or '-' with an apostrophe.
  d.Battles = {{"random_map", 3, 0, 1, 4, 65.4}, {"=evil", 0, 0, 2, 2, 0}};
  d.Dispatches = {{"提亲", 1, 2, 3}};
  // s1 ends more often than it starts (12 of 10), which checks the 100% cap. s2 never started.
  d.Stories = {{"s1", 1, 10, 12}, {"s2", 0, 0, 0}};
  // Two choice rows for s1 give it an option count of 2. s2 has none, so it shows "-".
  d.Choices = {{"s1", "a", 3}, {"s1", "b", 1}};
  std::string out;
  AppendBattles(d, out);
  AppendDispatches(d, out);
  AppendStories(d, out);
  EXPECT_EQ(out,
            "历练地图,4,3/0/1,100%,1分5秒\r\n"
            "'=evil,2,0/0/2,'-,'-\r\n"
            "提亲,3,1/2,33%\r\n"
            "s1 奇遇,10,12,100%,2\r\n"
            "s2,0,0,'-,'-\r\n");

  // Cohorts are given oldest first and must come out newest first. The zero-device cohort prints
  // "-" for its present cell and empty fields for its absent ones.
  std::vector<RetentionRow> cohorts(2);
  cohorts[0].Date = "2025-03-01";
  cohorts[0].NewDevices = 4;
  cohorts[0].Cells = {RetentionCell{1, 0.25}, RetentionCell{0, 0}, std::nullopt};
  cohorts[1].Date = "2025-03-02";
  cohorts[1].NewDevices = 0;
  cohorts[1].Cells = {RetentionCell{0, 0}, std::nullopt, std::nullopt};
  out.clear();
  AppendRetention(cohorts, out);
  EXPECT_EQ(out, "2025-03-02,0,'-,,\r\n2025-03-01,4,25.0%,0.0%,\r\n");
}

}  // namespace
}  // namespace internal::dashboard

// The dashboards' tables as CSV rows. The battle labels are the console's own
// (web/src/lib/gameplay.js); web/src/lib/labels.test.js reads these lines and fails when they differ.
#include "internal/dashboard/export.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "internal/api/csv.h"

namespace internal::dashboard {
namespace {

// The btype keys with the console's labels; a btype not listed here is shown as it is.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBattleLabels = {{
    {"oa_duel", "比武切磋（OA）"},
    {"fight_scene", "单挑/复仇战"},
    {"random_map", "历练地图"},
    {"school_fight", "门派战"},
    {"mutli_battle", "门派吞并战（多人）"},
    {"sl_fight", "轮回战（爬塔）"},
}};

// JavaScript's Math.round: halves go up.
int64_t JsRound(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

// Joins two counts as "a/b": Slash(1, 2) gives "1/2".
std::string Slash(int64_t a, int64_t b) { return std::to_string(a) + "/" + std::to_string(b); }

}  // namespace

// A linear scan over the six pairs. The returned view points into the static table, or for an
// unknown type into the caller's own string, so then it lives no longer than that string.
std::string_view BattleLabel(std::string_view btype) {
  for (const auto& [k, label] : kBattleLabels) {
    if (k == btype) return label;
  }
  return btype;
}

// Rounds half up like the console: Percent(1, 8) is 12.5, written "13%". A whole of zero or less
// gives "-" instead of dividing by zero.
std::string Percent(int64_t part, int64_t whole) {
  if (whole <= 0) return "-";
  return std::to_string(JsRound(100.0 * static_cast<double>(part) / static_cast<double>(whole))) + "%";
}

// NaN and infinities count as zero. Rounded seconds under a minute print alone, 125 prints as 2
// minutes 5 seconds, and anything rounding to 0 (such as 0.4) prints "-".
std::string DurationText(double avg_sec) {
  const int64_t s = std::isfinite(avg_sec) ? JsRound(avg_sec) : 0;
  if (s == 0) return "-";
  if (s < 60) return std::to_string(s) + "秒";
  return std::to_string(s / 60) + "分" + std::to_string(s % 60) + "秒";
}

// An absent cell is an empty field. A cohort without new devices is "-" whatever the cell holds.
// Otherwise Rate, a fraction, prints as a percentage with one decimal.
std::string RetentionCellText(const std::optional<RetentionCell>& cell, int64_t new_devices) {
  if (!cell) return "";
  if (new_devices <= 0) return "-";
  // Number.toFixed(1): the nearest tenth of the exact value, a tie going up. Ten times a double
  // is exact in a long double, so the tie is seen where it is.
  const long double tenths = std::floor(static_cast<long double>(100.0 * cell->Rate) * 10 + 0.5L);
  char buf[32];
  // For Rate 0.1225 the tenths are floor(122.5 + 0.5) = 123, printed as "12.3%". The doubled %%
  // writes the sign.
  std::snprintf(buf, sizeof buf, "%.1Lf%%", tenths / 10);
  return buf;
}

void AppendErrors(const std::vector<ErrorRow>& rows, std::string& out) {
  for (const ErrorRow& r : rows) {
    // A row with no LastSeen shows "-" in place of the month-day time.
    const std::string last = r.LastSeen ? api::CsvTime(*r.LastSeen, "%m-%d %H:%M") : "-";
    pkg::csv::AppendRow(out, {r.EType, r.Msg, r.Scene, std::to_string(r.Sessions), std::to_string(r.Devices),
                              r.Versions, last});
  }
}

void AppendBattles(const GameplayData& d, std::string& out) {
  for (const BattleStat& b : d.Battles) {
    // The win rate leaves giveups out. 3 wins, 0 losses and 1 giveup give 100%, and a type with no
    // decided battle gives "-".
    pkg::csv::AppendRow(out, {BattleLabel(b.BType), std::to_string(b.Total),
                              std::to_string(b.Win) + "/" + std::to_string(b.Lose) + "/" + std::to_string(b.Giveup),
                              Percent(b.Win, b.Win + b.Lose), DurationText(b.AvgSec)});
  }
}

void AppendDispatches(const GameplayData& d, std::string& out) {
  for (const DispatchStat& s : d.Dispatches) {
    pkg::csv::AppendRow(out, {s.OA, std::to_string(s.Total), Slash(s.Success, s.Fail), Percent(s.Success, s.Success + s.Fail)});
  }
}

void AppendStories(const GameplayData& d, std::string& out) {
  // Counts the choice rows of each story, which is its number of options. The keys view strings in
  // d.Choices, which outlive the map.
  std::map<std::string_view, int64_t> options;
  for (const ChoiceStat& c : d.Choices) ++options[c.StoryID];
  for (const StoryStat& s : d.Stories) {
    // The console shows a 奇遇 tag after the id.
    const std::string id = s.Qiyu ? s.StoryID + " 奇遇" : s.StoryID;
    const std::string rate =
        s.Starts <= 0 ? "-" : std::to_string(std::min<int64_t>(JsRound(100.0 * double(s.Ends) / double(s.Starts)), 100)) + "%";
    auto it = options.find(s.StoryID);
    pkg::csv::AppendRow(out, {id, std::to_string(s.Starts), std::to_string(s.Ends), rate,
                              it == options.end() ? std::string("-") : std::to_string(it->second)});
  }
}

void AppendRetention(const std::vector<RetentionRow>& rows, std::string& out) {
  // Rows arrive oldest first and are written in reverse. The three cells fill the next-day, 7-day
  // and 30-day columns of kRetentionHeader.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    pkg::csv::AppendRow(out, {it->Date, std::to_string(it->NewDevices), RetentionCellText(it->Cells[0], it->NewDevices),
                              RetentionCellText(it->Cells[1], it->NewDevices),
                              RetentionCellText(it->Cells[2], it->NewDevices)});
  }
}

}  // namespace internal::dashboard

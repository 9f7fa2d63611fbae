// The plan of a window over sealed days, slots and live events, and its partial rows.
#include "internal/derived/window.h"

#include <set>

#include "internal/derived/dirty.h"
#include "internal/derived/periods.h"

namespace internal::derived {

using pkg::errors::Result;
using pkg::mysql::Value;
using pkg::timex::Instant;

// Days from the first whole one up to now are read from sums where possible: a sealed day whole,
// otherwise each closed hour slot, otherwise its slices. Anything left over is read live from
// events. Each read from sums first closes the live range open before it.
Result<WindowPlan> PlanWindow(pkg::mysql::DB& db, Instant since, Instant now, FigureSet figures) {
  WindowPlan plan;
  // A window starting inside a day reads that day live.
  const Instant first = pkg::timex::StartOfDay(since) == since ? since : pkg::timex::NextDay(since);
  std::optional<Instant> open;
  if (first != since) open = since;
  // Ranges are inclusive in milliseconds, so a live range ends 1 ms before the sums take over.
  // Open at 10:00 with a day sealed from the next midnight gives [10:00, 23:59:59.999].
  const auto close = [&](Instant at) {
    if (open) plan.live.push_back({*open, at - std::chrono::milliseconds(1)});
    open.reset();
  };
  std::vector<Instant> days;
  // Includes now's own day start, which Sealable and Closed then keep from the sums.
  for (Instant day = first; day <= now; day = pkg::timex::NextDay(day)) days.push_back(day);
  std::set<std::string> sealed, slots;
  if (!days.empty()) {
    const std::string lo = pkg::timex::DayString(days.front()), hi = pkg::timex::DayString(days.back());
    // A day marked dirty is read live, sealed or not, slots and all.
    auto rows = db.Query("SELECT date FROM gameplay_days WHERE date BETWEEN ? AND ? AND version = ? AND NOT " +
                             DirtyDay("date", figures),
                         {lo, hi, kCatalogueVersion});
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows.value()) sealed.insert(r.String(0));
    // Only the days not sealed have slots worth reading.
    auto marks = db.Query("SELECT slot FROM gameplay_hours WHERE slot BETWEEN ? AND ? AND version = ? AND NOT " +
                              DirtyDay("LEFT(slot, 10)", figures),
                          {FirstSlotName(lo), LastSlotName(hi), kCatalogueVersion});
    if (!marks.ok()) return marks.error();
    for (const auto& r : marks.value()) slots.insert(r.String(0));
  }
  const auto read = [&](const Slot& slot) {
    // A slot is taken from sums only when it has ended by `now` and has a row; either miss leaves
    // it to the live path.
    if (Closed(slot.end, now) && slots.count(slot.name)) {
      close(slot.lo);
      plan.slots.push_back(slot.name);
      return true;
    }
    return false;
  };
  for (Instant day : days) {
    std::string name = pkg::timex::DayString(day);
    if (Sealable(day, now) && sealed.count(name)) {
      close(day);
      plan.sealed.push_back(std::move(name));
      continue;
    }
    for (const Slot& hour : HourSlots(day)) {
      if (read(hour)) continue;
      // An hour without sums falls back to its slices. The first slice not read opens a live range
      // at its start, and the next slice that is read closes it.
      for (const Slot& slice : Slices(hour)) {
        if (!read(slice) && !open) open = slice.lo;
      }
    }
  }
  // If nothing is open, the live tail starts after the last day, or at `first` when there are no
  // days.
  if (!open) open = days.empty() ? first : pkg::timex::NextDay(days.back());
  // The last range has no upper bound, so events after `now` are read too.
  plan.live.push_back({*open, std::nullopt});
  return plan;
}

namespace {

// The live ranges cut at each start of a business day up to `now`, each with its day.
std::vector<std::pair<WindowPlan::Range, std::string>> ByDay(const std::vector<WindowPlan::Range>& live, Instant now) {
  std::vector<std::pair<WindowPlan::Range, std::string>> out;
  for (const WindowPlan::Range& r : live) {
    Instant lo = r.lo;
    for (;;) {
      const Instant next = pkg::timex::NextDay(lo);
      // A bounded range splits while the next day start is within it, and an open one while that
      // start is within `now`. [10:00 day 1, open] with now at 08:00 on day 3 gives three pieces:
      // day 1 from 10:00, all of day 2, and day 3 from midnight with no end.
      if (r.hi ? next <= *r.hi : next <= now) {
        out.push_back({{lo, next - std::chrono::milliseconds(1)}, pkg::timex::DayString(lo)});
        lo = next;
        continue;
      }
      out.push_back({{lo, r.hi}, pkg::timex::DayString(lo)});
      break;
    }
  }
  return out;
}

std::string Rows(Figure figure, const std::vector<std::string_view>& cols, const Scope& scope, const WindowPlan& plan,
                 const std::optional<Instant>& by_day, std::vector<Value>* args, const KeyIs* only) {
  // The sealed selects name table columns as g.<col>. The live subqueries' outer select uses the
  // bare names their inner select returns.
  std::string plain, prefixed;
  for (std::string_view c : cols) {
    plain += (plain.empty() ? "" : ", ") + std::string(c);
    prefixed += (prefixed.empty() ? "g." : ", g.") + std::string(c);
  }
  std::vector<std::string> parts;
  // The sealed days come first, then the slots. An empty result from SealedRows adds no part.
  for (bool slots : {false, true}) {
    const std::string day = !by_day ? "" : slots ? "LEFT(g.slot, 10) AS day, " : "g.date AS day, ";
    std::string sql = SealedRows(slots, day + prefixed, figure, slots ? plan.slots : plan.sealed, scope, args,
                                 only ? &only->value : nullptr);
    if (!sql.empty()) parts.push_back(std::move(sql));
  }
  std::vector<std::pair<WindowPlan::Range, std::string>> live;
  if (by_day) {
    live = ByDay(plan.live, *by_day);
  } else {
    for (const WindowPlan::Range& r : plan.live) live.push_back({r, ""});
  }
  for (const auto& [r, day] : live) {
    std::string range = r.hi ? "received_at BETWEEN ? AND ?" : "received_at >= ?";
    std::vector<Value> range_args{Millis(r.lo)};
    if (r.hi) range_args.emplace_back(Millis(*r.hi));
    if (only) {
      // COALESCE makes a NULL key match '', as KeyIs promises.
      range += " AND COALESCE(" + std::string(ExprOf(figure, "k1")) + ", '') = ?";
      range_args.emplace_back(only->value);
    }
    Statement p = PartialRows(figure, range, range_args, &scope);
    // The day placeholder comes before the subquery's placeholders in the text, so its argument is
    // appended first.
    if (by_day) args->emplace_back(day);
    parts.push_back("SELECT " + std::string(by_day ? "? AS day, " : "") + plain + " FROM (" + p.sql + ") AS l" +
                    std::to_string(parts.size()));
    args->insert(args->end(), p.args.begin(), p.args.end());
  }
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : " UNION ALL ") + parts[i];
  return out + ") AS p";
}

}  // namespace

std::string WindowRows(Figure figure, const std::vector<std::string_view>& cols, const Scope& scope,
                       const WindowPlan& plan, std::vector<Value>* args, const KeyIs* only) {
  // No day column. The live ranges are used as planned, without cutting.
  return Rows(figure, cols, scope, plan, std::nullopt, args, only);
}

std::string DailyWindowRows(Figure figure, const std::vector<std::string_view>& cols, const Scope& scope,
                            const WindowPlan& plan, Instant now, std::vector<Value>* args, const KeyIs* only) {
  // `now` bounds how far ByDay cuts the unbounded last range into days.
  return Rows(figure, cols, scope, plan, now, args, only);
}

}  // namespace internal::derived

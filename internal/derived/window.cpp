// The plan of a window over sealed days, slots and live events, and its partial rows.
#include "internal/derived/window.h"

#include <set>

#include "internal/derived/dirty.h"
#include "internal/derived/periods.h"

namespace internal::derived {

using pkg::errors::Result;
using pkg::mysql::Value;
using pkg::timex::Instant;

Result<WindowPlan> PlanWindow(pkg::mysql::DB& db, Instant since, Instant now, FigureSet figures) {
  WindowPlan plan;
  // A window starting inside a day reads that day live.
  const Instant first = pkg::timex::StartOfDay(since) == since ? since : pkg::timex::NextDay(since);
  std::optional<Instant> open;
  if (first != since) open = since;
  const auto close = [&](Instant at) {
    if (open) plan.live.push_back({*open, at - std::chrono::milliseconds(1)});
    open.reset();
  };
  std::vector<Instant> days;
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
      for (const Slot& slice : Slices(hour)) {
        if (!read(slice) && !open) open = slice.lo;
      }
    }
  }
  if (!open) open = days.empty() ? first : pkg::timex::NextDay(days.back());
  plan.live.push_back({*open, std::nullopt});
  return plan;
}

std::string WindowRows(Figure figure, const std::vector<std::string_view>& cols, const Scope& scope,
                       const WindowPlan& plan, std::vector<Value>* args) {
  std::string plain, prefixed;
  for (std::string_view c : cols) {
    plain += (plain.empty() ? "" : ", ") + std::string(c);
    prefixed += (prefixed.empty() ? "g." : ", g.") + std::string(c);
  }
  std::vector<std::string> parts;
  for (bool slots : {false, true}) {
    std::string sql = SealedRows(slots, prefixed, figure, slots ? plan.slots : plan.sealed, scope, args);
    if (!sql.empty()) parts.push_back(std::move(sql));
  }
  for (const WindowPlan::Range& r : plan.live) {
    Statement p = r.hi ? PartialRows(figure, "received_at BETWEEN ? AND ?", {Millis(r.lo), Millis(*r.hi)}, &scope)
                       : PartialRows(figure, "received_at >= ?", {Millis(r.lo)}, &scope);
    parts.push_back("SELECT " + plain + " FROM (" + p.sql + ") AS l" + std::to_string(parts.size()));
    args->insert(args->end(), p.args.begin(), p.args.end());
  }
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : " UNION ALL ") + parts[i];
  return out + ") AS p";
}

}  // namespace internal::derived

// Past days marked as changed: the marks, how readers see them, and the job that rebuilds them.
#include "internal/derived/dirty.h"

#include <algorithm>
#include <vector>

#include "internal/database/lease.h"
#include "internal/derived/audience.h"
#include "internal/derived/maxima.h"
#include "internal/derived/periods.h"
#include "internal/derived/rollup.h"
#include "internal/derived/seal.h"
#include "pkg/logger/logger.h"

namespace internal::derived {

namespace {

using pkg::errors::Error;
using pkg::errors::Kind;
using pkg::errors::Result;
using pkg::mysql::Value;
using pkg::timex::Instant;

struct Mark {
  int64_t id = 0;
  std::string first, last;
  FigureSet figures = kEveryFigure;
};

Result<std::vector<Mark>> Marks(pkg::mysql::DB& db) {
  auto rows = db.Query("SELECT id, first_day, last_day, figures FROM derived_dirty ORDER BY id");
  if (!rows.ok()) return rows.error();
  std::vector<Mark> out;
  for (const auto& r : rows.value()) {
    out.push_back({r.Int(0), r.String(1), r.String(2), static_cast<FigureSet>(r.Int(3))});
  }
  return out;
}

// The figures' bits as the signed column holds them.
Value Bits(FigureSet figures) { return static_cast<int64_t>(figures); }

// The first instants of the days from `first` to `last` (day strings).
Result<std::vector<Instant>> Days(std::string_view first, std::string_view last) {
  auto lo = pkg::timex::ParseDay(first);
  if (!lo.ok()) return lo.error();
  auto hi = pkg::timex::ParseDay(last);
  if (!hi.ok()) return hi.error();
  std::vector<Instant> out;
  for (Instant day = lo.value(); day <= hi.value(); day = pkg::timex::NextDay(day)) out.push_back(day);
  return out;
}

}  // namespace

Error MarkDirty(pkg::mysql::DB& db, Instant from, Instant to, FigureSet figures) {
  auto r = db.Exec("INSERT INTO derived_dirty (first_day, last_day, marked_at, figures) VALUES (?, ?, ?, ?)",
                   {pkg::timex::DayString(from), pkg::timex::DayString(to), Millis(pkg::timex::Now()), Bits(figures)});
  return r.ok() ? Error() : r.error();
}

std::string DirtyDay(std::string_view day_sql, FigureSet figures) {
  const std::string day(day_sql);
  return "EXISTS (SELECT 1 FROM derived_dirty WHERE first_day <= " + day + " AND last_day >= " + day +
         " AND figures & " + std::to_string(static_cast<int64_t>(figures)) + " <> 0)";
}

Result<std::set<std::string>> DirtyDays(pkg::mysql::DB& db, std::string_view lo, std::string_view hi,
                                        FigureSet figures) {
  auto rows = db.Query(
      "SELECT first_day, last_day FROM derived_dirty WHERE first_day <= ? AND last_day >= ? AND figures & ? <> 0",
      {std::string(hi), std::string(lo), Bits(figures)});
  if (!rows.ok()) return rows.error();
  std::set<std::string> out;
  for (const auto& r : rows.value()) {
    // A mark that is no pair of day strings covers nothing here; the job drops it.
    auto days = Days(std::max(r.String(0), std::string(lo)), std::min(r.String(1), std::string(hi)));
    if (!days.ok()) continue;
    for (Instant day : days.value()) out.insert(pkg::timex::DayString(day));
  }
  return out;
}

Result<std::map<std::string, int64_t>> DailyEvents(pkg::mysql::DB& db, std::string_view lo, std::string_view hi) {
  auto rows = db.Query("SELECT date, events FROM daily_stats WHERE date BETWEEN ? AND ?",
                       {std::string(lo), std::string(hi)});
  if (!rows.ok()) return rows.error();
  std::map<std::string, int64_t> out;
  for (const auto& r : rows.value()) out[r.String(0)] = r.Int(1);
  auto dirty = DirtyDays(db, lo, hi, Bit(Figure::kEvents));
  if (!dirty.ok()) return dirty.error();
  for (const std::string& name : dirty.value()) {
    auto day = pkg::timex::ParseDay(name);
    if (!day.ok()) return day.error();
    auto n = CountDayEvents(db, day.value());
    if (!n.ok()) return n.error();
    out[name] = n.value();
  }
  return out;
}

Error ResealDirty(pkg::mysql::DB& db, Instant now, std::stop_token stop) {
  auto marks = Marks(db);
  if (!marks.ok()) return marks.error();
  // Most runs end here, without a lease.
  if (marks->empty()) return {};
  database::Lease lease(db, std::string(kDirtyLease), kDirtyLeaseTTL);
  if (Error e = lease.Acquire(std::chrono::milliseconds(0), stop); e.failed()) {
    return e.kind() == Kind::kConflict ? Error() : e;
  }
  // Another instance may have done them between the read and the lease.
  marks = Marks(db);
  if (!marks.ok()) return marks.error();
  std::set<Instant> days;
  std::vector<Value> ids;
  FigureSet figures = 0;
  for (const Mark& m : marks.value()) {
    ids.emplace_back(m.id);
    figures |= m.figures;
    auto covered = Days(m.first, m.last);
    if (!covered.ok()) {
      pkg::logger::Error("dirty days: dropping a malformed mark",
                         {pkg::logger::String("first_day", m.first), pkg::logger::String("last_day", m.last)});
      continue;
    }
    days.insert(covered->begin(), covered->end());
  }
  if (ids.empty()) return {};
  const std::vector<Instant> list(days.begin(), days.end());
  if (Error e = RollupAgain(db, list, now, stop); e.failed()) return e;
  // Days sealed here past an unsealed one would make the day job skip the ones between.
  SealMissingDays(db, now, stop);
  for (Instant day : list) {
    if (stop.stop_requested()) return Error::New(Kind::kUnavailable, "dirty days: stopped");
    // A day still open keeps the sums of its closed slots: those are rewritten instead.
    Error e = Sealable(day, now) ? SealDay(db, day, now, stop) : SealSlots(db, day, now, /*again=*/true, stop);
    if (e.failed()) return e;
    if (!lease.Renew()) return Error::New(Kind::kConflict, "dirty days: lease lost");
  }
  // Days sealed again change the maxima's sealed part, if the marks reach them; otherwise the
  // build's figures stand, and the seal job rebuilds it in its own time.
  if (figures & (Bit(Figure::kFurthest) | Bit(Figure::kLevels))) {
    if (Error e = RefreshMaxima(db, stop); e.failed()) return e;
  }
  std::string sql = "DELETE FROM derived_dirty WHERE id IN (";
  for (size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  auto r = db.Exec(sql + ")", ids);
  if (!r.ok()) return r.error();
  if (!list.empty()) {
    pkg::logger::Info("dirty days: rebuilt", {pkg::logger::String("first", pkg::timex::DayString(list.front())),
                                              pkg::logger::String("last", pkg::timex::DayString(list.back())),
                                              pkg::logger::Int("marks", static_cast<int64_t>(ids.size()))});
  }
  return {};
}

void StartDirtyJob(pkg::jobs::Runner& runner, pkg::mysql::DB& db) {
  runner.Add(std::string(kDirtyJob), kDirtyJobInterval, /*run_at_start=*/true, [&db](const pkg::jobs::Tick& tick) {
    const Error e = ResealDirty(db, std::chrono::time_point_cast<Instant::duration>(tick.now), tick.stop);
    if (e.failed() && e.kind() != Kind::kUnavailable) {
      pkg::logger::Error("dirty days: rebuild failed, kept for the next run", {pkg::logger::Err(e)});
    }
  });
}

}  // namespace internal::derived

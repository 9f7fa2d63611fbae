// How a dashboard reads a window of a figure: sealed days and slots from their partial sums, the
// rest live from events, as one row set of partial rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/derived/audience.h"
#include "internal/derived/catalogue.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::derived {

// Which days and slots of the window read the sealed sums, and from which instants on the events
// are read live: each range [lo, hi], the last one without upper bound. A day marked dirty
// (derived/dirty.h) for a figure the plan is for is read live, slots and all.
struct WindowPlan {
  std::vector<std::string> sealed;  // days
  std::vector<std::string> slots;   // hour slots and slices of days not sealed
  struct Range {
    pkg::timex::Instant lo;
    std::optional<pkg::timex::Instant> hi;
  };
  std::vector<Range> live;
};

// The plan of the window from `since` to `now` for reading `figures`. Only what is closed at `now`
// is read from sums: another instance's clock may run ahead.
pkg::errors::Result<WindowPlan> PlanWindow(pkg::mysql::DB& db, pkg::timex::Instant since, pkg::timex::Instant now,
                                           FigureSet figures = kEveryFigure);

// Only the rows whose k1 (the figure's first key after the device) equals `value`: sealed rows
// through their k1 index, live events by the catalogue's expression for it, before grouping. A
// NULL key reads as '', as a reader's rows show it (the error report's group without a fingerprint).
struct KeyIs {
  std::string value;
};

// "(...) AS p": the partial rows of `figure` over the window of `plan` within `scope`, only the
// columns `cols` (text columns a statement does not need would push the union's temporary table
// to disk), only those of `only` when given; arguments appended to `args`.
std::string WindowRows(Figure figure, const std::vector<std::string_view>& cols, const Scope& scope,
                       const WindowPlan& plan, std::vector<pkg::mysql::Value>* args, const KeyIs* only = nullptr);

// The same with a column `day` in front: the business day (YYYY-MM-DD) of the period each row
// sums. The live ranges are read a business day at a time, the last open one from the start of
// `now`'s day.
std::string DailyWindowRows(Figure figure, const std::vector<std::string_view>& cols, const Scope& scope,
                            const WindowPlan& plan, pkg::timex::Instant now, std::vector<pkg::mysql::Value>* args,
                            const KeyIs* only = nullptr);

}  // namespace internal::derived

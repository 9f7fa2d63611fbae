// Every figure kept as partial sums of events, described once: which events it reads, what it
// groups them by and what it sums or maximises. The sealing statement, the statement over live
// events and the sealed rows a window reads are all made from that one entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/derived/audience.h"
#include "pkg/mysql/mysql.h"

namespace internal::derived {

// Raised whenever an entry changes: days and slots sealed under another version are read live
// and sealed again.
inline constexpr int64_t kCatalogueVersion = 3;

enum class Figure { kEvents, kErrors, kBattles, kDispatches, kStories, kChoices, kFurthest, kLevels };

// A set of figures, one bit each.
using FigureSet = uint64_t;
constexpr FigureSet Bit(Figure figure) { return FigureSet{1} << static_cast<int>(figure); }
inline constexpr FigureSet kEveryFigure = ~FigureSet{0};

// One column of a figure's partial rows and the aggregate over events rows that fills it.
struct Part {
  std::string_view column;
  std::string_view expr;
};

// Rows are grouped by player flag, app_version and `keys`. `sums` columns add up across periods
// (a, b, c, n, sum_sec, n_sec), `maxima` columns take the greatest (value, t1, t2, t3, last_at),
// `minima` the least (first_at); a column a figure does not name is NULL. `n` is always COUNT(*).
struct FigureDef {
  Figure figure;
  std::string_view stat;                // the rows' `stat`
  std::vector<std::string_view> names;  // the event names it reads; none: every event
  std::string_view events;              // further conditions on one events row
  std::vector<Part> keys;   // device_id, name, k1, k2: the expression of each grouped column
  std::vector<Part> sums;
  std::vector<Part> maxima;
  std::vector<Part> minima;
};

// The catalogue, in the order the sealer writes it.
const std::vector<FigureDef>& Figures();
const FigureDef& Def(Figure figure);

// The condition on one events row of what `figure` reads: its names and further conditions
// ("TRUE" for every event). No argument.
std::string Condition(Figure figure);

// The expression that fills `column` of `figure`'s partial rows over events ("NULL" when none).
std::string_view ExprOf(Figure figure, std::string_view column);

// The figures that events of any of `names` can change.
FigureSet FiguresReading(const std::vector<std::string>& names);

// Every column of the partial rows after the period key and batch, in table order.
const std::vector<std::string_view>& SumColumns();

// A statement with its arguments.
struct Statement {
  std::string sql;
  std::vector<pkg::mysql::Value> args;
};

// The partial rows of `figure` (all SumColumns, in order) over the events whose received_at
// satisfies `range_sql` (placeholders bound by `range_args`), within `scope` when given.
Statement PartialRows(Figure figure, const std::string& range_sql, const std::vector<pkg::mysql::Value>& range_args,
                      const Scope* scope = nullptr);

// "SELECT `columns` FROM" the sealed rows of `figure` (aliased g) over `keys` (day strings, or
// with `slots` slot names) within `scope`, only those whose k1 is `k1` when given (a NULL k1 read
// as ''); arguments appended to `args`. Empty when no key.
std::string SealedRows(bool slots, std::string_view columns, Figure figure, const std::vector<std::string>& keys,
                       const Scope& scope, std::vector<pkg::mysql::Value>* args, const std::string* k1 = nullptr);

}  // namespace internal::derived

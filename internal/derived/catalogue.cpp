// The catalogue of figures kept as partial sums, and the statements made from it.
#include "internal/derived/catalogue.h"

#include <algorithm>

#include "pkg/text/text.h"

namespace internal::derived {

namespace {

using pkg::mysql::Value;

// Each expression is the one of the statement that defines the figure over raw events, so the
// sums of several periods add up to that statement's result over all of them.
const std::vector<FigureDef> kFigures = {
    {Figure::kEvents, "events", {}, "", {{"name", "name"}}, {}, {}},
    // Per fingerprint (k1), device and platform (k2, byte for byte as the sealed column keeps it).
    {Figure::kErrors,
     "errors",
     {"client_error"},
     "",
     {{"device_id", "device_id"},
      {"k1", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp'))"},
      {"k2", "CONVERT(platform USING utf8mb4) COLLATE utf8mb4_bin"}},
     {},
     {{"t1", "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.type')))"},
      {"t2", "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.msg')))"},
      {"t3", "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.scene')))"},
      {"last_at", "MAX(received_at)"}},
     {{"first_at", "MIN(received_at)"}}},
    {Figure::kBattles,
     "battles",
     {"battle_end"},
     "JSON_EXTRACT(props,'$.btype') IS NOT NULL",
     {{"k1", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.btype'))"}},
     {{"a", "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='win')"},
      {"b", "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='lose')"},
      {"c", "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='giveup')"},
      // The average is the sum over the count of the non-null durations, as AVG takes it.
      {"sum_sec", "SUM(CAST(JSON_EXTRACT(props,'$.duration_sec') AS SIGNED))"},
      {"n_sec", "COUNT(CAST(JSON_EXTRACT(props,'$.duration_sec') AS SIGNED))"}},
     {}},
    {Figure::kDispatches,
     "dispatches",
     {"dispatch_finish"},
     "JSON_EXTRACT(props,'$.oa') IS NOT NULL",
     {{"k1", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.oa'))"}},
     {{"a", "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='success')"},
      {"b", "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='fail')"}},
     {}},
    {Figure::kStories,
     "stories",
     {"story_event_start", "story_event_end"},
     "JSON_EXTRACT(props,'$.id') IS NOT NULL",
     {{"k1", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.id'))"}},
     // Only a JSON true sets the flag: JSON_CONTAINS alone also matches an array holding true,
     // and a comparison with true also matches the number 1 on MariaDB.
     {{"a", "SUM(name='story_event_start' AND JSON_CONTAINS(props,'true','$.qiyu') "
            "AND JSON_TYPE(JSON_EXTRACT(props,'$.qiyu'))='BOOLEAN')"},
      {"b", "SUM(name='story_event_start')"},
      {"c", "SUM(name='story_event_end')"}},
     {}},
    {Figure::kChoices,
     "choices",
     {"story_choice_made"},
     "JSON_EXTRACT(props,'$.story_id') IS NOT NULL",
     {{"k1", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.story_id'))"},
      {"k2", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.option_id'))"}},
     {},
     {}},
    // A device's furthest in-game day: the day it advanced to, or the day a session ended on.
    {Figure::kFurthest,
     "furthest",
     {"day_advanced", "session_end"},
     "(name='day_advanced' OR JSON_EXTRACT(props,'$.game_date') IS NOT NULL)",
     {{"device_id", "device_id"}},
     {},
     {{"value", "MAX(CASE WHEN name='day_advanced' THEN CAST(JSON_EXTRACT(props,'$.date') AS UNSIGNED) "
                "ELSE CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED) END)"}}},
    {Figure::kLevels,
     "levels",
     {"session_end"},
     "JSON_EXTRACT(props,'$.school_level') IS NOT NULL",
     {{"device_id", "device_id"}},
     {},
     {{"value", "MAX(CAST(JSON_EXTRACT(props,'$.school_level') AS UNSIGNED))"}}},
};

const std::vector<std::string_view> kColumns = {"player", "app_version", "device_id", "name", "k1", "k2",
                                                "a",      "b",           "c",         "n",    "sum_sec", "n_sec",
                                                "value",  "t1",          "t2",        "t3",   "last_at",
                                                "first_at"};

std::string_view PartOf(const FigureDef& def, std::string_view column) {
  for (const auto* list : {&def.keys, &def.sums, &def.maxima, &def.minima}) {
    for (const Part& p : *list) {
      if (p.column == column) return p.expr;
    }
  }
  return "NULL";
}

}  // namespace

const std::vector<FigureDef>& Figures() { return kFigures; }

const FigureDef& Def(Figure figure) {
  for (const FigureDef& def : kFigures) {
    if (def.figure == figure) return def;
  }
  return kFigures.front();
}

FigureSet FiguresReading(const std::vector<std::string>& names) {
  FigureSet out = 0;
  for (const std::string& name : names) {
    // events.name compares without case and trailing blanks; beyond ASCII its collation has more
    // rules than are worth copying here, so such a name is taken to reach every figure.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
      return kEveryFigure;
    }
    std::string_view folded(name);
    while (!folded.empty() && folded.back() == ' ') folded.remove_suffix(1);
    for (const FigureDef& def : kFigures) {
      for (std::string_view n : def.names) {
        if (pkg::text::EqualFold(n, folded)) out |= Bit(def.figure);
      }
    }
  }
  for (const FigureDef& def : kFigures) {
    if (def.names.empty()) out |= Bit(def.figure);
  }
  return out;
}

std::string Condition(Figure figure) {
  const FigureDef& def = Def(figure);
  // The names are the catalogue's own literals.
  std::string out;
  for (size_t i = 0; i < def.names.size(); ++i) out.append(i == 0 ? "name IN ('" : "','").append(def.names[i]);
  if (!def.names.empty()) out += "')";
  if (!def.events.empty()) out.append(out.empty() ? "" : " AND ").append(def.events);
  return out.empty() ? "TRUE" : out;
}

std::string_view ExprOf(Figure figure, std::string_view column) { return PartOf(Def(figure), column); }

const std::vector<std::string_view>& SumColumns() { return kColumns; }

Statement PartialRows(Figure figure, const std::string& range_sql, const std::vector<Value>& range_args,
                      const Scope* scope) {
  const FigureDef& def = Def(figure);
  Statement out;
  out.args.emplace_back(std::string(kEditorPattern));
  // Each spelling of a version (they may differ in case or trailing blanks and still compare
  // equal) keeps rows of its own, so a reader can pick among them as a statement over raw events would.
  std::string select = "SELECT platform NOT LIKE ? AS player, MIN(app_version) AS app_version";
  for (size_t i = 2; i < kColumns.size(); ++i) {
    const std::string_view expr = kColumns[i] == "n" ? std::string_view("COUNT(*)") : PartOf(def, kColumns[i]);
    select.append(", ").append(expr).append(" AS ").append(kColumns[i]);
  }
  std::string where = def.names.empty() && def.events.empty() ? range_sql : Condition(figure) + " AND " + range_sql;
  out.args.insert(out.args.end(), range_args.begin(), range_args.end());
  if (scope) where += ScopeAnd(*scope, "", &out.args);
  std::string group = "player, CAST(app_version AS BINARY)";
  for (const Part& k : def.keys) group.append(", ").append(k.column);
  out.sql = select + " FROM events WHERE " + where + " GROUP BY " + group;
  return out;
}

std::string SealedRows(bool slots, std::string_view columns, Figure figure, const std::vector<std::string>& keys,
                       const Scope& scope, std::vector<Value>* args, const std::string* k1) {
  if (keys.empty()) return "";
  // The stat's index is forced: with the table's statistics taken while it was small, the
  // optimizer reads every stat's rows of each period. One k1's rows come from the k1 index.
  const std::string table = slots ? "gameplay_hourly" : "gameplay_daily";
  const std::string index = table + (k1 ? "_stat_k1" : slots ? "_stat_slot" : "_stat_date");
  std::string sql = "SELECT " + std::string(columns) + " FROM " + table + " AS g FORCE INDEX (idx_" + index + ") " +
                    (slots ? "JOIN gameplay_hours AS s ON s.slot = g.slot AND s.batch = g.batch WHERE g.stat = ? "
                           : "JOIN gameplay_days AS s ON s.date = g.date AND s.batch = g.batch WHERE g.stat = ? ");
  args->emplace_back(std::string(Def(figure).stat));
  if (k1) {
    sql += k1->empty() ? "AND (g.k1 = '' OR g.k1 IS NULL) " : "AND g.k1 = ? ";
    if (!k1->empty()) args->emplace_back(*k1);
  }
  sql += slots ? "AND g.slot IN (" : "AND g.date IN (";
  for (size_t i = 0; i < keys.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args->emplace_back(keys[i]);
  }
  return sql + ")" + SealedScopeAnd(scope, "g.", args);
}

}  // namespace internal::derived

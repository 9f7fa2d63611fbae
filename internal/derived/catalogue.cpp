// The catalogue of figures kept as partial sums, and the statements made from it.
#include "internal/derived/catalogue.h"

namespace internal::derived {

namespace {

using pkg::mysql::Value;

// Each expression is the one of the statement that defines the figure over raw events, so the
// sums of several periods add up to that statement's result over all of them.
const std::vector<FigureDef> kFigures = {
    {Figure::kEvents, "events", "", {{"name", "name"}}, {}, {}},
    // Per fingerprint (k1), device and platform (k2, byte for byte as the sealed column keeps it).
    {Figure::kErrors,
     "errors",
     "name = 'client_error'",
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
     "name='battle_end' AND JSON_EXTRACT(props,'$.btype') IS NOT NULL",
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
     "name='dispatch_finish' AND JSON_EXTRACT(props,'$.oa') IS NOT NULL",
     {{"k1", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.oa'))"}},
     {{"a", "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='success')"},
      {"b", "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='fail')"}},
     {}},
    {Figure::kStories,
     "stories",
     "name IN ('story_event_start','story_event_end') AND JSON_EXTRACT(props,'$.id') IS NOT NULL",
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
     "name='story_choice_made' AND JSON_EXTRACT(props,'$.story_id') IS NOT NULL",
     {{"k1", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.story_id'))"},
      {"k2", "JSON_UNQUOTE(JSON_EXTRACT(props,'$.option_id'))"}},
     {},
     {}},
    // A device's furthest in-game day: the day it advanced to, or the day a session ended on.
    {Figure::kFurthest,
     "furthest",
     "name IN ('day_advanced','session_end') AND "
     "(name='day_advanced' OR JSON_EXTRACT(props,'$.game_date') IS NOT NULL)",
     {{"device_id", "device_id"}},
     {},
     {{"value", "MAX(CASE WHEN name='day_advanced' THEN CAST(JSON_EXTRACT(props,'$.date') AS UNSIGNED) "
                "ELSE CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED) END)"}}},
    {Figure::kLevels,
     "levels",
     "name='session_end' AND JSON_EXTRACT(props,'$.school_level') IS NOT NULL",
     {{"device_id", "device_id"}},
     {},
     {{"value", "MAX(CAST(JSON_EXTRACT(props,'$.school_level') AS UNSIGNED))"}}},
};

const std::vector<std::string_view> kColumns = {"player", "app_version", "device_id", "name", "k1", "k2",
                                                "a",      "b",           "c",         "n",    "sum_sec", "n_sec",
                                                "value",  "t1",          "t2",        "t3",   "last_at",
                                                "first_at"};

std::string_view ExprOf(const FigureDef& def, std::string_view column) {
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

std::string_view KeyExpr(Figure figure, std::string_view column) {
  for (const Part& k : Def(figure).keys) {
    if (k.column == column) return k.expr;
  }
  return {};
}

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
    const std::string_view expr = kColumns[i] == "n" ? std::string_view("COUNT(*)") : ExprOf(def, kColumns[i]);
    select.append(", ").append(expr).append(" AS ").append(kColumns[i]);
  }
  std::string where = def.events.empty() ? range_sql : std::string(def.events) + " AND " + range_sql;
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

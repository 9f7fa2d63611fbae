// Start-up migration: compare information_schema with the definitions; create, add, alter, never drop.
#include <algorithm>
#include <map>
#include <set>

#include "internal/database/migrate.h"
#include "pkg/logger/logger.h"
#include "pkg/text/text.h"
#include "pkg/timex/timex.h"

namespace internal::database {

namespace {

using pkg::errors::Error;
namespace logger = pkg::logger;
using pkg::text::Lower;

std::string Quote(std::string_view ident) {
  std::string out = "`";
  for (char c : ident) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  return out + "`";
}

// A column type reduced to what decides equality on both servers: MariaDB reports
// "bigint(20) unsigned", MySQL 8 "bigint unsigned"; display widths of integers mean nothing.
struct TypeKey {
  std::string base;
  std::string args;
  bool is_unsigned = false;
  bool operator==(const TypeKey&) const = default;
};

TypeKey ParseType(std::string_view type) {
  std::string t = Lower(type);
  TypeKey k;
  k.is_unsigned = t.find("unsigned") != std::string::npos;
  size_t end = t.find_first_of("( ");
  k.base = t.substr(0, end);
  size_t open = t.find('(');
  if (open != std::string::npos) {
    size_t close = t.find(')', open);
    k.args = t.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    k.args.erase(std::remove(k.args.begin(), k.args.end(), ' '), k.args.end());
  }
  if (k.base == "integer") k.base = "int";
  static const std::set<std::string> ints{"tinyint", "smallint", "mediumint", "int", "bigint"};
  if (ints.count(k.base)) k.args.clear();
  return k;
}

// A default as a plain value: MariaDB quotes text defaults ('' and 'open') and reports a
// nullable column without default as the text NULL; MySQL gives the bare value or SQL NULL.
std::optional<std::string> NormaliseDefault(const std::optional<std::string>& raw, bool mariadb) {
  if (!raw) return std::nullopt;
  const std::string& v = *raw;
  if (mariadb && v == "NULL") return std::nullopt;
  if (mariadb && v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      out.push_back(v[i]);
      if (v[i] == '\'' && i + 2 < v.size() && v[i + 1] == '\'') ++i;
    }
    return out;
  }
  return v;
}

std::optional<std::string> DefinedDefault(const ColumnDef& c) {
  if (!c.default_sql) return std::nullopt;
  std::string_view v = *c.default_sql;
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

bool InPrimaryKey(const TableDef& def, std::string_view col) {
  return std::find(def.primary_key.begin(), def.primary_key.end(), col) != def.primary_key.end();
}

std::string ColumnSQL(const TableDef& def, const ColumnDef& c) {
  std::string s = Quote(c.name) + " " + std::string(c.type);
  if (c.not_null || InPrimaryKey(def, c.name)) s += " NOT NULL";
  if (c.default_sql) s += " DEFAULT " + std::string(*c.default_sql);
  if (c.auto_increment) s += " AUTO_INCREMENT";
  return s;
}

// Columns as named; "k1(64)" indexes the first 64 characters of k1.
std::string ColumnList(const std::vector<std::string_view>& cols) {
  std::string s;
  for (auto c : cols) {
    const size_t paren = c.find('(');
    s += (s.empty() ? "" : ",") + Quote(c.substr(0, paren)) +
         std::string(paren == std::string_view::npos ? "" : c.substr(paren));
  }
  return s;
}

class Migrator {
 public:
  Migrator(pkg::mysql::DB& db, std::vector<std::string>* applied) : db_(db), applied_(applied) {}

  Error Run(const TableDef& def) {
    auto exists = TableExists(def.name);
    if (!exists.ok()) return exists.error();
    if (!exists.value()) return Apply(CreateSQL(def));

    auto cols = Columns(def.name);
    if (!cols.ok()) return cols.error();
    for (const auto& c : def.columns) {
      auto it = cols->find(Lower(c.name));
      if (it == cols->end()) {
        if (Error e = Apply("ALTER TABLE " + Quote(def.name) + " ADD COLUMN " + ColumnSQL(def, c)); e.failed()) return e;
        continue;
      }
      auto same = SameColumn(def, c, it->second);
      if (!same.ok()) return same.error();
      if (!same.value()) {
        if (Error e = Apply("ALTER TABLE " + Quote(def.name) + " MODIFY COLUMN " + ColumnSQL(def, c)); e.failed()) return e;
      }
    }
    auto indexes = Indexes(def.name);
    if (!indexes.ok()) return indexes.error();
    for (const auto& idx : def.indexes) {
      if (indexes->count(Lower(idx.name))) continue;
      std::string sql = std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX " + Quote(idx.name) +
                        " ON " + Quote(def.name) + " (" + ColumnList(idx.columns) + ")";
      if (Error e = Apply(sql); e.failed()) return e;
    }
    return {};
  }

  pkg::errors::Result<bool> TableExists(std::string_view table) {
    auto row = db_.QueryRow(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'",
        {std::string(table)});
    if (!row.ok()) return row.error();
    return row->Int(0) > 0;
  }

  pkg::errors::Result<std::map<std::string, ReportedColumn>> Columns(std::string_view table) {
    auto rows = db_.Query(
        "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        {std::string(table)});
    if (!rows.ok()) return rows.error();
    std::map<std::string, ReportedColumn> out;
    for (const auto& r : rows.value()) {
      ReportedColumn c;
      c.column_type = r.String(1);
      c.nullable = r.String(2) == "YES";
      if (!r.IsNull(3)) c.column_default = r.String(3);
      out[Lower(r.String(0))] = std::move(c);
    }
    return out;
  }

 private:
  pkg::errors::Result<bool> IsMariaDB() {
    if (!mariadb_) {
      auto v = db_.QueryRow("SELECT VERSION()");
      if (!v.ok()) return v.error();
      mariadb_ = Lower(v->String(0)).find("mariadb") != std::string::npos;
    }
    return *mariadb_;
  }

  pkg::errors::Result<bool> SameColumn(const TableDef& def, const ColumnDef& want, ReportedColumn got) {
    auto mariadb = IsMariaDB();
    if (!mariadb.ok()) return mariadb.error();
    if (mariadb.value() && ParseType(want.type).base == "json" && ParseType(got.column_type).base == "longtext") {
      auto check = db_.QueryRow(
          "SELECT COUNT(*) FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
          "AND TABLE_NAME = ? AND REPLACE(LOWER(CHECK_CLAUSE), ' ', '') = ?",
          {std::string(def.name), "json_valid(`" + Lower(want.name) + "`)"});
      if (!check.ok()) return check.error();
      got.json_checked = check->Int(0) > 0;
    }
    return ColumnMatches(def, want, got, mariadb.value());
  }

  std::string CreateSQL(const TableDef& def) {
    std::string sql = "CREATE TABLE " + Quote(def.name) + " (";
    for (const auto& c : def.columns) sql += ColumnSQL(def, c) + ", ";
    sql += "PRIMARY KEY (" + ColumnList(def.primary_key) + ")";
    for (const auto& idx : def.indexes) {
      sql += std::string(", ") + (idx.unique ? "UNIQUE " : "") + "INDEX " + Quote(idx.name) + " (" +
             ColumnList(idx.columns) + ")";
    }
    return sql + ")";
  }

  pkg::errors::Result<std::set<std::string>> Indexes(std::string_view table) {
    auto rows = db_.Query(
        "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = ?",
        {std::string(table)});
    if (!rows.ok()) return rows.error();
    std::set<std::string> out;
    for (const auto& r : rows.value()) out.insert(Lower(r.String(0)));
    return out;
  }

  Error Apply(const std::string& sql) {
    auto r = db_.Exec(sql);
    if (!r.ok()) return r.error();
    if (applied_) applied_->push_back(sql);
    return {};
  }

  pkg::mysql::DB& db_;
  std::vector<std::string>* applied_;
  std::optional<bool> mariadb_;
};

// Migration statements are not the statement log's business, also at level debug; and they are
// background work: an index built on a large table takes minutes.
class MigrationScope {
 public:
  explicit MigrationScope(pkg::mysql::DB& db) : db_(db) { db_.SetStatementLog(false); }
  ~MigrationScope() { db_.SetStatementLog(true); }

 private:
  pkg::mysql::DB& db_;
  pkg::mysql::BackgroundWork background_;
};

// An earlier layout of `admins` (with `username`) is renamed, not dropped, so that its accounts
// stay readable: admins_legacy_<unix seconds>.
Error MoveLegacyAdmins(pkg::mysql::DB& db) {
  Migrator m(db, nullptr);
  auto exists = m.TableExists("admins");
  if (!exists.ok()) return exists.error();
  if (!exists.value()) return {};
  auto cols = m.Columns("admins");
  if (!cols.ok()) return cols.error();
  if (!cols->count("username")) return {};
  std::string legacy = "admins_legacy_" + std::to_string(pkg::timex::UnixNow());
  logger::Info("检测到旧 admins 表（含 username 列），重建表结构", {logger::String("legacy_table", legacy)});
  auto r = db.Exec("RENAME TABLE " + Quote("admins") + " TO " + Quote(legacy));
  return r.ok() ? Error() : r.error();
}

void PromoteSuperAdmin(pkg::mysql::DB& db) {
  auto count = db.QueryRow("SELECT COUNT(*) FROM `admins` WHERE `role` = 1");
  if (count.ok() && count->Int(0) > 0) return;  // a failed count counts as none
  auto first = db.QueryRow("SELECT `id`, `name` FROM `admins` ORDER BY `id` LIMIT 1");
  if (!first.ok()) return;
  (void)db.Exec("UPDATE `admins` SET `role` = 1, `updated_at` = ? WHERE `id` = ?",
                {pkg::timex::UnixNow(), first->Uint(0)});
  logger::Info("已将管理员 " + first->String(1) + " 提升为超级管理员");
}

}  // namespace

bool ColumnMatches(const TableDef& table, const ColumnDef& want, const ReportedColumn& got, bool mariadb) {
  TypeKey w = ParseType(want.type);
  TypeKey g = ParseType(got.column_type);
  bool json_as_longtext = mariadb && w.base == "json" && g.base == "longtext" && got.json_checked;
  if (!(w == g) && !json_as_longtext) return false;
  bool want_nullable = !(want.not_null || InPrimaryKey(table, want.name));
  if (want_nullable != got.nullable) return false;
  return DefinedDefault(want) == NormaliseDefault(got.column_default, mariadb);
}

Error MigrateTable(pkg::mysql::DB& db, const TableDef& def, std::vector<std::string>* applied) {
  // Instances starting together race to make the same change: the table, column or index exists
  // when the later one creates it (on a Galera cluster another node's change may not have arrived
  // yet when this one read the schema; the later DDL then fails in the cluster's order), or a
  // change lost to a concurrent one. Each such failure is followed by a fresh look and a new
  // plan. An attempt that found its object made by another ends with one more of the table's
  // objects done, so one attempt per object (and one for the table) is enough, plus one for a
  // lost conflict. Any other failure gets one more look (another node's DDL may interrupt a
  // statement of this one: 1317), a real one fails again.
  const size_t raced_attempts = def.columns.size() + def.indexes.size() + 2;
  Error err;
  for (size_t attempt = 1;; ++attempt) {
    err = Migrator(db, applied).Run(def);
    if (err.ok()) break;
    const bool raced = err.Is(pkg::mysql::ErrAlreadyExists) || err.Is(pkg::mysql::ErrConflict);
    if (attempt >= (raced ? raced_attempts : 2)) break;
  }
  if (err.failed()) return Error::Prefix("migrate " + std::string(def.name) + ": ", err);
  return err;
}

Error AutoMigrate(pkg::mysql::DB& db) {
  MigrationScope scope(db);
  // Retried for the same race: the second look finds the legacy table already moved.
  if (Error e = MoveLegacyAdmins(db); e.failed() && MoveLegacyAdmins(db).failed()) return e;
  if (Error e = MigrateTable(db, AdminsTable()); e.failed()) return e;
  PromoteSuperAdmin(db);
  return MigrateTable(db, AuditLogsTable());
}

Error AutoMigrateGame(pkg::mysql::DB& db) {
  MigrationScope scope(db);
  for (const auto& def : GameTables()) {
    if (Error e = MigrateTable(db, def); e.failed()) return e;
  }
  return {};
}

}  // namespace internal::database

// Table definitions of both databases and the start-up migration that brings tables to them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"

namespace internal::database {

struct ColumnDef {
  std::string_view name;
  std::string_view type;  // as created: "bigint unsigned", "varchar(64)", "datetime(3)", "json"
  bool not_null = false;
  std::optional<std::string_view> default_sql;  // SQL literal: "''", "2", "'open'"
  bool auto_increment = false;
};

struct IndexDef {
  std::string_view name;
  std::vector<std::string_view> columns;  // "k1(64)": the first 64 characters of a text column
  bool unique = false;
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::vector<std::string_view> primary_key;
  std::vector<IndexDef> indexes;
};

const TableDef& AdminsTable();
// The admins' change log, in the admin database.
const TableDef& AuditLogsTable();
// feedbacks, events, devices, daily_active, daily_stats, the gameplay sums and the dirty-day marks:
// the order of migration.
const std::vector<TableDef>& GameTables();

// One column as information_schema reports it (COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT).
struct ReportedColumn {
  std::string column_type;
  bool nullable = true;
  std::optional<std::string> column_default;
  bool json_checked = false;  // MariaDB: a CHECK (json_valid(col)) guards the column
};

// True when the column needs no ALTER: same type (integer display widths ignored, MariaDB's
// checked longtext taken as json), nullability and default, on MariaDB or MySQL 8.
bool ColumnMatches(const TableDef& table, const ColumnDef& want, const ReportedColumn& got, bool mariadb);

// Creates the table, or adds missing columns, alters differing ones and creates missing indexes;
// never drops anything. Each statement it ran is appended to `applied` when given.
pkg::errors::Error MigrateTable(pkg::mysql::DB& db, const TableDef& def,
                                std::vector<std::string>* applied = nullptr);

// Admin database: moves a legacy `admins` table (with `username`) aside, migrates `admins`,
// promotes the lowest id to super admin when there is none, then migrates `audit_logs`. The
// statement log is silenced; statements get the pool's background deadline.
pkg::errors::Error AutoMigrate(pkg::mysql::DB& db);

// Game database: the game tables in order; the first failure stops it. Silenced and background
// as above.
pkg::errors::Error AutoMigrateGame(pkg::mysql::DB& db);

}  // namespace internal::database

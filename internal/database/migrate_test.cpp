// Tests of the schema migration against the real test MariaDB, and of the column comparison
// with what MySQL 8 reports.
#include "internal/database/migrate.h"

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/database/database.h"
#include "internal/database/testing/fixtures.h"
#include "pkg/logger/logger.h"

namespace internal::database {
namespace {

using pkg::errors::Error;
using testing::LinesWith;
using testing::RunForked;

// "table.column|COLUMN_TYPE|IS_NULLABLE|COLUMN_DEFAULT|EXTRA" in column order.
std::vector<std::string> ColumnsOf(pkg::mysql::DB& db) {
  auto rows = db.Query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COALESCE(COLUMN_DEFAULT, '<none>'), EXTRA "
      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION");
  // EXPECT rather than ASSERT: a gtest ASSERT cannot sit in a function that returns a value. On
  // failure the empty vector is returned, and the caller's comparison against the defined list
  // fails too.
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  std::vector<std::string> out;
  if (!rows.ok()) return out;
  for (const auto& r : rows.value()) {
    // One string per column, "table.column|type|nullable|default|extra". An empty EXTRA leaves a
    // trailing "|", as the expected entries end.
    out.push_back(r.String(0) + "." + r.String(1) + "|" + r.String(2) + "|" + r.String(3) + "|" + r.String(4) +
                  "|" + r.String(5));
  }
  return out;
}

// "table.index|unique|col,col" per index.
std::vector<std::string> IndexesOf(pkg::mysql::DB& db) {
  // GROUP_CONCAT in SEQ_IN_INDEX order gives each index's columns in key order without prefix
  // lengths, so a k1(64) prefix shows as k1. NON_UNIQUE = 0 marks a unique index, PRIMARY
  // included.
  auto rows = db.Query(
      "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) "
      "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
      "GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE ORDER BY TABLE_NAME, INDEX_NAME");
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  std::vector<std::string> out;
  if (!rows.ok()) return out;
  for (const auto& r : rows.value()) {
    out.push_back(r.String(0) + "." + r.String(1) + "|" + (r.Int(2) == 0 ? "unique" : "plain") + "|" +
                  r.String(3));
  }
  return out;
}

// The schema the definitions give on MariaDB, in the form above. MariaDB's way of reporting:
// integer display widths, quoted text defaults, the text NULL for a nullable column without
// default, json as longtext.
const std::vector<std::string>& DefinedColumns() {
  // Covers every table of both databases, since these tests migrate both into one database. The
  // tests compare the whole list with EXPECT_EQ, so any change to a definition (type, nullability,
  // default, column order) must be mirrored here. json columns such as events.props and
  // audit_logs.detail appear as longtext, and the CHECK that makes them json is verified
  // separately.
  static const std::vector<std::string> columns{
      "admins.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "admins.name|varchar(64)|NO|<none>|",
      "admins.phone|varchar(32)|NO|<none>|",
      "admins.password|varchar(255)|YES|''|",
      "admins.role|tinyint(4)|NO|2|",
      "admins.status|tinyint(4)|NO|1|",
      "admins.created_at|bigint(20)|YES|NULL|",
      "admins.updated_at|bigint(20)|YES|NULL|",
      "alerts.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "alerts.alert_key|varchar(128)|NO|<none>|",
      "alerts.kind|varchar(16)|NO|<none>|",
      "alerts.subject|varchar(255)|NO|''|",
      "alerts.body|mediumtext|YES|NULL|",
      "alerts.created_at|datetime(3)|NO|<none>|",
      "alert_deliveries.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "alert_deliveries.alert_id|bigint(20) unsigned|NO|<none>|",
      "alert_deliveries.webhook_id|char(64)|NO|<none>|",
      "alert_deliveries.webhook|varchar(128)|NO|''|",
      "alert_deliveries.status|varchar(16)|NO|<none>|",
      "alert_deliveries.attempts|int(11)|NO|0|",
      "alert_deliveries.next_at|datetime(3)|NO|<none>|",
      "alert_deliveries.last_error|varchar(255)|NO|''|",
      "alert_deliveries.updated_at|datetime(3)|NO|<none>|",
      "alert_fingerprints.fp_hash|char(64)|NO|<none>|",
      "alert_fingerprints.first_seen|datetime(3)|YES|NULL|",
      "alert_state.name|varchar(32)|NO|<none>|",
      "alert_state.since|datetime(3)|NO|<none>|",
      "alert_state.at|datetime(3)|NO|<none>|",
      "audit_logs.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "audit_logs.admin_id|bigint(20) unsigned|NO|<none>|",
      "audit_logs.admin_name|varchar(64)|NO|''|",
      "audit_logs.action|varchar(32)|NO|<none>|",
      "audit_logs.target_type|varchar(32)|NO|''|",
      "audit_logs.target_id|varchar(64)|NO|''|",
      "audit_logs.client_ip|varchar(64)|NO|''|",
      "audit_logs.detail|longtext|YES|NULL|",
      "audit_logs.created_at|bigint(20)|NO|<none>|",
      "daily_active.device_id|varchar(64)|NO|<none>|",
      "daily_active.date|varchar(10)|NO|<none>|",
      "daily_stats.date|varchar(10)|NO|<none>|",
      "daily_stats.new_devices|bigint(20)|YES|NULL|",
      "daily_stats.events|bigint(20)|YES|NULL|",
      "daily_stats.dau|bigint(20)|YES|NULL|",
      "derived_dirty.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "derived_dirty.first_day|varchar(10)|NO|<none>|",
      "derived_dirty.last_day|varchar(10)|NO|<none>|",
      "derived_dirty.marked_at|datetime(3)|NO|<none>|",
      "derived_dirty.figures|bigint(20)|NO|-1|",
      "devices.device_id|varchar(64)|NO|<none>|",
      "devices.first_seen|datetime(3)|YES|NULL|",
      "devices.last_seen|datetime(3)|YES|NULL|",
      "devices.app_version|varchar(32)|YES|NULL|",
      "devices.platform|varchar(32)|YES|NULL|",
      "events.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "events.device_id|varchar(64)|YES|NULL|",
      "events.session_id|varchar(64)|YES|NULL|",
      "events.app_version|varchar(32)|YES|NULL|",
      "events.platform|varchar(32)|YES|NULL|",
      "events.name|varchar(64)|YES|NULL|",
      "events.props|longtext|YES|NULL|",
      "events.client_ts|bigint(20)|YES|NULL|",
      "events.received_at|datetime(3)|YES|NULL|",
      "feedbacks.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "feedbacks.device_id|varchar(64)|YES|NULL|",
      "feedbacks.app_version|varchar(32)|YES|NULL|",
      "feedbacks.platform|varchar(32)|YES|NULL|",
      "feedbacks.category|varchar(32)|YES|NULL|",
      "feedbacks.content|text|YES|NULL|",
      "feedbacks.contact|varchar(128)|YES|NULL|",
      "feedbacks.save_summary|text|YES|NULL|",
      "feedbacks.log_tail|mediumtext|YES|NULL|",
      "feedbacks.screenshot_path|varchar(256)|YES|NULL|",
      "feedbacks.status|varchar(16)|YES|'open'|",
      "feedbacks.admin_note|text|YES|NULL|",
      "feedbacks.created_at|datetime(3)|YES|NULL|",
      "feedbacks.updated_at|datetime(3)|YES|NULL|",
      "gameplay_daily.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "gameplay_daily.date|varchar(10)|NO|<none>|",
      "gameplay_daily.batch|bigint(20)|NO|<none>|",
      "gameplay_daily.stat|varchar(16)|NO|<none>|",
      "gameplay_daily.player|tinyint(4)|YES|NULL|",
      "gameplay_daily.app_version|varchar(32)|YES|NULL|",
      "gameplay_daily.device_id|varchar(64)|YES|NULL|",
      "gameplay_daily.name|varchar(64)|YES|NULL|",
      "gameplay_daily.k1|longtext|YES|NULL|",
      "gameplay_daily.k2|longtext|YES|NULL|",
      "gameplay_daily.a|decimal(65,0)|YES|NULL|",
      "gameplay_daily.b|decimal(65,0)|YES|NULL|",
      "gameplay_daily.c|decimal(65,0)|YES|NULL|",
      "gameplay_daily.n|bigint(20)|YES|NULL|",
      "gameplay_daily.sum_sec|decimal(65,0)|YES|NULL|",
      "gameplay_daily.n_sec|bigint(20)|YES|NULL|",
      "gameplay_daily.value|bigint(20) unsigned|YES|NULL|",
      "gameplay_daily.t1|longtext|YES|NULL|",
      "gameplay_daily.t2|longtext|YES|NULL|",
      "gameplay_daily.t3|longtext|YES|NULL|",
      "gameplay_daily.last_at|datetime(3)|YES|NULL|",
      "gameplay_daily.first_at|datetime(3)|YES|NULL|",
      "gameplay_days.date|varchar(10)|NO|<none>|",
      "gameplay_days.batch|bigint(20)|NO|<none>|",
      "gameplay_days.version|int(11)|NO|0|",
      "gameplay_hourly.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "gameplay_hourly.slot|varchar(16)|NO|<none>|",
      "gameplay_hourly.batch|bigint(20)|NO|<none>|",
      "gameplay_hourly.stat|varchar(16)|NO|<none>|",
      "gameplay_hourly.player|tinyint(4)|YES|NULL|",
      "gameplay_hourly.app_version|varchar(32)|YES|NULL|",
      "gameplay_hourly.device_id|varchar(64)|YES|NULL|",
      "gameplay_hourly.name|varchar(64)|YES|NULL|",
      "gameplay_hourly.k1|longtext|YES|NULL|",
      "gameplay_hourly.k2|longtext|YES|NULL|",
      "gameplay_hourly.a|decimal(65,0)|YES|NULL|",
      "gameplay_hourly.b|decimal(65,0)|YES|NULL|",
      "gameplay_hourly.c|decimal(65,0)|YES|NULL|",
      "gameplay_hourly.n|bigint(20)|YES|NULL|",
      "gameplay_hourly.sum_sec|decimal(65,0)|YES|NULL|",
      "gameplay_hourly.n_sec|bigint(20)|YES|NULL|",
      "gameplay_hourly.value|bigint(20) unsigned|YES|NULL|",
      "gameplay_hourly.t1|longtext|YES|NULL|",
      "gameplay_hourly.t2|longtext|YES|NULL|",
      "gameplay_hourly.t3|longtext|YES|NULL|",
      "gameplay_hourly.last_at|datetime(3)|YES|NULL|",
      "gameplay_hourly.first_at|datetime(3)|YES|NULL|",
      "gameplay_hours.slot|varchar(16)|NO|<none>|",
      "gameplay_hours.batch|bigint(20)|NO|<none>|",
      "gameplay_hours.version|int(11)|NO|0|",
      "gameplay_max_entries.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "gameplay_max_entries.build|bigint(20)|NO|<none>|",
      "gameplay_max_entries.stat|varchar(16)|NO|<none>|",
      "gameplay_max_entries.player|tinyint(4)|YES|NULL|",
      "gameplay_max_entries.app_version|varchar(32)|YES|NULL|",
      "gameplay_max_entries.device_id|varchar(64)|YES|NULL|",
      "gameplay_max_entries.day|varchar(10)|NO|<none>|",
      "gameplay_max_entries.prev|varchar(10)|YES|NULL|",
      "gameplay_max_entries.value|bigint(20) unsigned|NO|<none>|",
      "gameplay_max_hist.id|bigint(20) unsigned|NO|<none>|auto_increment",
      "gameplay_max_hist.build|bigint(20)|NO|<none>|",
      "gameplay_max_hist.stat|varchar(16)|NO|<none>|",
      "gameplay_max_hist.player|tinyint(4)|NO|<none>|",
      "gameplay_max_hist.app_version|varchar(32)|YES|NULL|",
      "gameplay_max_hist.start|varchar(10)|NO|<none>|",
      "gameplay_max_hist.bucket|tinyint(4)|NO|<none>|",
      "gameplay_max_hist.devices|bigint(20)|NO|<none>|",
      "gameplay_max_state.name|varchar(16)|NO|<none>|",
      "gameplay_max_state.build|bigint(20)|NO|<none>|",
      "gameplay_max_state.lo|varchar(10)|NO|<none>|",
      "gameplay_max_state.hi|varchar(10)|NO|<none>|",
      "gameplay_max_state.max_batch|bigint(20)|NO|<none>|",
      "job_locks.name|varchar(32)|NO|<none>|",
      "job_locks.owner|bigint(20)|NO|<none>|",
      "job_locks.expires_at|datetime(3)|NO|<none>|",
  };
  return columns;
}

// Same sort as IndexesOf's query, so each table's idx_ entries come before its PRIMARY. The
// gameplay_max_entries entry is split across two adjacent literals, which join into one element.
const std::vector<std::string>& DefinedIndexes() {
  static const std::vector<std::string> indexes{
      "admins.idx_admins_phone|unique|phone",
      "admins.PRIMARY|unique|id",
      "alerts.idx_alerts_key|unique|alert_key",
      "alerts.PRIMARY|unique|id",
      "alert_deliveries.idx_alert_deliveries_alert_webhook|unique|alert_id,webhook_id",
      "alert_deliveries.idx_alert_deliveries_due|plain|status,next_at",
      "alert_deliveries.PRIMARY|unique|id",
      "alert_fingerprints.PRIMARY|unique|fp_hash",
      "alert_state.PRIMARY|unique|name",
      "audit_logs.idx_audit_logs_action_created|plain|action,created_at",
      "audit_logs.idx_audit_logs_admin_created|plain|admin_id,created_at",
      "audit_logs.idx_audit_logs_created_at|plain|created_at",
      "audit_logs.PRIMARY|unique|id",
      "daily_active.idx_daily_active_date|plain|date",
      "daily_active.PRIMARY|unique|device_id,date",
      "daily_stats.PRIMARY|unique|date",
      "derived_dirty.idx_derived_dirty_days|plain|first_day,last_day",
      "derived_dirty.PRIMARY|unique|id",
      "devices.idx_devices_first_seen|plain|first_seen,platform,app_version",
      "devices.PRIMARY|unique|device_id",
      "events.idx_events_app_version|plain|app_version",
      "events.idx_events_device_received|plain|device_id,received_at",
      "events.idx_events_name_received|plain|name,received_at",
      "events.idx_events_received_at|plain|received_at",
      "events.idx_events_received_scope|plain|received_at,platform,app_version,name",
      "events.PRIMARY|unique|id",
      "feedbacks.idx_feedbacks_category|plain|category",
      "feedbacks.idx_feedbacks_device_id|plain|device_id",
      "feedbacks.idx_feedbacks_status|plain|status",
      "feedbacks.PRIMARY|unique|id",
      "gameplay_daily.idx_gameplay_daily_date|plain|date,batch",
      "gameplay_daily.idx_gameplay_daily_stat_date|plain|stat,date,batch,player,app_version,device_id,value",
      "gameplay_daily.idx_gameplay_daily_stat_k1|plain|stat,k1,date,batch",
      "gameplay_daily.PRIMARY|unique|id",
      "gameplay_days.PRIMARY|unique|date",
      "gameplay_hourly.idx_gameplay_hourly_slot|plain|slot,batch",
      "gameplay_hourly.idx_gameplay_hourly_stat_k1|plain|stat,k1,slot,batch",
      "gameplay_hourly.idx_gameplay_hourly_stat_slot|plain|stat,slot,batch,player,app_version,device_id,value",
      "gameplay_hourly.PRIMARY|unique|id",
      "gameplay_hours.PRIMARY|unique|slot",
      "gameplay_max_entries.idx_gameplay_max_entries_device|plain|build,stat,device_id,day,prev,player,app_version,"
      "value",
      "gameplay_max_entries.PRIMARY|unique|id",
      "gameplay_max_hist.idx_gameplay_max_hist_start|plain|build,stat,start,player,app_version,bucket,devices",
      "gameplay_max_hist.PRIMARY|unique|id",
      "gameplay_max_state.PRIMARY|unique|name",
      "job_locks.PRIMARY|unique|name",
  };
  return indexes;
}

// Where instances start: on an empty database, or on one whose tables lack a column and some
// indexes, several in one table (statements run on the migrated schema), so that starters
// racing in step meet again at the table's next change. Dropped objects sit where re-adding them
// restores the defined order: feedbacks.updated_at is its table's last column.
struct StartCase {
  // Shown through SCOPED_TRACE, so a failure names the start case.
  const char* name;
  std::vector<std::string> damage;  // empty: every table is dropped
};
// Two starting points. The second damages tables in both databases, including two indexes of
// events, so racing instances meet on the same table more than once.
const std::vector<StartCase>& StartCases() {
  static const std::vector<StartCase> cases{
      {"empty database", {}},
      {"a column and indexes missing",
       {"ALTER TABLE feedbacks DROP COLUMN updated_at", "DROP INDEX idx_feedbacks_status ON feedbacks",
        "DROP INDEX idx_events_name_received ON events", "DROP INDEX idx_events_app_version ON events",
        "DROP INDEX idx_audit_logs_created_at ON audit_logs"}},
  };
  return cases;
}

// Brings `db` to the case's starting point.
void Prepare(pkg::mysql::DB& db, const StartCase& c) {
  // With no damage listed, every table of the schema is dropped, legacy and hand-made ones
  // included, so the instances start from nothing.
  if (c.damage.empty()) {
    auto tables = db.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    ASSERT_TRUE(tables.ok()) << tables.error().text();
    // An ASSERT here only leaves Prepare; the caller checks HasFatalFailure before going on.
    for (const auto& t : tables.value()) ASSERT_TRUE(db.Exec("DROP TABLE `" + t.String(0) + "`").ok());
    return;
  }
  // The full migration runs first, so the damage statements meet a defined schema: the dropped
  // column and indexes exist when they are dropped.
  ASSERT_TRUE(AutoMigrate(db).ok());
  ASSERT_TRUE(AutoMigrateGame(db).ok());
  for (const auto& sql : c.damage) {
    auto r = db.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }
}

// Server instances starting at once, one pool each, every one running the whole start-up
// migration (both sets of tables, here in one database): what each returned.
std::vector<Error> StartTogether(const std::vector<std::shared_ptr<pkg::mysql::DB>>& instances) {
  // Each thread writes only its own slot of `results`, so no lock is needed.
  std::vector<Error> results(instances.size());
  // The latch counts every instance. Each thread waits at it, so no migration begins until all
  // threads exist, and the instances race from the same moment.
  std::latch go(static_cast<std::ptrdiff_t>(instances.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < instances.size(); ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Admin tables first, then game tables only when they succeeded, so each slot holds that
      // instance's first failure or success.
      Error admin = AutoMigrate(*instances[i]);
      results[i] = admin.failed() ? admin : AutoMigrateGame(*instances[i]);
    });
  }
  // Joined before returning, since the threads capture `results`, `go` and `instances` by
  // reference.
  for (auto& t : threads) t.join();
  return results;
}

class MigrateTest : public testing::MySQLTest {
 protected:
  // A failed ASSERT only returns from this helper. Tests calling it then carry on with their own
  // checks, which fail in turn against the unmigrated schema.
  void MigrateBoth() {
    auto admin = AutoMigrate(*db());
    ASSERT_TRUE(admin.ok()) << admin.text();
    auto game = AutoMigrateGame(*db());
    ASSERT_TRUE(game.ok()) << game.text();
  }

  std::vector<std::string> ColumnDump() { return ColumnsOf(*db()); }
  std::vector<std::string> IndexDump() { return IndexesOf(*db()); }

  // SHOW CREATE TABLE's second column is the full statement. Joined over all tables in name order,
  // it also captures CHECK constraints, index prefix lengths and column order, which the two dumps
  // leave out.
  std::string CreateStatements() {
    std::string all;
    auto tables = db()->Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1");
    for (const auto& t : tables.value()) {
      auto row = db()->QueryRow("SHOW CREATE TABLE `" + t.String(0) + "`");
      EXPECT_TRUE(row.ok()) << row.error().text();
      all += row->String(1) + "\n";
    }
    return all;
  }
};

// The dump shows props as longtext; the CHECK in the create statement is what makes it a json
// column on MariaDB. Without that CHECK, ColumnMatches would not accept it and later starts would
// alter it again.
TEST_F(MigrateTest, FirstStartCreatesTheTablesAsDefined) {
  MigrateBoth();
  EXPECT_EQ(ColumnDump(), DefinedColumns());
  EXPECT_EQ(IndexDump(), DefinedIndexes());
  EXPECT_NE(CreateStatements().find("CHECK (json_valid(`props`))"), std::string::npos);
}

// Any statement in `applied` means an existing column or index was judged different from its
// definition. The message operand, applied.front(), is only evaluated when the expectation fails,
// so it never runs on an empty vector.
TEST_F(MigrateTest, SecondStartChangesNothing) {
  MigrateBoth();
  const std::string before = CreateStatements();
  std::vector<std::string> applied;
  ASSERT_TRUE(MigrateTable(*db(), AdminsTable(), &applied).ok());
  ASSERT_TRUE(MigrateTable(*db(), AuditLogsTable(), &applied).ok());
  for (const auto& def : GameTables()) ASSERT_TRUE(MigrateTable(*db(), def, &applied).ok());
  EXPECT_TRUE(applied.empty()) << "first statement run again: " << applied.front();
  // A full second start, legacy check and promotion included, must leave every create statement
  // byte for byte the same.
  MigrateBoth();
  EXPECT_EQ(CreateStatements(), before);
}

// Expected outcome: name is widened by MODIFY, props and session_id are added, the missing index
// is created, and the hand-made column and index are kept because migration never drops.
TEST_F(MigrateTest, ExistingTableIsCompletedWithoutLosingAnything) {
  // An older events table: props and session_id missing, name too short, an index missing,
  // and a column added by hand that is in no definition.
  ASSERT_TRUE(db()->Exec("CREATE TABLE events (id bigint unsigned NOT NULL AUTO_INCREMENT, device_id varchar(64), "
                         "app_version varchar(32), platform varchar(32), name varchar(32), client_ts bigint, "
                         "received_at datetime(3), note_by_hand varchar(20) DEFAULT 'kept', PRIMARY KEY (id), "
                         "INDEX idx_events_received_at (received_at), INDEX idx_by_hand (platform))")
                  .ok());
  // A row written before migration; after the ADD and MODIFY statements it must read back
  // unchanged.
  ASSERT_TRUE(db()->Exec("INSERT INTO events (device_id, name, note_by_hand) VALUES ('d1', 'level_up', 'mine')").ok());
  // feedbacks has only three columns and no default on status; the other defined columns must be
  // added around them.
  ASSERT_TRUE(db()->Exec("CREATE TABLE feedbacks (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                         "status varchar(16), content text)")
                  .ok());

  std::vector<std::string> applied;
  for (const auto& def : GameTables()) ASSERT_TRUE(MigrateTable(*db(), def, &applied).ok());
  // Non-empty proves the existing tables were actually changed, not found equal.
  EXPECT_FALSE(applied.empty());

  auto cols = ColumnDump();
  auto has = [&](const std::string& line) { return std::find(cols.begin(), cols.end(), line) != cols.end(); };
  EXPECT_TRUE(has("events.name|varchar(64)|YES|NULL|"));
  EXPECT_TRUE(has("events.props|longtext|YES|NULL|"));
  EXPECT_TRUE(has("events.session_id|varchar(64)|YES|NULL|"));
  // MariaDB reports the text default quoted, as in DefinedColumns.
  EXPECT_TRUE(has("events.note_by_hand|varchar(20)|YES|'kept'|"));
  // The existing status was varchar(16), nullable, with MariaDB's text NULL default, which
  // normalises to no default. That differs from the defined 'open', so a MODIFY gave it the
  // default.
  EXPECT_TRUE(has("feedbacks.status|varchar(16)|YES|'open'|"));
  auto idx = IndexDump();
  EXPECT_NE(std::find(idx.begin(), idx.end(), "events.idx_by_hand|plain|platform"), idx.end());
  EXPECT_NE(std::find(idx.begin(), idx.end(), "events.idx_events_name_received|plain|name,received_at"), idx.end());

  auto row = db()->QueryRow("SELECT device_id, name, note_by_hand FROM events");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->String(0) + "/" + row->String(1) + "/" + row->String(2), "d1/level_up/mine");

  // The hand-made column survives further start-ups, which change nothing more.
  applied.clear();
  // The hand-made column and index belong to no definition. Run only walks the defined columns and
  // indexes, so they produce no statement and stay in place.
  for (const auto& def : GameTables()) ASSERT_TRUE(MigrateTable(*db(), def, &applied).ok());
  EXPECT_TRUE(applied.empty()) << applied.front();
  EXPECT_TRUE(db()->QueryRow("SELECT note_by_hand FROM events").ok());
}

// A table with `username` is the legacy layout. AutoMigrate must rename it and create a fresh
// admins table.
TEST_F(MigrateTest, LegacyAdminsTableIsRenamedWithItsRows) {
  ASSERT_TRUE(db()->Exec("CREATE TABLE admins (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, username varchar(64), "
                         "password varchar(255))")
                  .ok());
  // Two rows whose survival under the new name is checked below.
  ASSERT_TRUE(db()->Exec("INSERT INTO admins (username, password) VALUES ('old1', 'h1'), ('old2', 'h2')").ok());
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();

  // Run in a forked child with the logger at info, so the child's output can be searched for the
  // migration's log line. The exit code carries AutoMigrate's result.
  auto child = RunForked([&] {
    pkg::logger::Init("info");
    testing::ExitChild(AutoMigrate(*db()).ok() ? 0 : 1);
  });
  ASSERT_EQ(child.exit_code, 0) << child.out;
  // Exactly one line: the legacy table is detected once, and the new admins table has no username
  // column to trigger it again.
  EXPECT_EQ(LinesWith(child.out, "检测到旧 admins 表（含 username 列），重建表结构").size(), 1u) << child.out;

  // In the SQL the doubled backslashes become \_, which matches a literal underscore instead of
  // LIKE's one-character wildcard.
  auto legacy = db()->QueryRow(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME LIKE 'admins\\_legacy\\_%'");
  ASSERT_TRUE(legacy.ok()) << "the old table is kept under a new name";
  const std::string name = legacy->String(0);
  // The suffix after "admins_legacy_" is the unix second of the rename. It must lie between the
  // clock read before the child ran and 60 seconds later.
  int64_t stamp = std::stoll(name.substr(std::string("admins_legacy_").size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 60);
  auto rows = db()->Query("SELECT username, password FROM `" + name + "` ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  // Ordered by id, the second row is old2, so both rows moved in order.
  EXPECT_EQ(rows.value()[1].String(0), "old2");

  // The WHERE clause is true for every row, but it only parses if a phone column exists. ok()
  // therefore proves the new layout, and a count of 0 proves it is empty.
  auto fresh = db()->QueryRow("SELECT COUNT(*) FROM admins WHERE phone IS NULL OR phone IS NOT NULL");
  ASSERT_TRUE(fresh.ok()) << "the new table exists with its phone column";
  EXPECT_EQ(fresh->Int(0), 0) << "and starts empty, so the initial admin gets created";
}

// Traced for the first case: no row has role 1, so the lowest id, 5, becomes role 1. By id the
// roles read 1, 3, 2, and the log names admin-5. With a role 1 row the count stops promotion; with
// an empty table the first-row query fails, and nothing is logged.
TEST_F(MigrateTest, SuperAdminPromotion) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> id_roles;  // rows to insert
    std::vector<int64_t> roles_after;                   // by id
    const char* promoted;                               // name in the log line, or nullptr
  } cases[] = {
      {"roles 2 and 3 only: lowest id promoted", {{7, 3}, {5, 2}, {9, 2}}, {1, 3, 2}, "admin-5"},
      {"a super admin exists: nothing changes", {{5, 2}, {6, 1}}, {2, 1}, nullptr},
      {"empty table: nothing happens", {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh admins table through MigrateTable alone, so no promotion runs during
    // setup.
    ASSERT_TRUE(db()->Exec("DROP TABLE IF EXISTS admins").ok());
    ASSERT_TRUE(MigrateTable(*db(), AdminsTable()).ok());
    for (auto [id, role] : c.id_roles) {
      // updated_at is written as 0, so a positive value afterwards can only come from the
      // promotion's UPDATE.
      ASSERT_TRUE(db()->Exec("INSERT INTO admins (id, name, phone, role, updated_at) VALUES (?, ?, ?, ?, 0)",
                             {id, "admin-" + std::to_string(id), "p" + std::to_string(id), role})
                      .ok());
    }
    auto child = RunForked([&] {
      pkg::logger::Init("info");
      testing::ExitChild(AutoMigrate(*db()).ok() ? 0 : 1);
    });
    ASSERT_EQ(child.exit_code, 0) << c.name << "\n" << child.out;
    // The line is matched by its fixed text, which contains the promoted admin's name.
    auto lines = LinesWith(child.out, "提升为超级管理员");
    if (c.promoted) {
      ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << child.out;
      EXPECT_NE(lines[0].find(std::string("已将管理员 ") + c.promoted + " 提升为超级管理员"), std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << "\n" << child.out;
    }
    auto rows = db()->Query("SELECT role, updated_at FROM admins ORDER BY id");
    ASSERT_TRUE(rows.ok());
    std::vector<int64_t> roles;
    for (const auto& r : rows.value()) roles.push_back(r.Int(0));
    EXPECT_EQ(roles, c.roles_after) << c.name;
    // Row 0 is the lowest id, the promoted one in the only case with a promotion.
    if (c.promoted) {
      EXPECT_GT(rows.value()[0].Int(1), 0) << "promotion sets updated_at";
    }
  }
}

// Defaults: role 2, status 1, and password an empty string, not NULL, since its default is ''. The
// second insert with the same phone must fail on idx_admins_phone, and the error text must name
// it.
TEST_F(MigrateTest, DefaultsAndUniqueKeysOfTheCreatedTables) {
  MigrateBoth();
  ASSERT_TRUE(db()->Exec("INSERT INTO admins (name, phone) VALUES ('a', '13800000000')").ok());
  auto admin = db()->QueryRow("SELECT role, status, password FROM admins");
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(admin->Int(0), 2);
  EXPECT_EQ(admin->Int(1), 1);
  EXPECT_TRUE(!admin->IsNull(2) && admin->String(2).empty());

  auto dup = db()->Exec("INSERT INTO admins (name, phone) VALUES ('b', '13800000000')");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(pkg::mysql::ErrDuplicateKey));
  EXPECT_NE(dup.error().text().find("idx_admins_phone"), std::string::npos) << dup.error().text();

  ASSERT_TRUE(db()->Exec("INSERT INTO feedbacks (content) VALUES ('卡住了')").ok());
  EXPECT_EQ(db()->QueryRow("SELECT status FROM feedbacks")->String(0), "open");

  // daily_active's key is the pair (device_id, date): the same pair twice is a duplicate, the same
  // device on another date is not.
  ASSERT_TRUE(db()->Exec("INSERT INTO daily_active VALUES ('d1', '2024-03-09')").ok());
  EXPECT_TRUE(db()->Exec("INSERT INTO daily_active VALUES ('d1', '2024-03-09')").error().Is(pkg::mysql::ErrDuplicateKey));
  EXPECT_TRUE(db()->Exec("INSERT INTO daily_active VALUES ('d1', '2024-03-10')").ok());

  // On MariaDB json is longtext with a json_valid CHECK, and the insert must be refused by it.
  EXPECT_FALSE(db()->Exec("INSERT INTO events (props) VALUES ('not json')").ok()) << "json column checks its text";
}

// The pool is made with level "debug" and the child's logger is at debug. The test expects exactly
// one "[mysql]" line, the SELECT after both migrations, so the statement log must be silent during
// migration and on again after MigrationScope ends.
TEST_F(MigrateTest, StatementLogIsSilentDuringMigrationEvenAtDebug) {
  auto pool = NewMySQL(config(), "debug");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto db = pool.value();
  auto child = RunForked([&] {
    pkg::logger::Init("debug");
    if (AutoMigrate(*db).failed() || AutoMigrateGame(*db).failed()) testing::ExitChild(1);
    (void)db->QueryRow("SELECT COUNT(*) FROM admins");
  });
  ASSERT_EQ(child.exit_code, 0) << child.out;
  auto logged = LinesWith(child.out, "[mysql]");
  ASSERT_EQ(logged.size(), 1u) << "only the statement after the migration:\n" << child.out;
  EXPECT_NE(logged[0].find("SELECT COUNT(*) FROM admins"), std::string::npos);
}

// Two instances starting at once on empty databases both migrate: neither may fail because the
// other created a table or index first.
TEST_F(MigrateTest, InstancesStartingTogetherBothMigrate) {
  // Three rounds, each from an emptied schema, give the race more than one chance to show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto tables = db()->Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    ASSERT_TRUE(tables.ok());
    for (const auto& t : tables.value()) ASSERT_TRUE(db()->Exec("DROP TABLE `" + t.String(0) + "`").ok());
    // std::launch::async runs the second start on its own thread, concurrently with this one, over
    // the same pool.
    auto other = std::async(std::launch::async, [&] {
      Error admin = AutoMigrate(*db());
      return admin.failed() ? admin : AutoMigrateGame(*db());
    });
    Error admin = AutoMigrate(*db());
    Error game = admin.failed() ? admin : AutoMigrateGame(*db());
    EXPECT_TRUE(game.ok()) << game.text();
    const Error second = other.get();
    EXPECT_TRUE(second.ok()) << second.text();
  }
  std::vector<std::string> applied;
  // After the races, a further run recording statements must find nothing left to do.
  for (const auto& def : GameTables()) ASSERT_TRUE(MigrateTable(*db(), def, &applied).ok());
  EXPECT_TRUE(applied.empty()) << "left to do: " << applied.front();
}

// Six instances starting at once race for every table, column and index; one server orders
// their DDL too, and the later of two equal changes fails (table, column or index exists).
TEST_F(MigrateTest, SixInstancesStartingTogetherAllMigrateToTheDefinitions) {
  // One pool per instance, so each starter has its own connections, as separate processes would.
  std::vector<std::shared_ptr<pkg::mysql::DB>> instances;
  for (int i = 0; i < 6; ++i) {
    auto pool = pkg::mysql::Open(testing::OptionsFor(config()));
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    instances.push_back(pool.value());
  }
  for (const auto& c : StartCases()) {
    SCOPED_TRACE(c.name);
    Prepare(*db(), c);
    // Prepare's ASSERTs only leave Prepare; this stops the test before racing on a half-prepared
    // schema.
    if (HasFatalFailure()) return;
    for (const auto& err : StartTogether(instances)) EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ColumnDump(), DefinedColumns());
    EXPECT_EQ(IndexDump(), DefinedIndexes());
  }
}

// events already exists with a longtext props holding 'not json', so its ALTER to json fails.
// MigrateTable prefixes the error with "migrate events", and AutoMigrateGame stops there.
TEST_F(MigrateTest, FirstFailureStopsTheGameMigration) {
  // A props column holding text that is no JSON cannot become json: events fails, and the
  // tables after it are not touched.
  ASSERT_TRUE(db()->Exec("CREATE TABLE events (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, props longtext)").ok());
  ASSERT_TRUE(db()->Exec("INSERT INTO events (props) VALUES ('not json')").ok());
  auto err = AutoMigrateGame(*db());
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("migrate events"), std::string::npos) << err.text();
  auto later = db()->QueryRow(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'devices'");
  // devices follows events in GameTables, so it was never created.
  EXPECT_EQ(later->Int(0), 0);
  // The failed ALTER left the row as written.
  EXPECT_EQ(db()->QueryRow("SELECT props FROM events")->String(0), "not json");
}

// The same start on a three-node Galera cluster, two instances per node: DDL runs everywhere in
// one order, but a node may read the schema before another node's change has reached it.
class GaleraMigrateTest : public testing::GaleraTest {};

TEST_F(GaleraMigrateTest, InstancesOnEveryNodeStartingTogetherAllMigrateToTheDefinitions) {
  std::vector<std::shared_ptr<pkg::mysql::DB>> instances;
  for (size_t n = 0; n < nodes(); ++n) {
    for (int i = 0; i < 2; ++i) {
      auto pool = pkg::mysql::Open(options(n));
      ASSERT_TRUE(pool.ok()) << pool.error().text();
      instances.push_back(pool.value());
    }
  }
  for (const auto& c : StartCases()) {
    SCOPED_TRACE(c.name);
    // The case is prepared through node 0 only. Sync is called before the instances, two per node,
    // start together.
    Prepare(*node(0), c);
    if (HasFatalFailure()) return;
    Sync();
    for (const auto& err : StartTogether(instances)) EXPECT_TRUE(err.ok()) << err.text();
    for (size_t n = 0; n < nodes(); ++n) {
      // Each node's own schema is compared with the definitions inside Synced; the message names
      // the node counting from 1.
      Synced(n, [&](pkg::mysql::DB& db) {
        EXPECT_EQ(ColumnsOf(db), DefinedColumns()) << "node " << n + 1;
        EXPECT_EQ(IndexesOf(db), DefinedIndexes()) << "node " << n + 1;
      });
    }
  }
}

// What MySQL 8 reports differs from MariaDB; both must compare equal to the definitions.
TEST(ColumnMatches, MariaDBAndMySQL8Reports) {
  const TableDef& admins = AdminsTable();
  // Relies on the migration order of GameTables: feedbacks first, events second.
  const TableDef& events = GameTables()[1];
  const TableDef& feedbacks = GameTables()[0];
  // Throws on a misspelled column name, so a wrong case cannot quietly test nothing.
  auto col = [](const TableDef& t, std::string_view name) -> const ColumnDef& {
    for (const auto& c : t.columns) {
      if (c.name == name) return c;
    }
    throw std::logic_error("no column");
  };
  const std::optional<std::string> none;
  // `got` is built in member order: column type, nullable, default, and json_checked, which
  // defaults to false.
  struct Case {
    const TableDef& table;
    const char* column;
    ReportedColumn got;
    bool mariadb;
    bool matches;
  } cases[] = {
      // MySQL 8
      {admins, "id", {"bigint unsigned", false, none}, false, true},
      {admins, "password", {"varchar(255)", true, std::string("")}, false, true},
      {admins, "password", {"varchar(255)", true, none}, false, false},  // default '' lost
      {admins, "role", {"tinyint", false, std::string("2")}, false, true},
      {admins, "role", {"tinyint", true, std::string("2")}, false, false},  // nullable
      {admins, "created_at", {"bigint", true, none}, false, true},
      {events, "props", {"json", true, none}, false, true},
      {events, "props", {"longtext", true, none}, false, false},
      {events, "received_at", {"datetime(3)", true, none}, false, true},
      {events, "received_at", {"datetime", true, none}, false, false},  // precision
      {events, "name", {"varchar(32)", true, none}, false, false},      // length
      {feedbacks, "status", {"varchar(16)", true, std::string("open")}, false, true},
      {feedbacks, "status", {"varchar(16)", true, std::string("closed")}, false, false},
      // MariaDB
      {admins, "id", {"bigint(20) unsigned", false, none}, true, true},
      {admins, "id", {"bigint(20)", false, none}, true, false},  // signed
      {admins, "password", {"varchar(255)", true, std::string("''")}, true, true},
      {admins, "role", {"tinyint(4)", false, std::string("2")}, true, true},
      {admins, "created_at", {"bigint(20)", true, std::string("NULL")}, true, true},
      {events, "props", {"longtext", true, std::string("NULL"), true}, true, true},
      {events, "props", {"longtext", true, std::string("NULL"), false}, true, false},  // no json check
      {feedbacks, "status", {"varchar(16)", true, std::string("'open'")}, true, true},
      {feedbacks, "status", {"varchar(16)", true, std::string("NULL")}, true, false},
  };
  // Traced examples: MySQL's password default "" matches the defined '', but a missing default
  // does not. MariaDB's "''" normalises to "", and its text "NULL" to no default. "bigint(20)"
  // against "bigint unsigned" differs only in the unsigned flag, which is enough to fail. longtext
  // matches json only on MariaDB with json_checked set.
  for (const auto& c : cases) {
    EXPECT_EQ(ColumnMatches(c.table, col(c.table, c.column), c.got, c.mariadb), c.matches)
        << c.table.name << "." << c.column << " reported as " << c.got.column_type << " default "
        << c.got.column_default.value_or("<none>") << (c.mariadb ? " (MariaDB)" : " (MySQL 8)");
  }
}

}  // namespace
}  // namespace internal::database

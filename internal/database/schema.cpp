// The tables of the admin and game databases, as created.
#include "internal/database/migrate.h"

#include "internal/database/limits.h"

namespace internal::database {

const TableDef& AdminsTable() {
  static const TableDef def{
      "admins",
      {
          {"id", "bigint unsigned", true, std::nullopt, true},
          {"name", "varchar(64)", true},
          {"phone", "varchar(32)", true},
          {"password", "varchar(255)", false, "''"},
          {"role", "tinyint", true, "2"},
          {"status", "tinyint", true, "1"},
          {"created_at", "bigint"},
          {"updated_at", "bigint"},
      },
      {"id"},
      {{"idx_admins_phone", {"phone"}, true}},
  };
  return def;
}

const TableDef& AuditLogsTable() {
  // Admins' changes, append-only. The name is the one the admin had then; created_at is Unix
  // seconds like the admins table's times.
  static const TableDef def{
      "audit_logs",
      {
          {"id", "bigint unsigned", true, std::nullopt, true},
          {"admin_id", "bigint unsigned", true},
          {"admin_name", "varchar(64)", true, "''"},
          {"action", "varchar(32)", true},
          {"target_type", "varchar(32)", true, "''"},
          {"target_id", "varchar(64)", true, "''"},
          {"client_ip", "varchar(64)", true, "''"},
          {"detail", "json"},
          {"created_at", "bigint", true},
      },
      {"id"},
      {
          {"idx_audit_logs_created_at", {"created_at"}},
          {"idx_audit_logs_admin_created", {"admin_id", "created_at"}},
          {"idx_audit_logs_action_created", {"action", "created_at"}},
      },
  };
  return def;
}

namespace {

// The columns of the gameplay statements' partial sums of one period, named by `key`: the same
// for days and hours. Keys collate as the JSON texts they come from.
std::vector<ColumnDef> GameplaySums(std::string_view key, std::string_view key_type) {
  return {
      {"id", "bigint unsigned", true, std::nullopt, true},
      {key, key_type, true},
      {"batch", "bigint", true},
      {"stat", "varchar(16)", true},
      {"player", "tinyint"},
      {"app_version", kVarchar<kAppVersionSize>},
      {"device_id", kVarchar<kDeviceIDSize>},
      // An event name, compared as events.name is.
      {"name", kVarchar<kEventNameSize>},
      {"k1", "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      {"k2", "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      {"a", "decimal(65,0)"},
      {"b", "decimal(65,0)"},
      {"c", "decimal(65,0)"},
      {"n", "bigint"},
      {"sum_sec", "decimal(65,0)"},
      {"n_sec", "bigint"},
      {"value", "bigint unsigned"},
      // Texts and an instant kept as their greatest value.
      {"t1", "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      {"t2", "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      {"t3", "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
      {"last_at", "datetime(3)"},
      // An instant kept as its least value.
      {"first_at", "datetime(3)"},
  };
}

}  // namespace

const std::vector<TableDef>& GameTables() {
  static const std::vector<TableDef> defs{
      {
          "feedbacks",
          {
              {"id", "bigint unsigned", true, std::nullopt, true},
              {"device_id", kVarchar<kDeviceIDSize>},
              {"app_version", kVarchar<kAppVersionSize>},
              {"platform", kVarchar<kPlatformSize>},
              {"category", kVarchar<kCategorySize>},
              // The text columns hold kTextBytes (log_tail kMediumTextBytes): submission and
              // replies check against them.
              {"content", "text"},
              {"contact", kVarchar<kContactSize>},
              {"save_summary", "text"},
              {"log_tail", "mediumtext"},
              {"screenshot_path", "varchar(256)"},
              {"status", "varchar(16)", false, "'open'"},
              {"admin_note", "text"},
              {"created_at", "datetime(3)"},
              {"updated_at", "datetime(3)"},
          },
          {"id"},
          {
              {"idx_feedbacks_device_id", {"device_id"}},
              {"idx_feedbacks_category", {"category"}},
              {"idx_feedbacks_status", {"status"}},
          },
      },
      {
          "events",
          {
              {"id", "bigint unsigned", true, std::nullopt, true},
              {"device_id", kVarchar<kDeviceIDSize>},
              {"session_id", kVarchar<kSessionIDSize>},
              {"app_version", kVarchar<kAppVersionSize>},
              {"platform", kVarchar<kPlatformSize>},
              {"name", kVarchar<kEventNameSize>},
              {"props", "json"},
              {"client_ts", "bigint"},
              {"received_at", "datetime(3)"},
          },
          {"id"},
          {
              {"idx_events_received_at", {"received_at"}},
              {"idx_events_name_received", {"name", "received_at"}},
              {"idx_events_device_received", {"device_id", "received_at"}},
              // Dashboards: the version list as a loose index scan; today's counts and top
              // events from the index alone.
              {"idx_events_app_version", {"app_version"}},
              {"idx_events_received_scope", {"received_at", "platform", "app_version", "name"}},
          },
      },
      {
          "devices",
          {
              {"device_id", kVarchar<kDeviceIDSize>, true},
              {"first_seen", "datetime(3)"},
              {"last_seen", "datetime(3)"},
              {"app_version", kVarchar<kAppVersionSize>},
              {"platform", kVarchar<kPlatformSize>},
          },
          {"device_id"},
          // New devices of a day and the device count from the index alone.
          {{"idx_devices_first_seen", {"first_seen", "platform", "app_version"}}},
      },
      {
          "daily_active",
          {
              {"device_id", kVarchar<kDeviceIDSize>, true},
              {"date", "varchar(10)", true},
          },
          {"device_id", "date"},
          // The active devices of one day without a full scan.
          {{"idx_daily_active_date", {"date"}}},
      },
      {
          "daily_stats",
          {
              {"date", "varchar(10)", true},
              {"new_devices", "bigint"},
              {"events", "bigint"},
              {"dau", "bigint"},
          },
          {"date"},
          {},
      },
      {
          // Named leases across server instances: who holds one, and until when unless renewed.
          "job_locks",
          {
              {"name", "varchar(32)", true},
              {"owner", "bigint", true},
              {"expires_at", "datetime(3)", true},
          },
          {"name"},
          {},
      },
      {
          // The business days whose gameplay sums are complete, and which batch of rows holds them.
          "gameplay_days",
          {
              {"date", "varchar(10)", true},
              {"batch", "bigint", true},
              // The catalogue version the sums were written under; another one reads live.
              {"version", "int", true, "0"},
          },
          {"date"},
          {},
      },
      {
          // Per sealed day, figure, audience and version: the partial sums of the figures
          // (internal/derived/catalogue.cpp).
          "gameplay_daily",
          GameplaySums("date", "varchar(10)"),
          {"id"},
          // The per-device maxima of a window from the index alone.
          {{"idx_gameplay_daily_stat_date",
            {"stat", "date", "batch", "player", "app_version", "device_id", "value"}},
           {"idx_gameplay_daily_date", {"date", "batch"}},
           // One key's rows of a window (an error's detail) without reading the stat's others.
           {"idx_gameplay_daily_stat_k1", {"stat", "k1(64)", "date", "batch"}}},
      },
      {
          // The closed slots of days not yet sealed whose partial sums are complete: slot
          // "YYYY-MM-DD HH" is hour HH counted from the start of the business day, "YYYY-MM-DD
          // HH:MM" a five-minute slice of it.
          "gameplay_hours",
          {
              {"slot", "varchar(16)", true},
              {"batch", "bigint", true},
              {"version", "int", true, "0"},
          },
          {"slot"},
          {},
      },
      {
          // The gameplay_daily rows of those hours.
          "gameplay_hourly",
          GameplaySums("slot", "varchar(16)"),
          {"id"},
          {{"idx_gameplay_hourly_stat_slot",
            {"stat", "slot", "batch", "player", "app_version", "device_id", "value"}},
           {"idx_gameplay_hourly_slot", {"slot", "batch"}},
           {"idx_gameplay_hourly_stat_k1", {"stat", "k1(64)", "slot", "batch"}}},
      },
      {
          // Which build of the per-device maxima the dashboard reads, and the sealed days
          // [lo, hi] it covers; max_batch tells whether a day was sealed again since.
          "gameplay_max_state",
          {
              {"name", "varchar(16)", true},
              {"build", "bigint", true},
              {"lo", "varchar(10)", true},
              {"hi", "varchar(10)", true},
              {"max_batch", "bigint", true},
          },
          {"name"},
          {},
      },
      {
          // Per build, maximum, audience flag, version and device: the days from which on the
          // maximum over the sealed days drops (prev is the entry before). Only positive values.
          "gameplay_max_entries",
          {
              {"id", "bigint unsigned", true, std::nullopt, true},
              {"build", "bigint", true},
              {"stat", "varchar(16)", true},
              {"player", "tinyint"},
              {"app_version", kVarchar<kAppVersionSize>},
              {"device_id", kVarchar<kDeviceIDSize>},
              {"day", "varchar(10)", true},
              {"prev", "varchar(10)"},
              {"value", "bigint unsigned", true},
          },
          {"id"},
          // A device's sealed maximum for a window start from the index alone.
          {{"idx_gameplay_max_entries_device",
            {"build", "stat", "device_id", "day", "prev", "player", "app_version", "value"}}},
      },
      {
          // Per build, maximum, audience (player 1: editors left out), version (NULL: every
          // version) and window start: the devices per bucket of their maximum over the sealed days.
          "gameplay_max_hist",
          {
              {"id", "bigint unsigned", true, std::nullopt, true},
              {"build", "bigint", true},
              {"stat", "varchar(16)", true},
              {"player", "tinyint", true},
              {"app_version", kVarchar<kAppVersionSize>},
              {"start", "varchar(10)", true},
              {"bucket", "tinyint", true},
              {"devices", "bigint", true},
          },
          {"id"},
          {{"idx_gameplay_max_hist_start", {"build", "stat", "start", "player", "app_version", "bucket", "devices"}}},
      },
      {
          // Business days from first_day to last_day whose derived rows (daily_stats, the gameplay
          // sums and maxima) a write made out of date: read live until the dirty-days job rebuilt
          // them and deleted the row.
          "derived_dirty",
          {
              {"id", "bigint unsigned", true, std::nullopt, true},
              {"first_day", "varchar(10)", true},
              {"last_day", "varchar(10)", true},
              {"marked_at", "datetime(3)", true},
              // The figures the change can reach, one bit each; marks made before it reach all.
              {"figures", "bigint", true, "-1"},
          },
          {"id"},
          {{"idx_derived_dirty_days", {"first_day", "last_day"}}},
      },
      {
          // The alerts job's progress (internal/alerts): since its first run (nothing before
          // alerts) and up to when it has looked.
          "alert_state",
          {
              {"name", "varchar(32)", true},
              {"since", "datetime(3)", true},
              {"at", "datetime(3)", true},
          },
          {"name"},
          {},
      },
      {
          // The error fingerprints seen so far, by the SHA-256 hex of the fingerprint.
          "alert_fingerprints",
          {
              {"fp_hash", "char(64)", true},
              {"first_seen", "datetime(3)"},
          },
          {"fp_hash"},
          {},
      },
      {
          // Each alert once, by its key (kind and what it is about); body is the JSON posted,
          // the same bytes on every attempt.
          "alerts",
          {
              {"id", "bigint unsigned", true, std::nullopt, true},
              {"alert_key", "varchar(128)", true},
              {"kind", "varchar(16)", true},
              {"subject", "varchar(255)", true, "''"},
              {"body", "mediumtext"},
              {"created_at", "datetime(3)", true},
          },
          {"id"},
          {{"idx_alerts_key", {"alert_key"}, true}},
      },
      {
          // One row per alert and webhook: pending until delivered or given up (failed).
          "alert_deliveries",
          {
              {"id", "bigint unsigned", true, std::nullopt, true},
              {"alert_id", "bigint unsigned", true},
              {"webhook_id", "char(64)", true},
              {"webhook", "varchar(128)", true, "''"},
              {"status", "varchar(16)", true},
              {"attempts", "int", true, "0"},
              {"next_at", "datetime(3)", true},
              {"last_error", "varchar(255)", true, "''"},
              {"updated_at", "datetime(3)", true},
          },
          {"id"},
          {{"idx_alert_deliveries_alert_webhook", {"alert_id", "webhook_id"}, true},
           {"idx_alert_deliveries_due", {"status", "next_at"}}},
      },
  };
  return defs;
}

}  // namespace internal::database

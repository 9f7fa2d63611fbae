// Test fixture for configuration loading: a temp directory, a cleared and restored environment,
// and a flat text form of the whole record.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace internal::config::testing {

// Every variable that may change the record.
inline const char* const kBound[] = {
    "SERVER_PORT", "TZ", "ADMIN_DB_HOST", "ADMIN_DB_PORT", "ADMIN_DB_DATABASE",
    "ADMIN_DB_USERNAME", "ADMIN_DB_PASSWORD", "GAME_DB_HOST", "GAME_DB_PORT", "GAME_DB_DATABASE",
    "GAME_DB_USERNAME", "GAME_DB_PASSWORD", "REDIS_ADDR", "REDIS_PASSWORD", "REDIS_DB",
    "JWT_SECRET", "INIT_ADMIN_NAME", "INIT_ADMIN_PHONE", "INIT_ADMIN_PASSWORD", "INGEST_APP_KEY",
    "INGEST_UPLOAD_DIR", "METRICS_TOKEN", "DASHBOARD_DB_HOST", "DASHBOARD_DB_PORT",
    "DASHBOARD_DB_DATABASE", "DASHBOARD_DB_USERNAME", "DASHBOARD_DB_PASSWORD"};

// The variables of the Sentinel form of the redis section: bound as well, kept apart because
// REDIS_SENTINELS and REDIS_MASTER_NAME each contradict a file that gives redis.addr.
inline const char* const kBoundSentinel[] = {"REDIS_SENTINELS", "REDIS_MASTER_NAME",
                                             "REDIS_SENTINEL_PASSWORD"};

// The node lists of the databases: bound as well, kept apart because each contradicts a file that
// gives its section's host and port.
inline const char* const kBoundHosts[] = {"ADMIN_DB_HOSTS", "GAME_DB_HOSTS", "DASHBOARD_DB_HOSTS"};

// Names that look as if they could be bound but must change nothing.
inline const char* const kUnbound[] = {
    "JWT_EXPIRE_HOURS", "SERVER_LOG_LEVEL", "LOG_LEVEL", "SERVER_TIMEZONE", "SERVER_TLS_CERT",
    "SERVER_TRUSTED_PROXIES", "INGEST_EVENTS_PER_MIN", "INGEST_FEEDBACK_PER_10MIN",
    "INGEST_HEARTBEAT_PER_MIN", "INGEST_MAX_SCREENSHOT_KB", "INGEST_EVENTS_RETENTION_DAYS",
    "ADMIN_DB_MAX_OPEN_CONNS", "REDIS_POOL_SIZE", "server.port", "jwt.expire_hours", "PORT",
    "DB_PASSWORD", "SERVER_MAX_QUEUED_REQUESTS", "SERVER_MAX_BODY_MEMORY_MB", "METRICS_ENABLED",
    "DASHBOARD_DB_MAX_OPEN_CONNS", "DASHBOARD_DB_JOB_STATEMENT_TIMEOUT_SECONDS"};

// Every field as "key=value" lines, so whole records compare in one assertion.
inline std::string Flatten(const Config& c) {
  // Keys are written in a fixed order, one per line, so equal records give equal text.
  std::ostringstream o;
  // Joins a list with '|': {"a", "b"} gives "a|b" and an empty list gives an empty value.
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
    return s;
  };
  o << "server.port=" << c.Server.Port << "\nserver.log_level=" << c.Server.LogLevel
    << "\nserver.tls_cert=" << c.Server.TLSCert << "\nserver.tls_key=" << c.Server.TLSKey
    << "\nserver.timezone=" << c.Server.Timezone
    << "\nserver.trusted_proxies=" << list(c.Server.TrustedProxies)
    << "\nserver.max_queued_requests=" << c.Server.MaxQueuedRequests
    << "\nserver.max_body_memory_mb=" << c.Server.MaxBodyMemoryMB;
  // The admin and game pools print the same keys through one loop and differ only in the prefix
  // taken from the pair.
  for (auto [name, db] : {std::pair{"admin_db", &c.Admin}, std::pair{"game_db", &c.Game}}) {
    o << "\n" << name << ".host=" << db->Host << "\n" << name << ".port=" << db->Port << "\n"
      << name << ".hosts=" << list(db->Hosts) << "\n" << name << ".database=" << db->Database << "\n" << name << ".username=" << db->Username
      << "\n" << name << ".password=" << db->Password << "\n" << name
      << ".max_open_conns=" << db->MaxOpenConns << "\n" << name
      << ".max_idle_conns=" << db->MaxIdleConns << "\n" << name
      << ".connect_timeout_seconds=" << db->ConnectTimeoutSeconds << "\n" << name
      << ".pool_wait_seconds=" << db->PoolWaitSeconds << "\n" << name
      << ".statement_timeout_seconds=" << db->StatementTimeoutSeconds << "\n" << name
      << ".job_statement_timeout_seconds=" << db->JobStatementTimeoutSeconds;
  }
  // No job reads through the dashboard pool: its job deadline is no key (it is game_db's).
  const MySQLConfig& d = c.Dashboard;
  // Same keys in the same order as the loop above, but without job_statement_timeout_seconds.
  o << "\ndashboard_db.host=" << d.Host << "\ndashboard_db.port=" << d.Port
    << "\ndashboard_db.hosts=" << list(d.Hosts) << "\ndashboard_db.database=" << d.Database
    << "\ndashboard_db.username=" << d.Username << "\ndashboard_db.password=" << d.Password
    << "\ndashboard_db.max_open_conns=" << d.MaxOpenConns
    << "\ndashboard_db.max_idle_conns=" << d.MaxIdleConns
    << "\ndashboard_db.connect_timeout_seconds=" << d.ConnectTimeoutSeconds
    << "\ndashboard_db.pool_wait_seconds=" << d.PoolWaitSeconds
    << "\ndashboard_db.statement_timeout_seconds=" << d.StatementTimeoutSeconds;
  o << "\nredis.addr=" << c.Redis.Addr << "\nredis.sentinels=" << list(c.Redis.Sentinels)
    << "\nredis.master_name=" << c.Redis.MasterName
    << "\nredis.sentinel_password=" << c.Redis.SentinelPassword
    << "\nredis.password=" << c.Redis.Password
    << "\nredis.db=" << c.Redis.DB << "\nredis.pool_size=" << c.Redis.PoolSize
    << "\njwt.secret=" << c.JWT.Secret << "\njwt.expire_hours=" << c.JWT.ExpireHours
    << "\ninit_admin.name=" << c.InitAdmin.Name << "\ninit_admin.phone=" << c.InitAdmin.Phone
    << "\ninit_admin.password=" << c.InitAdmin.Password << "\ningest.app_key=" << c.Ingest.AppKey
    << "\ningest.upload_dir=" << c.Ingest.UploadDir
    << "\ningest.max_screenshot_kb=" << c.Ingest.MaxScreenshotKB
    << "\ningest.events_per_min=" << c.Ingest.EventsPerMin
    << "\ningest.feedback_per_10min=" << c.Ingest.FeedbackPer10Min
    << "\ningest.heartbeat_per_min=" << c.Ingest.HeartbeatPerMin
    << "\ningest.events_retention_days=" << c.Ingest.EventsRetentionDays
    << "\nlogin.max_failures_per_phone=" << c.Login.MaxFailuresPerPhone
    << "\nlogin.max_failures_per_ip=" << c.Login.MaxFailuresPerIP
    << "\nlogin.window_minutes=" << c.Login.WindowMinutes
    << "\nmetrics.enabled=" << (c.Metrics.Enabled ? "true" : "false")
    << "\nmetrics.token=" << c.Metrics.Token;
  const AlertsConfig& a = c.Alerts;
  std::vector<std::string> hooks;
  // Each webhook becomes name,url,secret,events with its events joined by '+'. The webhooks are
  // then joined by '|' like any list, so two webhooks read "n1,u1,s1,a+b|n2,u2,s2,c".
  for (const WebhookConfig& w : a.Webhooks) {
    std::string events;
    for (const auto& e : w.Events) events += (events.empty() ? "" : "+") + e;
    hooks.push_back(w.Name + "," + w.URL + "," + w.Secret + "," + events);
  }
  o << "\nalerts.webhooks=" << list(hooks) << "\nalerts.interval_seconds=" << a.IntervalSeconds
    << "\nalerts.spike_multiple=" << a.SpikeMultiple << "\nalerts.spike_min_count=" << a.SpikeMinCount
    << "\nalerts.max_attempts=" << a.MaxAttempts << "\nalerts.retry_base_seconds=" << a.RetryBaseSeconds
    << "\nalerts.connect_timeout_seconds=" << a.ConnectTimeoutSeconds
    << "\nalerts.timeout_seconds=" << a.TimeoutSeconds << "\n";
  return o.str();
}

// One key's value out of Flatten.
inline std::string Field(const Config& c, const std::string& key) {
  // Flattens the record again on every call and returns the text after the first line that starts
  // with the key and '='. The '=' keeps admin_db.host from matching the admin_db.hosts line.
  std::istringstream in(Flatten(c));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  // A non-fatal failure: the test goes on with an empty value, so later checks still run.
  ADD_FAILURE() << "no field " << key;
  return "";
}

// Each test gets its own temp directory and an environment in which every listed variable is
// unset. TearDown restores each one as it was.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place and creates the directory, so the template must be a
    // writable array.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The host's own TZ or secrets must not leak into the cases; all come back afterwards.
    std::vector<const char*> names(std::begin(kBound), std::end(kBound));
    names.insert(names.end(), std::begin(kBoundSentinel), std::end(kBoundSentinel));
    names.insert(names.end(), std::begin(kBoundHosts), std::end(kBoundHosts));
    names.insert(names.end(), std::begin(kUnbound), std::end(kUnbound));
    for (const char* name : names) {
      const char* v = getenv(name);
      // nullopt marks a variable that was absent, as against one set to an empty value, so
      // TearDown unsets it instead of setting it to "".
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      // Overwrite is on, so a value set by a test is replaced by the saved one.
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // Binary mode writes the bytes unchanged. The temporary stream closes at the end of the
    // statement, so the file is complete before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Config MustLoad(const std::string& name, const std::string& content) {
    auto r = Load(Write(name, content));
    // The streamed message is built only when the check fails, so r.error() is read only for a
    // failed load.
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().text();
    // A failed load yields a default Config, so the test continues and reports its other
    // mismatches.
    return r.ok() ? r.value() : Config{};
  }

  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Flatten's text for a record that sets nothing, with the same key order and trailing newline, so
// a whole record compares to it in one assertion. Nonempty values such as server.port=8080 or
// dashboard_db.max_open_conns=10 are what a file with no settings is expected to yield.
inline const char kDefaultsOnly[] =
    "server.port=8080\nserver.log_level=\nserver.tls_cert=\nserver.tls_key=\n"
    "server.timezone=Asia/Shanghai\nserver.trusted_proxies=\n"
    "server.max_queued_requests=0\nserver.max_body_memory_mb=64\n"
    "admin_db.host=\nadmin_db.port=0\nadmin_db.hosts=\nadmin_db.database=\nadmin_db.username=\n"
    "admin_db.password=\nadmin_db.max_open_conns=0\nadmin_db.max_idle_conns=0\n"
    "admin_db.connect_timeout_seconds=0\nadmin_db.pool_wait_seconds=0\n"
    "admin_db.statement_timeout_seconds=0\nadmin_db.job_statement_timeout_seconds=0\n"
    "game_db.host=\ngame_db.port=0\ngame_db.hosts=\ngame_db.database=\ngame_db.username=\n"
    "game_db.password=\ngame_db.max_open_conns=0\ngame_db.max_idle_conns=0\n"
    "game_db.connect_timeout_seconds=0\ngame_db.pool_wait_seconds=0\n"
    "game_db.statement_timeout_seconds=0\ngame_db.job_statement_timeout_seconds=0\n"
    "dashboard_db.host=\ndashboard_db.port=0\ndashboard_db.hosts=\ndashboard_db.database=\n"
    "dashboard_db.username=\ndashboard_db.password=\ndashboard_db.max_open_conns=10\n"
    "dashboard_db.max_idle_conns=4\ndashboard_db.connect_timeout_seconds=0\n"
    "dashboard_db.pool_wait_seconds=0\ndashboard_db.statement_timeout_seconds=0\n"
    "redis.addr=\nredis.sentinels=\nredis.master_name=\nredis.sentinel_password=\n"
    "redis.password=\nredis.db=0\nredis.pool_size=0\n"
    "jwt.secret=\njwt.expire_hours=0\n"
    "init_admin.name=\ninit_admin.phone=\ninit_admin.password=\n"
    "ingest.app_key=\ningest.upload_dir=data/uploads\ningest.max_screenshot_kb=2048\n"
    "ingest.events_per_min=10\ningest.feedback_per_10min=5\ningest.heartbeat_per_min=2\n"
    "ingest.events_retention_days=90\n"
    "login.max_failures_per_phone=5\nlogin.max_failures_per_ip=20\nlogin.window_minutes=15\n"
    "metrics.enabled=false\nmetrics.token=\n"
    "alerts.webhooks=\nalerts.interval_seconds=60\nalerts.spike_multiple=3\nalerts.spike_min_count=10\n"
    "alerts.max_attempts=5\nalerts.retry_base_seconds=60\nalerts.connect_timeout_seconds=5\n"
    "alerts.timeout_seconds=10\n";

}  // namespace internal::config::testing

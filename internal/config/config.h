// The process configuration: read once at start-up from one file plus 33 environment variables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace internal::config {

struct ServerConfig {
  int64_t Port = 0;
  std::string LogLevel;
  std::string TLSCert;
  std::string TLSKey;
  std::string Timezone;
  // Peers whose X-Forwarded-For / X-Real-IP are believed: addresses or CIDR ranges, v4 or v6.
  std::vector<std::string> TrustedProxies;
  // Overload limits: requests waiting for a worker (0 or less: 2 per worker thread) and request
  // bodies held in memory at once, in MiB.
  int64_t MaxQueuedRequests = 0;
  int64_t MaxBodyMemoryMB = 0;
};

// One server (Host, Port), or the nodes of a cluster (Hosts, "host:port" each, tried in order):
// never both.
struct MySQLConfig {
  std::string Host;
  int64_t Port = 0;
  std::vector<std::string> Hosts;
  std::string Database;
  std::string Username;
  std::string Password;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  // Deadlines in seconds; 0 or less keeps pkg::mysql's figure (5, 5, 10, 600).
  int64_t ConnectTimeoutSeconds = 0;
  int64_t PoolWaitSeconds = 0;
  int64_t StatementTimeoutSeconds = 0;
  int64_t JobStatementTimeoutSeconds = 0;
};

// Where Redis is: either Addr, or the Sentinels that monitor the primary under MasterName (then
// the client asks them for the primary at each new connection and follows a failover).
struct RedisConfig {
  std::string Addr;
  std::vector<std::string> Sentinels;  // host:port of each Sentinel
  std::string MasterName;
  std::string SentinelPassword;  // AUTH sent to the Sentinels; empty sends none
  std::string Password;
  int64_t DB = 0;
  int64_t PoolSize = 0;
};

struct JWTConfig {
  std::string Secret;
  int64_t ExpireHours = 0;
};

struct InitAdminConfig {
  std::string Name;
  std::string Phone;
  std::string Password;
};

struct IngestConfig {
  std::string AppKey;
  std::string UploadDir;
  int64_t MaxScreenshotKB = 0;
  int64_t EventsPerMin = 0;
  int64_t FeedbackPer10Min = 0;
  int64_t HeartbeatPerMin = 0;
  int64_t EventsRetentionDays = 0;
};

// Sign-in throttling: failed sign-ins allowed per phone and per client address within a window
// that starts at the first of them; past either limit attempts are refused until it ends.
struct LoginConfig {
  int64_t MaxFailuresPerPhone = 0;
  int64_t MaxFailuresPerIP = 0;
  int64_t WindowMinutes = 0;
};

// GET /metrics: not served unless enabled; then only with `Authorization: Bearer <Token>`.
struct MetricsConfig {
  bool Enabled = false;
  std::string Token;
};

// The shortest metrics token accepted when metrics are enabled.
inline constexpr size_t kMinMetricsTokenLength = 16;

// The dashboards' read pool: what the dashboard_db section leaves out is game_db's (its target
// as a whole: host and port, or hosts), except the pool's size, which has these defaults.
inline constexpr int64_t kDashboardMaxOpenConns = 10;
inline constexpr int64_t kDashboardMaxIdleConns = 4;

// An outgoing webhook of the alerts job (internal/alerts).
struct WebhookConfig {
  std::string Name;    // shown on the alerts page; the URL's origin when empty
  std::string URL;     // http:// or https://, checked at load
  std::string Secret;  // key of the X-Signature-256 HMAC; none sent when empty; never logged or shown
  std::vector<std::string> Events;  // of kAlertEvents; empty: all of them
};

// The kinds of alert a webhook can ask for.
inline constexpr std::string_view kAlertNewError = "new_error";
inline constexpr std::string_view kAlertErrorSpike = "error_spike";
inline constexpr std::string_view kAlertBugFeedback = "bug_feedback";
inline constexpr std::string_view kAlertEvents[] = {kAlertNewError, kAlertErrorSpike, kAlertBugFeedback};

// Alerts: no job runs without a webhook. Figures of 0 or less take their defaults.
struct AlertsConfig {
  std::vector<WebhookConfig> Webhooks;
  int64_t IntervalSeconds = 0;        // how often the job looks and sends: 60
  double SpikeMultiple = 0;           // the last hour's count over the 7-day hourly average: 3
  int64_t SpikeMinCount = 0;          // and at least this many in the last hour: 10
  int64_t MaxAttempts = 0;            // sends of one alert to one webhook before giving up: 5
  int64_t RetryBaseSeconds = 0;       // wait before the 2nd send, doubled for each further one: 60
  int64_t ConnectTimeoutSeconds = 0;  // name lookup and connect: 5
  int64_t TimeoutSeconds = 0;         // one send as a whole: 10
};

struct Config {
  ServerConfig Server;
  MySQLConfig Admin;
  MySQLConfig Game;
  MySQLConfig Dashboard;  // complete after Load, the inherited fields filled in
  RedisConfig Redis;
  JWTConfig JWT;
  InitAdminConfig InitAdmin;
  IngestConfig Ingest;
  LoginConfig Login;
  MetricsConfig Metrics;
  AlertsConfig Alerts;
};

// Reads the file at `path` (yaml, yml, json, toml, env, dotenv by extension, in any letter case),
// applies the environment bindings and the defaults. In env/dotenv files a key is written
// "section.key=value". Errors: "open PATH: ..." / "read PATH: ...", "Unsupported Config Type
// \"EXT\"", "While parsing config: ...", and conversion errors naming the key
// ("cannot parse 'server.port' as int: ..."), "metrics.enabled needs ..." for metrics on
// without a long enough token, MySQLTargetError's for a database section, and RedisTargetError's
// for a redis section that gives both forms or half of the Sentinel form (one that gives neither
// is left to the start-up check).
pkg::errors::Result<Config> Load(const std::string& path);

// The error of a database section (`section` is "admin_db", "game_db" or "dashboard_db") that gives both host /
// port and hosts, or a hosts entry that is not host:port; no error otherwise.
pkg::errors::Error MySQLTargetError(std::string_view section, const MySQLConfig& c);

// The error of a redis section that does not give exactly one of redis.addr and
// redis.sentinels with redis.master_name; no error when it does.
pkg::errors::Error RedisTargetError(const RedisConfig& c);

// The same for content already read, its format named by `ext` ("yaml", "json", ...).
pkg::errors::Result<Config> Parse(std::string_view ext, std::string_view content);

}  // namespace internal::config

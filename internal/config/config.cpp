// Load: reads the configuration file by its extension, lays the environment bindings over it,
// decodes into Config and fills in the defaults.
#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

#include "internal/config/decode.h"
#include "pkg/httpx/url.h"
#include "pkg/text/text.h"
#include "internal/config/tree.h"

namespace internal::config {
namespace {

using pkg::errors::Error;
using pkg::errors::Result;

using Target = std::variant<std::string*, int64_t*, double*, bool*, std::vector<std::string>*>;

// One settable key: its section and key as the file names them, its environment variable, and an
// accessor giving a pointer into whichever Config is being filled, so one static table serves
// every Parse call.
struct Field {
  std::string_view section;
  std::string_view key;
  std::string_view env;  // empty: the key can only be set in the file
  Target (*target)(Config&);
};

// Every key of the record; these 33 environment variables and no others are consulted.
#define FIELD(section, key, env, member) \
  Field { section, key, env, [](Config& c) -> Target { return &c.member; } }

// Parse walks this table in order, and each entry's environment value, when set, replaces the
// file's value.
const Field kFields[] = {
    FIELD("server", "port", "SERVER_PORT", Server.Port),
    FIELD("server", "log_level", "", Server.LogLevel),
    FIELD("server", "tls_cert", "", Server.TLSCert),
    FIELD("server", "tls_key", "", Server.TLSKey),
    FIELD("server", "timezone", "TZ", Server.Timezone),
    FIELD("server", "trusted_proxies", "", Server.TrustedProxies),
    FIELD("server", "max_queued_requests", "", Server.MaxQueuedRequests),
    FIELD("server", "max_body_memory_mb", "", Server.MaxBodyMemoryMB),
    FIELD("admin_db", "host", "ADMIN_DB_HOST", Admin.Host),
    FIELD("admin_db", "port", "ADMIN_DB_PORT", Admin.Port),
    FIELD("admin_db", "hosts", "ADMIN_DB_HOSTS", Admin.Hosts),
    FIELD("admin_db", "database", "ADMIN_DB_DATABASE", Admin.Database),
    FIELD("admin_db", "username", "ADMIN_DB_USERNAME", Admin.Username),
    FIELD("admin_db", "password", "ADMIN_DB_PASSWORD", Admin.Password),
    FIELD("admin_db", "max_open_conns", "", Admin.MaxOpenConns),
    FIELD("admin_db", "max_idle_conns", "", Admin.MaxIdleConns),
    FIELD("admin_db", "connect_timeout_seconds", "", Admin.ConnectTimeoutSeconds),
    FIELD("admin_db", "pool_wait_seconds", "", Admin.PoolWaitSeconds),
    FIELD("admin_db", "statement_timeout_seconds", "", Admin.StatementTimeoutSeconds),
    FIELD("admin_db", "job_statement_timeout_seconds", "", Admin.JobStatementTimeoutSeconds),
    FIELD("game_db", "host", "GAME_DB_HOST", Game.Host),
    FIELD("game_db", "port", "GAME_DB_PORT", Game.Port),
    FIELD("game_db", "hosts", "GAME_DB_HOSTS", Game.Hosts),
    FIELD("game_db", "database", "GAME_DB_DATABASE", Game.Database),
    FIELD("game_db", "username", "GAME_DB_USERNAME", Game.Username),
    FIELD("game_db", "password", "GAME_DB_PASSWORD", Game.Password),
    FIELD("game_db", "max_open_conns", "", Game.MaxOpenConns),
    FIELD("game_db", "max_idle_conns", "", Game.MaxIdleConns),
    FIELD("game_db", "connect_timeout_seconds", "", Game.ConnectTimeoutSeconds),
    FIELD("game_db", "pool_wait_seconds", "", Game.PoolWaitSeconds),
    FIELD("game_db", "statement_timeout_seconds", "", Game.StatementTimeoutSeconds),
    FIELD("game_db", "job_statement_timeout_seconds", "", Game.JobStatementTimeoutSeconds),
    // Unset keys take game_db's (InheritGame); there is no job deadline: no job reads through it.
    FIELD("dashboard_db", "host", "DASHBOARD_DB_HOST", Dashboard.Host),
    FIELD("dashboard_db", "port", "DASHBOARD_DB_PORT", Dashboard.Port),
    FIELD("dashboard_db", "hosts", "DASHBOARD_DB_HOSTS", Dashboard.Hosts),
    FIELD("dashboard_db", "database", "DASHBOARD_DB_DATABASE", Dashboard.Database),
    FIELD("dashboard_db", "username", "DASHBOARD_DB_USERNAME", Dashboard.Username),
    FIELD("dashboard_db", "password", "DASHBOARD_DB_PASSWORD", Dashboard.Password),
    FIELD("dashboard_db", "max_open_conns", "", Dashboard.MaxOpenConns),
    FIELD("dashboard_db", "max_idle_conns", "", Dashboard.MaxIdleConns),
    FIELD("dashboard_db", "connect_timeout_seconds", "", Dashboard.ConnectTimeoutSeconds),
    FIELD("dashboard_db", "pool_wait_seconds", "", Dashboard.PoolWaitSeconds),
    FIELD("dashboard_db", "statement_timeout_seconds", "", Dashboard.StatementTimeoutSeconds),
    FIELD("redis", "addr", "REDIS_ADDR", Redis.Addr),
    FIELD("redis", "sentinels", "REDIS_SENTINELS", Redis.Sentinels),
    FIELD("redis", "master_name", "REDIS_MASTER_NAME", Redis.MasterName),
    FIELD("redis", "sentinel_password", "REDIS_SENTINEL_PASSWORD", Redis.SentinelPassword),
    FIELD("redis", "password", "REDIS_PASSWORD", Redis.Password),
    FIELD("redis", "db", "REDIS_DB", Redis.DB),
    FIELD("redis", "pool_size", "", Redis.PoolSize),
    FIELD("jwt", "secret", "JWT_SECRET", JWT.Secret),
    FIELD("jwt", "expire_hours", "", JWT.ExpireHours),
    FIELD("init_admin", "name", "INIT_ADMIN_NAME", InitAdmin.Name),
    FIELD("init_admin", "phone", "INIT_ADMIN_PHONE", InitAdmin.Phone),
    FIELD("init_admin", "password", "INIT_ADMIN_PASSWORD", InitAdmin.Password),
    FIELD("ingest", "app_key", "INGEST_APP_KEY", Ingest.AppKey),
    FIELD("ingest", "upload_dir", "INGEST_UPLOAD_DIR", Ingest.UploadDir),
    FIELD("ingest", "max_screenshot_kb", "", Ingest.MaxScreenshotKB),
    FIELD("ingest", "events_per_min", "", Ingest.EventsPerMin),
    FIELD("ingest", "feedback_per_10min", "", Ingest.FeedbackPer10Min),
    FIELD("ingest", "heartbeat_per_min", "", Ingest.HeartbeatPerMin),
    FIELD("ingest", "events_retention_days", "", Ingest.EventsRetentionDays),
    FIELD("login", "max_failures_per_phone", "", Login.MaxFailuresPerPhone),
    FIELD("login", "max_failures_per_ip", "", Login.MaxFailuresPerIP),
    FIELD("login", "window_minutes", "", Login.WindowMinutes),
    FIELD("metrics", "enabled", "", Metrics.Enabled),
    FIELD("metrics", "token", "METRICS_TOKEN", Metrics.Token),
    // alerts.webhooks, a list of maps, is read by Webhooks.
    FIELD("alerts", "interval_seconds", "", Alerts.IntervalSeconds),
    FIELD("alerts", "spike_multiple", "", Alerts.SpikeMultiple),
    FIELD("alerts", "spike_min_count", "", Alerts.SpikeMinCount),
    FIELD("alerts", "max_attempts", "", Alerts.MaxAttempts),
    FIELD("alerts", "retry_base_seconds", "", Alerts.RetryBaseSeconds),
    FIELD("alerts", "connect_timeout_seconds", "", Alerts.ConnectTimeoutSeconds),
    FIELD("alerts", "timeout_seconds", "", Alerts.TimeoutSeconds),
};

#undef FIELD

using pkg::text::EqualFold;

// The value the file gives for section.key, or null. Sections and keys spelled differently
// (Server, SERVER) merge, and the last value given wins.
Result<const Node*> Lookup(const Node& root, std::string_view section, std::string_view key) {
  // Null both when no section matches and when the key is missing from it; a null section counts
  // as absent, while a section of any other non-map type fails the whole load, whichever key was
  // asked for.
  const Node* found = nullptr;
  for (const auto& [name, sec] : root.members) {
    if (!EqualFold(name, section) || sec.type == Node::Type::Null) continue;
    if (sec.type != Node::Type::Map) {
      return Error::New("'" + std::string(section) + "' expected a map, got " + TypeName(sec));
    }
    for (const auto& [k, v] : sec.members) {
      // No early exit: later matching spellings, in any section of the same name, overwrite
      // earlier ones.
      if (EqualFold(k, key)) found = &v;
    }
  }
  return found;
}

Result<std::string> ReadFile(const std::string& path) {
  // Builds "op path: message" with strerror's first letter lowered, e.g. open on a missing file
  // gives "open cfg.yaml: no such file or directory".
  auto os_error = [&](const char* op, int err) {
    std::string msg = std::strerror(err);
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = char(msg[0] - 'A' + 'a');
    return Error::New(std::string(op) + " " + path + ": " + msg);
  };
  // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("open", errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close can overwrite it.
      const int err = errno;
      ::close(fd);
      return os_error("read", err);
    }
    // A zero-byte read is end of file; content is gathered in 16 KiB chunks until then.
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// The text after the last dot of the file name, as written; empty when there is none.
std::string Extension(const std::string& path) {
  // Examples: "conf.d/app" gives "" because its last dot precedes the last slash; "app.YAML" gives
  // "YAML" with its case kept; "app." gives "".
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// The reader for a file extension, in any letter case; nullptr when unsupported.
Result<Node> (*Parser(std::string_view ext))(std::string_view) {
  // Load calls this only to reject an unsupported extension before opening the file; Parse looks
  // the reader up again itself.
  if (EqualFold(ext, "yaml") || EqualFold(ext, "yml")) return ParseYAML;
  if (EqualFold(ext, "json")) return ParseJSON;
  if (EqualFold(ext, "toml")) return ParseTOML;
  if (EqualFold(ext, "env") || EqualFold(ext, "dotenv")) return ParseDotenv;
  return nullptr;
}

// The dashboard pool's unset fields from game_db: the target as a whole unless the section names
// one (hosts, or host and/or port, the other of the two then game_db's), each other field where
// it is empty or 0 or less, except the pool's size.
Error InheritGame(const MySQLConfig& game, MySQLConfig& d) {
  // Traces: nothing set takes game_db's host, port and hosts together. Dashboard hosts set leaves
  // the target alone. Only a port of 3307 over game_db's host db1 and port 3306 gives db1:3307.
  // Only a port while game_db gives hosts fails below.
  if (d.Hosts.empty() && d.Host.empty() && d.Port == 0) {
    d.Host = game.Host;
    d.Port = game.Port;
    d.Hosts = game.Hosts;
  } else if (d.Hosts.empty()) {
    if (d.Host.empty() && !game.Hosts.empty()) {
      return Error::New("dashboard_db.port needs dashboard_db.host: game_db gives a node list (hosts), "
                        "not one host to take");
    }
    if (d.Host.empty()) d.Host = game.Host;
    if (d.Port == 0) d.Port = game.Port;
  }
  if (d.Database.empty()) d.Database = game.Database;
  if (d.Username.empty()) d.Username = game.Username;
  if (d.Password.empty()) d.Password = game.Password;
  // The pool sizes fall back to the dashboard's own constants, not to game_db's values.
  if (d.MaxOpenConns <= 0) d.MaxOpenConns = kDashboardMaxOpenConns;
  if (d.MaxIdleConns <= 0) d.MaxIdleConns = kDashboardMaxIdleConns;
  // Each timeout at 0 or below takes game_db's value, which may itself still be 0.
  for (auto [own, from] : {std::pair{&d.ConnectTimeoutSeconds, game.ConnectTimeoutSeconds},
                           std::pair{&d.PoolWaitSeconds, game.PoolWaitSeconds},
                           std::pair{&d.StatementTimeoutSeconds, game.StatementTimeoutSeconds},
                           std::pair{&d.JobStatementTimeoutSeconds, game.JobStatementTimeoutSeconds}}) {
    if (*own <= 0) *own = from;
  }
  return {};
}

// Runs after decoding, so an explicit 0 in the file or environment cannot be told from an unset
// key and also receives the default.
void ApplyDefaults(Config& c) {
  if (c.Server.Timezone.empty()) c.Server.Timezone = "Asia/Shanghai";
  // The queue's default follows the worker count, which the server knows: 0 stands for it.
  if (c.Server.MaxQueuedRequests < 0) c.Server.MaxQueuedRequests = 0;
  // Defaults: 64 MB of body memory, 2048 KB per screenshot, and per-interval ingest limits of 10,
  // 5 and 2.
  if (c.Server.MaxBodyMemoryMB <= 0) c.Server.MaxBodyMemoryMB = 64;
  if (c.Ingest.UploadDir.empty()) c.Ingest.UploadDir = "data/uploads";
  if (c.Ingest.MaxScreenshotKB <= 0) c.Ingest.MaxScreenshotKB = 2048;
  if (c.Ingest.EventsPerMin <= 0) c.Ingest.EventsPerMin = 10;
  if (c.Ingest.FeedbackPer10Min <= 0) c.Ingest.FeedbackPer10Min = 5;
  if (c.Ingest.HeartbeatPerMin <= 0) c.Ingest.HeartbeatPerMin = 2;
  // A negative retention stays: it turns the purge off.
  if (c.Ingest.EventsRetentionDays == 0) c.Ingest.EventsRetentionDays = 90;
  // Login limits default to 5 per phone, 20 per address and a 15-minute window.
  if (c.Login.MaxFailuresPerPhone <= 0) c.Login.MaxFailuresPerPhone = 5;
  if (c.Login.MaxFailuresPerIP <= 0) c.Login.MaxFailuresPerIP = 20;
  if (c.Login.WindowMinutes <= 0) c.Login.WindowMinutes = 15;
  AlertsConfig& a = c.Alerts;
  // Alert defaults: 60-second interval, spike at 3 times with at least 10, 5 attempts, 60-second
  // retry base, timeouts of 5 and 10 seconds.
  if (a.IntervalSeconds <= 0) a.IntervalSeconds = 60;
  if (a.SpikeMultiple <= 0) a.SpikeMultiple = 3;
  if (a.SpikeMinCount <= 0) a.SpikeMinCount = 10;
  if (a.MaxAttempts <= 0) a.MaxAttempts = 5;
  if (a.RetryBaseSeconds <= 0) a.RetryBaseSeconds = 60;
  if (a.ConnectTimeoutSeconds <= 0) a.ConnectTimeoutSeconds = 5;
  if (a.TimeoutSeconds <= 0) a.TimeoutSeconds = 10;
}

// One webhook's keys into `w`; `at` names it in errors ("alerts.webhooks[0]").
Error WebhookKey(const std::string& at, std::string_view key, const Node& value, WebhookConfig& w) {
  // Key matching ignores case but the error name keeps the spelling given: at "alerts.webhooks[0]"
  // and key "URL" give "alerts.webhooks[0].URL".
  const std::string name = at + "." + std::string(key);
  if (EqualFold(key, "url")) return Decode(name, value, w.URL);
  if (EqualFold(key, "secret")) return Decode(name, value, w.Secret);
  if (EqualFold(key, "name")) return Decode(name, value, w.Name);
  if (EqualFold(key, "events")) return Decode(name, value, w.Events);
  return Error::New("'" + name + "' is not a webhook setting (url, secret, name, events)");
}

// alerts.webhooks: a list of maps (YAML, JSON, TOML's [[alerts.webhooks]]), or in a dotenv file
// one line per key, alerts.webhooks.0.url=... (entries in the order of their numbers).
Result<std::vector<WebhookConfig>> Webhooks(const Node& root) {
  std::vector<WebhookConfig> out;
  std::map<int64_t, WebhookConfig> numbered;
  for (const auto& [name, sec] : root.members) {
    // Alerts sections in any letter case are combined; a non-map alerts section is skipped here
    // because the field loop in Parse has already failed on it through Lookup.
    if (!EqualFold(name, "alerts") || sec.type != Node::Type::Map) continue;
    for (const auto& [k, v] : sec.members) {
      if (EqualFold(k, "webhooks")) {
        if (v.type == Node::Type::Null) continue;
        if (v.type != Node::Type::List) return Error::New("'alerts.webhooks' expected a list, got " + TypeName(v));
        // A later webhooks list replaces an earlier one instead of adding to it; numbered dotenv
        // entries are kept apart and appended at the end.
        out.clear();
        for (const Node& item : v.items) {
          const std::string at = "alerts.webhooks[" + std::to_string(out.size()) + "]";
          if (item.type != Node::Type::Map) return Error::New("'" + at + "' expected a map, got " + TypeName(item));
          WebhookConfig& w = out.emplace_back();
          for (const auto& [wk, wv] : item.members) {
            if (Error e = WebhookKey(at, wk, wv, w); e.failed()) return e;
          }
        }
        continue;
      }
      const std::string_view key = k;
      // Example: "webhooks.2.url" yields rest "2.url", digits "2", index 2 and key "url";
      // "webhooks.x.url", "webhooks.-1.url" and "webhooks.2" with no key all fail.
      if (key.size() < 9 || !EqualFold(key.substr(0, 9), "webhooks.")) continue;
      const std::string_view rest = key.substr(9);
      const size_t dot = rest.find('.');
      int64_t index = -1;
      // Without a dot, substr(0, npos) takes all of rest; the dot check below still rejects it.
      const std::string_view digits = rest.substr(0, dot);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (dot == std::string_view::npos || ec != std::errc() || p != digits.data() + digits.size() || index < 0) {
        return Error::New("'alerts." + std::string(key) + "' expected alerts.webhooks.<number>.<key>");
      }
      const std::string at = "alerts.webhooks[" + std::to_string(index) + "]";
      // numbered[index] creates the entry on first mention, so several lines sharing an index fill
      // one webhook.
      if (Error e = WebhookKey(at, rest.substr(dot + 1), v, numbered[index]); e.failed()) return e;
    }
  }
  // The map yields ascending numbers and gaps close: entries 5 and 2 follow any list entries as
  // the next two positions, and later messages name those positions, not the dotenv numbers.
  for (auto& [i, w] : numbered) out.push_back(std::move(w));
  return out;
}

// A webhook the job could not send to is refused at load, not at the first alert.
Error CheckWebhooks(const std::vector<WebhookConfig>& hooks) {
  for (size_t i = 0; i < hooks.size(); ++i) {
    const WebhookConfig& w = hooks[i];
    const std::string at = "alerts.webhooks[" + std::to_string(i) + "]";
    // Webhooks are checked in order and the first bad one fails the load.
    if (w.URL.empty()) return Error::New(at + ".url is required");
    // The message does not repeat the URL: its path may hold the receiver's token.
    if (auto url = pkg::httpx::ParseUrl(w.URL); !url.ok()) {
      return Error::New(at + ".url " + url.error().text() + " (an http:// or https:// URL is needed)");
    }
    for (const std::string& e : w.Events) {
      // Event names must match an entry of kAlertEvents exactly, letter case included.
      if (std::find(std::begin(kAlertEvents), std::end(kAlertEvents), e) == std::end(kAlertEvents)) {
        return Error::New(at + ".events: unknown event " + pkg::text::Quote(e) +
                          " (new_error, error_spike, bug_feedback)");
      }
    }
  }
  return {};
}

}  // namespace

Result<Config> Load(const std::string& path) {
  if (path.empty()) return Error::New("no configuration file found: the path is empty");
  const std::string ext = Extension(path);
  // The extension is checked before reading, so an unsupported type fails without opening the
  // file.
  if (Parser(ext) == nullptr) return Error::New("Unsupported Config Type " + pkg::text::Quote(ext));
  auto content = ReadFile(path);
  if (!content.ok()) return content.error();
  return Parse(ext, content.value());
}

Result<Config> Parse(std::string_view ext, std::string_view text) {
  Result<Node> (*parse)(std::string_view) = Parser(ext);
  if (parse == nullptr) return Error::New("Unsupported Config Type " + pkg::text::Quote(ext));
  // The mark is removed before any of the four readers sees the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark
  auto root = parse(text);
  if (!root.ok()) return Error::New("While parsing config: " + root.error().text());

  Config cfg;
  for (const Field& f : kFields) {
    const std::string name = std::string(f.section) + "." + std::string(f.key);
    auto from_file = Lookup(root.value(), f.section, f.key);
    if (!from_file.ok()) return from_file.error();
    const Node* value = from_file.value();

    // A variable set to the empty string is ignored and the file's value stands; a non-empty one
    // becomes a text node, which Decode must convert for numeric, boolean or list members.
    Node from_env;
    if (!f.env.empty()) {
      const char* env = std::getenv(std::string(f.env).c_str());
      if (env != nullptr && *env != '\0') {
        from_env = Node::Scalar(Node::Type::Text, env);
        value = &from_env;
      }
    }
    // A key set by neither source leaves the member as Config initialises it, for ApplyDefaults to
    // fill later.
    if (value == nullptr) continue;

    const Error err =
        std::visit([&](auto* out) { return Decode(name, *value, *out); }, f.target(cfg));
    if (err.failed()) return err;
  }
  // Webhooks have no environment binding and are read from the file tree only.
  auto hooks = Webhooks(root.value());
  if (!hooks.ok()) return hooks.error();
  cfg.Alerts.Webhooks = std::move(hooks).value();
  if (Error err = CheckWebhooks(cfg.Alerts.Webhooks); err.failed()) return err;
  // Defaults come before the metrics and target checks, so those checks judge the defaulted
  // values.
  ApplyDefaults(cfg);
  // An enabled endpoint without a real token would be open to anyone who can reach the port.
  if (cfg.Metrics.Enabled && cfg.Metrics.Token.size() < kMinMetricsTokenLength) {
    return Error::New("metrics.enabled needs metrics.token (or METRICS_TOKEN) of at least " +
                      std::to_string(kMinMetricsTokenLength) + " characters");
  }
  if (Error err = MySQLTargetError("admin_db", cfg.Admin); err.failed()) return err;
  if (Error err = MySQLTargetError("game_db", cfg.Game); err.failed()) return err;
  // Judged as given, before game_db's target can fill it in.
  if (Error err = MySQLTargetError("dashboard_db", cfg.Dashboard); err.failed()) return err;
  // After the check, game_db's target and settings fill whatever the dashboard section left unset.
  if (Error err = InheritGame(cfg.Game, cfg.Dashboard); err.failed()) return err;
  const RedisConfig& r = cfg.Redis;
  // With none of the three target keys set, Redis passes unchecked, so a configuration without
  // Redis still loads.
  if (!r.Addr.empty() || !r.Sentinels.empty() || !r.MasterName.empty()) {
    if (Error err = RedisTargetError(r); err.failed()) return err;
  }
  return cfg;
}

Error MySQLTargetError(std::string_view section, const MySQLConfig& c) {
  const std::string s(section);
  // A port of 0 counts as unset, so hosts alongside port 0 and no host is accepted.
  if (!c.Hosts.empty() && (!c.Host.empty() || c.Port != 0)) {
    return Error::New(s + ".host / " + s + ".port and " + s + ".hosts exclude each other: give one " +
                      "server or the list of the cluster's nodes, not both");
  }
  // Each entry is split only to check its host:port form; the parsed parts are discarded.
  for (const std::string& h : c.Hosts) {
    std::string host;
    int64_t port = 0;
    if (!pkg::text::SplitHostPort(h, &host, &port)) {
      return Error::New("'" + s + ".hosts' expected host:port entries, got " + pkg::text::Quote(h));
    }
  }
  return {};
}

Error RedisTargetError(const RedisConfig& c) {
  // The checks run in this order, so the first applicable message wins: sentinels given without
  // master_name, with no addr, fail at the second check.
  if (!c.Addr.empty() && (!c.Sentinels.empty() || !c.MasterName.empty())) {
    return Error::New("redis.addr and redis.sentinels / redis.master_name exclude each other: "
                      "give the address of one server or the Sentinels, not both");
  }
  if (!c.Sentinels.empty() && c.MasterName.empty()) {
    return Error::New("redis.sentinels needs redis.master_name, the name the Sentinels monitor the "
                      "primary under");
  }
  if (c.Sentinels.empty() && !c.MasterName.empty()) {
    return Error::New("redis.master_name needs redis.sentinels, the Sentinels' host:port list");
  }
  if (c.Addr.empty() && c.Sentinels.empty()) {
    return Error::New("no Redis configured: give redis.addr (host:port), or redis.sentinels and "
                      "redis.master_name");
  }
  return {};
}

}  // namespace internal::config

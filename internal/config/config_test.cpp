// Loading the configuration: defaults, environment bindings, errors and the shipped file.
#include "internal/config/config.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/config/testing/fixture.h"
#include "internal/config/tree.h"

namespace internal::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;
using testing::Field;
using testing::Flatten;
using testing::kBound;
using testing::kDefaultsOnly;
using testing::kUnbound;

// The flattened configuration `flat` with `key`'s value replaced by `value`.
std::string WithField(std::string flat, const std::string& key, const std::string& value) {
  // Flatten writes one "key=value" line per field. The search looks for the key right after a
  // newline, so "b=" cannot match the tail of a longer key such as "ab=". For example, in
  // "a=1\nb=2\n" with key "b", find gives 3, so at = 3 + 1 + 2 = 6. The next '\n' is at 7, so the
  // one character "2" is replaced.
  const std::string line = key + "=";
  const size_t at = flat.find("\n" + line) + 1 + line.size();
  // Only the value is swapped, up to the end of its line. The key, the newline and every other
  // line stay exactly as Flatten wrote them.
  flat.replace(at, flat.find('\n', at) - at, value);
  return flat;
}

// kDefaultsOnly is the flattened record expected when only the port is given: every defaulted
// field at its default, and every other field at zero or empty.
TEST_F(ConfigTest, OnlyPortFillsDefaultsAndLeavesTheRestZero) {
  EXPECT_EQ(Flatten(MustLoad("c.yaml", "server:\n  port: 8080\n")), kDefaultsOnly);
}

// Each case loads a one-key section and reads back that key alone. Flatten and Field give the
// value as text, so the expected values are strings.
TEST_F(ConfigTest, DefaultsReplaceMissingAndOutOfRangeValuesOnly) {
  struct Case {
    const char* ingest;  // body of the ingest section
    const char* key;
    const char* want;
  };
  // The events_retention_days rows show that this default replaces only 0: -1 is kept as given.
  // The other ingest figures take their defaults for 0 and for negatives alike. An empty
  // upload_dir counts as missing.
  const Case cases[] = {
      {"events_per_min: -3", "ingest.events_per_min", "10"},
      {"events_per_min: 0", "ingest.events_per_min", "10"},
      {"events_per_min: 1", "ingest.events_per_min", "1"},
      {"feedback_per_10min: -1", "ingest.feedback_per_10min", "5"},
      {"heartbeat_per_min: 0", "ingest.heartbeat_per_min", "2"},
      {"max_screenshot_kb: -100", "ingest.max_screenshot_kb", "2048"},
      {"max_screenshot_kb: 1", "ingest.max_screenshot_kb", "1"},
      {"events_retention_days: -1", "ingest.events_retention_days", "-1"},
      {"events_retention_days: 0", "ingest.events_retention_days", "90"},
      {"events_retention_days: 7", "ingest.events_retention_days", "7"},
      {"upload_dir: ''", "ingest.upload_dir", "data/uploads"},
      {"upload_dir: /srv/up", "ingest.upload_dir", "/srv/up"},
  };
  for (const auto& c : cases) {
    const Config cfg = MustLoad("c.yaml", std::string("ingest:\n  ") + c.ingest + "\n");
    EXPECT_EQ(Field(cfg, c.key), c.want) << c.ingest;
  }
  // The login rows reuse Case, so the field named `ingest` holds the body of the login section
  // here.
  const Case login[] = {
      {"max_failures_per_phone: 0", "login.max_failures_per_phone", "5"},
      {"max_failures_per_phone: 3", "login.max_failures_per_phone", "3"},
      {"max_failures_per_ip: -1", "login.max_failures_per_ip", "20"},
      {"max_failures_per_ip: 100", "login.max_failures_per_ip", "100"},
      {"window_minutes: 0", "login.window_minutes", "15"},
      {"window_minutes: 60", "login.window_minutes", "60"},
  };
  for (const auto& c : login) {
    const Config cfg = MustLoad("c.yaml", std::string("login:\n  ") + c.ingest + "\n");
    EXPECT_EQ(Field(cfg, c.key), c.want) << c.ingest;
  }
  // An empty timezone counts as missing and takes the default zone.
  EXPECT_EQ(MustLoad("c.yaml", "server:\n  timezone: ''\n").Server.Timezone, "Asia/Shanghai");
  // Each row gives both server limits in one section. max_queued_requests keeps 0 and turns a
  // negative into 0, the header's "2 per worker thread" case, while max_body_memory_mb replaces 0
  // or less with 64.
  const std::pair<const char*, const char*> server[][2] = {
      {{"max_queued_requests: -5", "0"}, {"max_body_memory_mb: -1", "64"}},
      {{"max_queued_requests: 7", "7"}, {"max_body_memory_mb: 0", "64"}},
      {{"max_queued_requests: 0", "0"}, {"max_body_memory_mb: 1", "1"}},
  };
  for (const auto& [queue, bodies] : server) {
    const Config cfg =
        MustLoad("c.yaml", std::string("server:\n  ") + queue.first + "\n  " + bodies.first + "\n");
    EXPECT_EQ(Field(cfg, "server.max_queued_requests"), queue.second) << queue.first;
    EXPECT_EQ(Field(cfg, "server.max_body_memory_mb"), bodies.second) << bodies.first;
  }
}

// Each bound variable, set and non-empty, wins over the file; integers arrive as text.
TEST_F(ConfigTest, EachOfTheBoundVariablesOverridesItsKey) {
  // The file gives every bound key a value of its own, so a variable that took effect is told
  // apart from the file's value.
  const std::string file =
      "server: {port: 8080, timezone: Asia/Tokyo}\n"
      "admin_db: {host: fh, port: 1, database: fd, username: fu, password: fp}\n"
      "game_db: {host: fh, port: 1, database: fd, username: fu, password: fp}\n"
      "dashboard_db: {host: fh, port: 1, database: fd, username: fu, password: fp}\n"
      "redis: {addr: fa, password: fp, db: 1}\n"
      "jwt: {secret: fs}\n"
      "init_admin: {name: fn, phone: fph, password: fp}\n"
      "ingest: {app_key: fk, upload_dir: fup}\n";
  // Same order as kBound: together they name every variable that may change the record.
  const std::pair<const char*, const char*> bindings[] = {
      {"SERVER_PORT", "server.port"}, {"TZ", "server.timezone"},
      {"ADMIN_DB_HOST", "admin_db.host"}, {"ADMIN_DB_PORT", "admin_db.port"},
      {"ADMIN_DB_DATABASE", "admin_db.database"}, {"ADMIN_DB_USERNAME", "admin_db.username"},
      {"ADMIN_DB_PASSWORD", "admin_db.password"}, {"GAME_DB_HOST", "game_db.host"},
      {"GAME_DB_PORT", "game_db.port"}, {"GAME_DB_DATABASE", "game_db.database"},
      {"GAME_DB_USERNAME", "game_db.username"}, {"GAME_DB_PASSWORD", "game_db.password"},
      {"REDIS_ADDR", "redis.addr"}, {"REDIS_PASSWORD", "redis.password"},
      {"REDIS_DB", "redis.db"}, {"JWT_SECRET", "jwt.secret"},
      {"INIT_ADMIN_NAME", "init_admin.name"}, {"INIT_ADMIN_PHONE", "init_admin.phone"},
      {"INIT_ADMIN_PASSWORD", "init_admin.password"}, {"INGEST_APP_KEY", "ingest.app_key"},
      {"INGEST_UPLOAD_DIR", "ingest.upload_dir"}, {"METRICS_TOKEN", "metrics.token"},
      {"DASHBOARD_DB_HOST", "dashboard_db.host"}, {"DASHBOARD_DB_PORT", "dashboard_db.port"},
      {"DASHBOARD_DB_DATABASE", "dashboard_db.database"},
      {"DASHBOARD_DB_USERNAME", "dashboard_db.username"},
      {"DASHBOARD_DB_PASSWORD", "dashboard_db.password"}};
  // Checking the count and the order against kBound makes a variable added to kBound without a row
  // here fail the test.
  ASSERT_EQ(std::size(bindings), std::size(kBound));
  for (size_t i = 0; i < std::size(kBound); ++i) EXPECT_STREQ(bindings[i].first, kBound[i]);
  const std::string base = Flatten(MustLoad("c.yaml", file));
  for (const auto& [env, key] : bindings) {
    // Ports and redis.db are parsed as integers, so they get a number; every other key takes any
    // text, and "UTC" is used for those.
    const bool numeric = std::string(key).ends_with("port") || std::string(key) == "redis.db";
    const std::string value = numeric ? "9090" : "UTC";
    // The variable is unset right after its load, so each iteration sees exactly one bound
    // variable set.
    setenv(env, value.c_str(), 1);
    const Config cfg = MustLoad("c.yaml", file);
    unsetenv(env);
    EXPECT_EQ(Field(cfg, key), value) << env;
    // Nothing but its own key moved.
    EXPECT_EQ(Flatten(cfg), WithField(base, key, value)) << env;
  }
}

// The same for the Sentinel form and the node lists; REDIS_SENTINELS and the *_DB_HOSTS are
// comma-separated lists.
TEST_F(ConfigTest, SentinelAndNodeListVariablesOverrideTheirKeys) {
  // The file gives the Sentinel form and node lists for all three databases, so each list variable
  // has a file value to replace.
  const std::string file =
      "redis: {sentinels: [fs:1], master_name: fm, sentinel_password: fp}\n"
      "admin_db: {hosts: [fa:1], database: fd}\ngame_db: {hosts: [fg:1]}\ndashboard_db: {hosts: [fr:1]}\n";
  // Each row is variable, its value, the key it binds and the flattened result. A list flattens
  // with its items joined by '|', and spaces around the commas are dropped.
  const std::tuple<const char*, const char*, const char*, const char*> bindings[] = {
      {"REDIS_SENTINELS", "h1:26379, h2:26379", "redis.sentinels", "h1:26379|h2:26379"},
      {"REDIS_MASTER_NAME", "mymaster", "redis.master_name", "mymaster"},
      {"REDIS_SENTINEL_PASSWORD", "pw", "redis.sentinel_password", "pw"},
      {"ADMIN_DB_HOSTS", " h1:3306, h2:3306", "admin_db.hosts", "h1:3306|h2:3306"},
      {"GAME_DB_HOSTS", " h1:3306, h2:3306", "game_db.hosts", "h1:3306|h2:3306"},
      {"DASHBOARD_DB_HOSTS", "r1:3306,r2:3306", "dashboard_db.hosts", "r1:3306|r2:3306"}};
  // The expected order of variables is kBoundSentinel followed by kBoundHosts, matching the rows
  // above.
  std::vector<std::string> bound(std::begin(testing::kBoundSentinel), std::end(testing::kBoundSentinel));
  bound.insert(bound.end(), std::begin(testing::kBoundHosts), std::end(testing::kBoundHosts));
  // A mismatch in count stops the test before indexing into `bound`.
  ASSERT_EQ(std::size(bindings), bound.size());
  const std::string base = Flatten(MustLoad("c.yaml", file));
  for (size_t i = 0; i < std::size(bindings); ++i) {
    const auto& [env, value, key, want] = bindings[i];
    EXPECT_EQ(env, bound[i]);
    setenv(env, value, 1);
    const Config cfg = MustLoad("c.yaml", file);
    unsetenv(env);
    EXPECT_EQ(Flatten(cfg), WithField(base, key, want)) << env;
  }
}

// A database is one server (host, port) or a list of nodes (hosts), never both.
TEST_F(ConfigTest, DatabaseIsOneServerOrANodeList) {
  // The conflict message names the section and both forms. The last case expects the same words
  // with game_db.
  const std::string both =
      "admin_db.host / admin_db.port and admin_db.hosts exclude each other: give one server or the "
      "list of the cluster's nodes, not both";
  using Env = std::vector<std::pair<const char*, const char*>>;
  // An empty hosts list, and a hosts string holding only separators (' , '), both count as no
  // list. Host and port then stand alone without conflict.
  struct Case {
    std::string admin;  // body of the admin_db section
    Env env;            // set for the case
    std::string error;  // empty: loads
  } cases[] = {
      {"host: db\n  port: 3306", {}, ""},
      {"hosts: [a:3306, '[::1]:3307']", {}, ""},
      {"hosts: []\n  host: db\n  port: 3306", {}, ""},
      {"hosts: ' , '\n  host: db", {}, ""},
      {"hosts: [a:3306]\n  host: db", {}, both},
      {"hosts: [a:3306]\n  port: 3306", {}, both},
      {"hosts: [a:3306]", {{"ADMIN_DB_HOST", "db"}}, both},
      {"host: db", {{"ADMIN_DB_HOSTS", "a:3306"}}, both},
      {"hosts: [a:3306, b]", {}, "'admin_db.hosts' expected host:port entries, got \"b\""},
      {"hosts: ['::1:3306']", {}, "'admin_db.hosts' expected host:port entries, got \"::1:3306\""},
      {"hosts: [a:3306]", {{"GAME_DB_HOSTS", "g:3306"}, {"GAME_DB_PORT", "3306"}},
       "game_db.host / game_db.port and game_db.hosts exclude each other: give one server or the "
       "list of the cluster's nodes, not both"},
  };
  // Variables are set before and unset right after each load. A conflict can therefore come from
  // the environment on either side: ADMIN_DB_HOST against file hosts, or ADMIN_DB_HOSTS against a
  // file host.
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    auto r = Load(Write("d.yaml", "admin_db:\n  " + c.admin + "\n"));
    for (const auto& [name, value] : c.env) unsetenv(name);
    // A bracketed IPv6 entry ('[::1]:3307') is accepted as host:port, while an unbracketed
    // '::1:3306' is refused.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.admin << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.admin;
      EXPECT_EQ(r.error().text(), c.error) << c.admin;
    }
  }
}

// The dashboards' pool reads game_db's database unless told otherwise: each field it leaves out is
// game_db's (the target as a whole), except the pool's own size.
TEST_F(ConfigTest, DashboardDatabaseTakesWhatItLeavesOutFromGameDb) {
  // game_db sets every field, each to a distinct value, so each inherited figure in the dashboard
  // record shows where it came from.
  const std::string game =
      "game_db: {host: g, port: 3307, database: gd, username: gu, password: gp, max_open_conns: 50, "
      "max_idle_conns: 9, connect_timeout_seconds: 2, pool_wait_seconds: 3, "
      "statement_timeout_seconds: 4, job_statement_timeout_seconds: 5}\n";
  // A game_db given as a node list, with no credentials or timeouts, to check what is inherited
  // from that form.
  const std::string nodes = "game_db: {hosts: [a:1, b:1], database: gd}\n";
  // host|port|hosts|database|username|password|open|idle|connect|wait|statement|job
  const std::string inherited = "g|3307||gd|gu|gp|10|4|2|3|4|5";
  // Giving hosts for the dashboard replaces the whole target, so host stays empty and port 0.
  // Giving only host keeps game_db's port 3307, and with a node-list game_db the port stays 0.
  struct Case {
    std::string file;
    std::pair<const char*, const char*> env;  // set for the case when named
    std::string want;                         // as above, or the load's error
  } cases[] = {
      {game, {}, inherited},
      {game + "dashboard_db:\n", {}, inherited},
      {game + "dashboard_db: {max_open_conns: 0, max_idle_conns: -1, pool_wait_seconds: 0}\n", {},
       inherited},
      {game + "dashboard_db: {hosts: [r:3306]}\n", {}, "|0|r:3306|gd|gu|gp|10|4|2|3|4|5"},
      {game, {"DASHBOARD_DB_HOSTS", "r:3306, s:3306"}, "|0|r:3306,s:3306|gd|gu|gp|10|4|2|3|4|5"},
      {game + "dashboard_db: {host: r}\n", {}, "r|3307||gd|gu|gp|10|4|2|3|4|5"},
      {game, {"DASHBOARD_DB_PORT", "3310"}, "g|3310||gd|gu|gp|10|4|2|3|4|5"},
      {game + "dashboard_db: {database: rd, username: ru, password: rp, max_open_conns: 3, "
              "max_idle_conns: 1, statement_timeout_seconds: 30}\n",
       {}, "g|3307||rd|ru|rp|3|1|2|3|30|5"},
      {nodes, {}, "|0|a:1,b:1|gd|||10|4|0|0|0|0"},
      {nodes + "dashboard_db: {host: r}\n", {}, "r|0||gd|||10|4|0|0|0|0"},
      {nodes, {"DASHBOARD_DB_PORT", "3310"},
       "dashboard_db.port needs dashboard_db.host: game_db gives a node list (hosts), not one host to take"},
      {game + "dashboard_db: {hosts: [r:3306], port: 3306}\n", {},
       "dashboard_db.host / dashboard_db.port and dashboard_db.hosts exclude each other: give one "
       "server or the list of the cluster's nodes, not both"},
      {game, {"DASHBOARD_DB_HOSTS", "r"}, "'dashboard_db.hosts' expected host:port entries, got \"r\""},
  };
  // A port for the dashboard with nothing to attach it to is an error: the inherited game_db
  // target is a list, not one host.
  for (const auto& c : cases) {
    if (c.env.first) setenv(c.env.first, c.env.second, 1);
    auto r = Load(Write("d.yaml", c.file));
    if (c.env.first) unsetenv(c.env.first);
    // The file text plus the variable's name labels each failure, since several cases share the
    // same file.
    const std::string name = c.file + (c.env.first ? c.env.first : "");
    // An error result is compared with `want` as text; cases that load go on to the field-by-field
    // check below.
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.want) << name;
      continue;
    }
    const MySQLConfig& d = r->Dashboard;
    std::string hosts;
    // Hosts are joined with ',' here, unlike the '|' of Flatten, because '|' already separates the
    // fields.
    for (const auto& h : d.Hosts) hosts += (hosts.empty() ? "" : ",") + h;
    std::ostringstream got;
    got << d.Host << "|" << d.Port << "|" << hosts << "|" << d.Database << "|" << d.Username << "|"
        << d.Password << "|" << d.MaxOpenConns << "|" << d.MaxIdleConns << "|" << d.ConnectTimeoutSeconds
        << "|" << d.PoolWaitSeconds << "|" << d.StatementTimeoutSeconds << "|" << d.JobStatementTimeoutSeconds;
    EXPECT_EQ(got.str(), c.want) << name;
    // game_db itself is as given.
    EXPECT_EQ(r->Game.MaxOpenConns, c.file.starts_with(game) ? 50 : 0) << name;
  }
}

// Redis is one server or the primary the Sentinels name: exactly one of the two forms.
TEST_F(ConfigTest, RedisIsOneServerOrTheSentinels) {
  // Three distinct refusals: both forms, Sentinels without a primary name, and a name without
  // Sentinels.
  const std::string both =
      "redis.addr and redis.sentinels / redis.master_name exclude each other: give the address of "
      "one server or the Sentinels, not both";
  const std::string unnamed =
      "redis.sentinels needs redis.master_name, the name the Sentinels monitor the primary under";
  const std::string no_sentinels =
      "redis.master_name needs redis.sentinels, the Sentinels' host:port list";
  // A master_name beside addr counts as the Sentinel form and conflicts, even without sentinels. A
  // variable from the environment conflicts with the file's other form just as a file key would.
  struct Case {
    std::string redis;  // body of the redis section
    std::string env;    // NAME=value set for the case, or empty
    std::string error;  // empty: loads
  } cases[] = {
      {"addr: r:6379", "", ""},
      {"sentinels: [s:26379]\n  master_name: m", "", ""},
      {"sentinels: []\n  addr: r:6379", "", ""},
      {"addr: r:6379\n  sentinels: [s:26379]\n  master_name: m", "", both},
      {"addr: r:6379\n  master_name: m", "", both},
      {"sentinels: [s:26379]\n  master_name: m", "REDIS_ADDR=r:6379", both},
      {"addr: r:6379", "REDIS_SENTINELS=s:26379", both},
      {"sentinels: [s:26379]", "", unnamed},
      {"sentinels: 's:26379, '\n  master_name: ''", "", unnamed},
      {"master_name: m", "", no_sentinels},
      {"addr: ''\n  sentinels: ' , '\n  master_name: m", "", no_sentinels},
  };
  for (const auto& c : cases) {
    // The env field is split at its first '=', so a value may itself contain '='.
    const size_t eq = c.env.find('=');
    if (eq != std::string::npos) setenv(c.env.substr(0, eq).c_str(), c.env.substr(eq + 1).c_str(), 1);
    auto r = Load(Write("r.yaml", "redis:\n  " + c.redis + "\n"));
    if (eq != std::string::npos) unsetenv(c.env.substr(0, eq).c_str());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.redis << ": " << r.error().text();
      // A configuration that loads also passes RedisTargetError, the same check the start-up code
      // runs.
      EXPECT_TRUE(RedisTargetError(r->Redis).ok()) << c.redis;
    } else {
      ASSERT_FALSE(r.ok()) << c.redis << " " << c.env;
      EXPECT_EQ(r.error().text(), c.error) << c.redis << " " << c.env;
    }
  }
  // Neither form loads (the start-up check refuses it, once the process can log why).
  const Config none = MustLoad("r.yaml", "redis:\n  db: 1\n");
  // A redis section with neither form still loads; only RedisTargetError reports it.
  EXPECT_EQ(RedisTargetError(none.Redis).text(),
            "no Redis configured: give redis.addr (host:port), or redis.sentinels and "
            "redis.master_name");
}

// A variable that is set but empty counts as unset, so the file's port and secret stay.
TEST_F(ConfigTest, EmptyOrUnsetVariableLeavesTheFileValue) {
  const std::string file = "server: {port: 8080}\njwt: {secret: fs}\n";
  setenv("SERVER_PORT", "", 1);
  setenv("JWT_SECRET", "", 1);
  const Config cfg = MustLoad("c.yaml", file);
  EXPECT_EQ(cfg.Server.Port, 8080);
  EXPECT_EQ(cfg.JWT.Secret, "fs");
  // An empty TZ leaves the default, not an empty zone.
  setenv("TZ", "", 1);
  EXPECT_EQ(MustLoad("c.yaml", file).Server.Timezone, "Asia/Shanghai");
}

// kUnbound lists variables that look related but have no binding. Setting each to a value that
// would parse as an integer must leave the whole record unchanged.
TEST_F(ConfigTest, NoOtherVariableChangesAnything) {
  const std::string file = "server: {port: 8080, log_level: info}\njwt: {expire_hours: 24}\n";
  const std::string before = Flatten(MustLoad("c.yaml", file));
  for (const char* name : kUnbound) setenv(name, "77", 1);
  EXPECT_EQ(Flatten(MustLoad("c.yaml", file)), before);
}

// Metrics stay off unless enabled, and enabled only with a token no one can guess in a few tries.
TEST_F(ConfigTest, MetricsNeedALongTokenWhenEnabled) {
  // Exactly 16 characters, the kMinMetricsTokenLength threshold, so the substr(1) case falls one
  // short.
  const std::string token = "0123456789abcdef";
  struct Case {
    std::string metrics;  // body of the metrics section
    std::string want;     // "enabled=... token=..." or the error's start
  };
  // A token without `enabled` is kept while metrics stay off. An empty `enabled` means false. TRUE
  // and 1 parse as true, but "yes" is refused, and a list is a type error.
  const Case cases[] = {
      {"token: short", "false short"},
      {"enabled: false", "false "},
      {"enabled: ''", "false "},
      {"enabled: true\n  token: " + token, "true " + token},
      {"enabled: TRUE\n  token: " + token + "x", "true " + token + "x"},
      {"enabled: 1\n  token: " + token, "true " + token},
      {"enabled: true", "metrics.enabled needs metrics.token (or METRICS_TOKEN) of at least 16 characters"},
      {"enabled: true\n  token: " + token.substr(1), "metrics.enabled needs metrics.token..."},
      {"enabled: yes\n  token: " + token, "cannot parse 'metrics.enabled' as bool: \"yes\""},
      {"enabled: [true]", "'metrics.enabled' expected a boolean, got a list"},
  };
  for (const auto& c : cases) {
    // Write places the file under dir_, and it is loaded by its full path.
    Write("m.yaml", "metrics:\n  " + c.metrics + "\n");
    auto r = Load(dir_ + "/m.yaml");
    if (r.ok()) {
      // Field renders the bool as "true" or "false", giving the "enabled token" pair the cases
      // expect.
      EXPECT_EQ(Field(r.value(), "metrics.enabled") + " " + r.value().Metrics.Token, c.want) << c.metrics;
    } else if (c.want.ends_with("...")) {
      EXPECT_TRUE(r.error().text().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.metrics;
    }
  }
  // JSON and TOML booleans, and the token from the environment.
  EXPECT_TRUE(MustLoad("m.json", R"({"metrics": {"enabled": true, "token": "0123456789abcdef"}})").Metrics.Enabled);
  EXPECT_FALSE(MustLoad("m.toml", "[metrics]\nenabled = false\n").Metrics.Enabled);
  // With METRICS_TOKEN set, a file that only enables metrics gets its token from the environment
  // and passes the length check.
  setenv("METRICS_TOKEN", token.c_str(), 1);
  EXPECT_EQ(MustLoad("m.yaml", "metrics:\n  enabled: true\n").Metrics.Token, token);
}

TEST_F(ConfigTest, ErrorsNameTheirCause) {
  // A directory named like a YAML file gets past open and fails at read.
  fs::create_directory(dir_ + "/d.yaml");
  Write("c.ini", "[server]\nport=8080\n");
  struct Case {
    std::string path;
    std::string content;  // written to path when not empty
    std::string error;    // exact text, or a prefix ending in "..."
  };
  // absent.ini fails on its extension, not with "open", so the type is checked before the file is
  // opened. The extension is taken from the last path component alone ("v1.2/config" has none),
  // keeps its letter case, and unprintable characters are escaped in the message.
  const Case cases[] = {
      {"", "", "no configuration file found: the path is empty"},
      {dir_ + "/missing.yaml", "", "open " + dir_ + "/missing.yaml: no such file or directory"},
      {dir_ + "/nodir/c.yaml", "", "open " + dir_ + "/nodir/c.yaml: no such file or directory"},
      {dir_ + "/d.yaml", "", "read " + dir_ + "/d.yaml: is a directory"},
      {dir_ + "/c.ini", "", "Unsupported Config Type \"ini\""},
      {dir_ + "/absent.ini", "", "Unsupported Config Type \"ini\""},
      {dir_ + "/c.INI", "x", "Unsupported Config Type \"INI\""},
      {dir_ + "/config", "x", "Unsupported Config Type \"\""},
      {dir_ + "/v1.2/config", "", "Unsupported Config Type \"\""},
      {dir_ + "/c.y\"a\x01l", "x", "Unsupported Config Type \"y\\\"a\\x01l\""},
      {dir_ + "/p.yaml", "server: [1, 2\n", "While parsing config: yaml-cpp: error at line ..."},
      {dir_ + "/q.yaml", "- a\n- b\n", "While parsing config: yaml: the document is not ..."},
      {dir_ + "/p.json", "{\"server\": {\"port\": 1,}}",
       "While parsing config: [json.exception.parse_error.101] parse error at line 1..."},
      {dir_ + "/e.json", " ", "While parsing config: [json.exception.parse_error.101]..."},
      {dir_ + "/q.json", "[1]", "While parsing config: json: the document is not an object..."},
      {dir_ + "/p.toml", "[server\nport = 1\n", "While parsing config: toml: ..."},
      {dir_ + "/p.env", "jwt.secret=ok\nnot a pair\n",
       "While parsing config: dotenv: line 2: expected KEY=VALUE"},
      {dir_ + "/q.env", "=x\n", "While parsing config: dotenv: line 1: empty key"},
      {dir_ + "/r.env", "jwt.secret=\"open\n",
       "While parsing config: dotenv: line 1: unterminated quoted value"},
      {dir_ + "/s.env", "jwt.secret=\"a\" b\n",
       "While parsing config: dotenv: line 1: unexpected text after the closing quote"},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) Write(fs::path(c.path).filename(), c.content);
    auto r = Load(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error().text().starts_with(c.error.substr(0, c.error.size() - 3)))
          << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Empty documents set nothing and are no error in the formats that allow them.
  for (const char* name : {"e.yaml", "e.toml", "e.env"}) {
    // "server.port=0\n" is 14 characters, the first line of the flattened record, so the check
    // only shows the empty document loaded. JSON is left out because an empty JSON document is a
    // parse error.
    EXPECT_EQ(Flatten(MustLoad(name, "")).substr(0, 14), "server.port=0\n") << name;
  }
}

// A webhook the alerts job could not send to fails the load, naming the entry and never the
// URL (its path may be the receiver's token) nor the secret.
TEST_F(ConfigTest, WebhooksNeedAnHttpUrlAndKnownEvents) {
  // In env files a webhook entry is written alerts.webhooks.<index>.<key>, and a non-numeric index
  // is refused.
  struct Case {
    std::string file;
    std::string content;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"a.yaml", "alerts: {webhooks: [{url: 'https://h.example/T0k3n', secret: s3}]}\n", ""},
      {"b.yaml", "alerts: {webhooks: [{url: 'ftp://h.example/T0k3n', secret: s3}]}\n",
       "alerts.webhooks[0].url has the scheme \"ftp\": only http and https are sent to (an http:// or "
       "https:// URL is needed)"},
      {"c.yaml", "alerts: {webhooks: [{url: 'http://ok.example/'}, {url: 'h.example/T0k3n'}]}\n",
       "alerts.webhooks[1].url is not an absolute URL (scheme://host/...) (an http:// or https:// URL is needed)"},
      {"d.json", R"({"alerts": {"webhooks": [{"url": "http://:80/T0k3n"}]}})",
       "alerts.webhooks[0].url has no host (an http:// or https:// URL is needed)"},
      {"e.toml", "[[alerts.webhooks]]\nurl = \"file:///T0k3n\"\n",
       "alerts.webhooks[0].url has the scheme \"file\": only http and https are sent to (an http:// or "
       "https:// URL is needed)"},
      {"f.env", "alerts.webhooks.0.url=gopher://h/T0k3n\nalerts.webhooks.0.secret=s3\n",
       "alerts.webhooks[0].url has the scheme \"gopher\": only http and https are sent to (an http:// or "
       "https:// URL is needed)"},
      {"g.yaml", "alerts: {webhooks: [{secret: s3}]}\n", "alerts.webhooks[0].url is required"},
      {"h.yaml", "alerts: {webhooks: [{url: 'http://h/', events: [new_error, crash]}]}\n",
       "alerts.webhooks[0].events: unknown event \"crash\" (new_error, error_spike, bug_feedback)"},
      {"i.yaml", "alerts: {webhooks: [{url: 'http://h/', colour: red}]}\n",
       "'alerts.webhooks[0].colour' is not a webhook setting (url, secret, name, events)"},
      {"j.yaml", "alerts: {webhooks: {url: 'http://h/'}}\n", "'alerts.webhooks' expected a list, got a map"},
      {"k.env", "alerts.webhooks.x.url=http://h/\n", "'alerts.webhooks.x.url' expected alerts.webhooks.<number>.<key>"},
      {"l.yaml", "alerts: {spike_multiple: lots}\n", "cannot parse 'alerts.spike_multiple' as number: \"lots\""},
  };
  // Every URL carries the marker T0k3n and every secret is s3; the error text must contain
  // neither.
  for (const Case& c : cases) {
    auto r = Load(Write(c.file, c.content));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.file << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().text(), c.error) << c.file;
    // Checked for each failure, including unknown events and settings, so no message may echo the
    // URL or the secret.
    EXPECT_EQ(r.error().text().find("T0k3n"), std::string::npos);
    EXPECT_EQ(r.error().text().find("s3"), std::string::npos);
  }
}

// The shipped file: every key present, secrets only placeholders, local values.
TEST_F(ConfigTest, ShippedFileHasEveryKeyAndNoSecrets) {
  // SOURCE_DIR comes from the build, so the shipped file is read from the source tree rather than
  // the test's directory.
  const std::string path = std::string(SOURCE_DIR) + "/configs/config.yaml";
  auto r = Load(path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Config& c = r.value();
  EXPECT_EQ(c.Server.Port, 8080);
  EXPECT_EQ(c.Server.LogLevel, "info");
  EXPECT_EQ(c.Server.Timezone, "Asia/Shanghai");
  // Secrets in the shipped file are empty or an obvious placeholder, never a usable value.
  EXPECT_EQ(c.JWT.Secret, "jwt-placeholder-replace-me-please");
  EXPECT_EQ(c.Admin.Password, "");
  EXPECT_EQ(c.Game.Password, "");
  EXPECT_EQ(c.Redis.Password, "");
  EXPECT_EQ(c.InitAdmin.Password, "");
  EXPECT_EQ(c.Ingest.AppKey, "");

  // The raw YAML tree is read as well, so keys are checked as written in the file, not after
  // defaults fill them in.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto tree = ParseYAML(text.str());
  ASSERT_TRUE(tree.ok());
  std::istringstream keys(kDefaultsOnly);
  // Each kDefaultsOnly line is "section.key=value". The text before the first '.' names the
  // section, and the rest names the key within it.
  for (std::string line; std::getline(keys, line);) {
    const std::string key = line.substr(0, line.find('='));
    const std::string section = key.substr(0, key.find('.'));
    const std::string name = key.substr(key.find('.') + 1);
    bool found = false;
    // Every section is scanned rather than stopping at a match; found becomes true only when the
    // section and the key inside it both match.
    for (const auto& [s, sec] : tree->members) {
      for (const auto& [k, v] : sec.members) found |= (s == section && k == name);
    }
    EXPECT_TRUE(found) << key;
  }
}

}  // namespace
}  // namespace internal::config

// Reading each file format: the same settings everywhere, key spelling, typed and textual values.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/testing/fixture.h"

namespace internal::config {
namespace {

using FormatsTest = testing::ConfigTest;
using testing::Flatten;
using testing::kDefaultsOnly;

// The same settings, one file per format; every key set, nothing left to the defaults.
const char kFull[] =
    "server.port=8081\nserver.log_level=debug\nserver.tls_cert=/c.pem\nserver.tls_key=/k.pem\n"
    "server.timezone=Europe/Berlin\nserver.trusted_proxies=10.0.0.0/8|::1\n"
    "server.max_queued_requests=200\nserver.max_body_memory_mb=32\n"
    "admin_db.host=h1\nadmin_db.port=3307\nadmin_db.hosts=\nadmin_db.database=adm\nadmin_db.username=u1\n"
    "admin_db.password=p#1\nadmin_db.max_open_conns=20\nadmin_db.max_idle_conns=5\n"
    "admin_db.connect_timeout_seconds=3\nadmin_db.pool_wait_seconds=2\nadmin_db.statement_timeout_seconds=20\nadmin_db.job_statement_timeout_seconds=900\n"
    "game_db.host=h2\ngame_db.port=3308\ngame_db.hosts=\ngame_db.database=gam\ngame_db.username=u2\n"
    "game_db.password=0755\ngame_db.max_open_conns=-1\ngame_db.max_idle_conns=0\n"
    "game_db.connect_timeout_seconds=4\ngame_db.pool_wait_seconds=1\ngame_db.statement_timeout_seconds=15\ngame_db.job_statement_timeout_seconds=300\n"
    "dashboard_db.host=\ndashboard_db.port=0\ndashboard_db.hosts=r1:3309|r2:3309\ndashboard_db.database=rep\n"
    "dashboard_db.username=u3\ndashboard_db.password=p3\ndashboard_db.max_open_conns=6\n"
    "dashboard_db.max_idle_conns=2\ndashboard_db.connect_timeout_seconds=7\n"
    "dashboard_db.pool_wait_seconds=8\ndashboard_db.statement_timeout_seconds=9\n"
    "redis.addr=127.0.0.1:6380\nredis.sentinels=\nredis.master_name=\nredis.sentinel_password=\n"
    "redis.password=yes\nredis.db=3\nredis.pool_size=7\n"
    "jwt.secret=s3cret\njwt.expire_hours=12\n"
    "init_admin.name=Root\ninit_admin.phone=13800000000\ninit_admin.password=pw\n"
    "ingest.app_key=k\ningest.upload_dir=/up\ningest.max_screenshot_kb=512\n"
    "ingest.events_per_min=30\ningest.feedback_per_10min=4\ningest.heartbeat_per_min=6\n"
    "ingest.events_retention_days=-1\n"
    "login.max_failures_per_phone=3\nlogin.max_failures_per_ip=50\nlogin.window_minutes=30\n"
    "metrics.enabled=true\nmetrics.token=0123456789abcdef\n"
    "alerts.webhooks=ops,https://hooks.example.com/T0/x?y=1,k3y,new_error+bug_feedback|,http://127.0.0.1:9/h,,\n"
    "alerts.interval_seconds=30\nalerts.spike_multiple=2.5\nalerts.spike_min_count=20\n"
    "alerts.max_attempts=3\nalerts.retry_base_seconds=15\nalerts.connect_timeout_seconds=2\n"
    "alerts.timeout_seconds=4\n";

// Each format below encodes the settings of kFull in its own idiom, and every file must flatten to
// exactly that text. None of the files sets dashboard_db.host or port, admin_db.hosts or the
// sentinel keys, and kFull expects those empty or 0.
TEST_F(FormatsTest, EveryFormatReadsTheSameSettings) {
  // The YAML mixes block maps, flow maps and quoted numbers (max_body_memory_mb, admin_db.port).
  // Its unquoted 0755 and yes must stay text. The second webhook has only a url, and kFull shows
  // its name, secret and events as empty.
  const std::string yaml = R"(server:
  port: 8081
  log_level: debug
  tls_cert: /c.pem
  tls_key: /k.pem
  timezone: Europe/Berlin
  trusted_proxies: [10.0.0.0/8, "::1"]
  max_queued_requests: 200
  max_body_memory_mb: "32"
admin_db: {host: h1, port: "3307", database: adm, username: u1, password: "p#1", max_open_conns: 20, max_idle_conns: 5, connect_timeout_seconds: 3, pool_wait_seconds: 2, statement_timeout_seconds: 20, job_statement_timeout_seconds: 900}
game_db: {host: h2, port: 3308, database: gam, username: u2, password: 0755, max_open_conns: -1, max_idle_conns: 0, connect_timeout_seconds: 4, pool_wait_seconds: 1, statement_timeout_seconds: 15, job_statement_timeout_seconds: 300}
dashboard_db: {hosts: ["r1:3309", "r2:3309"], database: rep, username: u3, password: p3, max_open_conns: 6, max_idle_conns: 2, connect_timeout_seconds: 7, pool_wait_seconds: 8, statement_timeout_seconds: 9}
redis: {addr: "127.0.0.1:6380", password: yes, db: 3, pool_size: 7}
jwt: {secret: s3cret, expire_hours: 12}
init_admin: {name: Root, phone: 13800000000, password: pw}
ingest: {app_key: k, upload_dir: /up, max_screenshot_kb: 512, events_per_min: 30, feedback_per_10min: 4, heartbeat_per_min: 6, events_retention_days: -1}
login: {max_failures_per_phone: 3, max_failures_per_ip: 50, window_minutes: 30}
metrics: {enabled: true, token: 0123456789abcdef}
alerts:
  webhooks:
    - {name: ops, url: "https://hooks.example.com/T0/x?y=1", secret: k3y, events: [new_error, bug_feedback]}
    - url: http://127.0.0.1:9/h
  interval_seconds: 30
  spike_multiple: 2.5
  spike_min_count: 20
  max_attempts: 3
  retry_base_seconds: 15
  connect_timeout_seconds: 2
  timeout_seconds: 4
)";
  // JSON numbers and quoted numbers both decode into integer fields, e.g. "port": "3307" beside
  // "port": 3308 and "spike_min_count": "20". The events of the first webhook come as one
  // comma-separated text instead of an array.
  const std::string json = R"({
 "server": {"port": 8081, "log_level": "debug", "tls_cert": "/c.pem", "tls_key": "/k.pem",
            "timezone": "Europe/Berlin", "trusted_proxies": ["10.0.0.0/8", "::1"],
            "max_queued_requests": 200, "max_body_memory_mb": 32},
 "admin_db": {"host": "h1", "port": "3307", "database": "adm", "username": "u1", "password": "p#1",
              "max_open_conns": 20, "max_idle_conns": 5,
              "connect_timeout_seconds": 3, "pool_wait_seconds": 2, "statement_timeout_seconds": 20, "job_statement_timeout_seconds": 900},
 "game_db": {"host": "h2", "port": 3308, "database": "gam", "username": "u2", "password": "0755",
             "max_open_conns": -1, "max_idle_conns": 0,
             "connect_timeout_seconds": 4, "pool_wait_seconds": 1, "statement_timeout_seconds": 15, "job_statement_timeout_seconds": 300},
 "dashboard_db": {"hosts": ["r1:3309", "r2:3309"], "database": "rep", "username": "u3", "password": "p3",
                  "max_open_conns": 6, "max_idle_conns": 2,
                  "connect_timeout_seconds": 7, "pool_wait_seconds": 8, "statement_timeout_seconds": 9},
 "redis": {"addr": "127.0.0.1:6380", "password": "yes", "db": 3, "pool_size": 7},
 "jwt": {"secret": "s3cret", "expire_hours": 12},
 "init_admin": {"name": "Root", "phone": 13800000000, "password": "pw"},
 "ingest": {"app_key": "k", "upload_dir": "/up", "max_screenshot_kb": 512, "events_per_min": 30,
            "feedback_per_10min": 4, "heartbeat_per_min": 6, "events_retention_days": -1},
 "login": {"max_failures_per_phone": 3, "max_failures_per_ip": 50, "window_minutes": 30},
 "metrics": {"enabled": true, "token": "0123456789abcdef"},
 "alerts": {"webhooks": [{"name": "ops", "url": "https://hooks.example.com/T0/x?y=1", "secret": "k3y",
                          "events": "new_error, bug_feedback"},
                         {"url": "http://127.0.0.1:9/h"}],
            "interval_seconds": 30, "spike_multiple": 2.5, "spike_min_count": "20", "max_attempts": 3,
            "retry_base_seconds": 15, "connect_timeout_seconds": 2, "timeout_seconds": 4}
})";
  // The [[alerts.webhooks]] tables come after the plain [alerts] keys and must still build one
  // webhooks list in file order.
  const std::string toml = R"([server]
port = 8081
log_level = "debug"
tls_cert = "/c.pem"
tls_key = "/k.pem"
timezone = "Europe/Berlin"
trusted_proxies = ["10.0.0.0/8", "::1"]
max_queued_requests = 200
max_body_memory_mb = 32
[admin_db]
host = "h1"
port = "3307"
database = "adm"
username = "u1"
password = "p#1"
max_open_conns = 20
max_idle_conns = 5
connect_timeout_seconds = 3
pool_wait_seconds = 2
statement_timeout_seconds = 20
job_statement_timeout_seconds = 900
[game_db]
host = "h2"
port = 3308
database = "gam"
username = "u2"
password = "0755"
max_open_conns = -1
max_idle_conns = 0
connect_timeout_seconds = 4
pool_wait_seconds = 1
statement_timeout_seconds = 15
job_statement_timeout_seconds = 300
[dashboard_db]
hosts = ["r1:3309", "r2:3309"]
database = "rep"
username = "u3"
password = "p3"
max_open_conns = 6
max_idle_conns = 2
connect_timeout_seconds = 7
pool_wait_seconds = 8
statement_timeout_seconds = 9
[redis]
addr = "127.0.0.1:6380"
password = "yes"
db = 3
pool_size = 7
[jwt]
secret = "s3cret"
expire_hours = 12
[init_admin]
name = "Root"
phone = 13800000000
password = "pw"
[ingest]
app_key = "k"
upload_dir = "/up"
max_screenshot_kb = 512
events_per_min = 30
feedback_per_10min = 4
heartbeat_per_min = 6
events_retention_days = -1
[login]
max_failures_per_phone = 3
max_failures_per_ip = 50
window_minutes = 30
[metrics]
enabled = true
token = "0123456789abcdef"
[alerts]
interval_seconds = 30
spike_multiple = 2.5
spike_min_count = 20
max_attempts = 3
retry_base_seconds = 15
connect_timeout_seconds = 2
timeout_seconds = 4
[[alerts.webhooks]]
name = "ops"
url = "https://hooks.example.com/T0/x?y=1"
secret = "k3y"
events = ["new_error", "bug_feedback"]
[[alerts.webhooks]]
url = "http://127.0.0.1:9/h"
)";
  // This file covers a comment line, a blank line, an export prefix, quoted values and indexed
  // webhook keys given out of order (index 1 before 0). kFull still lists the ops webhook first,
  // so the index, not the line order, sets its position.
  const std::string env = R"(# comment line
server.port=8081
server.log_level=debug
server.tls_cert=/c.pem
server.tls_key=/k.pem
server.timezone=Europe/Berlin
server.trusted_proxies=10.0.0.0/8, ::1
server.max_queued_requests=200
server.max_body_memory_mb=32

export admin_db.host=h1
admin_db.port="3307"
admin_db.database=adm
admin_db.username=u1
admin_db.password="p#1"
admin_db.max_open_conns=20
admin_db.max_idle_conns=5
admin_db.connect_timeout_seconds=3
admin_db.pool_wait_seconds=2
admin_db.statement_timeout_seconds=20
admin_db.job_statement_timeout_seconds=900
game_db.host=h2
game_db.port=3308
game_db.database=gam
game_db.username=u2
game_db.password=0755
game_db.max_open_conns=-1
game_db.max_idle_conns=0
game_db.connect_timeout_seconds=4
game_db.pool_wait_seconds=1
game_db.statement_timeout_seconds=15
game_db.job_statement_timeout_seconds=300
dashboard_db.hosts=r1:3309, r2:3309
dashboard_db.database=rep
dashboard_db.username=u3
dashboard_db.password=p3
dashboard_db.max_open_conns=6
dashboard_db.max_idle_conns=2
dashboard_db.connect_timeout_seconds=7
dashboard_db.pool_wait_seconds=8
dashboard_db.statement_timeout_seconds=9
redis.addr=127.0.0.1:6380
redis.password=yes
redis.db=3
redis.pool_size=7
jwt.secret=s3cret
jwt.expire_hours=12
init_admin.name=Root
init_admin.phone=13800000000
init_admin.password=pw
ingest.app_key=k
ingest.upload_dir=/up
ingest.max_screenshot_kb=512
ingest.events_per_min=30
ingest.feedback_per_10min=4
ingest.heartbeat_per_min=6
ingest.events_retention_days=-1
login.max_failures_per_phone=3
login.max_failures_per_ip=50
login.window_minutes=30
metrics.enabled=true
metrics.token=0123456789abcdef
alerts.webhooks.1.url=http://127.0.0.1:9/h
alerts.webhooks.0.name=ops
alerts.webhooks.0.url="https://hooks.example.com/T0/x?y=1"
alerts.webhooks.0.secret=k3y
alerts.webhooks.0.events=new_error,bug_feedback
alerts.interval_seconds=30
alerts.spike_multiple=2.5
alerts.spike_min_count=20
alerts.max_attempts=3
alerts.retry_base_seconds=15
alerts.connect_timeout_seconds=2
alerts.timeout_seconds=4
)";
  // The reader is chosen from the file name. ".env" with no stem, ".dotenv" and the capitalised
  // "C.YAML" must all load, the last showing that the extension match ignores case.
  const std::pair<const char*, std::string> files[] = {
      {"c.yaml", yaml}, {"c.yml", yaml}, {"c.json", json}, {"c.toml", toml},
      {"c.env", env},   {".env", env},   {"c.dotenv", env}, {"C.YAML", yaml}};
  for (const auto& [name, content] : files) {
    // The file name is streamed into the failure message, so a mismatch points at the format that
    // produced it.
    EXPECT_EQ(Flatten(MustLoad(name, content)), kFull) << name;
  }
}

// The Sentinel form of the redis section, in every format: a list, or one comma-separated text.
TEST_F(FormatsTest, EveryFormatReadsTheSentinelForm) {
  // The second YAML entry gives sentinels as one quoted text. The comma split keeps
  // "[fd00::2]:26379" whole, because only commas separate items.
  const std::pair<const char*, std::string> files[] = {
      {"c.yaml",
       "redis:\n  sentinels:\n    - 10.0.0.1:26379\n    - \"[fd00::2]:26379\"\n"
       "  master_name: backoffice\n  sentinel_password: sp\n"},
      {"c.yaml",
       "redis: {sentinels: '10.0.0.1:26379, [fd00::2]:26379', master_name: backoffice, "
       "sentinel_password: sp}\n"},
      {"c.json",
       R"({"redis": {"sentinels": ["10.0.0.1:26379", "[fd00::2]:26379"], "master_name": "backoffice",
                     "sentinel_password": "sp"}})"},
      {"c.toml",
       "[redis]\nsentinels = [\"10.0.0.1:26379\", \"[fd00::2]:26379\"]\n"
       "master_name = \"backoffice\"\nsentinel_password = \"sp\"\n"},
      {"c.env",
       "redis.sentinels=10.0.0.1:26379,[fd00::2]:26379\nredis.master_name=backoffice\n"
       "redis.sentinel_password=sp\n"},
  };
  for (const auto& [name, content] : files) {
    const Config cfg = MustLoad(name, content);
    // The list form and the comma-text form must yield the same two entries in the same order.
    EXPECT_EQ(cfg.Redis.Sentinels, (std::vector<std::string>{"10.0.0.1:26379", "[fd00::2]:26379"}))
        << content;
    EXPECT_EQ(cfg.Redis.MasterName, "backoffice") << content;
    EXPECT_EQ(cfg.Redis.SentinelPassword, "sp") << content;
    // No file sets addr, and it must stay empty.
    EXPECT_EQ(cfg.Redis.Addr, "") << content;
  }
}

// The node lists of both database sections, in every format: a list, or one comma-separated text.
TEST_F(FormatsTest, EveryFormatReadsTheNodeLists) {
  // JSON and env give game_db hosts as comma text with a space after the comma. The per-item
  // trimming must remove that space.
  const std::pair<const char*, std::string> files[] = {
      {"c.yaml",
       "admin_db:\n  hosts:\n    - 10.0.0.1:3306\n    - \"[fd00::2]:3306\"\n"
       "game_db:\n  hosts: [db-a:3307, db-b:3307]\n"},
      {"c.yaml", "admin_db: {hosts: '10.0.0.1:3306, [fd00::2]:3306'}\ngame_db: {hosts: 'db-a:3307,db-b:3307'}\n"},
      {"c.json",
       R"({"admin_db": {"hosts": ["10.0.0.1:3306", "[fd00::2]:3306"]},
           "game_db": {"hosts": "db-a:3307, db-b:3307"}})"},
      {"c.toml",
       "[admin_db]\nhosts = [\"10.0.0.1:3306\", \"[fd00::2]:3306\"]\n"
       "[game_db]\nhosts = [\"db-a:3307\", \"db-b:3307\"]\n"},
      {"c.env", "admin_db.hosts=10.0.0.1:3306,[fd00::2]:3306\ngame_db.hosts=\"db-a:3307, db-b:3307\"\n"},
  };
  for (const auto& [name, content] : files) {
    const Config cfg = MustLoad(name, content);
    // Only hosts is set, so the checks below expect Admin.Host to stay "" and Game.Port to stay 0
    // in every case.
    EXPECT_EQ(cfg.Admin.Hosts, (std::vector<std::string>{"10.0.0.1:3306", "[fd00::2]:3306"})) << content;
    EXPECT_EQ(cfg.Game.Hosts, (std::vector<std::string>{"db-a:3307", "db-b:3307"})) << content;
    EXPECT_EQ(cfg.Admin.Host, "") << content;
    EXPECT_EQ(cfg.Game.Port, 0) << content;
  }
}

// Section and key names match in any letter case, in every format, env keys included.
TEST_F(FormatsTest, KeysMatchWhateverTheirCase) {
  const std::pair<const char*, const char*> files[] = {
      {"c.yaml", "Server:\n  Port: 8080\n"},
      {"c.yaml", "SERVER: {PORT: 8080}\n"},
      {"c.json", R"({"Server": {"pOrT": 8080}})"},
      {"c.toml", "[Server]\nPort = 8080\n"},
      {"c.env", "SERVER.PORT=8080\n"},
      // Two spellings of one section merge; the later value of a key wins.
      {"c.yaml", "server: {port: 1, log_level: warn}\nServer: {Port: 8080}\n"},
  };
  for (const auto& [name, content] : files) {
    // Each content sets port to 8080 under some spelling, so every case must read 8080.
    EXPECT_EQ(MustLoad(name, content).Server.Port, 8080) << content;
  }
  // A key set only under the first spelling survives the merge. The second map therefore adds to
  // the section rather than replacing it.
  EXPECT_EQ(MustLoad("c.yaml", "server: {log_level: warn}\nServer: {Port: 8080}\n").Server.LogLevel,
            "warn");
}

// Integer keys take numbers, and text that holds one; a fraction or a word names the key.
TEST_F(FormatsTest, IntegerKeysAcceptNumbersAndNumericText) {
  // Each case either loads and checks Server.Port or fails with an exact message.
  struct Case {
    const char* name;
    const char* content;
    std::optional<int64_t> port;  // nullopt: the error below
    // The full expected message, used only when port is nullopt.
    const char* error;
  };
  // In these cases 08080 parses as decimal 8080, and INT64_MAX loads while one more is out of
  // range on the integer path. 1e19 is caught by the double bound instead. JSON true reaches the
  // int decode as the text "true". YAML 0x1F90 fails because Decode reads base 10, yet TOML 0x1F90
  // loads as 8080, so the TOML reader performs that conversion.
  const Case cases[] = {
      {"c.yaml", "server: {port: \"8080\"}", 8080, ""},
      {"c.yaml", "server: {port: '8080'}", 8080, ""},
      {"c.yaml", "server: {port: 8080.0}", 8080, ""},
      {"c.yaml", "server: {port: 8.08e3}", 8080, ""},
      {"c.yaml", "server: {port: 08080}", 8080, ""},  // decimal, not octal
      {"c.yaml", "server: {port: +8080}", 8080, ""},
      {"c.yaml", "server: {port: -1}", -1, ""},
      {"c.yaml", "server: {port: 9223372036854775807}", INT64_MAX, ""},
      {"c.yaml", "server: {port: }", 0, ""},
      {"c.yaml", "server: {port: ''}", 0, ""},
      {"c.json", R"({"server": {"port": "8080"}})", 8080, ""},
      {"c.json", R"({"server": {"port": 8080.0}})", 8080, ""},
      {"c.json", R"({"server": {"port": null}})", 0, ""},
      {"c.toml", "[server]\nport = 8080.0", 8080, ""},
      {"c.toml", "[server]\nport = 0x1F90", 8080, ""},
      {"c.yaml", "server: {port: abc}", std::nullopt,
       "cannot parse 'server.port' as int: \"abc\" is not a number"},
      {"c.yaml", "server: {port: 8080.5}", std::nullopt,
       "cannot parse 'server.port' as int: \"8080.5\" is not a whole number"},
      {"c.yaml", "server: {port: 0x1F90}", std::nullopt,
       "cannot parse 'server.port' as int: \"0x1F90\" is not a number"},
      {"c.yaml", "server: {port: 9223372036854775808}", std::nullopt,
       "cannot parse 'server.port' as int: \"9223372036854775808\" is out of range"},
      {"c.yaml", "server: {port: 1e19}", std::nullopt,
       "cannot parse 'server.port' as int: \"1e19\" is out of range"},
      {"c.yaml", "server: {port: .nan}", std::nullopt,
       "cannot parse 'server.port' as int: \".nan\" is not a number"},
      {"c.yaml", "server: {port: yes}", std::nullopt,
       "cannot parse 'server.port' as int: \"yes\" is not a number"},
      {"c.json", R"({"server": {"port": true}})", std::nullopt,
       "cannot parse 'server.port' as int: \"true\" is not a number"},
      {"c.yaml", "server: {port: [8080]}", std::nullopt,
       "'server.port' expected an int, got a list"},
      {"c.env", "ingest.events_per_min=ten", std::nullopt,
       "cannot parse 'ingest.events_per_min' as int: \"ten\" is not a number"},
  };
  for (const auto& c : cases) {
    auto r = Load(Write(c.name, c.content));
    if (c.port) {
      // The error text is streamed so that an unexpected failure shows why it happened.
      ASSERT_TRUE(r.ok()) << c.content << ": " << r.error().text();
      EXPECT_EQ(r->Server.Port, *c.port) << c.content;
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      // The message must match in full, key name included.
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // SERVER_PORT in the environment replaces the file's valid 8080 and goes through the same
  // integer decode. Its error therefore names 'server.port', not the variable.
  setenv("SERVER_PORT", "abc", 1);
  auto r = Load(Write("c.yaml", "server: {port: 8080}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cannot parse 'server.port' as int: \"abc\" is not a number");
}

// Text keys keep a scalar exactly as written, even when the format has typed it.
TEST_F(FormatsTest, TextKeysKeepTheWrittenText) {
  struct Case {
    const char* name;
    const char* content;
    // want is the text JWT.Secret must hold; nullptr means the load must fail with error.
    const char* want;  // nullptr: the error below
    const char* error;
  };
  // In these cases YAML ~ gives "" while the quoted 'null' stays "null". JSON 1e3 and an integer
  // beyond int64 keep their written digits, the JSON escape is expected as its UTF-8 bytes plus a
  // newline, and a TOML date keeps its written form. A scalar or list where the jwt section should
  // be fails with "expected a map".
  const Case cases[] = {
      {"c.yaml", "jwt: {secret: 0755}", "0755", ""},
      {"c.yaml", "jwt: {secret: yes}", "yes", ""},
      {"c.yaml", "jwt: {secret: 1.50}", "1.50", ""},
      {"c.yaml", "jwt: {secret: ~}", "", ""},
      {"c.yaml", "jwt: {secret: 'null'}", "null", ""},
      {"c.json", R"({"jwt": {"secret": 1.50}})", "1.50", ""},
      {"c.json", R"({"jwt": {"secret": 1e3}})", "1e3", ""},
      {"c.json", R"({"jwt": {"secret": 18446744073709551615}})", "18446744073709551615", ""},
      {"c.json", R"({"jwt": {"secret": false}})", "false", ""},
      {"c.json", R"({"jwt": {"secret": "\u00e9\n"}})", "\xC3\xA9\n", ""},
      {"c.toml", "[jwt]\nsecret = 1.5", "1.5", ""},
      {"c.toml", "[jwt]\nsecret = 1979-05-27", "1979-05-27", ""},
      {"c.yaml", "jwt: {secret: [a, b]}", nullptr, "'jwt.secret' expected a text, got a list"},
      {"c.json", R"({"jwt": {"secret": {"a": 1}}})", nullptr,
       "'jwt.secret' expected a text, got a map"},
      {"c.yaml", "jwt: 5", nullptr, "'jwt' expected a map, got a text"},
      {"c.json", R"({"jwt": [1]})", nullptr, "'jwt' expected a map, got a list"},
  };
  // Same loop shape as the integer test: success checks the value, failure checks the exact
  // message.
  for (const auto& c : cases) {
    auto r = Load(Write(c.name, c.content));
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.content << ": " << r.error().text();
      EXPECT_EQ(r->JWT.Secret, c.want) << c.content;
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(FormatsTest, UnknownSectionsAndKeysAreIgnored) {
  // Unknown keys are never decoded: portx: abc and tracing.port: nope would fail as integers if
  // they were read. The YAML complex key written on "?" and ":" lines must also load without
  // error.
  const Config cfg = MustLoad("c.yaml",
                              "server: {port: 8080, portx: abc, extra: {deep: [1, {a: b}]}}\n"
                              "tracing: {enabled: true, port: nope}\n"
                              "top_level: [1, 2]\n"
                              "? [complex, key]\n"
                              ": value\n");
  // The file sets server.port to 8080 and still flattens to kDefaultsOnly, so 8080 equals the
  // default port.
  EXPECT_EQ(Flatten(cfg), kDefaultsOnly);
  // PORT=1 has no dot and lands at the top level. server.x.y=2 becomes the key "x.y" in the server
  // section. Neither is a setting, so both are ignored.
  EXPECT_EQ(Flatten(MustLoad("c.env", "server.port=8080\nPORT=1\nserver.x.y=2\n")), kDefaultsOnly);
  // An unknown top-level key holding null is ignored as well.
  EXPECT_EQ(Flatten(MustLoad("c.json", R"({"server": {"port": 8080}, "x": null})")),
            kDefaultsOnly);
}

TEST_F(FormatsTest, TrustedProxiesTakeAListOrCommaSeparatedText) {
  using V = std::vector<std::string>;
  // Each case pairs a file with the exact list expected, order kept. Trailing commas are dropped,
  // a bare ::1 becomes one entry, and an empty list, an empty value or a missing key all give an
  // empty list. Spaces inside JSON items are trimmed.
  const std::tuple<const char*, const char*, V> cases[] = {
      {"c.yaml", "server:\n  trusted_proxies:\n    - 10.0.0.1\n    - fd00::/8\n",
       V{"10.0.0.1", "fd00::/8"}},
      {"c.yaml", "server: {trusted_proxies: '10.0.0.1, 192.168.0.0/16,,'}",
       V{"10.0.0.1", "192.168.0.0/16"}},
      {"c.yaml", "server: {trusted_proxies: ::1}", V{"::1"}},
      {"c.yaml", "server: {trusted_proxies: []}", V{}},
      {"c.yaml", "server: {trusted_proxies: }", V{}},
      {"c.yaml", "server: {port: 1}", V{}},
      {"c.json", R"({"server": {"trusted_proxies": ["127.0.0.1", " ::1 "]}})",
       V{"127.0.0.1", "::1"}},
      {"c.toml", "[server]\ntrusted_proxies = [\"10.1.0.0/16\"]", V{"10.1.0.0/16"}},
      {"c.env", "server.trusted_proxies=\"10.0.0.1,::1\"", V{"10.0.0.1", "::1"}},
  };
  // The content is streamed so a failing case shows its input.
  for (const auto& [name, content, want] : cases) {
    EXPECT_EQ(MustLoad(name, content).Server.TrustedProxies, want) << content;
  }
  // A nested list fails on its inner item, so the message reports "got a list" even though the
  // outer value is itself a list.
  auto r = Load(Write("c.yaml", "server: {trusted_proxies: [[10.0.0.1]]}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "'server.trusted_proxies' expected a list of texts, got a list");
  // A map fails as a whole value, before any item is examined.
  r = Load(Write("c.yaml", "server: {trusted_proxies: {a: b}}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "'server.trusted_proxies' expected a list of texts, got a map");
}

// Each pair is a dotenv file and the JWT secret it must produce.
TEST_F(FormatsTest, DotenvLineSyntax) {
  // "abc#def" keeps its '#' because no blank precedes it. Only the first '=' splits, so "a=b"
  // survives. Single quotes are literal, so \n stays a backslash and an n, and a later duplicate
  // key wins. CRLF endings are trimmed, and a leading UTF-8 byte-order mark must not spoil the
  // first key. "exported.x" is a plain key, not an export prefix, because "export" is not followed
  // by a blank.
  const std::pair<const char*, const char*> cases[] = {
      {"jwt.secret=abc", "abc"},
      {"  jwt.secret = abc  ", "abc"},
      {"export jwt.secret=abc", "abc"},
      {"jwt.secret=abc # comment", "abc"},
      {"jwt.secret=abc#def", "abc#def"},
      {"jwt.secret=a=b", "a=b"},
      {"jwt.secret=", ""},
      {"jwt.secret=\"a b # c\" # comment", "a b # c"},
      {"jwt.secret=\"a\\\"b\\\\c\\n\"", "a\"b\\c\n"},
      {"jwt.secret='a\\nb \"c\"'", "a\\nb \"c\""},
      {"# jwt.secret=no\njwt.secret=yes\n\n", "yes"},
      {"jwt.secret=first\njwt.secret=last", "last"},
      {"jwt.secret=crlf\r\nserver.port=1\r\n", "crlf"},
      {"\xEF\xBB\xBFjwt.secret=bom", "bom"},
      {"exported.x=1\njwt.secret=ok", "ok"},
  };
  // Every content loads under a .env name, so the dotenv reader parses it.
  for (const auto& [content, want] : cases) {
    EXPECT_EQ(MustLoad("c.env", content).JWT.Secret, want) << content;
  }
}

}  // namespace
}  // namespace internal::config

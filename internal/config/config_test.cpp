// Loading the configuration: formats, key spelling, environment bindings, defaults and errors.
#include "internal/config/config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/config/tree.h"

namespace internal::config {
namespace {

namespace fs = std::filesystem;

const char* const kBound[] = {
    "SERVER_PORT", "TZ", "ADMIN_DB_HOST", "ADMIN_DB_PORT", "ADMIN_DB_DATABASE",
    "ADMIN_DB_USERNAME", "ADMIN_DB_PASSWORD", "GAME_DB_HOST", "GAME_DB_PORT", "GAME_DB_DATABASE",
    "GAME_DB_USERNAME", "GAME_DB_PASSWORD", "REDIS_ADDR", "REDIS_PASSWORD", "REDIS_DB",
    "JWT_SECRET", "INIT_ADMIN_NAME", "INIT_ADMIN_PHONE", "INIT_ADMIN_PASSWORD", "INGEST_APP_KEY",
    "INGEST_UPLOAD_DIR"};

// Names that look as if they could be bound but must change nothing.
const char* const kUnbound[] = {
    "JWT_EXPIRE_HOURS", "SERVER_LOG_LEVEL", "LOG_LEVEL", "SERVER_TIMEZONE", "SERVER_TLS_CERT",
    "SERVER_TRUSTED_PROXIES", "INGEST_EVENTS_PER_MIN", "INGEST_FEEDBACK_PER_10MIN",
    "INGEST_HEARTBEAT_PER_MIN", "INGEST_MAX_SCREENSHOT_KB", "INGEST_EVENTS_RETENTION_DAYS",
    "ADMIN_DB_MAX_OPEN_CONNS", "REDIS_POOL_SIZE", "server.port", "jwt.expire_hours", "PORT",
    "DB_PASSWORD"};

// Every field as "key=value" lines, so whole records compare in one assertion.
std::string Flatten(const Config& c) {
  std::ostringstream o;
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
    return s;
  };
  o << "server.port=" << c.Server.Port << "\nserver.log_level=" << c.Server.LogLevel
    << "\nserver.tls_cert=" << c.Server.TLSCert << "\nserver.tls_key=" << c.Server.TLSKey
    << "\nserver.timezone=" << c.Server.Timezone
    << "\nserver.trusted_proxies=" << list(c.Server.TrustedProxies);
  for (auto [name, db] : {std::pair{"admin_db", &c.Admin}, std::pair{"game_db", &c.Game}}) {
    o << "\n" << name << ".host=" << db->Host << "\n" << name << ".port=" << db->Port << "\n"
      << name << ".database=" << db->Database << "\n" << name << ".username=" << db->Username
      << "\n" << name << ".password=" << db->Password << "\n" << name
      << ".max_open_conns=" << db->MaxOpenConns << "\n" << name
      << ".max_idle_conns=" << db->MaxIdleConns;
  }
  o << "\nredis.addr=" << c.Redis.Addr << "\nredis.password=" << c.Redis.Password
    << "\nredis.db=" << c.Redis.DB << "\nredis.pool_size=" << c.Redis.PoolSize
    << "\njwt.secret=" << c.JWT.Secret << "\njwt.expire_hours=" << c.JWT.ExpireHours
    << "\ninit_admin.name=" << c.InitAdmin.Name << "\ninit_admin.phone=" << c.InitAdmin.Phone
    << "\ninit_admin.password=" << c.InitAdmin.Password << "\ningest.app_key=" << c.Ingest.AppKey
    << "\ningest.upload_dir=" << c.Ingest.UploadDir
    << "\ningest.max_screenshot_kb=" << c.Ingest.MaxScreenshotKB
    << "\ningest.events_per_min=" << c.Ingest.EventsPerMin
    << "\ningest.feedback_per_10min=" << c.Ingest.FeedbackPer10Min
    << "\ningest.heartbeat_per_min=" << c.Ingest.HeartbeatPerMin
    << "\ningest.events_retention_days=" << c.Ingest.EventsRetentionDays << "\n";
  return o.str();
}

// One key's value out of Flatten.
std::string Field(const Config& c, const std::string& key) {
  std::istringstream in(Flatten(c));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  ADD_FAILURE() << "no field " << key;
  return "";
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The host's own TZ or secrets must not leak into the cases; all come back afterwards.
    std::vector<const char*> names(std::begin(kBound), std::end(kBound));
    names.insert(names.end(), std::begin(kUnbound), std::end(kUnbound));
    for (const char* name : names) {
      const char* v = getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Config MustLoad(const std::string& name, const std::string& content) {
    auto r = Load(Write(name, content));
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().text();
    return r.ok() ? r.value() : Config{};
  }

  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

const char kDefaultsOnly[] =
    "server.port=8080\nserver.log_level=\nserver.tls_cert=\nserver.tls_key=\n"
    "server.timezone=Asia/Shanghai\nserver.trusted_proxies=\n"
    "admin_db.host=\nadmin_db.port=0\nadmin_db.database=\nadmin_db.username=\n"
    "admin_db.password=\nadmin_db.max_open_conns=0\nadmin_db.max_idle_conns=0\n"
    "game_db.host=\ngame_db.port=0\ngame_db.database=\ngame_db.username=\n"
    "game_db.password=\ngame_db.max_open_conns=0\ngame_db.max_idle_conns=0\n"
    "redis.addr=\nredis.password=\nredis.db=0\nredis.pool_size=0\n"
    "jwt.secret=\njwt.expire_hours=0\n"
    "init_admin.name=\ninit_admin.phone=\ninit_admin.password=\n"
    "ingest.app_key=\ningest.upload_dir=data/uploads\ningest.max_screenshot_kb=2048\n"
    "ingest.events_per_min=10\ningest.feedback_per_10min=5\ningest.heartbeat_per_min=2\n"
    "ingest.events_retention_days=90\n";

TEST_F(ConfigTest, OnlyPortFillsDefaultsAndLeavesTheRestZero) {
  EXPECT_EQ(Flatten(MustLoad("c.yaml", "server:\n  port: 8080\n")), kDefaultsOnly);
}

// The same settings, one file per format; every key set, nothing left to the defaults.
const char kFull[] =
    "server.port=8081\nserver.log_level=debug\nserver.tls_cert=/c.pem\nserver.tls_key=/k.pem\n"
    "server.timezone=Europe/Berlin\nserver.trusted_proxies=10.0.0.0/8|::1\n"
    "admin_db.host=h1\nadmin_db.port=3307\nadmin_db.database=adm\nadmin_db.username=u1\n"
    "admin_db.password=p#1\nadmin_db.max_open_conns=20\nadmin_db.max_idle_conns=5\n"
    "game_db.host=h2\ngame_db.port=3308\ngame_db.database=gam\ngame_db.username=u2\n"
    "game_db.password=0755\ngame_db.max_open_conns=-1\ngame_db.max_idle_conns=0\n"
    "redis.addr=127.0.0.1:6380\nredis.password=yes\nredis.db=3\nredis.pool_size=7\n"
    "jwt.secret=s3cret\njwt.expire_hours=12\n"
    "init_admin.name=Root\ninit_admin.phone=13800000000\ninit_admin.password=pw\n"
    "ingest.app_key=k\ningest.upload_dir=/up\ningest.max_screenshot_kb=512\n"
    "ingest.events_per_min=30\ningest.feedback_per_10min=4\ningest.heartbeat_per_min=6\n"
    "ingest.events_retention_days=-1\n";

TEST_F(ConfigTest, EveryFormatReadsTheSameSettings) {
  const std::string yaml = R"(server:
  port: 8081
  log_level: debug
  tls_cert: /c.pem
  tls_key: /k.pem
  timezone: Europe/Berlin
  trusted_proxies: [10.0.0.0/8, "::1"]
admin_db: {host: h1, port: "3307", database: adm, username: u1, password: "p#1", max_open_conns: 20, max_idle_conns: 5}
game_db: {host: h2, port: 3308, database: gam, username: u2, password: 0755, max_open_conns: -1, max_idle_conns: 0}
redis: {addr: "127.0.0.1:6380", password: yes, db: 3, pool_size: 7}
jwt: {secret: s3cret, expire_hours: 12}
init_admin: {name: Root, phone: 13800000000, password: pw}
ingest: {app_key: k, upload_dir: /up, max_screenshot_kb: 512, events_per_min: 30, feedback_per_10min: 4, heartbeat_per_min: 6, events_retention_days: -1}
)";
  const std::string json = R"({
 "server": {"port": 8081, "log_level": "debug", "tls_cert": "/c.pem", "tls_key": "/k.pem",
            "timezone": "Europe/Berlin", "trusted_proxies": ["10.0.0.0/8", "::1"]},
 "admin_db": {"host": "h1", "port": "3307", "database": "adm", "username": "u1", "password": "p#1",
              "max_open_conns": 20, "max_idle_conns": 5},
 "game_db": {"host": "h2", "port": 3308, "database": "gam", "username": "u2", "password": "0755",
             "max_open_conns": -1, "max_idle_conns": 0},
 "redis": {"addr": "127.0.0.1:6380", "password": "yes", "db": 3, "pool_size": 7},
 "jwt": {"secret": "s3cret", "expire_hours": 12},
 "init_admin": {"name": "Root", "phone": 13800000000, "password": "pw"},
 "ingest": {"app_key": "k", "upload_dir": "/up", "max_screenshot_kb": 512, "events_per_min": 30,
            "feedback_per_10min": 4, "heartbeat_per_min": 6, "events_retention_days": -1}
})";
  const std::string toml = R"([server]
port = 8081
log_level = "debug"
tls_cert = "/c.pem"
tls_key = "/k.pem"
timezone = "Europe/Berlin"
trusted_proxies = ["10.0.0.0/8", "::1"]
[admin_db]
host = "h1"
port = "3307"
database = "adm"
username = "u1"
password = "p#1"
max_open_conns = 20
max_idle_conns = 5
[game_db]
host = "h2"
port = 3308
database = "gam"
username = "u2"
password = "0755"
max_open_conns = -1
max_idle_conns = 0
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
)";
  const std::string env = R"(# comment line
server.port=8081
server.log_level=debug
server.tls_cert=/c.pem
server.tls_key=/k.pem
server.timezone=Europe/Berlin
server.trusted_proxies=10.0.0.0/8, ::1

export admin_db.host=h1
admin_db.port="3307"
admin_db.database=adm
admin_db.username=u1
admin_db.password="p#1"
admin_db.max_open_conns=20
admin_db.max_idle_conns=5
game_db.host=h2
game_db.port=3308
game_db.database=gam
game_db.username=u2
game_db.password=0755
game_db.max_open_conns=-1
game_db.max_idle_conns=0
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
)";
  const std::pair<const char*, std::string> files[] = {
      {"c.yaml", yaml}, {"c.yml", yaml}, {"c.json", json}, {"c.toml", toml},
      {"c.env", env},   {".env", env},   {"c.dotenv", env}, {"C.YAML", yaml}};
  for (const auto& [name, content] : files) {
    EXPECT_EQ(Flatten(MustLoad(name, content)), kFull) << name;
  }
}

TEST_F(ConfigTest, DefaultsReplaceMissingAndOutOfRangeValuesOnly) {
  struct Case {
    const char* ingest;  // body of the ingest section
    const char* key;
    const char* want;
  };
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
  EXPECT_EQ(MustLoad("c.yaml", "server:\n  timezone: ''\n").Server.Timezone, "Asia/Shanghai");
}

// Each bound variable, set and non-empty, wins over the file; integers arrive as text.
TEST_F(ConfigTest, EachOfTheBoundVariablesOverridesItsKey) {
  const std::string file =
      "server: {port: 8080, timezone: Asia/Tokyo}\n"
      "admin_db: {host: fh, port: 1, database: fd, username: fu, password: fp}\n"
      "game_db: {host: fh, port: 1, database: fd, username: fu, password: fp}\n"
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
      {"INGEST_UPLOAD_DIR", "ingest.upload_dir"}};
  ASSERT_EQ(std::size(bindings), std::size(kBound));
  for (size_t i = 0; i < std::size(kBound); ++i) EXPECT_STREQ(bindings[i].first, kBound[i]);
  const std::string base = Flatten(MustLoad("c.yaml", file));
  for (const auto& [env, key] : bindings) {
    const bool numeric = std::string(key).ends_with("port") || std::string(key) == "redis.db";
    const std::string value = numeric ? "9090" : "UTC";
    setenv(env, value.c_str(), 1);
    const Config cfg = MustLoad("c.yaml", file);
    unsetenv(env);
    EXPECT_EQ(Field(cfg, key), value) << env;
    // Nothing but its own key moved.
    std::string expected = base;
    const std::string line = std::string(key) + "=";
    const size_t at = expected.find("\n" + line) + 1 + line.size();
    expected.replace(at, expected.find('\n', at) - at, value);
    EXPECT_EQ(Flatten(cfg), expected) << env;
  }
}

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

TEST_F(ConfigTest, NoOtherVariableChangesAnything) {
  const std::string file = "server: {port: 8080, log_level: info}\njwt: {expire_hours: 24}\n";
  const std::string before = Flatten(MustLoad("c.yaml", file));
  for (const char* name : kUnbound) setenv(name, "77", 1);
  EXPECT_EQ(Flatten(MustLoad("c.yaml", file)), before);
}

TEST_F(ConfigTest, KeysMatchWhateverTheirCase) {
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
    EXPECT_EQ(MustLoad(name, content).Server.Port, 8080) << content;
  }
  EXPECT_EQ(MustLoad("c.yaml", "server: {log_level: warn}\nServer: {Port: 8080}\n").Server.LogLevel,
            "warn");
}

// Integer keys take numbers, and text that holds one; a fraction or a word names the key.
TEST_F(ConfigTest, IntegerKeysAcceptNumbersAndNumericText) {
  struct Case {
    const char* name;
    const char* content;
    std::optional<int64_t> port;  // nullopt: the error below
    const char* error;
  };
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
      ASSERT_TRUE(r.ok()) << c.content << ": " << r.error().text();
      EXPECT_EQ(r->Server.Port, *c.port) << c.content;
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  setenv("SERVER_PORT", "abc", 1);
  auto r = Load(Write("c.yaml", "server: {port: 8080}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cannot parse 'server.port' as int: \"abc\" is not a number");
}

// Text keys keep a scalar exactly as written, even when the format has typed it.
TEST_F(ConfigTest, TextKeysKeepTheWrittenText) {
  struct Case {
    const char* name;
    const char* content;
    const char* want;  // nullptr: the error below
    const char* error;
  };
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

TEST_F(ConfigTest, UnknownSectionsAndKeysAreIgnored) {
  const Config cfg = MustLoad("c.yaml",
                              "server: {port: 8080, portx: abc, extra: {deep: [1, {a: b}]}}\n"
                              "metrics: {enabled: true, port: nope}\n"
                              "top_level: [1, 2]\n"
                              "? [complex, key]\n"
                              ": value\n");
  EXPECT_EQ(Flatten(cfg), kDefaultsOnly);
  EXPECT_EQ(Flatten(MustLoad("c.env", "server.port=8080\nPORT=1\nserver.x.y=2\n")), kDefaultsOnly);
  EXPECT_EQ(Flatten(MustLoad("c.json", R"({"server": {"port": 8080}, "x": null})")),
            kDefaultsOnly);
}

TEST_F(ConfigTest, TrustedProxiesTakeAListOrCommaSeparatedText) {
  using V = std::vector<std::string>;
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
  for (const auto& [name, content, want] : cases) {
    EXPECT_EQ(MustLoad(name, content).Server.TrustedProxies, want) << content;
  }
  auto r = Load(Write("c.yaml", "server: {trusted_proxies: [[10.0.0.1]]}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "'server.trusted_proxies' expected a list of texts, got a list");
  r = Load(Write("c.yaml", "server: {trusted_proxies: {a: b}}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "'server.trusted_proxies' expected a list of texts, got a map");
}

TEST_F(ConfigTest, DotenvLineSyntax) {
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
  for (const auto& [content, want] : cases) {
    EXPECT_EQ(MustLoad("c.env", content).JWT.Secret, want) << content;
  }
}

TEST_F(ConfigTest, ErrorsNameTheirCause) {
  fs::create_directory(dir_ + "/d.yaml");
  Write("c.ini", "[server]\nport=8080\n");
  struct Case {
    std::string path;
    std::string content;  // written to path when not empty
    std::string error;    // exact text, or a prefix ending in "..."
  };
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
    EXPECT_EQ(Flatten(MustLoad(name, "")).substr(0, 14), "server.port=0\n") << name;
  }
}

// The shipped file: every key present, secrets only placeholders, local values.
TEST_F(ConfigTest, ShippedFileHasEveryKeyAndNoSecrets) {
  const std::string path = std::string(SOURCE_DIR) + "/configs/config.yaml";
  auto r = Load(path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Config& c = r.value();
  EXPECT_EQ(c.Server.Port, 8080);
  EXPECT_EQ(c.Server.LogLevel, "info");
  EXPECT_EQ(c.Server.Timezone, "Asia/Shanghai");
  EXPECT_EQ(c.JWT.Secret, "jwt-placeholder-replace-me-please");
  EXPECT_EQ(c.Admin.Password, "");
  EXPECT_EQ(c.Game.Password, "");
  EXPECT_EQ(c.Redis.Password, "");
  EXPECT_EQ(c.InitAdmin.Password, "");
  EXPECT_EQ(c.Ingest.AppKey, "");

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto tree = ParseYAML(text.str());
  ASSERT_TRUE(tree.ok());
  std::istringstream keys(kDefaultsOnly);
  for (std::string line; std::getline(keys, line);) {
    const std::string key = line.substr(0, line.find('='));
    const std::string section = key.substr(0, key.find('.'));
    const std::string name = key.substr(key.find('.') + 1);
    bool found = false;
    for (const auto& [s, sec] : tree->members) {
      for (const auto& [k, v] : sec.members) found |= (s == section && k == name);
    }
    EXPECT_TRUE(found) << key;
  }
}

}  // namespace
}  // namespace internal::config

// End-to-end fixture: configuration files for the real server, and raw HTTP exchanges.
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "internal/database/database.h"

namespace tests::support {

using namespace std::chrono_literals;

// Returns early when the base fixture skipped, and skips when no test Redis is configured. It then
// creates this test's game database and picks a port for the server.
void ServerProcessTest::SetUp() {
  MySQLTest::SetUp();
  if (IsSkipped()) return;
  if (!internal::database::testing::TestRedis()) GTEST_SKIP() << "TEST_REDIS_ADDR not set";
  game_ = CreateDatabase();
  port_ = FreePort();
  // Each server starts on an empty Redis: sign-in failures, rate-limit counts and caches of
  // earlier tests, all from this same address, would otherwise count against this one.
  auto redis = pkg::redis::New(internal::database::RedisOptions(
      *internal::database::testing::TestRedis()));
  ASSERT_TRUE(redis.ok()) << redis.error().text();
  // FLUSHDB clears only the selected database on that Redis. The client is closed before the
  // assertion, since a failing ASSERT returns from SetUp.
  auto flushed = redis.value()->Do({"FLUSHDB"});
  redis.value()->Close();
  ASSERT_TRUE(flushed.ok()) << flushed.error().text();
}

// db renders one MySQL config as indented YAML keys: admin_db from the base fixture's config() and
// game_db from this test's database. A non-empty server_section is emitted instead of the default
// port line, so it must carry its own port and final newline. extra is appended after the jwt
// block.
std::string ServerProcessTest::WriteConfig(const std::string& server_section,
                                           const std::string& extra) {
  auto db = [](const internal::config::MySQLConfig& c) {
    std::ostringstream o;
    o << "  host: " << c.Host << "\n  port: " << c.Port << "\n  database: " << c.Database
      << "\n  username: \"" << c.Username << "\"\n  password: \"" << c.Password << "\"\n";
    return o.str();
  };
  const auto redis = *internal::database::testing::TestRedis();
  std::ostringstream y;
  y << "server:\n"
    << (server_section.empty() ? "  port: " + std::to_string(port_) + "\n" : server_section)
    << "admin_db:\n" << db(config()) << "game_db:\n" << db(game_)
    << "redis:\n  addr: " << redis.Addr << "\n  password: \"" << redis.Password << "\"\n"
    << "jwt:\n  secret: e2e-secret-of-enough-length\n  expire_hours: 1\n"
    << extra;
  return WriteTempFile("config.yaml", y.str());
}

// Any args in opts are replaced by the config flag. The server counts as up once its line of '='
// appears on stdout within 30 s. On failure the returned nullptr drops the Process, whose
// destructor kills the child.
std::unique_ptr<Process> ServerProcessTest::Start(const std::string& config_path,
                                                  Process::Options opts) {
  opts.args = {"-config", config_path};
  auto p = std::make_unique<Process>(opts);
  if (!p->WaitForOutput("==============================\n", 30s)) {
    ADD_FAILURE() << "server did not come up:\n" << p->Stdout() << p->Stderr();
    return nullptr;
  }
  return p;
}

// connect is tried up to 100 times, 20 ms apart (about 2 s), with a new socket after each failure.
// shutdown(SHUT_WR) marks the end of the request, and the reply, including status line and
// headers, is read until the server closes.
std::string HttpExchange(int port, const std::string& raw_request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The banner is written before the listener is up: retry briefly.
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected) {
      ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::usleep(20000);
    }
  }
  if (!connected) {
    ::close(fd);
    return "";
  }
  (void)::send(fd, raw_request.data(), raw_request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::close(fd);
  return reply;
}

}  // namespace tests::support

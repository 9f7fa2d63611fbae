// The real server against the test MariaDB and Redis: start-up lines, banner, signals, stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using tests::support::HttpExchange;
using tests::support::Process;
using tests::support::ServerProcessTest;
using tests::support::WriteTempFile;

// A connection that has sent a request head and part of its body: a request in progress.
class PendingRequest {
 public:
  // Sends a head that declares a 10-byte body but only 3 bytes of it ("abc"), so the server holds
  // the request open waiting for 7 more. Send("defghij") later supplies exactly those 7.
  explicit PendingRequest(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ok_ records whether connect succeeded. The request is still sent either way, and
    // StartRequest turns a false ok() into nullptr.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    Send("POST /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 10\r\n\r\nabc");
  }
  // Closing on destruction ends the connection from the client side, including the request the
  // deadline test never completes.
  ~PendingRequest() { ::close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL keeps a send on a connection the server already closed from raising SIGPIPE in
  // the test process. The result is ignored because a lost send shows up later as a missing reply.
  void Send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  std::string ReadAll() {
    std::string reply;
    char buf[4096];
    // Reads until recv returns 0 (the server closed, which Connection: close asks for) or fails.
    // The reply is whatever arrived before that.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    return reply;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Records a non-fatal failure when the needle is absent and still returns npos. npos compares
// greater than any found position, so an ordering check on a missing line gives a wrong order
// rather than a crash.
size_t Pos(const std::string& text, const std::string& needle) {
  const size_t p = text.find(needle);
  EXPECT_NE(p, std::string::npos) << "missing: " << needle;
  return p;
}

// Fixture that opens a request the server has started reading but cannot finish, for the
// graceful-stop tests.
class LifecycleTest : public ServerProcessTest {
 protected:
  // A request in progress on the running server; nullptr when it could not be opened.
  std::unique_ptr<PendingRequest> StartRequest() {
    // The listener is up once a plain request gets an answer.
    if (HttpExchange(port(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n").empty()) {
      // No answer to a plain request means the listener never came up, so there is nothing to hold
      // open.
      return nullptr;
    }
    auto req = std::make_unique<PendingRequest>(port());
    if (!req->ok()) return nullptr;
    // Without this pause the signal could arrive before the server has read the head, and the
    // connection would not yet count as a running request.
    std::this_thread::sleep_for(200ms);  // let the server read the head
    return req;
  }
};

// SIGTERM after one served request must give exit code 0 and every start-up and stop line in
// order.
TEST_F(LifecycleTest, StartsInOrderServesAndStopsOnSigterm) {
  auto p = Start(WriteConfig());
  ASSERT_TRUE(p);
  const std::string health =
      HttpExchange(port(), "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(health.find("200 OK"), std::string::npos) << health;
  EXPECT_NE(health.find("{\"status\":\"ok\"}"), std::string::npos) << health;

  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(15s), 0) << p->Stdout();
  const std::string out = p->Stdout();
  // The start-up and stop lines, in this order.
  size_t at = 0;
  for (const std::string& line : std::vector<std::string>
       {"\tINFO\t========== 服务启动 ==========\n", "\tINFO\tAdminDB 已连接\n",
        "\tINFO\tGameDB 已连接\n", "\tINFO\tDashboardDB 已连接\n", "\tINFO\tRedis 已连接\n",
        "\tINFO\t[OK] Admin DB 表结构已同步\n", "\tINFO\t[OK] Game DB 表结构已同步\n",
        "\tINFO\t---------- 服务就绪 ----------\n",
        "\tINFO\t[OK] HTTP API: :" + std::to_string(port()) + "\n",
        "\tINFO\t==============================\n",
        "\tINFO\tShutting down server...\t{\"signal\": \"received\"}\n",
        "\tINFO\tServer stopped\n"}) {
    // The search starts at the previous match, so a line found only earlier in the output counts
    // as out of order.
    const size_t p2 = out.find(line, at);
    ASSERT_NE(p2, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    // at is set to the match's start, not its end, so a later line that overlaps is still
    // accepted.
    at = p2;
  }
  // Stdout is a pipe here, so not one ESC byte (0x1b) may appear in it.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "escape codes on a pipe";
  EXPECT_EQ(out.find("HTTP server shutdown error"), std::string::npos);
}

// The first SIGINT starts the stop. A further SIGINT and a SIGTERM must not end the process while
// the half-sent request is still open.
TEST_F(LifecycleTest, StopWaitsForRunningRequestAndIgnoresSecondSignal) {
  auto p = Start(WriteConfig());
  ASSERT_TRUE(p);
  auto pending = StartRequest();
  ASSERT_TRUE(pending);
  PendingRequest& req = *pending;

  p->Signal(SIGINT);
  ASSERT_TRUE(p->WaitForOutput("Shutting down server...", 5s)) << p->Stdout();
  p->Signal(SIGINT);  // a second Ctrl-C must not cut the stop short
  p->Signal(SIGTERM);
  // 500 ms is enough for a process that obeyed the extra signals to have exited, so a
  // still-running process here shows they were ignored.
  std::this_thread::sleep_for(500ms);
  // Wait with a zero timeout only polls; it has no value while the process still runs.
  EXPECT_FALSE(p->Wait(0ms).has_value()) << "ended before the running request finished";
  EXPECT_EQ(p->Stdout().find("Server stopped"), std::string::npos);

  // The 7 bytes complete the declared 10-byte body ("abc" + "defghij"), so the server answers and
  // can then finish stopping.
  req.Send("defghij");  // the request completes and gets its answer
  EXPECT_NE(req.ReadAll().find("HTTP/1.1 200"), std::string::npos);
  // Only now may the process end, and it must end with 0 and the "Server stopped" line.
  ASSERT_EQ(p->Wait(15s), 0) << p->Stdout();
  EXPECT_NE(p->Stdout().find("\tINFO\tServer stopped\n"), std::string::npos);
  EXPECT_EQ(p->Stdout().find("HTTP server shutdown error"), std::string::npos);
}

// A request that never completes holds the stop until the server's deadline. The stop then logs an
// ERROR line before "Server stopped" and still exits 0.
TEST_F(LifecycleTest, RequestOutlivingDeadlineIsReportedAndExitIsStillZero) {
  auto p = Start(WriteConfig());
  ASSERT_TRUE(p);
  auto pending = StartRequest();  // never completed
  ASSERT_TRUE(pending);
  const auto begin = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(20s), 0) << p->Stdout();
  // At least 9 s must pass, showing the server waited on the open request rather than stopping at
  // once.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 9s);
  const std::string out = p->Stdout();
  EXPECT_LT(Pos(out, "\tERROR\tHTTP server shutdown error\t{\"error\": "),
            Pos(out, "\tINFO\tServer stopped\n"));
}

// Binding the server's port first and listening on it makes the server's own listen fail. That
// must give exit code 1 and a FATAL line, and no "Server stopped" line.
TEST_F(LifecycleTest, PortTakenExitsOneWithFatalLine) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port()));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Process runs the executable straight away, and Wait collects its exit.
  Process p({.args = {"-config", WriteConfig()}});
  const auto code = p.Wait(30s);
  ::close(fd);
  ASSERT_EQ(code, 1) << p.Stdout();
  EXPECT_NE(p.Stdout().find("\tFATAL\tHTTP server error\t{\"error\": "), std::string::npos)
      << p.Stdout();
  EXPECT_EQ(p.Stdout().find("Server stopped"), std::string::npos);
}

// A certificate alone or a key alone leaves the server on plain HTTP. Only both together switch
// the banner and the listener to HTTPS.
TEST_F(LifecycleTest, HttpsOnlyWithBothCertAndKey) {
  const std::string cert = WriteTempFile("cert.pem", "");
  // The directory part of the temp path, up to the last '/'. The generated key and certificate and
  // the curl result file all go there.
  const std::string dir = cert.substr(0, cert.rfind('/'));
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                          "-keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  // openssl writes a self-signed pair; its output goes to dir/cert.pem, replacing the empty temp
  // file.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  struct Case {
    std::string cert, key, scheme;
  };
  const Case cases[] = {{cert, "", "HTTP"}, {"", dir + "/key.pem", "HTTP"},
                        {cert, dir + "/key.pem", "HTTPS"}};
  for (const Case& c : cases) {
    // Builds the server section with the test's port and the case's cert and key paths, quoted so
    // an empty path stays an empty string.
    const std::string server = "  port: " + std::to_string(port()) + "\n  tls_cert: \"" + c.cert +
                               "\"\n  tls_key: \"" + c.key + "\"\n";
    auto p = Start(WriteConfig(server));
    ASSERT_TRUE(p);
    EXPECT_NE(p->Stdout().find("\t[OK] " + c.scheme + " API: :" + std::to_string(port()) + "\n"),
              std::string::npos)
        << p->Stdout();
    // The banner comes before the listener is up: a refused connection is tried again.
    const std::string curl = "curl -s --retry 10 --retry-delay 1 --retry-connrefused -o /dev/null -w '%{http_code}' -k " +
                             std::string(c.scheme == "HTTPS" ? "https" : "http") +
                             "://127.0.0.1:" + std::to_string(port()) + "/health > " + dir +
                             "/code";
    // curl writes only the HTTP status code into dir/code. -k accepts the self-signed certificate.
    EXPECT_EQ(std::system(curl.c_str()), 0);
    std::ifstream code(dir + "/code");
    std::string status;
    code >> status;
    // The file holds e.g. "200" when /health answered over the case's scheme.
    EXPECT_EQ(status, "200") << c.scheme;
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(15s), 0);
  }
}

// While a dependency check is still retrying, SIGTERM must end the process within 5 s with 128 +
// SIGTERM and without the graceful "Shutting down" line.
TEST_F(LifecycleTest, SignalDuringDependencyRetryEndsAtOnce) {
  // Nothing listens on the admin database's port: the check keeps retrying.
  const std::string extra = "admin_db:\n  host: 127.0.0.1\n  port: " +
                            std::to_string(tests::support::FreePort()) +
                            "\n  database: x\n  username: x\n";
  // The extra section points admin_db at a free port where nothing listens.
  Process p({.args = {"-config", WriteConfig("", extra)}});
  ASSERT_TRUE(p.WaitForOutput("AdminDB 连接失败，正在重试...", 15s)) << p.Stdout();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(5s), 128 + SIGTERM) << p.Stdout();
  EXPECT_EQ(p.Stdout().find("Shutting down"), std::string::npos);
}

// At warn level, WARN lines (here the empty JWT secret warning) are kept and not one INFO line is
// printed.
TEST_F(LifecycleTest, WarnLevelKeepsWarningsAndDropsInfo) {
  const std::string server = "  port: " + std::to_string(port()) + "\n  log_level: warn\n";
  Process p({.args = {"-config", WriteConfig(server, "jwt:\n  secret: \"\"\n")}});
  ASSERT_TRUE(p.WaitForOutput("[!!] init_admin 未配置", 30s)) << p.Stdout();
  // The server must still serve while it prints only warnings.
  ASSERT_FALSE(HttpExchange(port(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n").empty());
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(15s), 0);
  const std::string out = p.Stdout();
  EXPECT_NE(out.find("\tWARN\t[!!] JWT Secret: 使用默认值或为空，生产环境必须修改 jwt.secret\n"),
            std::string::npos) << out;
  // Any "\tINFO\t" in the output would mean info lines leaked through the warn level.
  EXPECT_EQ(out.find("\tINFO\t"), std::string::npos) << out;
}

// Port 0 is passed on to the system; the banner prints the configured value ":0", not the port
// that was chosen.
TEST_F(LifecycleTest, PortZeroLetsTheSystemChoose) {
  Process p({.args = {"-config", WriteConfig("  port: 0\n")}});
  ASSERT_TRUE(p.WaitForOutput("\t[OK] HTTP API: :0\n", 30s)) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s), 0);
}

}  // namespace

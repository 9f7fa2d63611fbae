// The transport over real loopback sockets: keep-alive, body limits, worker pool, TLS, shutdown.
#include "pkg/httpx/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/httpx/testing/raw_client.h"

namespace pkg::httpx {
namespace {

using testing::Fetch;
using testing::RawConn;
using namespace std::chrono_literals;

// Blocks the requests that reach it until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  bool WaitInside(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// /hold blocks on the gate (worker pool); /upload keeps at most 16 bytes; others echo.
class TestHandler : public Handler {
 public:
  explicit TestHandler(Gate* gate) : gate_(gate) {}
  Plan Route(const Request& head) const override {
    Plan p;
    p.blocking = head.path == "/hold";
    if (head.path == "/upload") p.body_limit = 16;
    return p;
  }
  Response Serve(const Plan&, Request req) const override {
    Response r;
    r.status = 200;
    r.headers.Set("Content-Type", "text/plain");
    if (req.path == "/hold") gate_->Enter();
    if (req.path == "/inject") r.headers.Set("X-Note", "a\r\nSet-Cookie: stolen=1");
    if (req.path == "/upload") {
      r.status = req.body_too_large ? 413 : 200;
      r.body = req.body_too_large ? "too large" : "got " + req.body;
    } else {
      r.body = req.method + " " + req.path + " from " + req.client_ip;
    }
    return r;
  }

 private:
  Gate* gate_;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    opts.io_threads = 1;
    opts.worker_threads = 2;
    server_ = std::make_unique<Server>(opts, std::make_shared<TestHandler>(&gate_));
    auto err = server_->Listen();
    ASSERT_TRUE(err.ok()) << err.text();
    port_ = server_->Port();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  errors::Error Stop(std::chrono::milliseconds deadline = 5s) {
    auto err = server_->Shutdown(deadline);
    EXPECT_TRUE(serving_.get().Is(ErrServerClosed));
    return err;
  }
  void TearDown() override {
    gate_.Open();
    if (serving_.valid()) Stop();
  }
  static std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
  }

  Gate gate_;
  std::unique_ptr<Server> server_;
  std::future<errors::Error> serving_;
  int port_ = 0;
};

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Start();
  RawConn c;
  ASSERT_TRUE(c.Connect(port_));
  for (std::string path : {"/a", "/b", "/c"}) {
    ASSERT_TRUE(c.Send(Get(path)));
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, "GET " + path + " from 127.0.0.1");
  }
  // HEAD: the length of the body it would get, and no body, so the next reply stays aligned.
  ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/after")));
  auto head = c.Read(std::chrono::seconds(5), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), std::to_string(std::string("HEAD /h from 127.0.0.1").size()));
  EXPECT_EQ(head->body, "");
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after from 127.0.0.1");
  // Two pipelined requests are answered in order.
  ASSERT_TRUE(c.Send(Get("/one") + Get("/two")));
  auto one = c.Read(), two = c.Read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "GET /one from 127.0.0.1");
  EXPECT_EQ(two->body, "GET /two from 127.0.0.1");
  EXPECT_FALSE(c.PeerClosed(100ms));

  // HTTP/1.0 without keep-alive: closed after the reply.
  RawConn old;
  ASSERT_TRUE(old.Connect(port_));
  ASSERT_TRUE(old.Send("GET /x HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old.Read());
  EXPECT_TRUE(old.PeerClosed(2s));
}

TEST_F(ServerTest, DecodedPathAndBadTargets) {
  Start();
  auto r = Fetch(port_, Get("/a%20b/%E4%B8%AD"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /a b/中 from 127.0.0.1");
  r = Fetch(port_, Get("/bad%zz"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  r = Fetch(port_, Get("/big", "X-Big: " + std::string(70000, 'x') + "\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST_F(ServerTest, HeaderValueWithLineBreakIsDropped) {
  Start();
  auto r = Fetch(port_, Get("/inject"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("set-cookie"), "");
  EXPECT_EQ(r->Header("x-note"), "");
  EXPECT_EQ(r->Header("content-type"), "text/plain");
}

TEST_F(ServerTest, BodyLimit) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closed;
  };
  const std::string post = "POST /upload HTTP/1.1\r\nHost: t\r\n";
  const Case cases[] = {
      {"within the limit", post + "Content-Length: 16\r\n\r\n0123456789abcdef", 200, "got 0123456789abcdef", false},
      {"declared length over the limit", post + "Content-Length: 17\r\n\r\n0123456789abcdefg", 413, "too large", true},
      {"chunked over the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n", 413, "too large", true},
      {"chunked within the limit", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "got abc", false},
      {"other routes keep the default limit", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" +
                                                  std::string(100, 'z'), 200, "POST /echo from 127.0.0.1", false},
  };
  for (const auto& c : cases) {
    RawConn conn;
    ASSERT_TRUE(conn.Connect(port_));
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(conn.PeerClosed(c.closed ? 2s : 100ms), c.closed) << c.name;
  }
}

TEST_F(ServerTest, ExpectContinue) {
  Start();
  RawConn c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();  // skips the interim 100
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got abc");
  // Too large: the final answer comes at once, without asking for the body.
  RawConn big;
  ASSERT_TRUE(big.Connect(port_));
  ASSERT_TRUE(big.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"));
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST_F(ServerTest, BlockingChainDoesNotHoldOtherConnections) {
  Start();
  RawConn held;
  ASSERT_TRUE(held.Connect(port_));
  ASSERT_TRUE(held.Send(Get("/hold")));
  ASSERT_TRUE(gate_.WaitInside(1));
  // One network thread, a chain parked on a worker: other connections are still served.
  auto r = Fetch(port_, Get("/fast"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /fast from 127.0.0.1");
  gate_.Open();
  r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /hold from 127.0.0.1");
}

TEST_F(ServerTest, GracefulShutdownWaitsForRunningRequest) {
  Start();
  RawConn idle, held;
  ASSERT_TRUE(idle.Connect(port_));
  ASSERT_TRUE(idle.Send(Get("/warm")));
  ASSERT_TRUE(idle.Read());
  ASSERT_TRUE(held.Connect(port_));
  ASSERT_TRUE(held.Send(Get("/hold")));
  ASSERT_TRUE(gate_.WaitInside(1));

  auto stopping = std::async(std::launch::async, [&] { return server_->Shutdown(10s); });
  EXPECT_TRUE(idle.PeerClosed(2s)) << "idle keep-alive connections are closed";
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout) << "waits for the running request";
  RawConn late;
  EXPECT_FALSE(late.Connect(port_) && late.Send(Get("/late")) && late.Read(1s)) << "no new requests";

  gate_.Open();
  auto r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(stopping.get().ok());
  EXPECT_TRUE(serving_.get().Is(ErrServerClosed));
}

TEST_F(ServerTest, ShutdownDeadlinePassesWithRequestRunning) {
  Start();
  RawConn held;
  ASSERT_TRUE(held.Connect(port_));
  ASSERT_TRUE(held.Send(Get("/hold")));
  ASSERT_TRUE(gate_.WaitInside(1));
  auto err = server_->Shutdown(200ms);
  EXPECT_TRUE(err.Is(ErrShutdownDeadline)) << err.text();
  EXPECT_TRUE(serving_.get().Is(ErrServerClosed));
  gate_.Open();
}

TEST_F(ServerTest, ClientAddressFromTrustedProxyAndIPv6Peer) {
  ServerOptions opts;
  opts.trusted_proxies = {"127.0.0.0/8"};
  Start(opts);
  auto r = Fetch(port_, Get("/ip", "X-Forwarded-For: 203.0.113.9, 127.0.0.2\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /ip from 203.0.113.9");
  RawConn v6;
  if (v6.Connect(port_, "::1")) {
    ASSERT_TRUE(v6.Send(Get("/ip", "X-Forwarded-For: 203.0.113.9\r\n")));
    r = v6.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /ip from ::1") << "::1 is not trusted";
  }
}

TEST(ServerListen, Errors) {
  auto handler = std::make_shared<TestHandler>(nullptr);
  Server first({}, handler);
  ASSERT_TRUE(first.Listen().ok());

  ServerOptions taken;
  taken.port = first.Port();
  Server second(taken, handler);
  auto err = second.Listen();
  EXPECT_NE(err.text().find("in use"), std::string::npos) << err.text();

  // A port past 65535 must fail rather than wrap around to 65536 less.
  for (int64_t port : {int64_t{70000}, int64_t{-1}, int64_t{1} << 32}) {
    ServerOptions out_of_range;
    out_of_range.port = port;
    err = Server(out_of_range, handler).Listen();
    EXPECT_NE(err.text().find("invalid port"), std::string::npos) << port << ": " << err.text();
  }

  ServerOptions bad_cert;
  bad_cert.tls_cert = "/nonexistent/cert.pem";
  bad_cert.tls_key = "/nonexistent/key.pem";
  EXPECT_TRUE(Server(bad_cert, handler).Listen().failed());

  ServerOptions bad_proxy;
  bad_proxy.trusted_proxies = {"10.0.0.0/40"};
  err = Server(bad_proxy, handler).Listen();
  EXPECT_NE(err.text().find("invalid trusted proxy"), std::string::npos) << err.text();

  // Only one of the two TLS files: plain HTTP.
  ServerOptions half;
  half.tls_cert = "/nonexistent/cert.pem";
  Server plain(half, handler);
  EXPECT_TRUE(plain.Listen().ok());
  EXPECT_FALSE(plain.TLS());
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(ServerTest, HTTPSFromPEMFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("frame-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
      " -out " + cert + " 2>/dev/null");
  ASSERT_TRUE(std::filesystem::exists(cert));

  ServerOptions opts;
  opts.tls_cert = cert;
  opts.tls_key = key;
  Start(opts);
  EXPECT_TRUE(server_->TLS());
  std::string base = "https://127.0.0.1:" + std::to_string(port_);
  // Two URLs in one curl run share one kept-alive TLS connection.
  std::string out = Shell("curl -sk --max-time 5 -w ' %{num_connects}\\n' " + base + "/one " + base + "/two");
  EXPECT_EQ(out, "GET /one from 127.0.0.1 1\nGET /two from 127.0.0.1 0\n");
  // Plain HTTP to the TLS port gets no HTTP reply.
  auto r = Fetch(port_, Get("/plain"));
  EXPECT_FALSE(r && r->status == 200);
  // A peer that never starts its handshake does not hold up a graceful stop.
  RawConn silent;
  ASSERT_TRUE(silent.Connect(port_));
  EXPECT_TRUE(Stop(3s).ok());
  EXPECT_TRUE(silent.PeerClosed(1s));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pkg::httpx

// The transport over real loopback sockets: keep-alive, body limits, framing, worker pool, TLS,
// time limits on slow peers, shedding near the file limit, shutdown.
#include "pkg/httpx/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/httpx/testing/raw_client.h"
#include "tests/support/process.h"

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

// What the streamed bodies of /stream did: sources alive, pieces made, and on which threads.
struct StreamLog {
  std::atomic<int> live{0};
  std::atomic<int> pieces{0};
  std::atomic<bool> on_network_thread{false};
  std::thread::id network_thread;
};
StreamLog stream_log;

// `count` pieces of "piece N;" (0: without end, each 64 KiB), then the end or, with `fail`, a
// failure.
class CountingSource : public BodySource {
 public:
  CountingSource(int count, bool fail) : count_(count), fail_(fail) { ++stream_log.live; }
  ~CountingSource() override { --stream_log.live; }
  Step Next(std::string& out) override {
    if (std::this_thread::get_id() == stream_log.network_thread) stream_log.on_network_thread = true;
    const int n = ++made_;
    ++stream_log.pieces;
    if (count_ == 0) {
      out.assign(64 << 10, 'x');
      return Step::kMore;
    }
    out = "piece " + std::to_string(n) + ";";
    if (n < count_) return Step::kMore;
    return fail_ ? Step::kFailed : Step::kEnd;
  }

 private:
  int count_;
  bool fail_;
  int made_ = 0;
};

// /hold and /stall block on the gate, /work runs on the worker pool; /upload keeps at most 16 bytes,
// /big 8 MiB; others echo.
class TestHandler : public Handler {
 public:
  explicit TestHandler(Gate* gate) : gate_(gate) {}
  Plan Route(const Request& head) const override {
    Plan p;
    p.blocking = head.path == "/hold" || head.path == "/work";
    // /stall blocks on the gate too, but on the network thread.
    if (head.path == "/upload") p.body_limit = 16;
    if (head.path == "/big") p.body_limit = 8 << 20;
    return p;
  }
  Response Serve(const Plan&, Request req) const override {
    Response r;
    r.status = 200;
    r.headers.Set("Content-Type", "text/plain");
    if (req.path == "/hold" || req.path == "/stall") gate_->Enter();
    if (req.path == "/stream") {
      // Made on the network thread (the route is not blocking); its pieces must not be.
      stream_log.network_thread = std::this_thread::get_id();
      const std::string q = req.raw_query;
      r.stream = std::make_shared<CountingSource>(q == "endless" ? 0 : 3, q == "fail");
      return r;
    }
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

// A self-signed certificate and its key, made once per run.
struct TestCert {
  std::filesystem::path dir;
  std::string cert, key;
  TestCert() {
    dir = std::filesystem::temp_directory_path() / ("frame-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
          " -out " + cert + " 2>/dev/null");
  }
  ~TestCert() { std::filesystem::remove_all(dir); }
  static const TestCert& Get() {
    static const TestCert kCert;
    return kCert;
  }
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

// A streamed body goes out in chunks made on the workers, and the connection serves the next
// request after the last one; HTTP/1.0 gets the bytes up to the close.
TEST_F(ServerTest, StreamedBodyIsChunkedAndMadeOffTheNetworkThread) {
  Start();
  stream_log.on_network_thread = false;
  RawConn c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(c.Send(Get("/stream")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r->Header("content-length"), "");
  EXPECT_EQ(r->body, "piece 1;piece 2;piece 3;");
  EXPECT_FALSE(stream_log.on_network_thread) << "a piece was made on the network thread";
  ASSERT_TRUE(c.Send(Get("/after")));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after from 127.0.0.1");

  RawConn old;
  ASSERT_TRUE(old.Connect(port_));
  ASSERT_TRUE(old.Send("GET /stream HTTP/1.0\r\n\r\n"));
  std::string raw = old.ReadBytes(1 << 20, 5s);
  EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\npiece 1;piece 2;piece 3;")) << raw;
  EXPECT_EQ(stream_log.live, 0);
}

// A source that fails mid-way: the client sees the body cut short (no last chunk), never a
// complete-looking reply.
TEST_F(ServerTest, FailedStreamClosesWithoutTheLastChunk) {
  Start();
  RawConn c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(c.Send(Get("/stream?fail")));
  EXPECT_FALSE(c.Read(3s));
  EXPECT_TRUE(c.PeerClosed(2s));
  EXPECT_EQ(stream_log.live, 0);
}

// A client that goes away mid-stream: pieces stop being made, the source is released and the
// server stops at once, with nothing left running.
TEST_F(ServerTest, ClientGoneMidStreamReleasesTheSource) {
  Start();
  {
    RawConn c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.Send(Get("/stream?endless")));
    ASSERT_GE(c.ReadBytes(256 << 10).size(), size_t{256 << 10});
    ASSERT_EQ(stream_log.live, 1);
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (stream_log.live != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stream_log.live, 0) << "the source outlived its connection";
  const int made = stream_log.pieces;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stream_log.pieces, made) << "pieces still made for a closed connection";
  EXPECT_TRUE(Stop(2s).ok()) << "the stream still counted as a running request";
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

// A request already sent on a kept-alive connection, but not yet read when the stop begins, is
// in flight: it is answered, not dropped with the idle connections.
TEST_F(ServerTest, ShutdownServesRequestAlreadySentOnIdleConnection) {
  Start();
  RawConn kept, staller;
  ASSERT_TRUE(kept.Connect(port_));
  ASSERT_TRUE(kept.Send(Get("/warm")));
  ASSERT_TRUE(kept.Read());
  // The only network thread is held, so the next request stays unread in the socket.
  ASSERT_TRUE(staller.Connect(port_));
  ASSERT_TRUE(staller.Send(Get("/stall")));
  ASSERT_TRUE(gate_.WaitInside(1));
  ASSERT_TRUE(kept.Send(Get("/second")));
  std::this_thread::sleep_for(50ms);
  auto stopping = std::async(std::launch::async, [&] { return server_->Shutdown(5s); });
  std::this_thread::sleep_for(100ms);
  gate_.Open();

  auto r = kept.Read();
  ASSERT_TRUE(r) << "the request sent before the stop got no answer";
  EXPECT_EQ(r->body, "GET /second from 127.0.0.1");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(kept.PeerClosed(2s));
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

TEST_F(ServerTest, HTTPSFromPEMFiles) {
  const auto& cert = TestCert::Get();
  ASSERT_TRUE(std::filesystem::exists(cert.cert));

  ServerOptions opts;
  opts.tls_cert = cert.cert;
  opts.tls_key = cert.key;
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
}


// Short limits, so that the tests wait fractions of a second.
ServerOptions ShortLimits() {
  ServerOptions opts;
  opts.head_timeout = 300ms;
  opts.idle_timeout = 2s;
  opts.tls_handshake_timeout = 300ms;
  opts.body_min_rate = 2000;
  opts.body_grace = 300ms;
  return opts;
}

ServerOptions WithTLS(ServerOptions opts, bool tls) {
  if (tls) {
    opts.tls_cert = TestCert::Get().cert;
    opts.tls_key = TestCert::Get().key;
  }
  return opts;
}

// Sends `data` a byte at a time, one every `every`, over and over; true once the server has
// closed the connection, false when it is still open after `limit`.
bool ClosedWhileTrickling(RawConn& c, const std::string& data, std::chrono::milliseconds every,
                          std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    if (!c.Send(std::string(1, data[i % data.size()]))) return true;
    if (c.PeerClosed(every)) return true;
  }
  return false;
}

class SlowPeerTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool tls() const { return GetParam(); }
  RawConn Open() {
    RawConn c;
    EXPECT_TRUE(tls() ? c.ConnectTLS(port_) : c.Connect(port_));
    return c;
  }
};

TEST_P(SlowPeerTest, HeadsAndIdleConnectionsAreTimed) {
  Start(WithTLS(ShortLimits(), tls()));
  {
    RawConn silent = Open();
    EXPECT_FALSE(silent.PeerClosed(100ms)) << "closed before the head limit";
    EXPECT_TRUE(silent.PeerClosed(2s)) << "a new connection that sends nothing";
  }
  {
    RawConn trickle = Open();
    ASSERT_TRUE(trickle.Send("GET /a HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_TRUE(ClosedWhileTrickling(trickle, "X-Pad: 0123456789\r\n", 20ms, 2s))
        << "bytes that never complete the head do not extend it";
  }
  {
    RawConn idle = Open();
    ASSERT_TRUE(idle.Send(Get("/a")));
    ASSERT_TRUE(idle.Read());
    EXPECT_FALSE(idle.PeerClosed(800ms)) << "between requests the idle limit applies, not the head limit";
    ASSERT_TRUE(idle.Send(Get("/b")));
    ASSERT_TRUE(idle.Read()) << "still usable";
    EXPECT_TRUE(idle.PeerClosed(4s)) << "idle past the idle limit";
  }
  {
    RawConn second = Open();
    ASSERT_TRUE(second.Send(Get("/a")));
    ASSERT_TRUE(second.Read());
    ASSERT_TRUE(second.Send("GET /b HTTP/1.1\r\n"));
    // Well inside the idle limit: the head limit runs from the next request's first byte.
    EXPECT_TRUE(ClosedWhileTrickling(second, "X-Pad: 0123456789\r\n", 20ms, 1500ms));
  }
}

TEST_P(SlowPeerTest, BodiesBelowTheMinimumRateAreClosed) {
  Start(WithTLS(ShortLimits(), tls()));
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const Case slow[] = {
      {"declared length", post + "Content-Length: 1000\r\n\r\n"},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n"},
  };
  for (const auto& c : slow) {
    RawConn conn = Open();
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    // 50 bytes a second against a minimum of 2000.
    EXPECT_TRUE(ClosedWhileTrickling(conn, "x", 20ms, 2s)) << c.name;
  }
  // Above the rate, a body may take longer than the grace.
  const std::string piece(500, 'y');
  const Case steady[] = {
      {"declared length", post + "Content-Length: 3000\r\n\r\n"},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : steady) {
    RawConn conn = Open();
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    bool chunked = std::string(c.name) == "chunked";
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(conn.Send(chunked ? "1f4\r\n" + piece + "\r\n" : piece)) << c.name;
      std::this_thread::sleep_for(100ms);
    }
    if (chunked) {
      ASSERT_TRUE(conn.Send("0\r\n\r\n"));
    }
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
  }
}

TEST_P(SlowPeerTest, RunningRequestIsNotTimed) {
  Start(WithTLS(ShortLimits(), tls()));
  RawConn held[2] = {Open(), Open()};
  ASSERT_TRUE(held[0].Send(Get("/hold")));
  ASSERT_TRUE(held[1].Send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(gate_.WaitInside(2));
  std::this_thread::sleep_for(2500ms);  // past every limit
  gate_.Open();
  for (auto& c : held) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(c.Send(Get("/after")));
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /after from 127.0.0.1");
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, SlowPeerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_F(ServerTest, UnfinishedTLSHandshakeIsClosed) {
  Start(WithTLS(ShortLimits(), true));
  RawConn silent;
  ASSERT_TRUE(silent.Connect(port_));
  EXPECT_FALSE(silent.PeerClosed(100ms)) << "closed before the handshake limit";
  EXPECT_TRUE(silent.PeerClosed(2s));
  // The start of a ClientHello record, then a byte at a time.
  RawConn partial;
  ASSERT_TRUE(partial.Connect(port_));
  ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  EXPECT_TRUE(ClosedWhileTrickling(partial, std::string(1, '\0'), 20ms, 2s));
}

TEST_F(ServerTest, FullServerClosesLongestIdleConnectionsFirst) {
  ServerOptions opts;
  opts.max_connections = 5;
  Start(opts);
  RawConn held;
  ASSERT_TRUE(held.Connect(port_));
  ASSERT_TRUE(held.Send(Get("/hold")));
  ASSERT_TRUE(gate_.WaitInside(1));
  RawConn idle_a, idle_b, silent, partial;
  for (RawConn* c : {&idle_a, &idle_b}) {
    ASSERT_TRUE(c->Connect(port_));
    ASSERT_TRUE(c->Send(Get("/warm")));
    ASSERT_TRUE(c->Read());
  }
  ASSERT_TRUE(silent.Connect(port_));
  ASSERT_TRUE(partial.Connect(port_));
  ASSERT_TRUE(partial.Send("GET /p HTTP/1.1\r\n"));

  // Each new connection past the limit closes one that waits on its peer: kept-alive idle
  // ones first, longest idle first, then unfinished heads, oldest first; never one whose
  // request runs. The newcomers here stop halfway through their heads.
  std::vector<RawConn> newcomers(4);
  std::vector<RawConn*> order{&idle_a, &idle_b, &silent, &partial, &newcomers[0]};
  for (size_t i = 0; i < order.size(); ++i) {
    RawConn* fresh = i < newcomers.size() ? &newcomers[i] : nullptr;
    RawConn last;
    if (fresh == nullptr) fresh = &last;
    ASSERT_TRUE(fresh->Connect(port_));
    if (fresh != &last) {
      ASSERT_TRUE(fresh->Send("GET /n HTTP/1.1\r\n"));
    } else {
      ASSERT_TRUE(fresh->Send(Get("/health")));
      auto r = fresh->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_TRUE(order[i]->PeerClosed(2s)) << i;
    for (size_t j = i + 1; j < order.size(); ++j) {
      EXPECT_FALSE(order[j]->PeerClosed(20ms)) << "step " << i << " closed " << j;
    }
  }
  for (size_t i = 1; i < newcomers.size(); ++i) EXPECT_FALSE(newcomers[i].PeerClosed(20ms)) << i;
  EXPECT_FALSE(held.PeerClosed(20ms));
  gate_.Open();
  auto r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, FullServerRefusesWhenEveryConnectionIsBusy) {
  ServerOptions opts;
  opts.max_connections = 2;
  Start(opts);
  RawConn busy[2];
  for (auto& c : busy) {
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.Send(Get("/hold")));
  }
  ASSERT_TRUE(gate_.WaitInside(2));
  // Nothing to close: the newcomer is turned away at once instead of waiting in the backlog.
  RawConn refused;
  ASSERT_TRUE(refused.Connect(port_));
  refused.Send(Get("/new"));
  EXPECT_TRUE(refused.PeerClosed(2s));
  gate_.Open();
  for (auto& c : busy) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(ServerTest, TransferEncodingMustEndInChunked) {
  ServerOptions tls_opts = WithTLS({}, true);
  struct Case {
    const char* name;
    std::string fields;  // the head's framing lines
    int status;          // 0: read as chunked
  };
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", 0},
      {"chunked in capitals with spaces", "Transfer-Encoding:  CHUNKED \r\n", 0},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"gzip", "Transfer-Encoding: gzip\r\n", 400},
      {"empty", "Transfer-Encoding: \r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"gzip then chunked on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"a length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"gzip and a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
  };
  // The body is a chunk holding the start of a request: read as anything but chunked, the rest
  // would become a second request.
  const std::string body = "e\r\nGET /smuggled \r\n0\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";
  for (bool tls : {false, true}) {
    Start(tls ? tls_opts : ServerOptions{});
    for (std::string path : {"/echo", "/%65cho", "/upload", "/work"}) {
      for (const auto& c : cases) {
        std::string name = std::string(tls ? "TLS " : "") + path + " " + c.name;
        RawConn conn;
        ASSERT_TRUE(tls ? conn.ConnectTLS(port_) : conn.Connect(port_)) << name;
        ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n" + body + next))
            << name;
        auto r = conn.Read();
        ASSERT_TRUE(r) << name;
        if (c.status != 0) {
          EXPECT_EQ(r->status, c.status) << name;
          EXPECT_EQ(r->Header("connection"), "close") << name;
          EXPECT_TRUE(conn.PeerClosed(2s)) << name;
          continue;
        }
        EXPECT_EQ(r->status, 200) << name;
        if (path == "/upload") {
          EXPECT_EQ(r->body, "got GET /smuggled ") << name;
        }
        r = conn.Read();
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->body, "GET /next from 127.0.0.1") << name;
      }
    }
    // HTTP/1.0 has no transfer codings: a message that claims one has unknowable framing.
    RawConn old;
    ASSERT_TRUE(tls ? old.ConnectTLS(port_) : old.Connect(port_));
    ASSERT_TRUE(old.Send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
    auto r = old.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(old.PeerClosed(2s));
    Stop();
  }
}

// Uploads (bodies over 1 MiB) fill at most three quarters of the cap: peers that declare them and
// never send them leave the rest to small bodies.
TEST_F(ServerTest, LargeBodiesLeaveAQuarterOfTheBodyCapToSmallOnes) {
  ServerOptions opts;
  opts.max_body_memory = 4 << 20;
  Start(opts);
  auto head = [](size_t n) {
    return "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  RawConn stalled;
  ASSERT_TRUE(stalled.Connect(port_));
  ASSERT_TRUE(stalled.Send(head(2 << 20)));
  std::this_thread::sleep_for(100ms);
  auto r = Fetch(port_, head(3 << 19));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503) << "a second upload would pass three quarters";
  r = Fetch(port_, head(1 << 20) + std::string(1 << 20, 's'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "a small body in the last quarter";
  EXPECT_EQ(server_->GetStats().refused_body_memory, 1u);
  EXPECT_EQ(server_->GetStats().refused_queue_full, 0u);
}

constexpr char kBusyEnvelope[] = R"({"code":503001,"message":"服务繁忙，请稍后重试"})";

std::string Post(const std::string& path, size_t length, const std::string& body = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + body;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ServerTest, FullWorkerQueueAnswers503AtOnce) {
  ServerOptions opts;
  opts.max_queued_requests = 1;
  Start(opts);  // two workers
  RawConn running[2], queued;
  for (auto& c : running) {
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.Send(Get("/hold")));
  }
  ASSERT_TRUE(gate_.WaitInside(2));
  ASSERT_TRUE(queued.Connect(port_));
  ASSERT_TRUE(queued.Send(Get("/hold")));
  std::this_thread::sleep_for(100ms);  // lets the network thread queue it

  // While every worker is held: refused at once, kept alive; one warn entry for both refusals.
  ::testing::internal::CaptureStdout();
  RawConn refused;
  ASSERT_TRUE(refused.Connect(port_));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(refused.Send(Post("/work", 2, "ok")));
    auto r = refused.Read(2s);
    ASSERT_TRUE(r) << "waited for a worker";
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, kBusyEnvelope);
    EXPECT_EQ(r->Header("retry-after"), "1");
    EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
  }
  // Every refusal counts, not only the logged one; four connections are open.
  const Server::Stats stats = server_->GetStats();
  EXPECT_EQ(stats.refused_queue_full, 2u);
  EXPECT_EQ(stats.refused_body_memory, 0u);
  EXPECT_EQ(stats.open_connections, 4);
  // Chains that need no worker are still served.
  auto fast = Fetch(port_, Get("/fast"));
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  EXPECT_EQ(Count(log, "worker queue full, request refused"), 1u) << log;
  EXPECT_NE(log.find("\"path\": \"/work\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"limit\": 1,"), std::string::npos) << log;

  gate_.Open();
  for (RawConn* c : {&running[0], &running[1], &queued}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_TRUE(refused.Send(Get("/work")));
  auto r = refused.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /work from 127.0.0.1");
}

// The body cap, 100 bytes here: a request holds its declared body from its head to its reply,
// and every way a request can end gives the bytes back.
TEST_F(ServerTest, BodyMemoryCapRefusesAndReleasesOnEveryPath) {
  ServerOptions opts = ShortLimits();
  opts.max_body_memory = 100;
  Start(opts);
  auto full_cap_accepted = [&] {
    // A closed connection is noticed by the network thread a moment later.
    for (int i = 0; i < 100; ++i) {
      auto r = Fetch(port_, Post("/work", 100, std::string(100, 'b')));
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  // Held while the chain runs: a second body that would pass the cap is refused before it is
  // sent (the connection then closes, its body unread).
  RawConn running;
  ASSERT_TRUE(running.Connect(port_));
  ASSERT_TRUE(running.Send(Post("/hold", 60, std::string(60, 'a'))));
  ASSERT_TRUE(gate_.WaitInside(1));
  ::testing::internal::CaptureStdout();
  RawConn second;
  ASSERT_TRUE(second.Connect(port_));
  ASSERT_TRUE(second.Send("POST /work HTTP/1.1\r\nHost: t\r\nContent-Length: 60\r\nExpect: 100-continue\r\n\r\n"));
  auto r = second.Read(2s);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, kBusyEnvelope);
  EXPECT_TRUE(second.PeerClosed(2s));
  EXPECT_EQ(Count(log, "request body memory full, request refused"), 1u) << log;
  gate_.Open();
  r = running.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(full_cap_accepted()) << "after a reply";

  struct Case {
    const char* name;
    std::string send;
    bool wait_for_close;  // the server ends it (refusal, error, time limit), not the client
    int status;           // of the reply before the close; 0: none
  };
  const std::string chunked = "POST /work HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"declared past the cap", Post("/work", 101), true, 503},
      {"peer gone mid-body", Post("/work", 80, std::string(30, 'c')), false, 0},
      {"body below the minimum rate", Post("/work", 80, std::string(30, 'c')), true, 0},
      {"malformed chunk", chunked + "20\r\n" + std::string(32, 'd') + "\r\nzz\r\n", true, 0},
      {"chunked past the cap", chunked + "40\r\n" + std::string(64, 'e') + "\r\n40\r\n" +
                                   std::string(64, 'e') + "\r\n", true, 503},
  };
  for (const auto& c : cases) {
    RawConn conn;
    ASSERT_TRUE(conn.Connect(port_));
    ASSERT_TRUE(conn.Send(c.send)) << c.name;
    if (c.status != 0) {
      auto reply = conn.Read(2s);
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, c.status) << c.name;
    }
    if (c.wait_for_close) {
      EXPECT_TRUE(conn.PeerClosed(3s)) << c.name;
    } else {
      std::this_thread::sleep_for(50ms);
      conn.Close();
    }
    EXPECT_TRUE(full_cap_accepted()) << c.name;
  }
}

// The child side of the file-limit test: a server under a file limit of 256, its port on
// standard output. It runs in place of the tests when the variable is set.
class FileLimitChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* max = std::getenv("HTTPX_TEST_FILE_LIMIT_CHILD");
    if (max == nullptr) return;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
    ServerOptions opts;
    opts.max_connections = std::atoll(max);
    // Only making room may free a descriptor here, not a time limit.
    opts.head_timeout = opts.idle_timeout = std::chrono::minutes(10);
    Gate gate;
    Server server(opts, std::make_shared<TestHandler>(&gate));
    if (server.Listen().failed()) _exit(4);
    std::printf("listening on port %d\n", server.Port());
    std::fflush(stdout);
    server.Serve();
    _exit(5);
  }
};
const auto* const kFileLimitChild = ::testing::AddGlobalTestEnvironment(new FileLimitChild);

// With a file limit of 256, 300 connections that never finish a request (silent, a head
// trickling in, kept alive and idle) must not keep new requests out.
TEST(ServerFileLimit, NewRequestsAreServedNearTheLimit) {
  struct Case {
    const char* name;
    const char* max_connections;  // "0": derived from the file limit
    size_t most_open;
  };
  const Case cases[] = {
      {"limit less the reserve", "0", 192},
      {"accept running out of descriptors", "100000", 256},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens pipes for its own checks and reports false errors once no
    // descriptor is left.
    if (std::string(c.max_connections) != "0") continue;
#endif
    tests::support::Process::Options po;
    po.binary = "/proc/self/exe";
    po.args = {"--gtest_filter=ServerFileLimit.*"};
    po.env = {{"HTTPX_TEST_FILE_LIMIT_CHILD", c.max_connections}};
    tests::support::Process child(po);
    ASSERT_TRUE(child.WaitForOutput("listening on port ", 10s)) << c.name << child.Stderr();
    std::string out = child.Stdout();
    int port = std::atoi(out.c_str() + out.find("listening on port ") + 18);

    std::vector<RawConn> slow(300);
    for (size_t i = 0; i < slow.size(); ++i) {
      ASSERT_TRUE(slow[i].Connect(port)) << c.name << " " << i;
      if (i % 3 == 1) {
        ASSERT_TRUE(slow[i].Send("GET /slow HTTP/1.1\r\nHost: t\r\n")) << c.name;
      }
      if (i % 3 == 2) {
        ASSERT_TRUE(slow[i].Send("GET /kept HTTP/1.1\r\nHost: t\r\n\r\n"));
        // Past the limit the server may already have closed this one.
        slow[i].Read(2s);
      }
    }
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto r = Fetch(port, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_TRUE(r) << c.name << " " << i;
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
    }
    std::this_thread::sleep_for(100ms);  // for the last closes to arrive
    size_t open = 0;
    for (auto& s : slow) open += !s.PeerClosed(0ms);
    EXPECT_LE(open, c.most_open) << c.name;
    EXPECT_GE(open, c.most_open - 80) << c.name << ": closed far more than needed";
  }
}

}  // namespace
}  // namespace pkg::httpx

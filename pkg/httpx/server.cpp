// HTTP transport on Asio/Beast: accept loop, keep-alive sessions, TLS, worker pool, time limits
// on slow peers, shedding near the file limit, shutdown.
#include "pkg/httpx/server.h"

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/httpx/clientip.h"
#include "pkg/httpx/framing.h"
#include "pkg/httpx/target.h"
#include "pkg/envelope/envelope.h"
#include "pkg/logger/logger.h"

namespace pkg::httpx {

const errors::Error ErrServerClosed = errors::Error::New("http: Server closed");
const errors::Error ErrShutdownDeadline =
    errors::Error::New("shutdown deadline exceeded with requests still running");

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
namespace logger = pkg::logger;

using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr auto kTLSShutdownDeadline = std::chrono::seconds(1);
// Descriptors kept back from connections for database and Redis pools, log and upload files;
// a quarter of the file limit when that is smaller.
constexpr rlim_t kFileReserve = 256;

// Threads for request chains that block (database, Redis, bcrypt), behind a bounded queue.
class WorkerPool {
 public:
  WorkerPool(int n, size_t max_queued)
      : st_(std::make_shared<State>()), max_queued_(max_queued),
        max_outstanding_(static_cast<size_t>(std::max(1, n)) + max_queued) {
    for (int i = 0; i < std::max(1, n); ++i) {
      threads_.emplace_back([st = st_] {
        while (true) {
          std::function<void()> job;
          {
            std::unique_lock lk(st->mu);
            st->cv.wait(lk, [&] { return st->stop || !st->jobs.empty(); });
            if (st->jobs.empty()) return;
            job = std::move(st->jobs.front());
            st->jobs.pop_front();
          }
          job();
          st->outstanding.fetch_sub(1, std::memory_order_relaxed);
        }
      });
    }
  }
  // False, and the job left with the caller, when every worker is taken and `max_queued` jobs
  // already wait. Jobs not yet picked up by an idle worker do not count as waiting.
  bool TryPost(std::function<void()>& job) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->outstanding.load(std::memory_order_relaxed) >= max_outstanding_) return false;
      st_->outstanding.fetch_add(1, std::memory_order_relaxed);
      st_->jobs.push_back(std::move(job));
    }
    st_->cv.notify_one();
    return true;
  }
  // Always queued: the next piece of a streamed reply belongs to a request already admitted.
  void Post(std::function<void()> job) {
    {
      std::lock_guard lk(st_->mu);
      st_->outstanding.fetch_add(1, std::memory_order_relaxed);
      st_->jobs.push_back(std::move(job));
    }
    st_->cv.notify_one();
  }
  size_t max_queued() const { return max_queued_; }
  // Lets queued jobs finish and joins the threads.
  void Stop() {
    {
      std::lock_guard lk(st_->mu);
      st_->stop = true;
    }
    st_->cv.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~WorkerPool() {
    if (!threads_.empty()) Stop();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::atomic<size_t> outstanding{0};  // queued or running
    bool stop = false;
  };
  std::shared_ptr<State> st_;
  size_t max_queued_;
  size_t max_outstanding_;
  std::vector<std::thread> threads_;
};

// Request-body bytes held in memory over all connections, against a cap. Bodies over 1 MiB
// (uploads) may fill only three quarters of it: peers that declare large bodies and send them
// slowly can hold what they declared for a long time, and must not shut out the small bodies
// of the ingest API.
class BodyBudget {
 public:
  explicit BodyBudget(int64_t cap)
      : cap_(cap > 0 ? static_cast<size_t>(cap) : SIZE_MAX), large_cap_(cap_ / 4 * 3) {}
  // `total`: the request's whole hold once this succeeds.
  bool Reserve(size_t n, size_t total) {
    const size_t limit = total > kDefaultBodyLimit ? large_cap_ : cap_;
    size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (cur > limit || n > limit - cur) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void Release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t cap() const { return cap_; }

 private:
  const size_t cap_;
  const size_t large_cap_;
  std::atomic<size_t> used_{0};
};

// One warn entry per kind of refusal a second at most, counting the refusals it stands for, so
// that a flood does not flood the log too.
class RefusalLog {
 public:
  explicit RefusalLog(std::string_view msg) : msg_(msg) {}
  void Note(const Request& head, int64_t limit) {
    total_.fetch_add(1, std::memory_order_relaxed);
    int64_t refused;
    {
      std::lock_guard lk(mu_);
      ++unlogged_;
      auto now = Clock::now();
      if (now < next_) return;
      next_ = now + std::chrono::seconds(1);
      refused = unlogged_;
      unlogged_ = 0;
    }
    logger::Warn(msg_, {logger::String("method", head.method), logger::String("path", head.path),
                        logger::String("ip", head.client_ip), logger::Int("limit", limit),
                        logger::Int("refused", refused)});
  }
  uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> total_{0};
  std::string_view msg_;
  std::mutex mu_;
  Clock::time_point next_{};
  int64_t unlogged_ = 0;
};

size_t QueueLimit(const ServerOptions& o) {
  if (o.max_queued_requests > 0) return static_cast<size_t>(o.max_queued_requests);
  return 2 * static_cast<size_t>(std::max(1, o.worker_threads));
}

// The reply to a request refused for overload: the error envelope, and when to try again.
Response Busy() {
  Context ctx(Request{}, std::vector<HandlerFunc>{});
  ctx.Write(503, std::string(envelope::kContentType), envelope::Body(503001, "服务繁忙，请稍后重试"));
  Response res = std::move(ctx.res());
  res.headers.Set("Retry-After", "1");
  return res;
}

// What a connection waits for. Each has a list of connections, oldest first; the timed ones
// are swept for passed deadlines.
enum Wait : uint8_t {
  kBusy,       // its request runs or its reply is written: never timed
  kHandshake,  // the peer's TLS handshake
  kHead,       // the rest of a request head
  kIdle,       // the first byte of the next request on a kept-alive connection
  kBody,       // the rest of a body, at the minimum rate
  kExpiring,   // a deadline passed or it was shed: its close is on the way
  kClosed,     // closed, not yet destroyed
  kWaits,
};

class SessionBase;

struct Slot {
  std::weak_ptr<SessionBase> session;
  Wait wait = kBusy;
  uint64_t seq = 0;  // the session's count of waits, to tell a stale expiry from a current one
  Clock::time_point deadline = Clock::time_point::max();
};
using Slots = std::list<Slot>;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  // Closes the connection unless it has moved on from wait number `seq`.
  virtual void Expire(uint64_t seq) = 0;
  Slots::iterator slot;
};

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  std::shared_ptr<const Handler> handler;
  TrustedProxies proxies;
  int port = 0;

  size_t max_connections = SIZE_MAX;

  // Declared before the io_context: sessions that it destroys unregister under this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::array<Slots, kWaits> waits;  // every session is in exactly one list
  std::atomic<bool> closing{false};
  bool serving = false;
  errors::Error accept_error;
  std::atomic<int> busy{0};  // requests between header and written reply
  BodyBudget bodies;  // also before the io_context: the sessions it destroys give back their bytes
  bool timed_out = false;

  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  net::steady_timer sweep_timer{ioc};
  std::vector<std::thread> io_threads;
  RefusalLog queue_full_log{"worker queue full, request refused"};
  RefusalLog bodies_full_log{"request body memory full, request refused"};
  WorkerPool pool;  // destroyed first: its jobs may still post to the io_context

  Impl(ServerOptions o, std::shared_ptr<const Handler> h)
      : opts(std::move(o)), handler(std::move(h)), bodies(opts.max_body_memory),
        ioc(std::max(1, opts.io_threads)),
        pool(opts.worker_threads, QueueLimit(opts)) {}
  ~Impl() {
    if (!io_threads.empty()) {
      ioc.stop();
      for (auto& t : io_threads) t.join();
    }
    pool.Stop();
  }

  void Accept();
  void AcceptLater(std::chrono::milliseconds delay);
  void Sweep();
  bool Shed();
  void Claim(Slots::iterator it, std::vector<std::pair<std::shared_ptr<SessionBase>, uint64_t>>* out);

  // False once a shutdown has begun: the shutdown took its list of connections under this
  // lock, so a connection registered after it must close itself.
  bool Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    s->slot = waits[kBusy].insert(waits[kBusy].end(), Slot{s});
    return !closing;
  }
  void Unregister(Slots::iterator slot) {
    std::lock_guard lk(mu);
    waits[slot->wait].erase(slot);
    cv.notify_all();
  }
  void Move(Slots::iterator slot, Wait to, uint64_t seq, Clock::time_point deadline) {
    std::lock_guard lk(mu);
    auto& from = waits[slot->wait];
    waits[to].splice(waits[to].end(), from, slot);
    slot->wait = to;
    slot->seq = seq;
    slot->deadline = deadline;
  }
  size_t Sessions() const {  // under mu
    size_t n = 0;
    for (const auto& l : waits) n += l.size();
    return n;
  }
  size_t Open() const {  // under mu; the ones about to close do not count
    return Sessions() - waits[kExpiring].size() - waits[kClosed].size();
  }
};

namespace {

bool HasLineBreak(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

// The status line and header block of a reply.
std::string ResponseHead(unsigned status, const Headers& headers, size_t length, bool has_length,
                         bool keep_alive, bool http10, bool chunked = false) {
  std::string head;
  head.reserve(256);
  head += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += http::obsolete_reason(static_cast<http::status>(status));
  head += "\r\n";
  for (const auto& [k, v] : headers.All()) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") ||
        beast::iequals(k, "Transfer-Encoding")) {
      continue;
    }
    // A line break in a value would start a header of the value's choosing.
    if (HasLineBreak(k) || HasLineBreak(v) || k.find(':') != std::string::npos) continue;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (has_length) {
    head += "Content-Length: ";
    head += std::to_string(length);
    head += "\r\n";
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

Clock::time_point After(std::chrono::milliseconds limit) {
  return limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
}

// One connection. Its handlers never run concurrently: with one network thread by construction,
// with more through the strand its socket was made on.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::Impl* srv, Stream stream, std::string peer)
      : srv_(srv), stream_(std::move(stream)), peer_(std::move(peer)) {}
  ~Session() override {
    ReleaseBody();
    srv_->Unregister(slot);
  }

  void Start() {
    // Until a request head arrives the connection is idle (a shutdown may close it), and an
    // operation is pending on it.
    idle_ = true;
    if constexpr (kTLS) {
      WaitFor(kHandshake, After(srv_->opts.tls_handshake_timeout));
      reading_ = true;
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->reading_ = false;
                                if (ec) return self->Close();
                                self->ReadHeader(true);
                              });
    } else {
      ReadHeader(true);
    }
  }

  // Closes a connection that never started (no operation pending on it).
  void Abort() {
    closed_ = true;
    srv_->Move(slot, kClosed, ++seq_, Clock::time_point::max());
    beast::error_code ignored;
    Tcp().close(ignored);
  }

  void CloseIfIdle() override {
    net::post(Executor(), [self = this->shared_from_this()] {
      // Bytes already in the socket are a request the peer sent before the stop began: it is
      // served (then the connection closes), not dropped unanswered.
      if (self->idle_ && !self->Unread()) self->Close();
    });
  }

  void Expire(uint64_t seq) override {
    net::post(Executor(), [self = this->shared_from_this(), seq] {
      if (self->seq_ == seq) self->Close();
    });
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;
  using Parser = http::request_parser<http::string_body>;

  auto Executor() { return stream_.get_executor(); }
  tcp::socket& Tcp() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  bool Unread() {
    beast::error_code ec;
    return Tcp().available(ec) > 0 && !ec;
  }

  void WaitFor(Wait w, Clock::time_point deadline) {
    if (!closed_) srv_->Move(slot, w, ++seq_, deadline);
  }

  // A new connection's first head is timed from its start; a later one from its first byte,
  // until which the connection is idle.
  void ReadHeader(bool first) {
    if (srv_->closing) return Close();
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The route's limit is applied once the head is read; the parser's own default (1 MiB)
    // would otherwise refuse a larger Content-Length while reading the head.
    parser_->body_limit(boost::none);
    waiting_idle_ = !first && buffer_.size() == 0;
    if (waiting_idle_) {
      WaitFor(kIdle, After(srv_->opts.idle_timeout));
    } else {
      WaitFor(kHead, After(srv_->opts.head_timeout));
      auto ec = Feed(false);
      if (ec != http::error::need_more) return OnHeader(ec);
    }
    ReadSome([](Session& self, beast::error_code ec) { self.OnHeadBytes(ec); });
  }

  void OnHeadBytes(beast::error_code ec) {
    if (!ec) ec = Feed(false);
    if (ec != http::error::need_more) return OnHeader(ec);
    // Stopping: a head that is still incomplete once the socket is drained is not waited for.
    if (srv_->closing && !Unread()) return Close();
    if (waiting_idle_) {
      waiting_idle_ = false;
      WaitFor(kHead, After(srv_->opts.head_timeout));
    }
    ReadSome([](Session& self, beast::error_code ec) { self.OnHeadBytes(ec); });
  }

  // Hands buffered bytes to the parser until the head (or the whole message) is parsed;
  // need_more when it wants more from the peer.
  beast::error_code Feed(bool whole) {
    while (whole ? !parser_->is_done() : !parser_->is_header_done()) {
      if (buffer_.size() == 0) return http::error::need_more;
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec) return ec;
      if (used == 0) return http::error::need_more;
    }
    return {};
  }

  // Reads what the peer has sent into the buffer, then calls `next` with the outcome; the end
  // of the stream becomes the parser's verdict on what it has so far.
  template <class Next>
  void ReadSome(Next next) {
    reading_ = true;
    auto size = beast::read_size(buffer_, 65536);
    stream_.async_read_some(buffer_.prepare(size), [self = this->shared_from_this(), next](
                                                        beast::error_code ec, size_t n) {
      self->reading_ = false;
      self->buffer_.commit(n);
      self->bytes_ += n;
      if (ec == net::error::eof) {
        if (self->parser_->got_some()) {
          ec = {};
          self->parser_->put_eof(ec);
          if (!ec) ec = http::error::partial_message;  // caught mid-message in any case
        } else {
          ec = http::error::end_of_stream;
        }
      }
      next(*self, ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) {
      // A malformed head gets an answer; a closed or vanished peer does not.
      static const auto& kHttpErrors = http::make_error_code(http::error::end_of_stream).category();
      if (closed_ || ec.category() != kHttpErrors || ec == http::error::end_of_stream ||
          ec == http::error::partial_message) {
        return Close();
      }
      WaitFor(kBusy, Clock::time_point::max());
      return Reject(ec == http::error::header_limit ? 431 : 400);
    }
    WaitFor(kBusy, Clock::time_point::max());
    ++srv_->busy;
    counted_ = true;
    auto& msg = parser_->get();
    http10_ = msg.version() == 10;
    if (int status = FramingStatus()) return Reject(status);
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    if (!SplitTarget(msg.target(), &req_.path, &req_.raw_query)) return Reject(400);
    for (const auto& f : msg) req_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req_.client_ip = srv_->proxies.ClientIP(peer_, req_.headers);
    keep_alive_ = msg.keep_alive();

    plan_ = srv_->handler->Route(req_);
    auto length = parser_->content_length();
    if (length && *length > plan_.body_limit) {
      // The unread body stays in the socket, so the connection cannot be reused.
      req_.body_too_large = true;
      keep_alive_ = false;
      return Dispatch();
    }
    // A declared body is held against the cap before any of it is read.
    if (length && !HoldBody(static_cast<size_t>(*length))) return RefuseBody();
    if (parser_->is_done()) return Dispatch();
    parser_->body_limit(plan_.body_limit);
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue),
                              [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->Close();
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  // A body whose end the server cannot tell the way every other reader of the stream would is
  // refused, and the connection closed: reading on would take the body for the next request.
  // Content-Length beside Transfer-Encoding the parser has refused already.
  int FramingStatus() {
    std::vector<std::string_view> codings;
    auto range = parser_->get().equal_range(http::field::transfer_encoding);
    for (auto it = range.first; it != range.second; ++it) codings.push_back(it->value());
    if (codings.empty()) return 0;
    if (http10_) return 400;  // HTTP/1.0 has no transfer codings
    int status = TransferCodingStatus(codings);
    if (status == 0 && !parser_->chunked()) return 400;
    return status;
  }

  void ReadBody() {
    auto ec = Feed(true);
    if (!HoldBody(parser_->get().body().size())) return RefuseBody();
    if (ec != http::error::need_more) return OnBody(ec);
    body_start_ = Clock::now();
    bytes_ = 0;
    WaitFor(kBody, BodyDeadline());
    ReadSome([](Session& self, beast::error_code ec) { self.OnBodyBytes(ec); });
  }

  void OnBodyBytes(beast::error_code ec) {
    if (!ec) ec = Feed(true);
    // A chunked body is held as it grows (at most one read past the cap).
    if (!HoldBody(parser_->get().body().size())) return RefuseBody();
    if (ec != http::error::need_more) return OnBody(ec);
    WaitFor(kBody, BodyDeadline());
    ReadSome([](Session& self, beast::error_code ec) { self.OnBodyBytes(ec); });
  }

  // Each byte buys 1/rate of a second beyond the grace.
  Clock::time_point BodyDeadline() const {
    const auto& o = srv_->opts;
    if (o.body_min_rate <= 0) return Clock::time_point::max();
    auto earned = std::chrono::microseconds(
        static_cast<int64_t>(static_cast<double>(bytes_) * 1e6 / static_cast<double>(o.body_min_rate)));
    return body_start_ + o.body_grace + earned;
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      req_.body_too_large = true;
      keep_alive_ = false;
    } else if (ec) {
      return Close();
    } else {
      req_.body = std::move(parser_->get().body());
    }
    WaitFor(kBusy, Clock::time_point::max());
    Dispatch();
  }

  void Dispatch() {
    head_only_ = req_.method == "HEAD";
    if (!plan_.blocking) return Write(srv_->handler->Serve(plan_, std::move(req_)));
    std::function<void()> job = [self = this->shared_from_this()]() mutable {
      Response res = self->srv_->handler->Serve(self->plan_, std::move(self->req_));
      auto exec = self->Executor();
      net::post(exec, [self = std::move(self), res = std::move(res)]() mutable {
        self->Write(std::move(res));
      });
    };
    if (!srv_->pool.TryPost(job)) {
      // Waiting without bound would only make the reply later; the client is told to retry.
      srv_->queue_full_log.Note(req_, static_cast<int64_t>(srv_->pool.max_queued()));
      Write(BusyReply());
    }
  }

  // Grows this request's hold on the body budget to `total` bytes; false when the cap refuses.
  bool HoldBody(size_t total) {
    if (total <= held_) return true;
    if (!srv_->bodies.Reserve(total - held_, total)) return false;
    held_ = total;
    return true;
  }
  void ReleaseBody() {
    if (held_ == 0) return;
    srv_->bodies.Release(held_);
    held_ = 0;
  }

  // Refused before its body is (wholly) read: the rest stays in the socket, so the connection
  // cannot be reused.
  void RefuseBody() {
    WaitFor(kBusy, Clock::time_point::max());
    srv_->bodies_full_log.Note(req_, static_cast<int64_t>(srv_->bodies.cap()));
    keep_alive_ = false;
    head_only_ = req_.method == "HEAD";
    Write(BusyReply());
  }

  static Response BusyReply() {
    static const Response kBusy = Busy();
    return kBusy;
  }

  void Reject(int status) {
    Response res;
    res.status = status;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = std::to_string(status) + " " +
               std::string(http::obsolete_reason(static_cast<http::status>(status)));
    keep_alive_ = false;
    head_only_ = false;
    Write(std::move(res));
  }

  void Write(Response res) {
    if (res.abandon) return Close();
    if (srv_->closing) keep_alive_ = false;
    unsigned status = static_cast<unsigned>(res.status == 0 ? 200 : res.status);
    bool no_body = status == 204 || status == 304 || status < 200;
    if (res.stream && !no_body && !head_only_) return WriteStreamHead(status, std::move(res));
    head_ = ResponseHead(status, res.headers, res.body.size(), !no_body, keep_alive_, http10_);
    body_ = no_body || head_only_ ? std::string() : std::move(res.body);
    std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(body_)};
    net::async_write(stream_, bufs, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->Done();
      if (ec || !self->keep_alive_ || self->srv_->closing) return self->Close();
      self->head_.clear();
      self->body_.clear();
      self->ReadHeader(false);
    });
  }

  // A streamed body: the head now, then one piece at a time, each made on a worker once the one
  // before it has gone out. HTTP/1.0 has no chunks: its body ends with the connection.
  void WriteStreamHead(unsigned status, Response res) {
    chunked_ = !http10_;
    if (!chunked_) keep_alive_ = false;
    source_ = std::move(res.stream);
    head_ = ResponseHead(status, res.headers, 0, false, keep_alive_, http10_, chunked_);
    net::async_write(stream_, net::buffer(head_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Pull();
    });
  }

  void Pull() {
    if (closed_ || !source_) return Close();
    // The job holds the source itself: a close meanwhile drops the session's hold only.
    std::function<void()> job = [self = this->shared_from_this(), src = source_]() mutable {
      std::string piece;
      BodySource::Step step = BodySource::Step::kFailed;
      try {
        step = src->Next(piece);
      } catch (...) {
        // A worker thread must outlive a faulty source; the reply ends cut short.
      }
      src.reset();
      auto exec = self->Executor();
      net::post(exec, [self = std::move(self), step, piece = std::move(piece)]() mutable {
        self->WritePiece(step, std::move(piece));
      });
    };
    srv_->pool.Post(std::move(job));
  }

  void WritePiece(BodySource::Step step, std::string piece) {
    if (closed_) return;
    if (step == BodySource::Step::kFailed) {
      // Without its last chunk the client can tell the body is incomplete.
      keep_alive_ = false;
      return Close();
    }
    const bool last = step == BodySource::Step::kEnd;
    head_.clear();
    trail_.clear();
    if (chunked_ && !piece.empty()) {
      char size[24];
      head_.append(size, static_cast<size_t>(std::snprintf(size, sizeof size, "%zx\r\n", piece.size())));
      trail_ = "\r\n";
    }
    if (chunked_ && last) trail_ += "0\r\n\r\n";
    body_ = std::move(piece);
    std::array<net::const_buffer, 3> bufs{net::buffer(head_), net::buffer(body_), net::buffer(trail_)};
    net::async_write(stream_, bufs, [self = this->shared_from_this(), last](beast::error_code ec, size_t) {
      self->body_.clear();
      if (ec) return self->Close();
      if (!last) return self->Pull();
      self->source_.reset();
      self->Done();
      if (!self->keep_alive_ || self->srv_->closing) return self->Close();
      self->head_.clear();
      self->trail_.clear();
      self->ReadHeader(false);
    });
  }

  void Done() {
    ReleaseBody();
    if (counted_) {
      counted_ = false;
      // Only a shutdown waits for this; waking the waiter on every request would cost a switch.
      if (--srv_->busy == 0 && srv_->closing) {
        std::lock_guard lk(srv_->mu);
        srv_->cv.notify_all();
      }
    }
  }

  void Close() {
    Done();
    source_.reset();
    if (closed_) return;
    srv_->Move(slot, kClosed, ++seq_, Clock::time_point::max());
    closed_ = true;
    if constexpr (kTLS) {
      if (!reading_) {
        // Peers often never answer close_notify: give up after a short deadline.
        auto timer = std::make_shared<net::steady_timer>(Executor(), kTLSShutdownDeadline);
        timer->async_wait([self = this->shared_from_this()](beast::error_code e) {
          beast::error_code ignored;
          if (e != net::error::operation_aborted) self->Tcp().close(ignored);
        });
        stream_.async_shutdown([self = this->shared_from_this(), timer](beast::error_code) {
          timer->cancel();
          beast::error_code ignored;
          self->Tcp().close(ignored);
        });
        return;
      }
    }
    beast::error_code ec;
    Tcp().shutdown(tcp::socket::shutdown_send, ec);
    Tcp().close(ec);
  }

  Server::Impl* srv_;
  Stream stream_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string head_, body_, trail_;
  std::shared_ptr<BodySource> source_;  // a streamed body being sent
  bool chunked_ = false;
  Request req_;
  Plan plan_;
  uint64_t seq_ = 0;
  Clock::time_point body_start_;
  size_t bytes_ = 0;  // read from the peer since the body began
  size_t held_ = 0;   // bytes of the body budget this request holds
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_only_ = false;
  bool idle_ = false;
  bool waiting_idle_ = false;
  bool reading_ = false;  // a handshake or read is pending: close without close_notify
  bool closed_ = false;
  bool counted_ = false;
};

std::string PeerAddress(const tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  return UnmapV4(ep.address().to_string());
}

bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

// How many connections fit under the soft file limit with the reserve kept back.
size_t ConnectionLimit(int64_t configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(rl.rlim_cur - std::min(kFileReserve, rl.rlim_cur / 4));
}

// Often enough to close a connection within a quarter of the shortest limit past its deadline,
// and at least once a second.
Clock::duration SweepInterval(const ServerOptions& o) {
  std::chrono::milliseconds shortest = std::chrono::seconds(4);
  for (auto limit : {o.head_timeout, o.idle_timeout, o.tls_handshake_timeout, o.body_grace}) {
    if (limit.count() > 0) shortest = std::min(shortest, limit);
  }
  return std::max<Clock::duration>(shortest / 4, std::chrono::milliseconds(5));
}

}  // namespace

void Server::Impl::Claim(Slots::iterator it,
                         std::vector<std::pair<std::shared_ptr<SessionBase>, uint64_t>>* out) {
  if (auto p = it->session.lock()) out->emplace_back(std::move(p), it->seq);
  waits[kExpiring].splice(waits[kExpiring].end(), waits[it->wait], it);
  it->wait = kExpiring;
}

void Server::Impl::Sweep() {
  std::vector<std::pair<std::shared_ptr<SessionBase>, uint64_t>> expired;
  {
    std::lock_guard lk(mu);
    auto now = Clock::now();
    // One limit per list keeps these in deadline order.
    for (Wait w : {kHandshake, kHead, kIdle}) {
      auto& l = waits[w];
      while (!l.empty() && l.front().deadline <= now) Claim(l.begin(), &expired);
    }
    auto& body = waits[kBody];
    for (auto it = body.begin(); it != body.end();) {
      auto next = std::next(it);
      if (it->deadline <= now) Claim(it, &expired);
      it = next;
    }
  }
  for (auto& [session, seq] : expired) session->Expire(seq);
  sweep_timer.expires_after(SweepInterval(opts));
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (!ec) Sweep();
  });
}

// Closes the connection that has waited on its peer longest: kept-alive idle ones first, then
// unfinished handshakes and heads, then bodies. False when every connection is busy.
bool Server::Impl::Shed() {
  std::vector<std::pair<std::shared_ptr<SessionBase>, uint64_t>> victim;
  {
    std::lock_guard lk(mu);
    Wait from = kBusy;
    for (Wait w : {kIdle, kHandshake, kHead, kBody}) {
      if (!waits[w].empty()) {
        from = w;
        break;
      }
    }
    if (from == kBusy) return false;
    Claim(waits[from].begin(), &victim);
  }
  for (auto& [session, seq] : victim) session->Expire(seq);
  return true;
}

void Server::Impl::AcceptLater(std::chrono::milliseconds delay) {
  auto timer = std::make_shared<net::steady_timer>(ioc, delay);
  timer->async_wait([this, timer](beast::error_code) {
    if (!closing) Accept();
  });
}

void Server::Impl::Accept() {
  // Several network threads need a strand per connection; one thread needs none.
  net::any_io_executor exec = opts.io_threads > 1 ? net::any_io_executor(net::make_strand(ioc))
                                                  : net::any_io_executor(ioc.get_executor());
  auto sock = std::make_shared<tcp::socket>(exec);
  acceptor.async_accept(*sock, [this, sock](beast::error_code ec) {
    if (closing) return;
    if (ec) {
      if (OutOfDescriptors(ec)) {
        // Make room by closing the longest-idle connection; with none, wait instead of spinning.
        return AcceptLater(std::chrono::milliseconds(Shed() ? 0 : 10));
      }
      if (ec == net::error::connection_aborted || ec == net::error::connection_reset) return Accept();
      std::lock_guard lk(mu);
      accept_error = errors::Error::New("accept: " + ec.message());
      cv.notify_all();
      return;
    }
    bool full;
    {
      std::lock_guard lk(mu);
      full = Open() >= max_connections;
    }
    if (full && !Shed()) {
      // Every connection has a request in progress: refuse this one rather than take the
      // descriptors the database and files need.
      beast::error_code ignored;
      sock->close(ignored);
      return Accept();
    }
    beast::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    std::string peer = PeerAddress(*sock);
    if (tls) {
      using TLSStream = ssl::stream<tcp::socket>;
      auto s = std::make_shared<Session<TLSStream>>(this, TLSStream(std::move(*sock), *tls), std::move(peer));
      Register(s) ? s->Start() : s->Abort();
    } else {
      auto s = std::make_shared<Session<tcp::socket>>(this, std::move(*sock), std::move(peer));
      Register(s) ? s->Start() : s->Abort();
    }
    Accept();
  });
}

Server::Server(ServerOptions options, std::shared_ptr<const Handler> handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  if (!impl_) return;
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  // Requests still on workers reference the sessions: wait for them before tearing down.
  impl_->pool.Stop();
}

errors::Error Server::Listen() {
  auto proxies = TrustedProxies::Parse(impl_->opts.trusted_proxies);
  if (!proxies.ok()) return proxies.error();
  impl_->proxies = std::move(proxies.value());

  const auto& o = impl_->opts;
  if (!o.tls_cert.empty() && !o.tls_key.empty()) {
    for (const std::string& f : {o.tls_cert, o.tls_key}) {
      if (!std::ifstream(f).good()) return errors::Error::New("open " + f + ": no such file or unreadable");
    }
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    ctx.use_certificate_chain_file(o.tls_cert, ec);
    if (ec) return errors::Error::New("tls: load certificate " + o.tls_cert + ": " + ec.message());
    ctx.use_private_key_file(o.tls_key, ssl::context::pem, ec);
    if (ec) return errors::Error::New("tls: load key " + o.tls_key + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return errors::Error::New("tls: private key does not match certificate");
    }
    impl_->tls.emplace(std::move(ctx));
  }

  std::string where = "listen tcp :" + std::to_string(o.port) + ": ";
  // A port that does not fit must not wrap around to another one.
  if (o.port < 0 || o.port > 65535) return errors::Error::New(where + "invalid port");
  beast::error_code ec;
  auto& acc = impl_->acceptor;
  // One dual-stack socket for every interface, like ":port"; IPv4 only where IPv6 is missing.
  acc.open(tcp::v6(), ec);
  if (!ec) {
    acc.set_option(net::ip::v6_only(false), ec);
    acc.set_option(net::socket_base::reuse_address(true), ec);
    acc.bind(tcp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(o.port)), ec);
    if (ec && ec != net::error::address_in_use) {
      beast::error_code ignored;
      acc.close(ignored);
    }
  }
  if (!acc.is_open()) {
    acc.open(tcp::v4(), ec);
    if (ec) return errors::Error::New(where + "socket: " + ec.message());
    acc.set_option(net::socket_base::reuse_address(true), ec);
    acc.bind(tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(o.port)), ec);
  }
  if (ec) return errors::Error::New(where + "bind: " + ec.message());
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return errors::Error::New(where + "listen: " + ec.message());
  impl_->port = acc.local_endpoint().port();
  impl_->max_connections = ConnectionLimit(o.max_connections);
  return {};
}

Server::Stats Server::GetStats() const {
  Stats out;
  {
    std::lock_guard lock(impl_->mu);
    out.open_connections = static_cast<int64_t>(impl_->Open());
  }
  out.refused_queue_full = impl_->queue_full_log.Total();
  out.refused_body_memory = impl_->bodies_full_log.Total();
  return out;
}

int Server::Port() const { return impl_->port; }
bool Server::TLS() const { return impl_->tls.has_value(); }

errors::Error Server::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) return errors::Error::New("http: server is not listening");
  std::unique_lock lk(s.mu);
  // Under the lock, so that a Shutdown racing with this call sees either no threads or all.
  if (s.closing) return ErrServerClosed;
  if (s.serving) return errors::Error::New("http: server is already serving");
  s.serving = true;
  net::post(s.ioc, [&s] {
    s.Accept();
    s.Sweep();
  });
  for (int i = 0; i < std::max(1, s.opts.io_threads); ++i) {
    s.io_threads.emplace_back([&s] {
      auto guard = net::make_work_guard(s.ioc);
      s.ioc.run();
    });
  }
  s.cv.wait(lk, [&] { return s.closing || s.accept_error.failed(); });
  return s.closing ? ErrServerClosed : s.accept_error;
}

errors::Error Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lk(s.mu);
    s.closing = true;
    s.cv.notify_all();
    for (const auto& list : s.waits) {
      for (const auto& slot : list) {
        if (auto p = slot.session.lock()) live.push_back(std::move(p));
      }
    }
  }
  net::post(s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  for (auto& p : live) p->CloseIfIdle();
  live.clear();

  errors::Error result;
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(s.mu);
    bool drained = s.io_threads.empty() ||
                   s.cv.wait_until(lk, until, [&] { return s.Sessions() == 0 && s.busy == 0; });
    if (!drained) {
      s.timed_out = true;
      result = ErrShutdownDeadline;
    }
    threads.swap(s.io_threads);
  }
  s.ioc.stop();
  for (auto& t : threads) t.join();
  // The close posted above may not have run before the stop; no network thread runs now, so
  // close here too, or connections waiting in the backlog would hang instead of being refused.
  beast::error_code ignored;
  s.acceptor.close(ignored);
  // After a missed deadline the workers are left to the destructor (or the process's end).
  if (!s.timed_out) s.pool.Stop();
  return result;
}

}  // namespace pkg::httpx

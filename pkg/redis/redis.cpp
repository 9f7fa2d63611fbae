// The Redis client: a bounded pool of hiredis contexts, each used by one thread at a time.
#include "pkg/redis/redis.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pkg::redis {

const errors::Error ErrNoPrimary = errors::Error::New("redis: no primary through the Sentinels");

namespace {

using Clock = std::chrono::steady_clock;

const errors::Error ErrClosed = errors::Error::New("redis: client is closed");
const errors::Error ErrPoolTimeout = errors::Error::New("redis: connection pool timeout");
const errors::Error ErrBadAddress = errors::Error::New("redis: invalid address");

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// "host:port", "[v6]:port"; the port is the text after the last colon.
bool SplitAddr(const std::string& addr, std::string* host, int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  *host = addr.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (host->empty()) *host = "127.0.0.1";
  try {
    size_t used = 0;
    *port = std::stoi(addr.substr(colon + 1), &used);
    return used == addr.size() - colon - 1 && *port > 0 && *port < 65536;
  } catch (...) {
    return false;
  }
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// One command on `c`; null after an I/O error or time-out (then c->errstr says why).
ReplyPtr Send(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

errors::Error ErrorReply(const redisReply& r) { return errors::Error::New(std::string(r.str, r.len)); }

// Error replies of a server that stopped being the primary under our feet.
bool LostPrimary(const redisReply& r) {
  const std::string_view s(r.str, r.len);
  return s.starts_with("READONLY") || s.starts_with("MASTERDOWN");
}

// Connects within `connect`; every later reply must come within `io`. The error is the reason
// alone, for the caller to put beside the address.
errors::Result<Context> Connect(const std::string& addr, std::chrono::milliseconds connect,
                                std::chrono::milliseconds io) {
  std::string host;
  int port = 0;
  if (!SplitAddr(addr, &host, &port)) {
    return errors::Error::Wrap("invalid address \"" + addr + "\"", ErrBadAddress);
  }
  Context c(redisConnectWithTimeout(host.c_str(), port, ToTimeval(connect)));
  if (!c) return errors::Error::New("cannot allocate a connection");
  if (c->err) return errors::Error::New(c->errstr);
  if (redisSetTimeout(c.get(), ToTimeval(io)) != REDIS_OK) return errors::Error::New(c->errstr);
  return c;
}

// One command whose error reply counts as a failure like a broken connection.
errors::Result<ReplyPtr> Call(redisContext* c, const std::vector<std::string>& args) {
  ReplyPtr r = Send(c, args);
  if (!r) return errors::Error::New(c->errstr);
  if (r->type == REDIS_REPLY_ERROR) return ErrorReply(*r);
  return r;
}

// A pooled connection and the pool's epoch it was dialled in.
struct Conn {
  Context ctx;
  uint64_t epoch = 0;
};

class PooledClient final : public Client {
 public:
  explicit PooledClient(Options opts) : opts_(std::move(opts)) {
    if (opts_.pool_size <= 0) {
      opts_.pool_size = 10 * static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    }
  }

  errors::Result<Reply> Do(const std::vector<std::string>& args) override {
    if (Sentinels()) Recheck();
    auto got = Acquire();
    if (!got.ok()) {
      errors_.fetch_add(1, std::memory_order_relaxed);
      return got.error();
    }
    Conn conn = std::move(got.value());
    ReplyPtr reply = Send(conn.ctx.get(), args);
    if (!reply) {
      // The context is dead after any I/O error or time-out; the next caller dials a new one.
      errors::Error err = errors::Error::New(std::string("redis: ") + conn.ctx->errstr);
      Drop(std::move(conn));
      errors_.fetch_add(1, std::memory_order_relaxed);
      return err;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      errors_.fetch_add(1, std::memory_order_relaxed);
      errors::Error err = ErrorReply(*reply);
      if (Sentinels() && LostPrimary(*reply)) {
        Drop(std::move(conn));
      } else {
        Release(std::move(conn));
      }
      return err;
    }
    Release(std::move(conn));
    return Convert(reply.get());
  }

  uint64_t Errors() const override { return errors_.load(std::memory_order_relaxed); }

  void Close() override {
    std::vector<Conn> drop;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= static_cast<int64_t>(idle_.size());
      drop.swap(idle_);
    }
    cv_.notify_all();
  }

  ~PooledClient() override { Close(); }

 private:
  using Millis = std::chrono::milliseconds;

  bool Sentinels() const { return !opts_.sentinels.empty(); }

  errors::Result<Conn> Acquire() {
    std::unique_lock lock(mu_);
    auto until = Clock::now() + opts_.io_timeout + std::chrono::seconds(1);
    for (;;) {
      if (closed_) return ErrClosed;
      if (!idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (open_ < opts_.pool_size) break;
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty() &&
          open_ >= opts_.pool_size) {
        return ErrPoolTimeout;
      }
    }
    ++open_;
    lock.unlock();
    auto dialled = Sentinels() ? DialPrimary() : Dial();
    if (!dialled.ok()) {
      lock.lock();
      --open_;
      lock.unlock();
      cv_.notify_one();
      return dialled.error();
    }
    if (!Sentinels()) return Conn{std::move(dialled.value().first), 0};
    // One epoch, one server: a dial that reached another primary than the pooled connections
    // starts a new epoch, and the others go.
    std::vector<Conn> stale;
    lock.lock();
    if (dialled.value().second != primary_) {
      stale = NewEpoch();
      primary_ = dialled.value().second;
    }
    Conn conn{std::move(dialled.value().first), epoch_};
    lock.unlock();
    return conn;
  }

  // Back to the pool, unless the pool was closed or the connection belongs to a former epoch.
  void Release(Conn c) {
    Conn stale;
    {
      std::lock_guard lock(mu_);
      if (!closed_ && c.epoch == epoch_) {
        idle_.push_back(std::move(c));
      } else {
        stale = std::move(c);
        --open_;
      }
    }
    cv_.notify_one();
  }

  // A connection that failed gives its slot back. With Sentinels the failure may be the primary's
  // (dead or demoted): the connections of its epoch reach the same server and go too, and the next
  // dial asks the Sentinels again. A single address keeps the others, as they may be fine.
  void Drop(Conn c) {
    std::vector<Conn> stale;
    {
      std::lock_guard lock(mu_);
      --open_;
      if (Sentinels() && c.epoch == epoch_) stale = NewEpoch();
    }
    cv_.notify_all();
  }

  // Under mu_: the idle connections of the ending epoch, for the caller to free after unlocking.
  std::vector<Conn> NewEpoch() {
    std::vector<Conn> stale;
    ++epoch_;
    primary_.clear();
    open_ -= static_cast<int64_t>(idle_.size());
    stale.swap(idle_);
    return stale;
  }

  // An ordered failover leaves the former primary up and taking writes on the connections it
  // has until the Sentinels turn it into a replica, seconds later. So at most once per
  // sentinel_recheck one command first asks one Sentinel (the next one after a failure) and, when
  // it names another primary than the pool's, starts a new epoch. A Sentinel that cannot answer
  // changes nothing: the connections that work are kept.
  void Recheck() {
    const int64_t now = std::chrono::duration_cast<Millis>(Clock::now().time_since_epoch()).count();
    int64_t due = recheck_due_.load(std::memory_order_relaxed);
    if (now < due) return;
    if (!recheck_due_.compare_exchange_strong(due, now + opts_.sentinel_recheck.count())) return;
    std::string pooled;
    {
      std::lock_guard lock(mu_);
      pooled = primary_;
    }
    if (pooled.empty()) return;  // the next dial asks the Sentinels anyway
    size_t seen = first_sentinel_.load(std::memory_order_relaxed);
    const size_t at = seen % opts_.sentinels.size();
    auto named = AskSentinel(opts_.sentinels[at]);
    if (!named.ok()) {
      first_sentinel_.compare_exchange_strong(seen, (at + 1) % opts_.sentinels.size());
      return;
    }
    if (named.value() == pooled) return;
    std::vector<Conn> stale;
    std::lock_guard lock(mu_);
    if (primary_ == pooled) stale = NewEpoch();
  }

  // AUTH and SELECT on a new connection to the server.
  errors::Error Setup(redisContext* c) {
    if (!opts_.password.empty()) {
      if (auto r = Call(c, {"AUTH", opts_.password}); !r.ok()) return r.error();
    }
    if (opts_.db != 0) {
      if (auto r = Call(c, {"SELECT", std::to_string(opts_.db)}); !r.ok()) return r.error();
    }
    return {};
  }

  // A connection and the address it reached.
  using Dialled = std::pair<Context, std::string>;

  errors::Result<Dialled> Dial() {
    auto c = Connect(opts_.addr, opts_.dial_timeout, opts_.io_timeout);
    if (!c.ok()) {
      return errors::Error::Prefix(
          c.error().Is(ErrBadAddress) ? "redis: " : "redis: dial " + opts_.addr + ": ", c.error());
    }
    if (auto err = Setup(c->get()); err.failed()) {
      // A connection failure during set-up keeps the "redis: " of the other connection errors;
      // an error reply (a wrong password) is the server's own text.
      return c.value()->err != 0 ? errors::Error::Prefix("redis: ", err) : err;
    }
    return Dialled{std::move(c).value(), opts_.addr};
  }

  // Asks the Sentinels in turn, from the one that answered last, for the primary's address, then
  // connects to it and checks with ROLE that it is the primary: a Sentinel that has not yet seen
  // a failover may still name the former primary, now a replica. A node named by several
  // Sentinels is tried once.
  errors::Result<Dialled> DialPrimary() {
    const size_t n = opts_.sentinels.size();
    const size_t first = first_sentinel_.load(std::memory_order_relaxed) % n;
    std::string why;
    std::vector<std::string> failed;
    for (size_t i = 0; i < n; ++i) {
      const size_t at = (first + i) % n;
      const std::string& sentinel = opts_.sentinels[at];
      why += (why.empty() ? "" : "; ") + sentinel + ": ";
      auto addr = AskSentinel(sentinel);
      if (!addr.ok()) {
        why += addr.error().text();
        continue;
      }
      why += "names " + addr.value();
      if (std::find(failed.begin(), failed.end(), addr.value()) != failed.end()) {
        why += " (tried above)";
        continue;
      }
      auto c = ConnectPrimary(addr.value());
      if (c.ok()) {
        first_sentinel_.store(at, std::memory_order_relaxed);
        return Dialled{std::move(c).value(), std::move(addr).value()};
      }
      why += ", " + c.error().text();
      failed.push_back(addr.value());
    }
    return errors::Error::Wrap(
        "redis: no primary \"" + opts_.master_name + "\" through the Sentinels (" + why + ")",
        ErrNoPrimary);
  }

  // host:port of the primary as one Sentinel sees it.
  errors::Result<std::string> AskSentinel(const std::string& sentinel) {
    auto c = Connect(sentinel, opts_.sentinel_timeout, opts_.sentinel_timeout);
    if (!c.ok()) return c.error();
    if (!opts_.sentinel_password.empty()) {
      if (auto r = Call(c->get(), {"AUTH", opts_.sentinel_password}); !r.ok()) return r.error();
    }
    auto r = Call(c->get(), {"SENTINEL", "get-master-addr-by-name", opts_.master_name});
    if (!r.ok()) return r.error();
    const redisReply& got = *r.value();
    if (got.type == REDIS_REPLY_NIL) {
      return errors::Error::New("monitors no primary named \"" + opts_.master_name + "\"");
    }
    if (got.type != REDIS_REPLY_ARRAY || got.elements != 2 ||
        got.element[0]->type != REDIS_REPLY_STRING || got.element[1]->type != REDIS_REPLY_STRING) {
      return errors::Error::New("unexpected reply to SENTINEL get-master-addr-by-name");
    }
    std::string host(got.element[0]->str, got.element[0]->len);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::string(got.element[1]->str, got.element[1]->len);
  }

  // A connection to `addr` set up and checked within primary_dial_timeout, then given io_timeout.
  errors::Result<Context> ConnectPrimary(const std::string& addr) {
    auto c = Connect(addr, opts_.primary_dial_timeout, opts_.primary_dial_timeout);
    if (!c.ok()) return c.error();
    if (!opts_.password.empty()) {
      if (auto r = Call(c->get(), {"AUTH", opts_.password}); !r.ok()) return r.error();
    }
    auto role = Call(c->get(), {"ROLE"});
    if (!role.ok()) return role.error();
    const redisReply& got = *role.value();
    if (got.type != REDIS_REPLY_ARRAY || got.elements == 0 ||
        got.element[0]->type != REDIS_REPLY_STRING) {
      return errors::Error::New("unexpected reply to ROLE");
    }
    const std::string_view is(got.element[0]->str, got.element[0]->len);
    if (is != "master") return errors::Error::New("which is a " + std::string(is) + ", not the primary");
    if (opts_.db != 0) {
      if (auto r = Call(c->get(), {"SELECT", std::to_string(opts_.db)}); !r.ok()) return r.error();
    }
    if (redisSetTimeout(c->get(), ToTimeval(opts_.io_timeout)) != REDIS_OK) {
      return errors::Error::New(c.value()->errstr);
    }
    return std::move(c).value();
  }

  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  int64_t open_ = 0;
  bool closed_ = false;
  // With Sentinels: every pooled connection of the current epoch reaches primary_ (empty until
  // the epoch's first dial); a failure of one, or another primary named, starts the next epoch.
  uint64_t epoch_ = 0;
  std::string primary_;
  std::atomic<uint64_t> errors_{0};
  std::atomic<size_t> first_sentinel_{0};  // the Sentinel asked first: the last that answered
  std::atomic<int64_t> recheck_due_{0};    // steady clock, ms
};

}  // namespace

errors::Result<int64_t> Client::Incr(const std::string& key) {
  auto r = Do({"INCR", key});
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kInteger) return errors::Error::New("redis: unexpected reply to INCR");
  return r->integer;
}

errors::Error Client::Expire(const std::string& key, int64_t seconds) {
  auto r = Do({"EXPIRE", key, std::to_string(seconds)});
  return r.ok() ? errors::Error() : r.error();
}

errors::Error Client::Ping() {
  auto r = Do({"PING"});
  return r.ok() ? errors::Error() : r.error();
}

errors::Result<std::shared_ptr<Client>> New(const Options& opts) {
  // hiredis writes with plain write(): a write to a connection the server has closed would
  // otherwise end the whole process with SIGPIPE instead of failing one command.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
  if (!opts.sentinels.empty() && !opts.addr.empty()) {
    return errors::Error::New("redis: give either an address or Sentinels, not both");
  }
  if (!opts.sentinels.empty() && opts.master_name.empty()) {
    return errors::Error::New("redis: Sentinels need the name of the primary they monitor");
  }
  return std::shared_ptr<Client>(std::make_shared<PooledClient>(opts));
}

}  // namespace pkg::redis

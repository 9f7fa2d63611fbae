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

namespace {

using Clock = std::chrono::steady_clock;

const errors::Error ErrClosed = errors::Error::New("redis: client is closed");
const errors::Error ErrPoolTimeout = errors::Error::New("redis: connection pool timeout");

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

class PooledClient final : public Client {
 public:
  explicit PooledClient(Options opts) : opts_(std::move(opts)) {
    if (opts_.pool_size <= 0) {
      opts_.pool_size = 10 * static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    }
  }

  errors::Result<Reply> Do(const std::vector<std::string>& args) override {
    auto got = Acquire();
    if (!got.ok()) {
      errors_.fetch_add(1, std::memory_order_relaxed);
      return got.error();
    }
    Context ctx = std::move(got.value());
    ReplyPtr reply = Send(ctx.get(), args);
    if (!reply) {
      // The context is dead after any I/O error or time-out; the next caller dials a new one.
      errors::Error err = errors::Error::New(std::string("redis: ") + ctx->errstr);
      Release(nullptr);
      errors_.fetch_add(1, std::memory_order_relaxed);
      return err;
    }
    Release(std::move(ctx));
    if (reply->type == REDIS_REPLY_ERROR) {
      errors_.fetch_add(1, std::memory_order_relaxed);
      return ErrorReply(*reply);
    }
    return Convert(reply.get());
  }

  uint64_t Errors() const override { return errors_.load(std::memory_order_relaxed); }

  void Close() override {
    std::vector<Context> drop;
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
  errors::Result<Context> Acquire() {
    std::unique_lock lock(mu_);
    auto until = Clock::now() + opts_.io_timeout + std::chrono::seconds(1);
    for (;;) {
      if (closed_) return ErrClosed;
      if (!idle_.empty()) {
        Context c = std::move(idle_.back());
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
    auto dialled = Dial();
    if (!dialled.ok()) {
      lock.lock();
      --open_;
      cv_.notify_one();
    }
    return dialled;
  }

  // A null context gives its pool slot back (it was dropped).
  void Release(Context c) {
    std::unique_lock lock(mu_);
    if (c && !closed_) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
    lock.unlock();
    cv_.notify_one();
  }

  errors::Result<Context> Dial() {
    std::string host;
    int port = 0;
    if (!SplitAddr(opts_.addr, &host, &port)) {
      return errors::Error::New("redis: invalid address \"" + opts_.addr + "\"");
    }
    Context c(redisConnectWithTimeout(host.c_str(), port, ToTimeval(opts_.dial_timeout)));
    if (!c) return errors::Error::New("redis: cannot allocate a connection");
    if (c->err) return errors::Error::New("redis: dial " + opts_.addr + ": " + c->errstr);
    if (redisSetTimeout(c.get(), ToTimeval(opts_.io_timeout)) != REDIS_OK) {
      return errors::Error::New("redis: dial " + opts_.addr + ": " + c->errstr);
    }
    auto setup = [&](const std::vector<std::string>& args) -> errors::Error {
      ReplyPtr r = Send(c.get(), args);
      if (!r) return errors::Error::New(std::string("redis: ") + c->errstr);
      if (r->type == REDIS_REPLY_ERROR) return ErrorReply(*r);
      return {};
    };
    if (!opts_.password.empty()) {
      if (auto err = setup({"AUTH", opts_.password}); err.failed()) return err;
    }
    if (opts_.db != 0) {
      if (auto err = setup({"SELECT", std::to_string(opts_.db)}); err.failed()) return err;
    }
    return c;
  }

  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Context> idle_;
  int64_t open_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> errors_{0};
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
  return std::shared_ptr<Client>(std::make_shared<PooledClient>(opts));
}

}  // namespace pkg::redis

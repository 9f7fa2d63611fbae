// Client guards in a chain: application key replies, and fixed-window counting in a recording Redis.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/middleware/appkey.h"
#include "internal/api/middleware/ratelimit.h"
#include "internal/api/middleware/refusals.h"

namespace internal::api::middleware {
namespace {

using pkg::httpx::Context;
using pkg::httpx::Request;

// Counts like Redis and records every command; `down` makes every command fail.
class RecordingRedis : public pkg::redis::Client {
 public:
  // Arguments are recorded before the down check, so failed commands still show up. INCR returns
  // the new per-key count and EXPIRE returns 1; any other command gets an integer reply with no
  // value set.
  pkg::errors::Result<pkg::redis::Reply> Do(const std::vector<std::string>& args) override {
    commands.push_back(args);
    if (down) return pkg::errors::Error::New("dial tcp: connection refused");
    pkg::redis::Reply r;
    r.type = pkg::redis::Reply::Type::kInteger;
    if (args[0] == "INCR") r.integer = ++counters[args[1]];
    else if (args[0] == "EXPIRE") r.integer = 1;
    return r;
  }
  void Close() override {}
  std::map<std::string, int64_t> counters;
  std::vector<std::vector<std::string>> commands;
  bool down = false;
};

struct Outcome {
  // 0 means no guard wrote a status.
  int status;  // 0: the handler ran and wrote nothing
  nlohmann::json body;
};

// A final step is appended that marks itself reached. The check below ties the two outcomes
// together: it must run exactly when no guard wrote a status. Requests without an address get a
// fixed one.
Outcome RunChain(std::vector<pkg::httpx::HandlerFunc> steps, Request req = {}) {
  bool reached = false;
  steps.push_back([&](Context&) { reached = true; });
  if (req.client_ip.empty()) req.client_ip = "203.0.113.7";
  Context ctx(std::move(req), std::move(steps));
  ctx.Next();
  EXPECT_EQ(reached, ctx.res().status == 0);
  // An empty body becomes JSON null, so a passed request compares cleanly.
  return {ctx.res().status, ctx.res().body.empty() ? nlohmann::json() : nlohmann::json::parse(ctx.res().body)};
}

Request WithKey(std::string name, std::string value) {
  Request r;
  r.headers.Add(std::move(name), std::move(value));
  return r;
}

TEST(AppKey, Replies) {
  const struct {
    const char* name;
    std::string configured;
    Request req;
    int status;
    const char* message;
  } cases[] = {
      {"unconfigured, no header", "", Request{}, 503, "ingest not configured"},
      {"unconfigured, any header", "", WithKey("X-App-Key", ""), 503, "ingest not configured"},
      {"missing header", "k3y-secret", Request{}, 401, "invalid app key"},
      {"empty header", "k3y-secret", WithKey("X-App-Key", ""), 401, "invalid app key"},
      {"shorter", "k3y-secret", WithKey("X-App-Key", "k3y-secre"), 401, "invalid app key"},
      {"longer", "k3y-secret", WithKey("X-App-Key", "k3y-secret!"), 401, "invalid app key"},
      {"one byte differs", "k3y-secret", WithKey("X-App-Key", "k3y-secreT"), 401, "invalid app key"},
      {"lower-case header name", "k3y-secret", WithKey("x-app-key", "k3y-secret"), 0, nullptr},
      {"exact", "k3y-secret", WithKey("X-App-Key", "k3y-secret"), 0, nullptr},
  };
  // The expected code follows status*1000+1. The lower-case header case passes, so the header name
  // is matched regardless of case.
  for (const auto& c : cases) {
    Outcome o = RunChain({AppKey(c.configured)}, c.req);
    EXPECT_EQ(o.status, c.status) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(o.body, (nlohmann::json{{"code", c.status * 1000 + 1}, {"message", c.message}})) << c.name;
    }
  }
}

TEST(AppKey, FirstHeaderCounts) {
  Request req = WithKey("X-App-Key", "wrong");
  req.headers.Add("X-App-Key", "right");
  // Only the first X-App-Key value is read, so "wrong" decides even though "right" follows.
  EXPECT_EQ(RunChain({AppKey("right")}, req).status, 401);
}

TEST(RateLimit, CountsFixedWindowsAndRefusesPastTheLimit) {
  RecordingRedis redis;
  // Traced through the key: 60059/60 = 1000, so this is window 1000, and one more second gives
  // 60060/60 = 1001.
  int64_t now = 60 * 1000 + 59;  // last second of window 1000
  // Limit 2: the third request in a window is refused.
  auto step = RateLimit(database::kHeartbeatBucket, redis, 2, [&] { return now; });
  EXPECT_EQ(RunChain({step}).status, 0);
  EXPECT_EQ(RunChain({step}).status, 0);
  Outcome third = RunChain({step});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, (nlohmann::json{{"code", 429001}, {"message", "rate limit exceeded"}}));
  EXPECT_EQ(RunChain({step}).status, 429);
  // Refused requests are counted; the expiry is set once, by the first request of the window.
  const std::string key = "rl:heartbeat:203.0.113.7:1000";
  EXPECT_EQ(redis.counters[key], 4);
  // EXPIRE comes only after the INCR that returned 1, set to 61 seconds, one more than the
  // heartbeat window.
  std::vector<std::vector<std::string>> want = {{"INCR", key}, {"EXPIRE", key, "61"}, {"INCR", key},
                                                {"INCR", key}, {"INCR", key}};
  EXPECT_EQ(redis.commands, want);

  now += 1;  // first second of the next window
  EXPECT_EQ(RunChain({step}).status, 0);
  EXPECT_EQ(redis.counters["rl:heartbeat:203.0.113.7:1001"], 1);
}

TEST(RateLimit, KeysPerBucketAndAddress) {
  RecordingRedis redis;
  // 720005 falls in feedback window 720005/600 = 1200, with expiry 601. Events uses 60-second
  // windows here, giving 720005/60 = 12000.
  auto clock = [] { return int64_t{1200 * 600 + 5}; };
  auto feedback = RateLimit(database::kFeedbackBucket, redis, 1, clock);
  auto events = RateLimit(database::kEventsBucket, redis, 1, clock);
  Request v6;
  v6.client_ip = "2001:db8::1";
  EXPECT_EQ(RunChain({feedback}, v6).status, 0);
  EXPECT_EQ(RunChain({feedback}, v6).status, 429);
  EXPECT_EQ(RunChain({events}, v6).status, 0);  // another bucket, another counter
  Request other;
  other.client_ip = "2001:db8::2";
  EXPECT_EQ(RunChain({feedback}, other).status, 0);
  // commands[1] is the EXPIRE that follows the first INCR. The IPv6 colons go into the key
  // unchanged.
  EXPECT_EQ(redis.commands[1], (std::vector<std::string>{"EXPIRE", "rl:feedback:2001:db8::1:1200", "601"}));
  EXPECT_EQ(redis.counters.count("rl:events:2001:db8::1:" + std::to_string((1200 * 600 + 5) / 60)), 1u);
}

TEST(RateLimit, FailsOpenWhenRedisFails) {
  RecordingRedis redis;
  redis.down = true;
  // No clock is passed, so the step's default clock is used.
  auto step = RateLimit(database::kEventsBucket, redis, 1);
  // With a limit of 1, all three pass because a failed INCR lets the request through.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RunChain({step}).status, 0);
  for (const auto& cmd : redis.commands) EXPECT_EQ(cmd[0], "INCR");  // no EXPIRE after a failure
}

TEST(Guards, RefusedKeyNeverTouchesTheCounter) {
  RecordingRedis redis;
  // AppKey comes first, so an aborted request never reaches the rate limit step.
  auto chain = std::vector<pkg::httpx::HandlerFunc>{AppKey("k"), RateLimit(database::kEventsBucket, redis, 10)};
  EXPECT_EQ(RunChain(chain, WithKey("X-App-Key", "nope")).status, 401);
  EXPECT_TRUE(redis.commands.empty());
  EXPECT_EQ(RunChain(chain, WithKey("X-App-Key", "k")).status, 0);
  // Two commands, an INCR and the window's first EXPIRE.
  EXPECT_EQ(redis.commands.size(), 2u);
}

// Each refusal status of a client route counts under its one reason; answers and other
// statuses count nothing, and a step that throws counts as a store failure.
TEST(CountRefusals, ByStatus) {
  Refusals counts;
  // Each refusal status maps to exactly one reason.
  const std::pair<int, Refusal> cases[] = {
      {400, Refusal::kInvalidBody}, {401, Refusal::kBadAppKey},   {413, Refusal::kTooLarge},
      {429, Refusal::kRateLimited}, {500, Refusal::kStoreFailed}, {503, Refusal::kNotConfigured}};
  for (const auto& [status, reason] : cases) {
    // CountRefusals runs ahead of a step that writes the status, so the count reflects a reply
    // written later in the chain.
    Context ctx(Request{}, {CountRefusals(counts), [status](Context& c) { c.Write(status, "text/plain", ""); }});
    ctx.Next();
    EXPECT_EQ(counts[reason].Value(), 1u) << status;
  }
  // 200, 404 and a reply with no status written add nothing.
  for (int status : {200, 404, 0}) {
    Context ctx(Request{}, {CountRefusals(counts), [status](Context& c) {
                              if (status != 0) c.Write(status, "text/plain", "");
                            }});
    ctx.Next();
  }
  // The exception reaches the caller but is still counted as kStoreFailed.
  Context thrower(Request{}, {CountRefusals(counts), [](Context&) { throw std::runtime_error("x"); }});
  EXPECT_THROW(thrower.Next(), std::runtime_error);
  uint64_t total = 0;
  for (const auto& c : counts.by_reason) total += c.Value();
  // The six statuses plus the throw make 7. kStoreFailed holds 2, from the 500 and the throw.
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(counts[Refusal::kStoreFailed].Value(), 2u);
  EXPECT_EQ(RefusalName(Refusal::kBadAppKey), "bad_app_key");
}

}  // namespace
}  // namespace internal::api::middleware

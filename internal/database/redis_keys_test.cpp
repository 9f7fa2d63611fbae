// Tests of the Redis key builders.
#include "internal/database/redis_keys.h"

#include <gtest/gtest.h>

namespace internal::database {
namespace {

// Cases straddle a window edge: 1,699,999,980 is 28,333,333 × 60, so one second earlier still
// falls in window 28,333,332.
TEST(RedisKeys, RateLimitKeysUseFixedWindows) {
  struct Case {
    RateLimitBucket bucket;
    const char* ip;
    int64_t now;
    const char* want;
  } cases[] = {
      {kEventsBucket, "203.0.113.7", 1'700'000'000, "rl:events:203.0.113.7:28333333"},
      {kEventsBucket, "203.0.113.7", 1'699'999'979, "rl:events:203.0.113.7:28333332"},  // second 59
      {kEventsBucket, "203.0.113.7", 1'699'999'980, "rl:events:203.0.113.7:28333333"},  // second 0
      {kFeedbackBucket, "2001:db8::1", 1'700'000'000, "rl:feedback:2001:db8::1:2833333"},
      {kHeartbeatBucket, "::1", 59, "rl:heartbeat:::1:0"},
  };
  for (const auto& c : cases) {
    // The IPv6 address's colons run into the separators unchanged, as in "rl:heartbeat:::1:0",
    // since keys are only built, never split.
    EXPECT_EQ(RateLimitKey(c.bucket.name, c.ip, RateLimitWindow(c.now, c.bucket.window_seconds)), c.want);
  }
  // The expiry outlives the window by one second, so the 60-second buckets expect 61 and the
  // 600-second feedback bucket 601.
  EXPECT_EQ(RateLimitTTLSeconds(kEventsBucket), 61);
  EXPECT_EQ(RateLimitTTLSeconds(kHeartbeatBucket), 61);
  EXPECT_EQ(RateLimitTTLSeconds(kFeedbackBucket), 601);
}

TEST(RedisKeys, OverviewCacheKeyNormalisesScopeAndVersion) {
  struct Case {
    const char* source;
    const char* version;
    // The scope match is case-sensitive, so "ALL" counts as "player"; "All" as a version is not
    // escaped either.
    const char* want;
  } cases[] = {
      {"", "", "admin:stats:daily:v4:2024-03-09:player:all"},
      {"all", "", "admin:stats:daily:v4:2024-03-09:all:all"},
      {"ALL", "1.2.0", "admin:stats:daily:v4:2024-03-09:player:1.2.0"},
      {"player", "1.2.0", "admin:stats:daily:v4:2024-03-09:player:1.2.0"},
      // A literal version "all" (and anything that could then collide) is kept apart.
      {"all", "all", "admin:stats:daily:v4:2024-03-09:all:=all"},
      {"", "=all", "admin:stats:daily:v4:2024-03-09:player:==all"},
      {"", "=1", "admin:stats:daily:v4:2024-03-09:player:==1"},
      {"", "All", "admin:stats:daily:v4:2024-03-09:player:All"},
  };
  for (const auto& c : cases) {
    // "=all" gains a second "=" and becomes "==all", so it cannot collide with the literal version
    // "all", which is stored as "=all".
    EXPECT_EQ(OverviewCacheKey("2024-03-09", OverviewScope(c.source), OverviewVersion(c.version)), c.want);
  }
}

TEST(RedisKeys, LoginFailureKeys) {
  // Sixty-four hex digits stand in for a SHA-256 hash.
  const std::string hex(64, 'a');
  EXPECT_EQ(LoginFailPhoneKey(hex), "login:fail:phone:" + hex);
  EXPECT_EQ(LoginFailIPKey("2001:db8::1"), "login:fail:ip:2001:db8::1");
}

}  // namespace
}  // namespace internal::database

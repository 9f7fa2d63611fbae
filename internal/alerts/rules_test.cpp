// The spike rule at its boundaries, the back-off and the signature.
#include "internal/alerts/rules.h"

#include <gtest/gtest.h>

namespace internal::alerts {
namespace {

TEST(SpikeRule, Boundaries) {
  struct Case {
    const char* name;
    int64_t last_hour, total;
    double hours, multiple;
    int64_t min_count;
    bool want;
  };
  // A week of 168 hours: a total of 168 x k is an average of k an hour.
  const Case cases[] = {
      {"exactly the multiple is not above it", 6, 336, 168, 3, 1, false},
      {"one above the multiple", 7, 336, 168, 3, 1, true},
      {"one below the minimum", 9, 168, 168, 3, 10, false},
      {"at the minimum and above the multiple", 10, 168, 168, 3, 10, true},
      {"at the minimum but not above the multiple", 10, 560, 168, 3, 10, false},
      {"no history: the minimum decides", 10, 0, 168, 3, 10, true},
      {"no history below the minimum", 9, 0, 168, 3, 10, false},
      {"nothing in the last hour never spikes", 0, 0, 168, 3, 0, false},
      {"a fractional multiple, at it", 10, 672, 168, 2.5, 1, false},
      {"a fractional multiple, above it", 11, 672, 168, 2.5, 1, true},
      // 1 over 168 hours: an average far below one; no rounding to zero or one.
      {"an average below one", 1, 1, 168, 3, 1, true},
      {"a total that includes the hour itself", 30, 30, 168, 3, 10, true},
      {"a short baseline (a new deployment)", 10, 100, 24, 3, 10, false},
      {"a short baseline, above", 13, 100, 24, 3, 10, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSpike(c.last_hour, c.total, c.hours, c.multiple, c.min_count), c.want) << c.name;
  }
}

TEST(Backoff, DoublesFromTheBaseUpToADay) {
  const std::chrono::seconds base{60};
  const std::pair<int64_t, int64_t> cases[] = {{1, 60}, {2, 120}, {3, 240}, {4, 480}, {11, 61440}, {12, 86400}, {200, 86400}};
  for (auto [attempts, want] : cases) EXPECT_EQ(Backoff(attempts, base).count(), want) << attempts;
}

TEST(Signature, IsTheHexHmacSha256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_NE(Signature("Jefe", "what do ya want for nothing? "), Signature("Jefe", "what do ya want for nothing?"));
}

}  // namespace
}  // namespace internal::alerts

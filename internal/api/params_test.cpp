// Route ids: digits only, within 64 bits.
#include "internal/api/params.h"

#include <gtest/gtest.h>

namespace internal::api {
namespace {

// Each case pairs an input with the id it should give, or nullopt: leading zeros, the exact 64-bit
// maximum and one past it, signs, blanks on either side, trailing junk and a hex prefix.
TEST(ParseID, Cases) {
  const struct {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the range
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The quoted text in the failure message shows which case failed, including cases whose only
  // difference is a blank.
  for (const auto& c : cases) EXPECT_EQ(ParseID(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace internal::api

// Identity semantics of error values: sentinels compare by identity, wrapping keeps it.
#include "pkg/errors/error.h"

#include <gtest/gtest.h>

namespace pkg::errors {
namespace {

// Identity is the node that New allocates, so two errors with the same text differ. An ok error
// has no node, and Is with an ok target is true only for an ok error.
TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Error a = Error::New("same text");
  const Error b = Error::New("same text");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));  // equal texts, different identities
  EXPECT_TRUE(Error().ok());
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(a.Is(Error()));
}

// Wrap takes its text as given, so the caller joins in the cause's text. Is walks only from an
// error toward its causes, which is why the cause does not answer Is(wrapped).
TEST(ErrorTest, WrapKeepsCauseIdentityAndBuildsText) {
  const Error cause = Error::New("dial tcp: refused");
  const Error wrapped = Error::Wrap("重试10次后失败: " + cause.text(), cause);
  const Error twice = Error::Prefix("outer: ", wrapped);
  EXPECT_EQ(twice.text(), "outer: 重试10次后失败: dial tcp: refused");
  EXPECT_TRUE(twice.Is(cause));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(cause.Is(wrapped));
}

TEST(ErrorTest, KindIsSetWhereMadeAndKeptByWrapping) {
  const Error plain = Error::New("dial tcp: refused");
  const Error missing = Error::New(Kind::kNotFound, "管理员不存在");
  EXPECT_EQ(plain.kind(), Kind::kInternal);
  EXPECT_EQ(missing.kind(), Kind::kNotFound);
  EXPECT_EQ(Error::Wrap("outer", missing).kind(), Kind::kNotFound);
  EXPECT_EQ(Error::Prefix("outer: ", missing).kind(), Kind::kNotFound);
  // Wrap with an explicit kind replaces the kind but still chains the node, and a later Prefix
  // copies this new kind, not the innermost one.
  const Error reclassified = Error::Wrap(Kind::kUnauthenticated, "invalid token", missing);
  EXPECT_EQ(reclassified.kind(), Kind::kUnauthenticated);
  EXPECT_TRUE(reclassified.Is(missing));
  EXPECT_EQ(Error::Prefix("again: ", reclassified).kind(), Kind::kUnauthenticated);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> v(7);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 7);
  const Error e = Error::New("bad");
  Result<int> r(e);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(e));
}

}  // namespace
}  // namespace pkg::errors

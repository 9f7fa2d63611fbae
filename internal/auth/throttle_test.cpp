// Sign-in throttling against the real MariaDB and Redis: limits per phone and per address (the
// phone's canonical form, the address's network), the clearing on success, parallel attempts,
// and Redis failing open.
#include "internal/auth/throttle.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/service.h"
#include "internal/auth/testing/fixture.h"
#include "internal/database/database.h"
#include "internal/database/redis_keys.h"

namespace internal::auth {
namespace {

using pkg::errors::Error;
using pkg::errors::Result;

constexpr char kStrong[] = "Passw0rd";

// A Redis whose every command fails, as when the server is down.
class DownRedis : public pkg::redis::Client {
 public:
  // Every Reserve then gets an error and returns an uncounted ticket, and Run returns early for
  // it, so each attempt logs exactly one warning.
  pkg::errors::Result<pkg::redis::Reply> Do(const std::vector<std::string>&) override {
    return Error::New("redis: connection refused");
  }
  void Close() override {}
};

class ThrottleTest : public testing::AccountsTest {
 protected:
  // FLUSHDB removes counters left by earlier tests so each test starts at zero; both seeded
  // accounts use kStrong, so a wrong password fails only on comparison.
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto cfg = database::testing::TestRedis();
    if (!cfg) GTEST_SKIP() << "TEST_REDIS_ADDR not set";
    auto client = pkg::redis::New(database::RedisOptions(*cfg));
    ASSERT_TRUE(client.ok()) << client.error().text();
    redis_ = client.value();
    ASSERT_TRUE(redis_->Do({"FLUSHDB"}).ok());
    AddAdmin("op", "13800000001", kStrong, 2);
    AddAdmin("viewer", "13800000002", kStrong, 3);
  }
  void TearDown() override {
    if (redis_) redis_->Close();
    AccountsTest::TearDown();
  }

  // A service with `limits` whose password comparisons are counted.
  void Limit(LoginLimits limits, pkg::redis::Client* redis = nullptr) {
    // Replaces the fixture's throttle-free service; the wrapper counts each password comparison in
    // checks_, which lets tests prove that a refused attempt never reaches CheckPassword.
    throttle_ = std::make_unique<LoginThrottle>(redis ? *redis : *redis_, limits);
    service_ = std::make_unique<Service>(
        *repo_, *jwt_,
        [this](std::string_view hash, std::string_view pw) {
          ++checks_;
          return CheckPassword(hash, pw);
        },
        throttle_.get());
  }
  Result<LoginResponse> Login(const std::string& phone, const std::string& pw,
                              const std::string& ip = "203.0.113.1") {
    return service_->PasswordLogin(phone, pw, ip);
  }
  // A key that is absent, or whose reply is not a string, reads as 0.
  int64_t Count(const std::string& key) {
    auto r = redis_->Do({"GET", key});
    return r.ok() && r->type == pkg::redis::Reply::Type::kString ? std::stoll(r->str) : 0;
  }
  std::string PhoneKey(const std::string& phone) {
    return database::LoginFailPhoneKey(Sha256Hex(phone));
  }

  std::shared_ptr<pkg::redis::Client> redis_;
  std::unique_ptr<LoginThrottle> throttle_;
  std::atomic<int> checks_{0};
};

TEST_F(ThrottleTest, PhoneLimitRefusesTheRestOfTheWindowEvenTheRightPassword) {
  // Trace: three wrong passwords reserve counts 1, 2 and 3, none past 3, so each is compared; the
  // fourth reserve makes 4 > 3 and is refused before comparison. The TTL bounds allow for seconds
  // elapsed since the first INCR set the 900-second expiry.
  Limit({.per_phone = 3, .per_ip = 100, .window_seconds = 900});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Login("13800000001", "wrong").error().Is(ErrInvalidCredentials));
  auto refused = Login("13800000001", kStrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrTooManyAttempts));
  EXPECT_EQ(refused.error().kind(), pkg::errors::Kind::kRateLimited);
  EXPECT_EQ(refused.error().text(), "登录失败次数过多，请15分钟后再试");
  EXPECT_EQ(checks_, 3) << "a refused attempt pays no comparison";
  auto ttl = redis_->Do({"TTL", PhoneKey("13800000001")});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 890);
  EXPECT_LE(ttl->integer, 900);
  // Another phone from the same address is not affected; nor is an unknown phone's count shared.
  EXPECT_TRUE(Login("13800000002", kStrong).ok());
}

TEST_F(ThrottleTest, SuccessClearsThePhoneAndGivesTheAddressItsAttemptBack) {
  // Two failures leave 2 on both counters; the right password reserves to 3, then success deletes
  // the phone key and decrements the address back to 2. The phone then has a fresh budget: three
  // failures at 1..3, refusal at 4.
  Limit({.per_phone = 3, .per_ip = 100, .window_seconds = 900});
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Login("13800000001", "wrong").ok());
  ASSERT_TRUE(Login("13800000001", kStrong).ok());
  EXPECT_EQ(Count(PhoneKey("13800000001")), 0);
  EXPECT_EQ(Count(database::LoginFailIPKey("203.0.113.1")), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Login("13800000001", "wrong").error().Is(ErrInvalidCredentials)) << i;
  EXPECT_TRUE(Login("13800000001", kStrong).error().Is(ErrTooManyAttempts));
}

TEST_F(ThrottleTest, AddressLimitCountsEveryPhone) {
  // Four wrong attempts from one address, mostly for unknown phones, bring its count to 4, at the
  // limit; the fifth, for another account with its right password, reserves 5 > 4 and is refused.
  // Its expected text differs from the first test's only in the minutes, following the 60-second
  // window.
  Limit({.per_phone = 100, .per_ip = 4, .window_seconds = 60});
  const char* phones[] = {"13899999991", "13899999992", "13800000001", "13899999993"};
  for (const char* phone : phones) EXPECT_TRUE(Login(phone, "wrong").error().Is(ErrInvalidCredentials));
  auto refused = Login("13800000002", kStrong);
  EXPECT_TRUE(refused.error().Is(ErrTooManyAttempts));
  EXPECT_EQ(refused.error().text(), "登录失败次数过多，请1分钟后再试");
  EXPECT_TRUE(Login("13800000002", kStrong, "203.0.113.2").ok());  // another address
}

// Spellings that reach one account share its budget: each extra space used to open a fresh one.
TEST_F(ThrottleTest, PhoneSpellingsShareOneBudget) {
  // All spellings reach one key because the service hands Reserve the canonical phone: three
  // compared failures plus four refused reservations give 7, and checks_ stays 3.
  Limit({.per_phone = 3, .per_ip = 100, .window_seconds = 900});
  for (const char* phone : {"13800000001", "13800000001 ", "\t13800000001"}) {
    EXPECT_TRUE(Login(phone, "wrong").error().Is(ErrInvalidCredentials)) << phone;
  }
  for (const char* phone : {"13800000001", "13800000001 ", "13800000001      ", " 13800000001\n"}) {
    EXPECT_TRUE(Login(phone, kStrong).error().Is(ErrTooManyAttempts)) << "[" << phone << "]";
  }
  EXPECT_EQ(Count(PhoneKey("13800000001")), 7);
  EXPECT_EQ(checks_, 3);
}

// One IPv6 subscriber holds a whole /64: its addresses share one budget, and an IPv4 client
// counts the same with or without the IPv4-mapped spelling.
TEST_F(ThrottleTest, AddressBudgetIsTheClientsNetwork) {
  // Per case: three failures fill the network's budget of 3; the same-network attempt reserves 4
  // and is refused; another network starts at 1 and signs in. Each network key ends at 4 because a
  // refused reservation is not given back.
  Limit({.per_phone = 100, .per_ip = 3, .window_seconds = 900});
  struct Case {
    const char* spent_from[3];
    const char* same;   // refused: same network
    const char* other;  // signs in: another network
  } cases[] = {
      {{"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:aaaa::9"}, "2001:db8:1:2:ffff:ffff:ffff:ffff",
       "2001:db8:1:3::1"},
      {{"203.0.113.7", "::ffff:203.0.113.7", "203.0.113.7"}, "::ffff:203.0.113.7", "203.0.113.8"},
  };
  for (const auto& c : cases) {
    for (const char* ip : c.spent_from) EXPECT_TRUE(Login("13899999999", "wrong", ip).error().Is(ErrInvalidCredentials));
    EXPECT_TRUE(Login("13800000002", kStrong, c.same).error().Is(ErrTooManyAttempts)) << c.same;
    EXPECT_TRUE(Login("13800000002", kStrong, c.other).ok()) << c.other;
  }
  EXPECT_EQ(Count(database::LoginFailIPKey("2001:db8:1:2::/64")), 4);
  EXPECT_EQ(Count(database::LoginFailIPKey("203.0.113.7")), 4);
}

TEST_F(ThrottleTest, ParallelAttemptsCannotPassTheLimit) {
  // Each reservation is a single atomic INCR inside the script, so the twelve threads receive
  // counts 1 to 12 exactly once: counts 1..5 are compared and fail, 6..12 are refused. A separate
  // read-then-increment could let more than five reach a comparison.
  Limit({.per_phone = 5, .per_ip = 100, .window_seconds = 900});
  std::atomic<int> refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto r = Login("13800000001", "wrong");
      (r.error().Is(ErrTooManyAttempts) ? refused : failed)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(checks_, 5);
}

// Odd and huge phone texts make keys of one shape; what the attempts log names no password, not
// even one typed into the phone field.
TEST_F(ThrottleTest, PhoneKeysAreHashesAndLogsHoldNoPassword) {
  // With a limit of 1, the huge phone's first attempt (count 1) is compared and fails, the second
  // (count 2) is refused. Three distinct phone texts give three keys, each the prefix plus 64 hex
  // digits, even for a 1 MiB input.
  Limit({.per_phone = 1, .per_ip = 100, .window_seconds = 900});
  const std::string huge(1 << 20, '9');
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Login(huge, "Secret-Guess-1").ok());
  EXPECT_TRUE(Login(huge, "Secret-Guess-2").error().Is(ErrTooManyAttempts));
  EXPECT_FALSE(Login("\n*? ", "Secret-Guess-3").ok());
  EXPECT_FALSE(Login("Secret-Guess-4", "typed into the phone box").ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto keys = redis_->Do({"KEYS", "login:fail:phone:*"});
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->elements.size(), 3u);
  for (const auto& k : keys->elements) EXPECT_EQ(k.str.size(), std::string("login:fail:phone:").size() + 64);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The expected line counts match three compared failures and one refusal, four warnings in all.
  EXPECT_EQ(database::testing::LinesWith(out, "登录失败").size(), 3u) << out;
  EXPECT_EQ(database::testing::LinesWith(out, "登录尝试过多，已拒绝").size(), 1u) << out;
  EXPECT_EQ(database::testing::LinesWith(out, "WARN").size(), 4u) << out;
  EXPECT_EQ(out.find("Secret-Guess"), std::string::npos) << out;
  // A run of 33 nines must be absent, so any logged phone is shorter than that.
  EXPECT_EQ(out.find(huge.substr(0, 33)), std::string::npos) << "the phone is cut in the log";
}

TEST_F(ThrottleTest, RedisDownLetsSignInThroughWithOneWarningPerAttempt) {
  DownRedis down;
  // Limits of 1 would refuse the second attempt if counting worked; here every Reserve fails, so
  // all four attempts are compared, three fail on the password and the last signs in.
  Limit({.per_phone = 1, .per_ip = 1, .window_seconds = 900}, &down);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Login("13800000001", "wrong").error().Is(ErrInvalidCredentials));
  EXPECT_TRUE(Login("13800000001", kStrong).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(database::testing::LinesWith(out, "登录限流计数失败，本次登录不限流").size(), 4u) << out;
}

}  // namespace
}  // namespace internal::auth

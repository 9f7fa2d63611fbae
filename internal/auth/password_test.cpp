// bcrypt hashing and checking (also against independent bcrypt tools) and the strength rule.
#include "internal/auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace internal::auth {
namespace {

std::string Shell(const std::string& cmd, int* rc) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  if (p == nullptr) {
    *rc = -1;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *rc = pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PasswordTest, HashIsBcryptCost10AndChecks) {
  auto hash = HashPassword("Abcdef12");
  ASSERT_TRUE(hash.ok()) << hash.error().text();
  EXPECT_EQ(hash.value().size(), 60u);
  EXPECT_EQ(hash.value().substr(0, 7), "$2b$10$");
  EXPECT_TRUE(CheckPassword(hash.value(), "Abcdef12"));
  EXPECT_FALSE(CheckPassword(hash.value(), "Abcdef13"));
  EXPECT_FALSE(CheckPassword(hash.value(), "abcdef12"));
  EXPECT_FALSE(CheckPassword(hash.value(), ""));
  auto again = HashPassword("Abcdef12");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value(), hash.value());  // fresh salt each time
}

TEST(PasswordTest, LengthLimitIs72BytesAndNothingIsCut) {
  std::string p72 = "Aa1" + std::string(69, 'x');
  auto h = HashPassword(p72);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(CheckPassword(h.value(), p72));
  // bcrypt itself ignores byte 73 on; we refuse instead of matching a longer text.
  EXPECT_FALSE(CheckPassword(h.value(), p72 + "y"));
  auto long_one = HashPassword(p72 + "y");
  EXPECT_TRUE(long_one.error().Is(ErrPasswordTooLong));
  // 73 bytes made of multi-byte characters: the limit counts bytes.
  std::string cn = "Aa1";
  for (int i = 0; i < 35; ++i) cn += "\xe5\xaf\x86";  // 3 + 105 bytes
  EXPECT_TRUE(HashPassword(cn).error().Is(ErrPasswordTooLong));
}

TEST(PasswordTest, EmbeddedNulIsNeverTruncated) {
  auto h = HashPassword("Abcdef12");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(CheckPassword(h.value(), std::string("Abcdef12\0zz", 11)));
  EXPECT_FALSE(HashPassword(std::string("Abcdef12\0zz", 11)).ok());
}

TEST(PasswordTest, OnlyBcryptHashesAreAccepted) {
  // Hashes libxcrypt would happily verify, but that are not bcrypt.
  crypt_data data{};
  std::string sha512 = crypt_r("Abcdef12", "$6$saltsalt$", &data);
  std::string des = crypt_r("Abcdef12", "ab", &data);
  ASSERT_TRUE(sha512.rfind("$6$", 0) == 0);
  auto good = HashPassword("Abcdef12");
  ASSERT_TRUE(good.ok());
  std::string x_variant = "$2x$" + good.value().substr(4);
  for (const std::string& stored :
       {sha512, des, std::string(""), std::string("Abcdef12"), x_variant,
        good.value().substr(0, 59), std::string("*0")}) {
    EXPECT_FALSE(CheckPassword(stored, "Abcdef12")) << stored;
  }
}

TEST(PasswordTest, HashesFromIndependentBcryptToolsAreAccepted) {
  int rc = 0;
  std::vector<std::string> hashes;
  for (const char* prefix : {"2a", "2b"}) {
    std::string h = Shell(std::string("/usr/bin/python3 -c 'import bcrypt, sys; "
                                     "print(bcrypt.hashpw(b\"Xy9\\xe5\\xaf\\x86pass\", "
                                     "bcrypt.gensalt(rounds=4, prefix=b\"") +
                            prefix + "\")).decode())'",
                        &rc);
    ASSERT_EQ(rc, 0) << h;
    ASSERT_EQ(h.substr(0, 4), std::string("$") + prefix + "$");
    hashes.push_back(h);
  }
  std::string ht = Shell("/usr/bin/htpasswd -nbB -C 4 u 'Xy9\xe5\xaf\x86pass'", &rc);
  ASSERT_EQ(rc, 0) << ht;
  ASSERT_EQ(ht.substr(0, 6), "u:$2y$");
  hashes.push_back(ht.substr(2));
  for (const auto& h : hashes) {
    EXPECT_TRUE(CheckPassword(h, "Xy9\xe5\xaf\x86pass")) << h;
    EXPECT_FALSE(CheckPassword(h, "Xy9\xe5\xaf\x86Pass")) << h;
  }
  // And the other way: python's bcrypt accepts our hash.
  auto ours = HashPassword("Abcdef12");
  ASSERT_TRUE(ours.ok());
  std::string ok = Shell("/usr/bin/python3 -c 'import bcrypt, sys; "
                       "print(bcrypt.checkpw(b\"Abcdef12\", sys.argv[1].encode()))' '" +
                           ours.value() + "'",
                       &rc);
  EXPECT_EQ(ok, "True");
}

TEST(PasswordTest, StrengthRule) {
  struct Case {
    const char* password;
    bool strong;
  } cases[] = {
      {"Abcdefg1", true},                     // 8 ASCII, three classes
      {"Abcdef1", false},                     // 7 bytes
      {"abcdefg1", false},                    // no upper-case
      {"ABCDEFG1", false},                    // no lower-case
      {"Abcdefgh", false},                    // no digit
      {"Aa1\xe4\xb8\xad\xe6\x96\x87", true},  // Aa1 + two Chinese characters: 9 bytes
      {"Aa1\xe4\xb8\xad", false},             // 6 bytes although four characters
      {"        ", false},                    // eight spaces
      {"Aa1 !@#$", true},                     // other characters allowed
      {"\xc3\x89\xc3\xa9\xd9\xa3xxx", true},  // É (Lu), é (Ll), Arabic-Indic three (Nd)
      {"\xef\xbc\xa1\xef\xbd\x81\xef\xbc\x91", true},  // full-width A, a, 1
      {"Aa\xe2\x85\xa0xxxxx", false},          // Roman numeral one is Nl, not a digit
      {"Aa\xc2\xb2xxxxx", false},              // superscript two is No, not a digit
      {"a1\xc7\x85xxxxx", false},              // title-case Dž is Lt, not Lu
      {"Aa1\xff\xfexxxx", true},               // invalid bytes allowed, mark nothing
      {"a1\xff\xfe\xc3xxxx", false},           // ... and never count as upper-case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isStrongPassword(c.password), c.strong) << c.password;
  }
}

}  // namespace
}  // namespace internal::auth

// Account rules against a real MariaDB: every refusal, its order, and what reaches the table.
#include "internal/auth/service.h"

#include <gtest/gtest.h>

#include "internal/auth/password.h"
#include "internal/auth/testing/fixture.h"

namespace internal::auth {
namespace {

using pkg::errors::Error;
using pkg::timex::UnixNow;
using testing::AccountsTest;
using testing::By;

// Strong enough for the strength rule wherever these tests need a password that is accepted;
// kStrong2 differs from it, so a successful change or reset shows in which of the two then signs
// in.
constexpr char kStrong[] = "Passw0rd";
constexpr char kStrong2[] = "N3wSecret";

// AccountsTest supplies service_, repo_, jwt_ and faulty_, plus AddAdmin, Stored, Rows and Exists
// over the admins table; faulty_ can make any query that contains a given SQL fragment fail or
// return nothing.
class ServiceTest : public AccountsTest {};

TEST_F(ServiceTest, LoginRefusals) {
  AddAdmin("on", "13800000001", kStrong, 2);
  // AddAdmin takes name, phone, password, role code and optionally a status; 2 there is the
  // disabled state that the cases below expect, while 1 is the enabled state CreateAdmin stores.
  AddAdmin("off", "13800000002", kStrong, 3, 2);
  AddAdmin("nopw", "13800000003", "", 2);
  AddAdmin("nopw-off", "13800000004", "", 2, 2);
  // AddAdminRaw stores the text as given, so the comparison sees a value that is not a bcrypt hash
  // and must refuse it as a wrong password rather than fail.
  AddAdminRaw("plain", "13800000005", kStrong, 2);  // stored text is not a hash
  AddAdminRaw("sha", "13800000006", "$6$salt$abcdefghijklmnopqrstuv", 2);
  struct Case {
    const char* phone;
    const char* password;
    Error want;
  } cases[] = {
      {"13899999999", kStrong, ErrInvalidCredentials},  // unregistered
      {"13800000001", "Passw0rd!", ErrInvalidCredentials},
      {"13800000002", "wrong", ErrInvalidCredentials},  // disabled, wrong password
      {"13800000002", kStrong, ErrAdminDisabled},       // disabled, right password
      {"13800000003", kStrong, ErrPasswordNotSet},
      {"13800000003", "", ErrPasswordNotSet},
      {"13800000004", "anything", ErrPasswordNotSet},  // even when disabled
      {"13800000005", kStrong, ErrInvalidCredentials},
      {"13800000006", kStrong, ErrInvalidCredentials},
  };
  // The cases fix the refusal order: a disabled account with a wrong password answers
  // ErrInvalidCredentials, so its status is shown only to someone holding its password; an unset
  // password outranks both, even on a disabled account.
  for (const auto& c : cases) {
    auto r = service_->PasswordLogin(c.phone, c.password);
    ASSERT_FALSE(r.ok()) << c.phone;
    // Is compares the error kind, so a reworded client text cannot break these checks.
    EXPECT_TRUE(r.error().Is(c.want)) << c.phone << "/" << c.password << ": " << r.error().text();
  }
}

// The phone column's collation ignores trailing spaces and case: only the canonical form of the
// stored phone signs in, so no spelling reaches an account under a throttle key of its own.
TEST_F(ServiceTest, OnlyTheStoredPhonesCanonicalFormSignsIn) {
  AddAdmin("digits", "13800000001", kStrong, 2);
  AddAdmin("letters", "ops-desk", kStrong, 2);
  // This row keeps a trailing blank in the column, as rows written before phones were
  // canonicalised would.
  AddAdmin("stored before trimming", "13800000002 ", kStrong, 2);
  struct Case {
    const char* phone;
    bool signs_in;
  } cases[] = {
      {"13800000001", true},
      {"13800000001   ", true},  // the same canonical form
      {" \t13800000001\r\n", true},
      {"OPS-DESK", false},  // the collation's match, not the account's phone
      {"Ops-Desk  ", false},
      {"ops-desk", true},
      {"13800000002", true},  // an account stored with a trailing blank keeps signing in
      {"13800000002 ", true},
  };
  // A fresh Service per case resets the counter; it has no throttle, so only the lookup and the
  // comparison decide each case.
  for (const auto& c : cases) {
    int checks = 0;
    Service counted(*repo_, *jwt_, [&](std::string_view hash, std::string_view pw) {
      ++checks;
      return CheckPassword(hash, pw);
    });
    // For "OPS-DESK" the collation finds the ops-desk row, but its stored phone differs byte for
    // byte from the canonical form, so the reply is ErrInvalidCredentials after one comparison,
    // just as for an unknown phone.
    auto r = counted.PasswordLogin(c.phone, kStrong);
    EXPECT_EQ(r.ok(), c.signs_in) << "[" << c.phone << "]";
    if (!c.signs_in) {
      EXPECT_TRUE(r.error().Is(ErrInvalidCredentials)) << r.error().text();
    }
    EXPECT_EQ(checks, 1) << "[" << c.phone << "]: a refusal pays its comparison too";
  }
}

// Every refusal pays one bcrypt comparison, so that its time does not tell which phones exist.
TEST_F(ServiceTest, EveryLoginPaysOnePasswordComparison) {
  const uint64_t on = AddAdmin("on", "13800000001", kStrong, 2);
  AddAdmin("nopw", "13800000003", "", 2);
  AddAdmin("nopw-off", "13800000004", "", 2, 2);
  const std::string stored = Stored(on).Password;
  // DummyHash is what a refusal compares against when no stored hash exists; the two asserts below
  // pin it to the same bcrypt prefix, cost and 60-character length as stored hashes, so its
  // comparison takes as long.
  const std::string& dummy = DummyHash();
  ASSERT_EQ(dummy.rfind("$2b$10$", 0), 0u) << "same cost as a stored hash: " << dummy;
  ASSERT_EQ(dummy.size(), 60u);

  std::vector<std::string> compared;
  Service svc(*repo_, *jwt_, [&](std::string_view hash, std::string_view password) {
    compared.emplace_back(hash);
    return CheckPassword(hash, password);
  });
  struct Case {
    const char* phone;
    const char* password;
    Error want;  // ok: signs in
    // A reference to either the dummy or the stored hash; both outlive the case array, which is
    // used only inside this test.
    const std::string& against;
  } cases[] = {
      {"13899999999", kStrong, ErrInvalidCredentials, dummy},  // unregistered
      {"13899999999", "", ErrInvalidCredentials, dummy},
      {"13800000003", kStrong, ErrPasswordNotSet, dummy},
      {"13800000004", "anything", ErrPasswordNotSet, dummy},
      {"13800000001", "Passw0rd!", ErrInvalidCredentials, stored},
      {"13800000001", kStrong, Error(), stored},
  };
  for (const auto& c : cases) {
    compared.clear();
    auto r = svc.PasswordLogin(c.phone, c.password);
    if (c.want.ok()) {
      EXPECT_TRUE(r.ok()) << c.phone;
    } else {
      ASSERT_FALSE(r.ok()) << c.phone;
      EXPECT_TRUE(r.error().Is(c.want)) << c.phone << ": " << r.error().text();
    }
    // Exactly one comparison per attempt: unregistered and password-less accounts compare against
    // the dummy, a real account against its own stored hash, whether it signs in or not.
    ASSERT_EQ(compared.size(), 1u) << c.phone << "/" << c.password;
    EXPECT_EQ(compared[0], c.against) << c.phone << "/" << c.password;
  }

  // A database failure is no answer about the phone: nothing to even out.
  compared.clear();
  // Every statement containing this fragment now fails with FaultyDB::Broken, so the account
  // lookup fails before any comparison can run.
  faulty_->Fail("FROM admins");
  EXPECT_FALSE(svc.PasswordLogin("13800000001", kStrong).ok());
  EXPECT_TRUE(compared.empty());
}

TEST_F(ServiceTest, LoginReplyCarriesTokenExpiryAndProfile) {
  uint64_t id = AddAdmin("运营", "13800000001", kStrong, 2);
  // Role code 7 is none of the three ParseRole codes, so RoleLabel gives "unknown"; such an
  // account still signs in.
  uint64_t odd = AddAdmin("odd", "13800000002", kStrong, 7);
  int64_t before = UnixNow();
  auto r = service_->PasswordLogin("13800000001", kStrong);
  int64_t after = UnixNow();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // With Expire between the clock read before and after the call plus 7200, the expiry is the
  // issue time plus 7200 seconds.
  EXPECT_GE(r->Expire, before + 7200);
  EXPECT_LE(r->Expire, after + 7200);
  auto claims = jwt_->Verify(r->Token);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->AdminID, id);
  EXPECT_EQ(claims->Phone, "13800000001");
  EXPECT_EQ(claims->Role, 2);
  // ordered_json keeps insertion order, so the dump is exactly token, expire, admin with the
  // profile's fields in order; the non-ASCII name is emitted as raw UTF-8, not escaped.
  EXPECT_EQ(ToJson(r.value()).dump(),
            R"({"token":")" + r->Token + R"(","expire":)" + std::to_string(r->Expire) +
                R"(,"admin":{"id":)" + std::to_string(id) +
                R"(,"name":"运营","phone":"13800000001","role":"operator","has_password":true}})");

  auto o = service_->PasswordLogin("13800000002", kStrong);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Admin.Role, "unknown");
  EXPECT_EQ(o->Admin.ID, odd);
}

TEST_F(ServiceTest, DatabaseFailuresPassUpUnchanged) {
  uint64_t root = AddAdmin("root", "13800000001", kStrong, 1);
  uint64_t op = AddAdmin("op", "13800000002", kStrong, 2);
  // Reads, updates and deletes on admins all fail; each method below must pass Broken up as it is,
  // not turn it into ErrAdminNotFound or another refusal.
  faulty_->Fail("FROM admins");
  faulty_->Fail("UPDATE admins");
  faulty_->Fail("DELETE FROM admins");
  const Error& broken = testing::FaultyDB::Broken();
  EXPECT_TRUE(service_->PasswordLogin("13800000001", kStrong).error().Is(broken));
  EXPECT_TRUE(service_->GetProfile(root).error().Is(broken));
  EXPECT_TRUE(service_->ListAdmins().error().Is(broken));
  // An empty role and a strong password pass the earlier rules, so the phone lookup is where this
  // creation meets the failure.
  EXPECT_TRUE(service_->CreateAdmin("n", "139", "", kStrong, By()).error().Is(broken));
  EXPECT_TRUE(service_->DeleteAdmin(op, By(root)).Is(broken));
  EXPECT_TRUE(service_->UpdateRole(op, By(root), "viewer").Is(broken));
  EXPECT_TRUE(service_->ResetPassword(op, By(root), kStrong2).Is(broken));
  EXPECT_TRUE(service_->SetPassword(By(op), kStrong2).Is(broken));
}

TEST_F(ServiceTest, ProfileAndList) {
  // No accounts is an empty list, not an error.
  EXPECT_TRUE(service_->ListAdmins().ok());
  EXPECT_TRUE(service_->ListAdmins().value().empty());
  uint64_t b = AddAdmin("b", "13800000002", "", 3);
  uint64_t a = AddAdmin("a", "13800000001", kStrong, 1);
  auto p = service_->GetProfile(b);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ToJson(p.value()).dump(),
            R"({"id":)" + std::to_string(b) +
                R"(,"name":"b","phone":"13800000002","role":"viewer","has_password":false})");
  // a + 100 is an id no test row has.
  EXPECT_TRUE(service_->GetProfile(a + 100).error().Is(ErrAdminNotFound));
  auto list = service_->ListAdmins();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list.value()[0].ID, b);  // ascending id, not by name
  EXPECT_EQ(list.value()[1].ID, a);
  EXPECT_EQ(list.value()[1].Role, "super_admin");
}

TEST_F(ServiceTest, SetPassword) {
  uint64_t id = AddAdmin("op", "13800000001", kStrong, 2);
  const Admin before = Stored(id);
  EXPECT_TRUE(service_->SetPassword(By(id), "weakpass").Is(ErrWeakPassword));
  // "Aa1" plus 70 letters is 73 bytes, past bcrypt's 72-byte input limit; it is refused as too
  // long, a kind kept apart from the weak-password kind.
  Error too_long = service_->SetPassword(By(id), "Aa1" + std::string(70, 'x'));
  EXPECT_TRUE(too_long.Is(ErrPasswordTooLong));
  EXPECT_FALSE(too_long.Is(ErrWeakPassword));
  // Neither refusal touched the stored hash.
  EXPECT_EQ(Stored(id).Password, before.Password);

  ASSERT_TRUE(service_->SetPassword(By(id), kStrong2).ok());
  EXPECT_TRUE(service_->PasswordLogin("13800000001", kStrong2).ok());
  EXPECT_TRUE(service_->PasswordLogin("13800000001", kStrong).error().Is(ErrInvalidCredentials));
  // The change also moves UpdatedAt to the present, allowing five seconds of slack.
  EXPECT_GE(Stored(id).UpdatedAt, UnixNow() - 5);

  // The account is not looked up first: a vanished id is a silent success.
  EXPECT_TRUE(service_->SetPassword(By(id + 100), kStrong2).ok());
  EXPECT_EQ(Rows(), 1);
}

// CreateAdmin's checks run in this order: role name (case-sensitive), refusal of super_admin,
// password strength, then phone uniqueness; each case fails at the first rule it breaks while it
// would break later ones too.
TEST_F(ServiceTest, CreateAdminRulesInOrder) {
  AddAdmin("taken", "13800000001", kStrong, 3);
  struct Case {
    const char* role;
    const char* password;
    const char* phone;
    Error want;
  } cases[] = {
      {"Viewer", "weak", "13800000001", ErrInvalidRole},  // role first, before password and phone
      {"admin", kStrong, "13800000009", ErrInvalidRole},
      {"super_admin", "weak", "13800000001", ErrSuperAdminOnly},
      {"viewer", "weak", "13800000001", ErrWeakPassword},  // password before phone
      {"viewer", kStrong, "13800000001", ErrPhoneExists},
      {"operator", "Aa1aaaaa\xe5\xaf\x86", "13800000001", ErrPhoneExists},
  };
  for (const auto& c : cases) {
    // By() gives an actor with no admin id; creation does not compare the actor with the new
    // account.
    auto r = service_->CreateAdmin("n", c.phone, c.role, c.password, By());
    ASSERT_FALSE(r.ok()) << c.role;
    EXPECT_TRUE(r.error().Is(c.want)) << c.role << ": " << r.error().text();
  }
  EXPECT_EQ(Rows(), 1);

  // The phone is free and the role valid, so length alone refuses this and nothing is stored.
  auto too_long = service_->CreateAdmin("n", "13800000002", "viewer", "Aa1" + std::string(70, 'x'), By());
  EXPECT_TRUE(too_long.error().Is(ErrPasswordTooLong));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(ServiceTest, CreateAdminStoresAnEnabledAccount) {
  struct Case {
    const char* role;
    int8_t code;
    const char* label;
  } cases[] = {{"", 2, "operator"}, {"operator", 2, "operator"}, {"viewer", 3, "viewer"}};
  int n = 0;
  for (const auto& c : cases) {
    // Phones 13900000000, 13900000001 and 13900000002, one per case, so the unique index never
    // interferes.
    std::string phone = "1390000000" + std::to_string(n++);
    auto r = service_->CreateAdmin("新人 " + phone, phone, c.role, kStrong, By());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Role, c.label);
    EXPECT_TRUE(r->HasPassword);
    EXPECT_EQ(r->Phone, phone);
    Admin row = Stored(r->ID);
    EXPECT_EQ(row.Name, "新人 " + phone);
    EXPECT_EQ(row.Role, c.code);
    EXPECT_EQ(row.Status, 1);
    // Stored as a bcrypt hash of cost 10.
    EXPECT_EQ(row.Password.substr(0, 7), "$2b$10$");
    EXPECT_GE(row.CreatedAt, UnixNow() - 5);
    // Both timestamps are set from one value on creation.
    EXPECT_EQ(row.CreatedAt, row.UpdatedAt);
    EXPECT_TRUE(service_->PasswordLogin(phone, kStrong).ok());
  }
}

// An account is stored under the canonical form of its phone; a spelling the unique index takes
// for the same phone is taken.
TEST_F(ServiceTest, CreateAdminStoresTheCanonicalPhone) {
  // The surrounding blank and tabs are trimmed before storing, so the reply, the row and sign-in
  // all use "13900000001".
  auto r = service_->CreateAdmin("n", " 13900000001\t ", "viewer", kStrong, By());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Phone, "13900000001");
  EXPECT_EQ(Stored(r->ID).Phone, "13900000001");
  EXPECT_TRUE(service_->PasswordLogin("13900000001", kStrong).ok());
  // Both spellings trim to the stored phone, so the phone check finds it and answers
  // ErrPhoneExists.
  for (const char* phone : {"13900000001 ", "\t13900000001"}) {
    EXPECT_TRUE(service_->CreateAdmin("n", phone, "viewer", kStrong, By()).error().Is(ErrPhoneExists)) << phone;
  }
  // Only white space trims to an empty phone, which is refused as missing rather than stored.
  EXPECT_TRUE(service_->CreateAdmin("n", " \t ", "viewer", kStrong, By()).error().Is(ErrPhoneMissing));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(ServiceTest, CreateAdminRaceLosesToTheUniqueIndex) {
  AddAdmin("first", "13800000001", kStrong, 3);
  // With the phone lookup returning nothing, the insert reaches the unique index; its
  // duplicate-key error passes up as it is, not as ErrPhoneExists.
  faulty_->Hide("WHERE phone = ?");  // the phone test saw no row; the insert then collides
  auto r = service_->CreateAdmin("second", "13800000001", "viewer", kStrong, By());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrPhoneExists));
  EXPECT_TRUE(r.error().Is(pkg::mysql::ErrDuplicateKey)) << r.error().text();
  EXPECT_EQ(Rows(), 1);
}

TEST_F(ServiceTest, DeleteAdmin) {
  uint64_t root = AddAdmin("root", "13800000001", kStrong, 1);
  uint64_t root2 = AddAdmin("root2", "13800000002", kStrong, 1);
  uint64_t op = AddAdmin("op", "13800000003", kStrong, 2);
  // The self check compares ids before any lookup, so By(999) against 999 is refused even though
  // no such account exists.
  EXPECT_TRUE(service_->DeleteAdmin(root, By(root)).Is(ErrCannotDeleteSelf));
  EXPECT_TRUE(service_->DeleteAdmin(999, By(999)).Is(ErrCannotDeleteSelf));  // before any lookup
  EXPECT_TRUE(service_->DeleteAdmin(999, By(root)).Is(ErrAdminNotFound));
  // Id 0 is simply not found.
  EXPECT_TRUE(service_->DeleteAdmin(0, By(root)).Is(ErrAdminNotFound));
  // A super admin, even a second one, cannot be deleted by another; the row stays.
  EXPECT_TRUE(service_->DeleteAdmin(root2, By(root)).Is(ErrSuperAdminProtected));
  EXPECT_TRUE(Exists(root2));
  ASSERT_TRUE(service_->DeleteAdmin(op, By(root)).ok());
  EXPECT_FALSE(Exists(op));
  // Deleting again finds nothing.
  EXPECT_TRUE(service_->DeleteAdmin(op, By(root)).Is(ErrAdminNotFound));
}

TEST_F(ServiceTest, UpdateRole) {
  uint64_t root = AddAdmin("root", "13800000001", kStrong, 1);
  uint64_t root2 = AddAdmin("root2", "13800000002", kStrong, 1);
  uint64_t op = AddAdmin("op", "13800000003", kStrong, 2);
  struct Case {
    uint64_t target;
    const char* role;
    Error want;
  } cases[] = {
      {root, "nonsense", ErrCannotChangeOwnRole},  // self first, even with a bad name
      {op, "super_admin", ErrInvalidRole},
      {op, "Viewer", ErrInvalidRole},
      {op, "", ErrInvalidRole},
      {999, "bogus", ErrInvalidRole},  // name before lookup
      {999, "viewer", ErrAdminNotFound},
      {root2, "viewer", ErrSuperAdminProtected},
  };
  for (const auto& c : cases) {
    Error err = service_->UpdateRole(c.target, By(root), c.role);
    EXPECT_TRUE(err.Is(c.want)) << c.target << "/" << c.role << ": " << err.text();
  }
  // No refusal changed a stored role.
  EXPECT_EQ(Stored(root2).Role, 1);
  EXPECT_EQ(Stored(op).Role, 2);
  ASSERT_TRUE(service_->UpdateRole(op, By(root), "viewer").ok());
  EXPECT_EQ(Stored(op).Role, 3);
  EXPECT_GE(Stored(op).UpdatedAt, UnixNow() - 5);
  // Setting the role an account already has succeeds and leaves it as is.
  EXPECT_TRUE(service_->UpdateRole(op, By(root), "viewer").ok());  // the role it already has
  EXPECT_EQ(Stored(op).Role, 3);
}

TEST_F(ServiceTest, ResetPassword) {
  uint64_t root = AddAdmin("root", "13800000001", kStrong, 1);
  uint64_t root2 = AddAdmin("root2", "13800000002", kStrong, 1);
  uint64_t op = AddAdmin("op", "13800000003", "", 2);
  struct Case {
    uint64_t target;
    std::string password;
    Error want;
  } cases[] = {
      {root, kStrong2, ErrUsePersonalPassword},
      {999, "weak", ErrAdminNotFound},         // lookup before the strength rule
      {root2, "weak", ErrSuperAdminProtected},  // protection before the strength rule
      {op, "weakpass1", ErrWeakPassword},
      {op, "Aa1" + std::string(70, 'x'), ErrPasswordTooLong},
  };
  for (const auto& c : cases) {
    Error err = service_->ResetPassword(c.target, By(root), c.password);
    EXPECT_TRUE(err.Is(c.want)) << c.target << ": " << err.text();
  }
  // op still has no password after every refusal; the reset below gives it one.
  EXPECT_EQ(Stored(op).Password, "");
  ASSERT_TRUE(service_->ResetPassword(op, By(root), kStrong2).ok());
  EXPECT_TRUE(service_->PasswordLogin("13800000003", kStrong2).ok());
  EXPECT_TRUE(service_->PasswordLogin("13800000002", kStrong).ok());  // root2 untouched
}

// Seed: each outcome with its exact log line (or none).
class SeedTest : public AccountsTest {
 protected:
  // SeedInitialAdmin only logs, so the test captures stdout and returns what it wrote.
  std::string Seed(const std::string& name, const std::string& phone, const std::string& pw) {
    ::testing::internal::CaptureStdout();
    SeedInitialAdmin(*repo_, name, phone, pw);
    return ::testing::internal::GetCapturedStdout();
  }
  // The expected log line: tab, level, tab, message, newline; searching for it skips whatever
  // precedes the first tab.
  static std::string Line(const char* level, const std::string& msg) {
    return std::string("\t") + level + "\t" + msg + "\n";
  }
};

// Each skip writes one warning and stores nothing; a phone of only blanks counts as missing, and a
// 73-byte password fails at hashing.
TEST_F(SeedTest, SkipsWithItsWarning) {
  struct Case {
    const char *name, *phone;
    std::string password;
    const char* warning;
  } cases[] = {
      {"", "13800000001", "pw", "init_admin 未配置 name 或 phone，跳过初始管理员创建"},
      {"root", "", "pw", "init_admin 未配置 name 或 phone，跳过初始管理员创建"},
      {"root", "  ", "pw", "init_admin 未配置 name 或 phone，跳过初始管理员创建"},
      {"root", "13800000001", "",
       "init_admin 未配置 password，跳过初始管理员创建（无密码将无法登录）"},
      {"root", "13800000001", std::string(73, 'x'), "初始管理员密码加密失败，跳过初始化"},
  };
  for (const auto& c : cases) {
    std::string out = Seed(c.name, c.phone, c.password);
    EXPECT_NE(out.find(Line("WARN", c.warning)), std::string::npos) << out;
    // One newline means exactly one log line per call.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  EXPECT_EQ(Rows(), 0);
}

TEST_F(SeedTest, DatabaseFailuresAreWarnings) {
  // Failing the count makes the seed give up with its warning before any insert.
  faulty_->Fail("COUNT(*)");
  EXPECT_NE(Seed("root", "13800000001", "pw").find(Line("WARN", "检查管理员数量失败，跳过初始化")),
            std::string::npos);
  // A second FaultyDB over the same database with only the insert failing, and repo_ rebound to
  // it, so the count succeeds on the empty table and the insert is what fails.
  auto fresh = std::make_shared<testing::FaultyDB>(db());
  fresh->Fail("INSERT INTO admins");
  repo_ = std::make_unique<Repository>(*fresh);
  EXPECT_NE(Seed("root", "13800000001", "pw").find(Line("WARN", "创建初始管理员失败，可能已存在")),
            std::string::npos);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(SeedTest, CreatesTheFirstSuperAdminOnlyIntoAnEmptyTable) {
  // The strength rule does not apply to the seed.
  std::string out = Seed("管理员", "13800000001", "123");
  // Everything before the first tab is dropped, so the remainder must be exactly this info line.
  EXPECT_EQ(out.substr(out.find('\t')), Line("INFO", "[OK] 初始管理员已创建 (管理员 / 13800000001)"));
  ASSERT_EQ(Rows(), 1);
  // The seed skips the strength rule: "123" is stored and signs in, as a super admin with status
  // 1.
  auto login = service_->PasswordLogin("13800000001", "123");
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->Admin.Role, "super_admin");
  EXPECT_EQ(Stored(login->Admin.ID).Status, 1);

  // Any row at all: silence, nothing added (even if nobody can sign in).
  ASSERT_TRUE(db()->Exec("DELETE FROM admins").ok());
  // The configured phone is trimmed before storing, as CreateAdmin does.
  Seed("root", " 13800000007 ", "pw");
  auto spaced = service_->PasswordLogin("13800000007", "pw");
  ASSERT_TRUE(spaced.ok()) << "the configured phone is stored in its canonical form";
  EXPECT_EQ(Stored(spaced->Admin.ID).Phone, "13800000007");

  ASSERT_TRUE(db()->Exec("DELETE FROM admins").ok());
  // A single disabled row without a password is enough for the seed to do nothing and log nothing.
  AddAdmin("nobody", "13800000009", "", 3, 2);
  EXPECT_EQ(Seed("root", "13800000002", "pw"), "");
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
}  // namespace internal::auth

// Account changes and their change-log entries against a real MariaDB: one transaction holds both.
#include <gtest/gtest.h>

#include "internal/audit/repository.h"
#include "internal/auth/service.h"
#include "internal/auth/testing/fixture.h"

namespace internal::auth {
namespace {

using pkg::errors::Error;
using testing::AccountsTest;

// Both passwords meet the strength rule. The first test also checks that neither appears in any
// entry's detail.
constexpr char kStrong[] = "Passw0rd";
constexpr char kStrong2[] = "N3wSecret";

class AuditedChangesTest : public AccountsTest {
 protected:
  // Newest first.
  std::vector<audit::Entry> Logged() {
    // Page 1 of size 100 with an empty filter returns every entry, newest first, while fewer than
    // 100 exist. It reads through an audit Repository on the test database handle.
    auto page = audit::Repository(*db()).List(1, 100, {});
    EXPECT_TRUE(page.ok()) << page.error().text();
    return page.ok() ? page->rows : std::vector<audit::Entry>{};
  }
};

TEST_F(AuditedChangesTest, EachChangeWritesOneEntryAndRefusalsNone) {
  const uint64_t root = AddAdmin("root", "13800000001", kStrong, 1);
  const uint64_t op = AddAdmin("op", "13800000002", kStrong, 2);
  // The two actors use an IPv4 and an IPv6 address, so each entry's ClientIP shows which actor
  // made the change.
  const audit::Actor by{root, "root", "203.0.113.5"};
  const audit::Actor self{op, "op", "2001:db8::7"};

  auto created = service_->CreateAdmin("新人", "13800000003", "viewer", kStrong, by);
  ASSERT_TRUE(created.ok()) << created.error().text();
  ASSERT_TRUE(service_->UpdateRole(op, by, "viewer").ok());
  ASSERT_TRUE(service_->ResetPassword(op, by, kStrong2).ok());
  // SetPassword takes no target: the actor changes their own password, so both the admin and the
  // target of that entry are op.
  ASSERT_TRUE(service_->SetPassword(self, kStrong).ok());
  ASSERT_TRUE(service_->DeleteAdmin(created->ID, by).ok());
  // Refusals change nothing and record nothing.
  EXPECT_TRUE(service_->DeleteAdmin(root, by).Is(ErrCannotDeleteSelf));
  // None of these refusals may write an entry; the count of exactly five below depends on that.
  EXPECT_TRUE(service_->UpdateRole(999, by, "viewer").Is(ErrAdminNotFound));
  EXPECT_TRUE(service_->ResetPassword(op, by, "weak").Is(ErrWeakPassword));
  // This create fails because the phone number is root's.
  EXPECT_FALSE(service_->CreateAdmin("x", "13800000001", "viewer", kStrong, by).ok());

  const std::string fresh = std::to_string(created->ID);
  const std::string target = std::to_string(op);
  // The expected entries run newest first, the reverse of the calls above, to match Logged().
  struct Want {
    const char* action;
    uint64_t admin_id;
    const char* name;
    std::string target_id;
    const char* ip;
    const char* detail;
  } want[] = {
      {"admin.delete", root, "root", fresh, "203.0.113.5",
       R"({"name":"新人","phone":"13800000003","role":"viewer"})"},
      {"admin.password_set", op, "op", target, "2001:db8::7", "{}"},
      {"admin.password_reset", root, "root", target, "203.0.113.5", R"({"name":"op"})"},
      {"admin.role", root, "root", target, "203.0.113.5",
       R"({"name":"op","from":"operator","to":"viewer"})"},
      {"admin.create", root, "root", fresh, "203.0.113.5",
       R"({"name":"新人","phone":"13800000003","role":"viewer"})"},
  };
  // Exactly five entries for five successful changes proves that the refused calls wrote nothing.
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), std::size(want));
  for (size_t i = 0; i < logged.size(); ++i) {
    const auto& e = logged[i];
    EXPECT_EQ(e.Action, want[i].action);
    EXPECT_EQ(e.AdminID, want[i].admin_id) << e.Action;
    EXPECT_EQ(e.AdminName, want[i].name) << e.Action;
    EXPECT_EQ(e.TargetType, "admin") << e.Action;
    EXPECT_EQ(e.TargetID, want[i].target_id) << e.Action;
    EXPECT_EQ(e.ClientIP, want[i].ip) << e.Action;
    // dump() is compact and compared byte for byte, so the order of keys in each detail is part of
    // what is checked.
    EXPECT_EQ(e.Detail.dump(), want[i].detail) << e.Action;
    // The time must fall within the last five seconds, which shows that Insert filled it in.
    EXPECT_GE(e.CreatedAt, pkg::timex::UnixNow() - 5) << e.Action;
    // Besides both plaintext passwords, no detail may contain "$2".
    for (const char* secret : {kStrong, kStrong2, "$2"}) {
      EXPECT_EQ(e.Detail.dump().find(secret), std::string::npos) << e.Action;
    }
  }
}

// The entry is written in the change's transaction: when it cannot be stored the change is undone,
// and a change that fails leaves no entry.
TEST_F(AuditedChangesTest, ChangeAndEntryStandOrFallTogether) {
  const uint64_t root = AddAdmin("root", "13800000001", kStrong, 1);
  const uint64_t op = AddAdmin("op", "13800000002", kStrong, 2);
  const audit::Actor by{root, "root", "203.0.113.5"};
  const Admin before = Stored(op);
  // Every call below must return this same error, which the faulty wrapper gives for a failed
  // statement.
  const Error& broken = testing::FaultyDB::Broken();

  // From here every change-log insert fails, so each change below must be undone together with its
  // failed entry.
  faulty_->Fail("INSERT INTO audit_logs");
  EXPECT_TRUE(service_->CreateAdmin("n", "13800000003", "viewer", kStrong, by).error().Is(broken));
  EXPECT_TRUE(service_->UpdateRole(op, by, "viewer").Is(broken));
  EXPECT_TRUE(service_->ResetPassword(op, by, kStrong2).Is(broken));
  EXPECT_TRUE(service_->SetPassword(audit::Actor{op, "op", "::1"}, kStrong2).Is(broken));
  EXPECT_TRUE(service_->DeleteAdmin(op, by).Is(broken));
  // Only the two seeded accounts remain: the account created above was rolled back, and op was not
  // deleted.
  EXPECT_EQ(Rows(), 2);
  const Admin after = Stored(op);
  // The role and password of op are unchanged even though UpdateRole and ResetPassword were both
  // called.
  EXPECT_EQ(after.Role, before.Role);
  EXPECT_EQ(after.Password, before.Password);
  EXPECT_TRUE(Logged().empty());

  // A second wrapper on the real database fails the account update instead. It checks the other
  // direction: when the change fails, no entry is written.
  testing::FaultyDB changes_fail(db());
  changes_fail.Fail("UPDATE admins");
  Repository repo(changes_fail);
  // These are the auth Repository and Service, built on the failing wrapper with the fixture's
  // jwt_.
  Service service(repo, *jwt_);
  EXPECT_TRUE(service.UpdateRole(op, by, "viewer").Is(broken));
  EXPECT_TRUE(Logged().empty());
}

// A change whose transaction lost to a concurrent one (a Galera node certified another's write
// first) is made again: it touches only the database, so the caller sees one change, one entry.
TEST_F(AuditedChangesTest, ChangeThatLostToAConcurrentOneIsMadeAgain) {
  const uint64_t root = AddAdmin("root", "13800000001", kStrong, 1);
  const uint64_t op = AddAdmin("op", "13800000002", kStrong, 2);
  const audit::Actor by{root, "root", "203.0.113.5"};

  // The first change-log insert loses once. CreateAdmin must retry its whole transaction and still
  // report success.
  faulty_->LoseOnce("INSERT INTO audit_logs");
  auto created = service_->CreateAdmin("新人", "13800000003", "viewer", kStrong, by);
  ASSERT_TRUE(created.ok()) << created.error().text();
  faulty_->LoseOnce("UPDATE admins");
  EXPECT_TRUE(service_->UpdateRole(op, by, "viewer").ok());

  // Three accounts exist, so the retried create produced one account and not two.
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(Stored(op).Role, api::kRoleViewer);
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].Action, "admin.role");
  EXPECT_EQ(logged[1].Action, "admin.create");
  // The entry carries the id of the account that stayed, not that of the lost attempt.
  EXPECT_EQ(logged[1].TargetID, std::to_string(created->ID)) << "the entry names the account that stayed";
  EXPECT_TRUE(Exists(created->ID));
}

}  // namespace
}  // namespace internal::auth

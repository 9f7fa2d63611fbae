// Test-only: the admin-accounts fixture.
#include "internal/auth/testing/fixture.h"

#include <map>
#include <mutex>

#include "internal/auth/password.h"
#include "internal/database/migrate.h"

namespace internal::auth::testing {

// One process-wide map, guarded by one mutex held even while hashing, keeps each hash by its plain
// text, so a password used by many tests costs one bcrypt run. A failed hash is stored as "" and
// that "" is returned for the same text on every later call without a new expectation failing.
std::string CachedHash(const std::string& password) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(password);
  if (it != cache.end()) return it->second;
  auto hash = HashPassword(password);
  EXPECT_TRUE(hash.ok()) << hash.error().text();
  return cache[password] = hash.ok() ? hash.value() : "";
}

// The schema is migrated on db() itself, while the repository and service are built over faulty_,
// so Fail, Hide and LoseOnce rules reach them. A failed migration stops SetUp before any component
// is built, leaving every pointer null.
void AccountsTest::SetUp() {
  MySQLTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  // The real schema, as the start-up migration creates it.
  auto err = internal::database::AutoMigrate(*db());
  ASSERT_TRUE(err.ok()) << err.text();
  faulty_ = std::make_shared<FaultyDB>(db());
  repo_ = std::make_unique<Repository>(*faulty_);
  jwt_ = std::make_unique<const pkg::auth::JWT>(pkg::auth::NewJWT(kJWTSecret, 2));
  service_ = std::make_unique<Service>(*repo_, *jwt_);
}

uint64_t AccountsTest::AddAdmin(const std::string& name, const std::string& phone,
                                const std::string& password, int8_t role, int8_t status) {
  // An empty password skips hashing entirely, so the row stores "" exactly as AddAdminRaw would.
  return AddAdminRaw(name, phone, password.empty() ? "" : CachedHash(password), role, status);
}

uint64_t AccountsTest::AddAdminRaw(const std::string& name, const std::string& phone,
                                   const std::string& stored, int8_t role, int8_t status) {
  // The insert goes to db() directly, not through faulty_, so injected faults never stop a test
  // from seeding rows; both timestamps are fixed at 1.
  auto res = db()->Exec(
      "INSERT INTO admins (name, phone, password, role, status, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, ?, 1, 1)",
      {name, phone, stored, int64_t{role}, int64_t{status}});
  EXPECT_TRUE(res.ok()) << res.error().text();
  // 0 marks a failed insert, after the test has already been marked failed.
  return res.ok() ? res.value().last_insert_id : 0;
}

// A fresh Repository over db() bypasses faulty_, so Hide and Fail rules do not change what the
// test reads back, and these lookups are not added to row_reads().
Admin AccountsTest::Stored(uint64_t id) {
  auto a = Repository(*db()).GetByID(id);
  EXPECT_TRUE(a.ok()) << "admin " << id << ": " << a.error().text();
  return a.ok() ? a.value() : Admin{};
}

bool AccountsTest::Exists(uint64_t id) { return Repository(*db()).GetByID(id).ok(); }

// -1 signals a failed count, alongside the recorded expectation failure.
int64_t AccountsTest::Rows() {
  auto n = Repository(*db()).Count();
  EXPECT_TRUE(n.ok());
  return n.ok() ? n.value() : -1;
}

}  // namespace internal::auth::testing

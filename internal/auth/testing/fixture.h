// Test-only: a fresh admin database with the `admins` table and the account components on it.
#pragma once

#include <memory>
#include <string>

#include "internal/audit/model.h"
#include "internal/auth/repository.h"
#include "internal/auth/service.h"
#include "internal/auth/testing/faulty_db.h"
#include "internal/database/testing/fixtures.h"
#include "pkg/auth/jwt.h"

namespace internal::auth::testing {

inline constexpr char kJWTSecret[] = "accounts-test-secret";

class AccountsTest : public internal::database::testing::MySQLTest {
 protected:
  void SetUp() override;

  // Inserts an account whose password is `password` (hashed; "" stores no password).
  uint64_t AddAdmin(const std::string& name, const std::string& phone, const std::string& password,
                    int8_t role, int8_t status = 1);
  // The same with the stored text taken as it is.
  uint64_t AddAdminRaw(const std::string& name, const std::string& phone,
                       const std::string& stored, int8_t role, int8_t status = 1);
  // The stored row (fails the test when absent).
  Admin Stored(uint64_t id);
  bool Exists(uint64_t id);
  int64_t Rows();

  std::shared_ptr<FaultyDB> faulty_;  // wraps db(); every component below goes through it
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<const pkg::auth::JWT> jwt_;
  std::unique_ptr<Service> service_;
};

// The acting admin of a change made in a test.
inline audit::Actor By(uint64_t id = 0) { return audit::Actor{id, "tester", "192.0.2.7"}; }

// bcrypt of `password` at cost 10, computed once per text for the whole test run.
std::string CachedHash(const std::string& password);

}  // namespace internal::auth::testing

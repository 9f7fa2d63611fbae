// Queries on the table `admins` of the admin database.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/auth/model.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"

namespace internal::auth {

// One statement per operation; a lookup that finds nothing fails with an error that
// Is(pkg::mysql::ErrNoRows). Updates and deletes do not look at the affected row count.
class Repository {
 public:
  // `db` must outlive the repository.
  explicit Repository(pkg::mysql::DB& db) : db_(db) {}

  pkg::errors::Result<Admin> GetByPhone(std::string_view phone);
  pkg::errors::Result<Admin> GetByID(uint64_t id);
  pkg::errors::Result<int64_t> Count();
  pkg::errors::Result<std::vector<Admin>> ListAll();
  // Inserts the whole row; fills in ID and the two timestamps (when not set).
  pkg::errors::Error Create(Admin& admin);
  pkg::errors::Error UpdatePassword(uint64_t id, std::string_view hash);
  pkg::errors::Error UpdateRole(uint64_t id, int8_t role);
  pkg::errors::Error Delete(uint64_t id);

  // The handle the queries run on (for a transaction around them).
  pkg::mysql::DB& db() { return db_; }

 private:
  pkg::mysql::DB& db_;
};

}  // namespace internal::auth

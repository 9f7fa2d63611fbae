// Feedback rows on the game database.
#pragma once

#include <cstdint>

#include "internal/feedback/model.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"

namespace internal::feedback {

class Repository {
 public:
  // `db` must outlive the repository.
  explicit Repository(pkg::mysql::DB& db) : db_(db) {}

  // Inserts the row with both times set to now; returns the new id.
  pkg::errors::Result<uint64_t> Create(const Feedback& fb);

 private:
  pkg::mysql::DB& db_;
};

}  // namespace internal::feedback

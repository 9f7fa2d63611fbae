// Feedback rows on the game database.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/feedback/model.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"

namespace internal::feedback {

class Repository {
 public:
  explicit Repository(std::shared_ptr<pkg::mysql::DB> db) : db_(std::move(db)) {}

  // Inserts the row with both times set to now; returns the new id.
  pkg::errors::Result<uint64_t> Create(const Feedback& fb);

 private:
  std::shared_ptr<pkg::mysql::DB> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<pkg::mysql::DB> db);

}  // namespace internal::feedback

// The game database migrated, in a business zone: what the derived figures' tests start from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/testing/fixtures.h"

namespace internal::derived::testing {

class DerivedTest : public database::testing::MySQLTest {
 protected:
  void SetUp() override;
  // The business zone the test's instants are in.
  virtual const char* Zone() const { return "Asia/Shanghai"; }
  // The first column of the first row of `sql`; -1 (and a failure) when it fails.
  int64_t Count(const std::string& sql, const std::vector<pkg::mysql::Value>& args = {});
};

}  // namespace internal::derived::testing

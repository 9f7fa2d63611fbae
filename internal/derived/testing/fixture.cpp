// The derived figures' test fixture.
#include "internal/derived/testing/fixture.h"

#include <gtest/gtest.h>

#include "internal/database/migrate.h"
#include "pkg/timex/timex.h"

namespace internal::derived::testing {

void DerivedTest::SetUp() {
  MySQLTest::SetUp();
  // When the base setup skipped the test or failed fatally, stop here: the migration needs the
  // connection the base set up.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(database::AutoMigrateGame(*db()).ok());
  // The zone comes from the virtual Zone(), so a derived fixture can choose another business zone
  // before any test computes a day boundary.
  ASSERT_TRUE(pkg::timex::Init(Zone()).ok());
}

int64_t DerivedTest::Count(const std::string& sql, const std::vector<pkg::mysql::Value>& args) {
  auto row = db()->QueryRow(sql, args);
  // A failed query marks the test failed, but the test goes on with -1 as the count.
  EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().text());
  return row.ok() ? row->Int(0) : -1;
}

}  // namespace internal::derived::testing

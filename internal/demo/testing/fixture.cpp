// Test fixture for the demo data on the real MariaDB and Redis.
#include "internal/demo/testing/fixture.h"

#include <cctz/civil_time.h>

#include "internal/database/migrate.h"

namespace internal::demo::testing {

// Reads the civil time in Asia/Shanghai, UTC+8 with no daylight saving, so At(2025, 3, 7, 0, 0) is
// 2025-03-06 16:00 UTC.
pkg::timex::Instant At(int y, int mo, int d, int h, int mi, int s) {
  cctz::time_zone tz;
  EXPECT_TRUE(pkg::timex::LoadZone("Asia/Shanghai", &tz, nullptr));
  return pkg::timex::Instant(cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), tz));
}

// Redis is flushed so no marker or online set survives from an earlier test; repo_ is built before
// service_, which keeps a reference to it.
void DemoTest::SetUp() {
  MySQLTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  auto rcfg = database::testing::TestRedis();
  if (!rcfg) GTEST_SKIP() << "TEST_REDIS_ADDR not set: run through `make test`";
  pkg::redis::Options ro;
  ro.addr = rcfg->Addr;
  ro.password = rcfg->Password;
  ro.db = rcfg->DB;
  auto client = pkg::redis::New(ro);
  ASSERT_TRUE(client.ok()) << client.error().text();
  redis_ = client.value();
  ASSERT_TRUE(redis_->Do({"FLUSHDB"}).ok());
  ASSERT_TRUE(database::AutoMigrateGame(*db()).ok());
  ASSERT_TRUE(pkg::timex::Init("Asia/Shanghai").ok());
  repo_ = std::make_unique<Repository>(*db());
  service_ = ServiceWith(*redis_);
}

void DemoTest::TearDown() {
  // service_ goes first since it refers to repo_.
  service_.reset();
  repo_.reset();
  if (redis_) redis_->Close();
  MySQLTest::TearDown();
}

// Each hook call is appended to the fixture's lists in order; mark_dirty always succeeds.
DashboardHooks DemoTest::Hooks() {
  DashboardHooks h;
  h.mark_dirty = [this](pkg::timex::Instant from, pkg::timex::Instant to, const std::vector<std::string>& names) {
    marked.emplace_back(from, to);
    marked_names.push_back(names);
    return pkg::errors::Error();
  };
  h.invalidate_overview_cache = [this](std::string_view day) { invalidated.emplace_back(day); };
  return h;
}

std::unique_ptr<Service> DemoTest::ServiceWith(pkg::redis::Client& rdb) {
  // The clock reads `now` at each call, so a test can move it between operations.
  return std::make_unique<Service>(*repo_, rdb, Hooks(), [this] { return now; });
}

std::vector<std::vector<std::string>> DemoTest::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto rows = db()->Query(sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().text();
  if (!rows.ok()) return out;
  for (const auto& r : rows.value()) {
    std::vector<std::string> cols;
    for (size_t i = 0; i < r.size(); ++i) cols.push_back(r.String(i));
    out.push_back(std::move(cols));
  }
  return out;
}

int64_t DemoTest::Count(const std::string& sql) {
  auto row = db()->QueryRow(sql);
  EXPECT_TRUE(row.ok()) << sql << ": " << row.error().text();
  // -1 on a failed query, which has already failed the test.
  return row.ok() ? row->Int(0) : -1;
}

// Counts calls and fails each one with a connection-refused error, whose text the service test
// finds in the log.
pkg::errors::Result<pkg::redis::Reply> DeadRedis::Do(const std::vector<std::string>&) {
  ++calls;
  return pkg::errors::Error::New("dial tcp 127.0.0.1:1: connection refused");
}

}  // namespace internal::demo::testing

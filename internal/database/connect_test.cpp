// The pool settings made from a database section: its deadlines, or pkg::mysql's where unset.
#include <gtest/gtest.h>

#include "internal/database/database.h"

namespace internal::database {
namespace {

using namespace std::chrono;

TEST(MySQLOptionsTest, DeadlinesComeFromTheSectionOrStayAtTheirDefaults) {
  const pkg::mysql::Options defaults;
  constexpr int64_t kYear = 365LL * 24 * 3600;
  struct Case {
    int64_t value;  // given to all four keys
    seconds connect, wait;
    milliseconds statement, job;
  } cases[] = {
      {0, defaults.connect_timeout, duration_cast<seconds>(defaults.pool_wait), defaults.statement_timeout,
       defaults.background_statement_timeout},
      {-3, defaults.connect_timeout, duration_cast<seconds>(defaults.pool_wait), defaults.statement_timeout,
       defaults.background_statement_timeout},
      {7, seconds(7), seconds(7), seconds(7), seconds(7)},
      // Past a year the clock would overflow: a year stands for it.
      {INT64_MAX, seconds(kYear), seconds(kYear), seconds(kYear), seconds(kYear)},
  };
  for (const auto& c : cases) {
    config::MySQLConfig cfg;
    cfg.ConnectTimeoutSeconds = cfg.PoolWaitSeconds = cfg.StatementTimeoutSeconds = cfg.JobStatementTimeoutSeconds =
        c.value;
    const pkg::mysql::Options o = MySQLOptions(cfg, "info");
    EXPECT_EQ(o.connect_timeout, c.connect) << c.value;
    EXPECT_EQ(o.pool_wait, c.wait) << c.value;
    EXPECT_EQ(o.statement_timeout, c.statement) << c.value;
    EXPECT_EQ(o.background_statement_timeout, c.job) << c.value;
  }
  // Each key reaches its own setting.
  config::MySQLConfig cfg;
  cfg.ConnectTimeoutSeconds = 1;
  cfg.PoolWaitSeconds = 2;
  cfg.StatementTimeoutSeconds = 3;
  cfg.JobStatementTimeoutSeconds = 4;
  const pkg::mysql::Options o = MySQLOptions(cfg, "info");
  EXPECT_EQ(o.connect_timeout, seconds(1));
  EXPECT_EQ(o.pool_wait, seconds(2));
  EXPECT_EQ(o.statement_timeout, seconds(3));
  EXPECT_EQ(o.background_statement_timeout, seconds(4));
}

}  // namespace
}  // namespace internal::database

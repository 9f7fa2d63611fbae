// Test fixture for the feedback review routes on the real MariaDB: migrated game schema, the
// feedback module behind the real router and guards, a private upload directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/engine.h"
#include "internal/config/config.h"
#include "internal/database/testing/fixtures.h"
#include "internal/feedback/module.h"
#include "pkg/auth/jwt.h"
#include "pkg/httpx/context.h"
#include "pkg/redis/redis.h"

namespace internal::feedback::testing {

// Business zone of these tests: unlike any host's, so a time in the wrong zone shows.
inline constexpr char kBusinessZone[] = "America/St_Johns";

struct Reply {
  int status = 0;
  pkg::httpx::Headers headers;
  std::string body;
  nlohmann::ordered_json json;  // discarded when the body is not JSON
};

class ReviewTest : public database::testing::MySQLTest {
 protected:
  ReviewTest();
  ~ReviewTest() override;
  void SetUp() override;
  void TearDown() override;

  // A request as an admin of `role` (1 super admin, 2 operator, 3 viewer).
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             int8_t role = 2, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Inserts a feedback; `cols` maps column names to values (times as 'YYYY-MM-DD HH:MM:SS.fff').
  uint64_t Insert(const std::map<std::string, std::string>& cols);
  std::string Note(uint64_t id);
  std::vector<std::vector<std::string>> Rows(const std::string& sql);

  std::string upload_dir;
  // The name of the account of role r is names[r] when set, else "admin-<r>"; its phone is
  // "1390000000<r>". Set before the calls that read it.
  std::map<int8_t, std::string> names;

 private:
  class NoRedis;
  std::unique_ptr<NoRedis> redis_;
  config::IngestConfig cfg_;
  std::unique_ptr<pkg::auth::JWT> jwt_;
  std::unique_ptr<Module> module_;
  std::shared_ptr<api::Engine> engine_;
};

}  // namespace internal::feedback::testing

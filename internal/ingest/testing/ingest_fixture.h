// Test fixture for the ingest API on the real MariaDB and Redis: migrated game schema, the three
// routes behind their guards, a private upload directory, and helpers to read what was stored.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/database/testing/fixtures.h"
#include "pkg/redis/redis.h"

namespace internal::ingest::testing {

struct Reply {
  int status = 0;
  nlohmann::json body;  // null when the body is not JSON
};

struct MultipartField {
  std::string name;
  std::string value;
  std::string filename;  // non-empty: a file part
};

class IngestTest : public database::testing::MySQLTest {
 protected:
  IngestTest();
  ~IngestTest() override;
  void SetUp() override;
  void TearDown() override;

  // Ingest settings the routes are built from; change them before calling Build().
  config::IngestConfig cfg;
  // Builds the routes from `cfg` (done by SetUp with the defaults and a test key).
  void Build();

  Reply Post(const std::string& path, const std::string& body,
             const std::string& content_type = "application/json",
             const std::string& client_ip = "198.51.100.10", bool with_key = true);
  Reply PostForm(const std::vector<MultipartField>& fields, const std::string& client_ip = "198.51.100.10");
  static std::string FormBody(const std::vector<MultipartField>& fields, const std::string& boundary);

  const std::shared_ptr<pkg::redis::Client>& redis() const { return redis_; }
  // Every column as text (NULL as ""), in the order selected.
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  std::vector<std::string> UploadedFiles() const;
  // Stops the test Redis (and starts it again in TearDown); false when the suite cannot.
  bool StopRedis();

  std::string upload_dir;
  std::string app_key = "test-app-key";

 private:
  struct Served;  // the server on a loopback port and its thread
  std::shared_ptr<pkg::redis::Client> redis_;
  std::unique_ptr<Served> served_;
  int port_ = 0;
  bool redis_stopped_ = false;
};

}  // namespace internal::ingest::testing

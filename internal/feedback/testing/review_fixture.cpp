// Test fixture for the feedback review routes on the real MariaDB.
#include "internal/feedback/testing/review_fixture.h"

#include <unistd.h>

#include <filesystem>

#include "internal/api/router.h"
#include "internal/api/routes.h"
#include "internal/api/testing/exchange.h"
#include "internal/database/migrate.h"
#include "pkg/timex/timex.h"

namespace internal::feedback::testing {

namespace fs = std::filesystem;

// The review routes never touch Redis (only the submission's rate limit would).
class ReviewTest::NoRedis : public pkg::redis::Client {
 public:
  // Every command fails with an error, so any route that did reach Redis would get a failure
  // rather than a reply.
  pkg::errors::Result<pkg::redis::Reply> Do(const std::vector<std::string>&) override {
    return pkg::errors::Error::New("no redis in this test");
  }
  void Close() override {}
};

// Defined here, where NoRedis is a complete type, because destroying the unique_ptr<NoRedis>
// member needs the full type.
ReviewTest::ReviewTest() = default;
ReviewTest::~ReviewTest() = default;

void ReviewTest::SetUp() {
  MySQLTest::SetUp();
  // The base may skip the test when no database is reachable, or may already have failed; nothing
  // below should run against a missing database.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(database::AutoMigrateGame(*db()).ok());
  ASSERT_TRUE(pkg::timex::Init(kBusinessZone).ok());
  // The process id and the fixture's address keep the name distinct between test processes running
  // at the same time.
  upload_dir = (fs::temp_directory_path() /
                ("review-uploads-" + std::to_string(::getpid()) + "-" +
                 std::to_string(reinterpret_cast<uintptr_t>(this))))
                   .string();
  fs::create_directories(upload_dir);
  cfg_.UploadDir = upload_dir;
  cfg_.MaxScreenshotKB = 2048;
  redis_ = std::make_unique<NoRedis>();
  jwt_ = std::make_unique<pkg::auth::JWT>(pkg::auth::NewJWT("review-test-secret", 1));
  // Built after db, redis_ and cfg_ are ready, since it is given all three; TearDown resets it
  // before anything else.
  module_ = std::make_unique<Module>(*db(), *redis_, cfg_, DeviceRecorder{});
  engine_ = api::NewEngine("error");
  // The token's admin id is its role; every such account exists.
  api::Routes routes(*engine_, *jwt_, [this](uint64_t id) -> pkg::errors::Result<api::Principal> {
    // Call signs each token with the role as the admin id, so id 2 comes back as role 2, named
    // names[2] or else "admin-2", with phone "13900000002".
    const auto role = static_cast<int8_t>(id);
    const auto named = names.find(role);
    return api::Principal{id, named != names.end() ? named->second : "admin-" + std::to_string(id),
                          "1390000000" + std::to_string(id), role, true};
  });
  module_->AddRoutes(routes);
}

void ReviewTest::TearDown() {
  module_.reset();
  // Empty when SetUp returned early, so nothing is removed.
  if (!upload_dir.empty()) fs::remove_all(upload_dir);
  MySQLTest::TearDown();
}

Reply ReviewTest::Call(const std::string& method, const std::string& target, const std::string& body,
                       int8_t role, const std::vector<std::pair<std::string, std::string>>& headers) {
  // Id and role are the same number, which is what the principal lookup in SetUp relies on.
  auto token = jwt_->Generate(static_cast<uint64_t>(role), "1390000000" + std::to_string(role), role);
  EXPECT_TRUE(token.ok());
  api::testing::HeaderList list = {{"Authorization", "Bearer " + token.value()},
                                   {"Content-Type", "application/json"}};
  list.insert(list.end(), headers.begin(), headers.end());
  auto res = api::testing::Exchange(*engine_, method, target, list, body);
  Reply r{res.status, std::move(res.headers), std::move(res.body), {}};
  // With exceptions off, a body that is not JSON yields a discarded value instead of throwing.
  r.json = nlohmann::ordered_json::parse(r.body, nullptr, false);
  return r;
}

uint64_t ReviewTest::Insert(const std::map<std::string, std::string>& cols) {
  std::string names, marks;
  std::vector<pkg::mysql::Value> args;
  // std::map walks its keys in sorted order, so names, marks and args stay aligned:
  // {"content":"x","status":"1"} gives "(content, status) VALUES (?, ?)" with args "x", "1". Every
  // value is bound as a string.
  for (const auto& [k, v] : cols) {
    names += (names.empty() ? "" : ", ") + k;
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(v);
  }
  auto r = db()->Exec("INSERT INTO feedbacks (" + names + ") VALUES (" + marks + ")", args);
  EXPECT_TRUE(r.ok()) << r.error().text();
  // Zero after a failure the test has already recorded.
  return r.ok() ? r->last_insert_id : 0;
}

std::string ReviewTest::Note(uint64_t id) {
  auto row = db()->QueryRow("SELECT admin_note FROM feedbacks WHERE id = ?", {id});
  EXPECT_TRUE(row.ok());
  return row.ok() ? row->String(0) : "";
}

std::vector<std::vector<std::string>> ReviewTest::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto rows = db()->Query(sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().text();
  if (!rows.ok()) return out;
  for (const auto& r : rows.value()) {
    std::vector<std::string> cols;
    // Every column is read as text, whatever its type.
    for (size_t i = 0; i < r.size(); ++i) cols.push_back(r.String(i));
    out.push_back(std::move(cols));
  }
  return out;
}

}  // namespace internal::feedback::testing

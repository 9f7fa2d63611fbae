// Test fixture for the ingest API on the real MariaDB and Redis: migrated game schema, the three
// routes behind their guards served over loopback, a private upload directory.
#include "internal/ingest/testing/ingest_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/api/router.h"
#include "internal/database/migrate.h"
#include "internal/feedback/module.h"
#include "internal/ingest/module.h"
#include "pkg/httpx/server.h"
#include "pkg/httpx/testing/raw_client.h"
#include "pkg/timex/timex.h"

namespace internal::ingest::testing {

namespace fs = std::filesystem;

namespace {

// One request on a fresh loopback connection; the server sees the peer 127.0.0.1, a trusted
// proxy, so X-Forwarded-For decides the client address. A failed send is read past: an early
// refusal (413) closes the connection before the whole body is sent.
Reply Exchange(int port, const std::string& request) {
  // A default Reply stands for no connection or no readable response.
  Reply reply;
  pkg::httpx::testing::RawConn conn;
  if (!conn.Connect(port)) return reply;
  (void)conn.Send(request);
  auto res = conn.Read();
  if (!res) return reply;
  reply.status = res->status;
  // Parsed without exceptions: a body that is not JSON becomes null rather than failing here.
  reply.body = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

}  // namespace

// Owns everything one Build serves. The destructor shuts the server down (up to 5 s) and joins its
// thread. The members are then destroyed in reverse order, so the modules go before cfg, which
// they hold by reference.
struct IngestTest::Served {
  // Declared before the server, so destroyed after it.
  config::IngestConfig cfg;
  std::unique_ptr<Module> ingest;
  std::unique_ptr<feedback::Module> feedback;
  std::unique_ptr<pkg::httpx::Server> server;
  std::thread thread;
  ~Served() {
    if (server) (void)server->Shutdown(std::chrono::seconds(5));
    if (thread.joinable()) thread.join();
  }
};

// Defined here, where Served is complete, for the pointer that owns it.
IngestTest::IngestTest() = default;
IngestTest::~IngestTest() = default;

void IngestTest::SetUp() {
  MySQLTest::SetUp();
  // Nothing more runs if the MySQL base skipped or failed.
  if (IsSkipped() || HasFatalFailure()) return;
  auto rcfg = database::testing::TestRedis();
  if (!rcfg) GTEST_SKIP() << "TEST_REDIS_ADDR not set: run through `make test`";
  pkg::redis::Options ro;
  ro.addr = rcfg->Addr;
  ro.password = rcfg->Password;
  ro.db = rcfg->DB;
  ro.dial_timeout = std::chrono::milliseconds(500);
  ro.io_timeout = std::chrono::milliseconds(500);
  auto client = pkg::redis::New(ro);
  ASSERT_TRUE(client.ok()) << client.error().text();
  redis_ = client.value();
  // FLUSHDB clears the rate-limit buckets and the online set left by earlier tests.
  ASSERT_TRUE(redis_->Do({"FLUSHDB"}).ok());
  ASSERT_TRUE(database::AutoMigrateGame(*db()).ok());
  // The time zone is set before any request, since the services stamp days and times through
  // timex.
  if (pkg::timex::Init("Asia/Shanghai").failed()) GTEST_FAIL() << "time zone";

  // The process id and fixture address keep concurrent runs from sharing a directory.
  upload_dir = (fs::temp_directory_path() / ("ingest-uploads-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(reinterpret_cast<uintptr_t>(this))))
                   .string();
  cfg.AppKey = app_key;
  cfg.UploadDir = upload_dir + "/shots";
  cfg.MaxScreenshotKB = 2048;
  // Small limits let a test reach a rate-limit refusal within a few requests.
  cfg.EventsPerMin = 10;
  cfg.HeartbeatPerMin = 2;
  cfg.FeedbackPer10Min = 5;
  Build();
}

void IngestTest::TearDown() {
  // The server goes first, so no worker is still using Redis or the database below.
  served_.reset();
  // A stopped Redis is started again for later tests; the flag is set only when TEST_SERVICES_DIR
  // was found.
  if (redis_stopped_) {
    const char* dir = std::getenv("TEST_SERVICES_DIR");
    std::string cmd = std::string(SOURCE_DIR) + "/scripts/test-services.sh start-redis " + dir + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  if (!upload_dir.empty()) fs::remove_all(upload_dir);
  if (redis_) redis_->Close();
  MySQLTest::TearDown();
}

void IngestTest::Build() {
  // Build may run again after a test changes cfg, and the old server is shut down first. The
  // modules see s.cfg, a copy, so later edits to cfg need another Build.
  served_.reset();
  served_ = std::make_unique<Served>();
  Served& s = *served_;
  s.cfg = cfg;
  s.ingest = std::make_unique<Module>(*db(), *redis_, s.cfg);
  Service& devices = s.ingest->service();
  // Feedback records devices through the ingest service that lives in the same Served.
  s.feedback = std::make_unique<feedback::Module>(
      *db(), *redis_, s.cfg,
      [&devices](std::string_view id, std::string_view version, std::string_view platform,
                 pkg::timex::Instant at) { devices.RecordDevice(id, version, platform, at); });
  // No admin routes here: the token issuer and lookup are never used.
  static const pkg::auth::JWT kUnusedJWT = pkg::auth::NewJWT("unused", 1);
  auto engine = api::NewEngine("error");
  api::Routes routes(*engine, kUnusedJWT, {});
  s.ingest->AddRoutes(routes);
  s.feedback->AddRoutes(routes);
  pkg::httpx::ServerOptions opts;
  // With loopback trusted, X-Forwarded-For picks the client address, so tests can act as distinct
  // clients against the limits.
  opts.trusted_proxies = {"127.0.0.1"};
  opts.worker_threads = 4;
  served_->server = std::make_unique<pkg::httpx::Server>(opts, engine);
  ASSERT_TRUE(served_->server->Listen().ok());
  port_ = served_->server->Port();
  // The thread gets a raw pointer; Served's destructor stops the server and joins the thread
  // before the server is freed.
  served_->thread = std::thread([s = served_->server.get()] { (void)s->Serve(); });
}

Reply IngestTest::Post(const std::string& path, const std::string& body, const std::string& content_type,
                       const std::string& client_ip, bool with_key) {
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Type: " +
                    content_type + "\r\nX-Forwarded-For: " + client_ip + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  // Leaving the key out exercises the key check's refusal.
  if (with_key) req += "X-App-Key: " + app_key + "\r\n";
  return Exchange(port_, req + "\r\n" + body);
}

// Each field becomes one part. Name "a" with value "1" gives --B, the disposition line with
// name="a", a blank line, then 1 and CRLF. A field with a filename also gets that filename and an
// octet-stream type. Values are not escaped, and --B-- closes the body.
std::string IngestTest::FormBody(const std::vector<MultipartField>& fields, const std::string& boundary) {
  std::string body;
  for (const auto& f : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (!f.filename.empty()) body += "; filename=\"" + f.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + f.value + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

Reply IngestTest::PostForm(const std::vector<MultipartField>& fields, const std::string& client_ip) {
  // This boundary must not appear in any field value.
  const std::string boundary = "----ingest-test-7d1f";
  return Post("/api/v1/feedback", FormBody(fields, boundary), "multipart/form-data; boundary=" + boundary,
              client_ip);
}

std::vector<std::vector<std::string>> IngestTest::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto rows = db()->Query(sql);
  // A failed query marks the test failed and returns no rows.
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().text();
  if (!rows.ok()) return out;
  for (const auto& r : rows.value()) {
    std::vector<std::string> cols;
    for (size_t i = 0; i < r.size(); ++i) cols.push_back(r.String(i));
    out.push_back(std::move(cols));
  }
  return out;
}

std::vector<std::string> IngestTest::UploadedFiles() const {
  std::vector<std::string> out;
  const fs::path dir = cfg.UploadDir;
  if (!fs::exists(dir)) return out;
  // Only file names are returned, in directory order; a missing directory gives none.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

bool IngestTest::StopRedis() {
  const char* dir = std::getenv("TEST_SERVICES_DIR");
  // Returns false without TEST_SERVICES_DIR or when the script fails; only success sets the flag
  // that TearDown acts on.
  if (dir == nullptr) return false;
  std::string cmd = std::string(SOURCE_DIR) + "/scripts/test-services.sh stop-redis " + dir + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) return false;
  redis_stopped_ = true;
  return true;
}

}  // namespace internal::ingest::testing

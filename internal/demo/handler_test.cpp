// The two demo endpoints through a router: replies on success and on a database failure.
#include "internal/demo/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/engine.h"
#include "internal/api/testing/exchange.h"
#include "internal/demo/testing/fixture.h"

namespace internal::demo {
namespace {

using nlohmann::json;

class DemoHandlerTest : public testing::DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    // When the base fixture skipped or failed, the handler and routes are not built and the test
    // body does not run.
    if (IsSkipped() || HasFatalFailure()) return;
    // No recorder is given, so the handlers' audit branch stays unused here.
    handler_ = std::make_unique<Handler>(service());
    // An empty Principal is passed because these routes are registered directly on the engine,
    // with no role check.
    engine_.Handle("POST", "/admin/api/demo-data", {[this](pkg::httpx::Context& c) { handler_->Seed(c, api::Principal{}); }});
    engine_.Handle("DELETE", "/admin/api/demo-data", {[this](pkg::httpx::Context& c) { handler_->Purge(c, api::Principal{}); }});
  }
  std::pair<int, json> Call(const std::string& method, const std::string& body = "") {
    auto res = api::testing::Exchange(engine_, method, "/admin/api/demo-data",
                                      {{"Content-Type", "application/json"}}, body);
    // With exceptions off, a body that is not JSON parses to a discarded value instead of
    // throwing, so the assertions report it.
    return {res.status, json::parse(res.body, nullptr, false)};
  }

  std::unique_ptr<Handler> handler_;
  api::Engine engine_;
};

TEST_F(DemoHandlerTest, SeedAndPurgeReplies) {
  // At 23:45 the purge time falls on the next day: 7 March 23:45 plus 24 h gives "2025-03-08
  // 23:45".
  now = testing::At(2025, 3, 7, 23, 45);
  // The body is not JSON, so a 200 reply shows Seed never reads it.
  auto [status, body] = Call("POST", "not json at all: no body is read");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["code"], 0);
  EXPECT_EQ(body["message"], "success");
  EXPECT_EQ(body["data"]["devices"], 42);
  EXPECT_EQ(body["data"]["feedbacks"], 6);
  // The generated event count is not fixed, so it is checked against the table.
  EXPECT_EQ(body["data"]["events"], Count("SELECT COUNT(*) FROM events"));
  EXPECT_EQ(body["data"]["purge_at"], "2025-03-08 23:45");

  std::tie(status, body) = Call("DELETE");
  EXPECT_EQ(status, 200);
  // A purge replies without a data field.
  EXPECT_EQ(body, json({{"code", 0}, {"message", "success"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(DemoHandlerTest, DatabaseFailuresAnswerTheFixedTexts) {
  // Seed purges first, so both calls reach the feedbacks delete after events, daily_active and
  // devices were emptied, and both fail there.
  ASSERT_TRUE(db()->Exec("DROP TABLE feedbacks").ok());
  auto [status, body] = Call("POST");
  EXPECT_EQ(status, 500);
  // The reply carries the fixed text, not the database's error.
  EXPECT_EQ(body, json({{"code", 500001}, {"message", "生成演示数据失败"}}));
  std::tie(status, body) = Call("DELETE");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, json({{"code", 500001}, {"message", "清除演示数据失败"}}));
}

}  // namespace
}  // namespace internal::demo

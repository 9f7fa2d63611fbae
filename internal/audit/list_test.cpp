// The change log route behind its guards, against a real MariaDB: who may read it, filters, bounds
// of the business day, paging, and entries written through the account routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/audit/repository.h"
#include "internal/audit/service.h"
#include "internal/auth/testing/api.h"

namespace internal::audit {
namespace {

using json = nlohmann::ordered_json;
using internal::auth::testing::Reply;

constexpr char kStrong[] = "Passw0rd";

// Adds three admins with roles 1 to 3; only root's token reads the list.
class AuditListTest : public internal::auth::testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The business day's bounds, and created_at's +08:00 rendering, depend on this zone.
    ASSERT_TRUE(pkg::timex::Init("Asia/Shanghai").ok());
    root_ = AddAdmin("root", "13800000001", kStrong, 1);
    op_ = AddAdmin("op", "13800000002", kStrong, 2);
    viewer_ = AddAdmin("viewer", "13800000003", kStrong, 3);
    root_token_ = TokenFor(root_);
  }

  // An entry at `at` (Unix seconds); its id.
  uint64_t Add(uint64_t admin, std::string action, int64_t at) {
    Entry e;
    e.AdminID = admin;
    e.AdminName = "n" + std::to_string(admin);
    e.Action = std::move(action);
    e.TargetType = "admin";
    e.TargetID = "9";
    e.ClientIP = "198.51.100.1";
    e.CreatedAt = at;
    EXPECT_TRUE(Repository(*db()).Insert(e).ok());
    // Insert fills e.ID, which the cases compare against the listed ids.
    return e.ID;
  }

  json List(const std::string& query, int want_status = 200) {
    Reply r = Call("GET", "/admin/api/audit-logs" + query, "", root_token_);
    EXPECT_EQ(r.status, want_status) << query << ": " << r.body;
    // Passing false to parse turns a body that is not JSON into a discarded value instead of
    // throwing, so the status check above reports the failure.
    return json::parse(r.body, nullptr, false);
  }

  uint64_t root_ = 0, op_ = 0, viewer_ = 0;
  std::string root_token_;
};

TEST_F(AuditListTest, OnlySuperAdminsReadTheLog) {
  // op and viewer are refused with the same body; a request with no token gets 401 instead.
  for (uint64_t who : {op_, viewer_}) {
    Reply r = Call("GET", "/admin/api/audit-logs", "", TokenFor(who));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"code":403001,"message":"权限不足"})");
  }
  EXPECT_EQ(Call("GET", "/admin/api/audit-logs").status, 401);
  const json empty = List("");
  // An empty log still reports the defaults: page 1 and page_size 20.
  EXPECT_EQ(empty.dump(),
            R"({"code":0,"message":"success","data":{"list":[],"page":1,"page_size":20,"total":0}})");
}

TEST_F(AuditListTest, FiltersPagingAndBusinessDayBounds) {
  // 2024-03-09 00:00 in Asia/Shanghai is 1709913600.
  constexpr int64_t kDay = 1709913600;
  // Five entries straddle the business day: its previous second, its midnight, one hour in, its
  // last second and the next midnight, so an inclusive day filter must keep exactly the middle
  // three.
  const uint64_t before = Add(root_, "admin.create", kDay - 1);
  const uint64_t first = Add(root_, "admin.role", kDay);
  const uint64_t op_entry = Add(op_, "feedback.status", kDay + 3600);
  const uint64_t last = Add(root_, "admin.role", kDay + 86400 - 1);
  const uint64_t next_day = Add(root_, "admin.delete", kDay + 86400);
  struct Case {
    std::string query;
    std::vector<uint64_t> want;  // newest first
    int64_t total;
  } cases[] = {
      {"", {next_day, last, op_entry, first, before}, 5},
      {"?start_date=2024-03-09&end_date=2024-03-09", {last, op_entry, first}, 3},
      {"?start_date=2024-03-10", {next_day}, 1},
      {"?end_date=2024-03-08", {before}, 1},
      {"?admin_id=" + std::to_string(op_), {op_entry}, 1},
      {"?action=admin.role", {last, first}, 2},
      {"?action=ADMIN.ROLE", {}, 0},  // exact
      {"?action=admin.role&admin_id=" + std::to_string(root_) + "&start_date=2024-03-09&end_date=2024-03-09",
       {last, first}, 2},
      {"?page=2&page_size=2", {op_entry, first}, 5},
      {"?page=9&page_size=2", {}, 5},
      {"?page=0&page_size=1000", {next_day, last, op_entry, first, before}, 5},  // clamped: 1, 20
      {"?admin_id=", {next_day, last, op_entry, first, before}, 5},
  };
  for (const auto& c : cases) {
    const json r = List(c.query);
    std::vector<uint64_t> got;
    for (const auto& e : r["data"]["list"]) got.push_back(e["id"].get<uint64_t>());
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_EQ(r["data"]["total"], c.total) << c.query;
  }
  const json one = List("?admin_id=" + std::to_string(op_));
  // Add sets no detail, so it lists as {}, and created_at is rendered with the +08:00 offset.
  EXPECT_EQ(one["data"]["list"][0].dump(),
            R"({"id":)" + std::to_string(op_entry) + R"(,"admin_id":)" + std::to_string(op_) +
                R"(,"admin_name":"n)" + std::to_string(op_) +
                R"(","action":"feedback.status","target_type":"admin","target_id":"9",)"
                R"("client_ip":"198.51.100.1","detail":{},"created_at":"2024-03-09T01:00:00+08:00"})");
}

TEST_F(AuditListTest, MalformedFiltersAreRefused) {
  struct Case {
    const char* query;
    const char* message;
  } cases[] = {
      {"?admin_id=abc", "无效的管理员ID"},
      {"?admin_id=-1", "无效的管理员ID"},
      {"?start_date=2024-02-30", "日期格式应为 YYYY-MM-DD"},
      {"?end_date=20240301", "日期格式应为 YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    const json r = List(c.query, 400);
    EXPECT_EQ(r.dump(), json({{"code", 400001}, {"message", c.message}}).dump()) << c.query;
  }
}

// Through the real account routes: the actor's name and the request's address are recorded.
TEST_F(AuditListTest, AccountRoutesRecordTheActorAndAddress) {
  // Creating and then deleting one admin through the account routes should leave exactly two
  // entries.
  Reply created = Call("POST", "/admin/api/admins",
                       R"({"name":"新人","phone":"13800000009","role":"viewer","password":"Passw0rd1"})",
                       root_token_);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["data"]["id"].dump();
  ASSERT_EQ(Call("DELETE", "/admin/api/admins/" + id, "", root_token_).status, 200);
  const json r = List("");
  ASSERT_EQ(r["data"]["total"], 2) << r.dump();
  for (const auto& e : r["data"]["list"]) {
    EXPECT_EQ(e["admin_id"], root_);
    EXPECT_EQ(e["admin_name"], "root");
    EXPECT_EQ(e["target_id"], id);
    EXPECT_EQ(e["client_ip"], "192.0.2.1");  // the exchange helper's peer
  }
  // The later delete is listed before the create.
  EXPECT_EQ(r["data"]["list"][0]["action"], "admin.delete");
  EXPECT_EQ(r["data"]["list"][1]["action"], "admin.create");
}

// After-the-fact recording: stored with its detail (invalid UTF-8 from a request replaced), and a
// failure is logged without failing anyone.
TEST_F(AuditListTest, RecordStoresOrLogsItsFailure) {
  // The service writes through faulty_, which can be told to make statements fail.
  Repository repo(*faulty_);
  Service service(repo);
  const Actor actor{root_, "root", "203.0.113.8"};
  service.Record(Change(actor, kFeedbackNote, kTargetFeedback, "42", {{"content", "ok \xff"}}));
  const json r = List("");
  ASSERT_EQ(r["data"]["total"], 1) << r.dump();
  // The invalid byte was stored as the replacement character U+FFFD.
  EXPECT_EQ(r["data"]["list"][0]["detail"].dump(), "{\"content\":\"ok \xef\xbf\xbd\"}");
  EXPECT_EQ(r["data"]["list"][0]["client_ip"], "203.0.113.8");

  // From here on, statements matching this text fail through faulty_.
  faulty_->Fail("INSERT INTO audit_logs");
  ::testing::internal::CaptureStdout();
  // Record reports nothing to its caller, so the failure can only be seen in the captured log
  // output.
  service.Record(Change(actor, kDemoPurge, kTargetDemoData, ""));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("audit: record failed"), std::string::npos) << out;
  EXPECT_NE(out.find("demo.purge"), std::string::npos) << out;
  // The total stays 1: the failed entry was not stored and the earlier one is untouched.
  EXPECT_EQ(List("")["data"]["total"], 1);
}

}  // namespace
}  // namespace internal::audit

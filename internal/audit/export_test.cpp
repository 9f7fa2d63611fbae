// The change log's CSV download on the real MariaDB: every matching entry across the export's
// pages, the list's filters and refusals, and the texts the console shows.
#include <gtest/gtest.h>

#include "internal/audit/repository.h"
#include "internal/audit/service.h"
#include "internal/auth/testing/api.h"

namespace internal::audit {
namespace {

using internal::auth::testing::Reply;

constexpr char kStrong[] = "Passw0rd";
// Every download begins with kBOM followed by kHeader; Seconds skips both by their length.
const std::string kBOM = "\xEF\xBB\xBF";
const std::string kHeader = "时间,操作人,操作,对象,详情,来源 IP\r\n";
// 2024-03-09 00:00 in Asia/Shanghai.
constexpr int64_t kDay = 1709913600;

// root is added with role 1 and may download; op is added with role 2 and is refused, as the last
// check of RefusedAsTheListIs shows.
class AuditExportTest : public internal::auth::testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Date filters and the time column use this zone, and kDay is only midnight in it.
    ASSERT_TRUE(pkg::timex::Init("Asia/Shanghai").ok());
    root_ = AddAdmin("root", "13800000001", kStrong, 1);
    op_ = AddAdmin("op", "13800000002", kStrong, 2);
    root_token_ = TokenFor(root_);
  }

  // An empty token falls back to root's, so most calls are made as root.
  Reply Export(const std::string& query, const std::string& token = "") {
    return Call("GET", "/admin/api/audit-logs/export" + query, "", token.empty() ? root_token_ : token);
  }

  uint64_t root_ = 0, op_ = 0;
  std::string root_token_;
};

// The time column's seconds tell the rows apart: each row's created_at is kDay + its index.
std::vector<int64_t> Seconds(const std::string& body) {
  std::vector<int64_t> out;
  // Each row opens with "YYYY-MM-DD HH:MM:SS": minutes sit at offset 14 and seconds at offset 17,
  // so "2024-03-09 00:01:05" gives 1*60+5 = 65.
  size_t pos = kBOM.size() + kHeader.size();
  while (pos < body.size()) {
    const size_t end = body.find("\r\n", pos);
    // Hours are dropped, so only the seconds into the hour are compared; `want` applies i % 3600
    // to match.
    out.push_back(std::stoll(body.substr(pos + 14, 2)) * 60 + std::stoll(body.substr(pos + 17, 2)));
    pos = end + 2;
  }
  return out;
}

TEST_F(AuditExportTest, WholeFilteredSetAcrossPages) {
  // Entries one second apart from midnight: even ones by root, odd ones by op, every third a
  // role change.
  const int n = 2 * static_cast<int>(kExportPageRows) + 31;
  // Rows go straight into the table rather than through Repository, so created_at is exactly kDay
  // + i.
  std::string sql = "INSERT INTO audit_logs (admin_id, admin_name, action, target_type, target_id, client_ip, detail, created_at) VALUES ";
  for (int i = 0; i < n; ++i) {
    sql += i ? "," : "";
    // Odd i is op's and even i is root's; i % 3 == 0 is a role change and anything else is a
    // delete.
    sql += "(" + std::to_string(i % 2 ? op_ : root_) + ",'x','" + (i % 3 ? "admin.delete" : "admin.role") +
           "','admin','1','','{}'," + std::to_string(kDay + i) + ")";
  }
  ASSERT_TRUE(db()->Exec(sql).ok());
  const struct {
    std::string query;
    std::function<bool(int)> keep;
  } cases[] = {
      {"", [](int) { return true; }},
      {"?admin_id=" + std::to_string(op_), [](int i) { return i % 2 == 1; }},
      {"?action=admin.role&admin_id=" + std::to_string(root_), [](int i) { return i % 6 == 0; }},
      {"?start_date=2024-03-10", [](int) { return false; }},
      {"?start_date=2024-03-09&end_date=2024-03-09", [](int) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Export(c.query);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    ASSERT_TRUE(r.body.starts_with(kBOM + kHeader));
    std::vector<int64_t> want;
    // Expected seconds are built from the newest row down, because the download lists newest
    // first.
    for (int i = n - 1; i >= 0; --i) {
      if (c.keep(i)) want.push_back(i % 3600);
    }
    EXPECT_EQ(Seconds(r.body), want);
  }
}

TEST_F(AuditExportTest, CellsAsTheConsoleShowsThem) {
  // Entries go in through Repository, so Detail is stored as JSON the way recorded changes are.
  const auto add = [&](std::string action, std::string type, std::string id, nlohmann::ordered_json detail,
                       std::string ip, int64_t at) {
    Entry e;
    e.AdminID = root_;
    e.AdminName = "root";
    e.Action = std::move(action);
    e.TargetType = std::move(type);
    e.TargetID = std::move(id);
    e.ClientIP = std::move(ip);
    e.Detail = std::move(detail);
    e.CreatedAt = at;
    ASSERT_TRUE(Repository(*db()).Insert(e).ok());
  };
  add("admin.create", "admin", "7", {{"name", "小王"}, {"phone", "139"}, {"role", "operator"}}, "198.51.100.1", kDay);
  add("admin.role", "admin", "7", {{"name", "小王"}, {"from", "operator"}, {"to", "viewer"}}, "", kDay + 61);
  // A cell opening with = would be read as a formula, so the expected cell gains a leading quote
  // and its inner quotes are doubled.
  add("feedback.note", "feedback", "3", {{"admin_name", "root"}, {"content", "=cmd|' /C calc'!A0, \"x\""}}, "::1",
      kDay + 3725);
  add("demo.seed", "demo_data", "", {{"devices", 50}}, "", kDay + 7200);
  // Unknown action and empty type: the action shows as itself, the object as "-", and the detail
  // as compact JSON.
  add("odd.thing", "", "", {{"k", 1}}, "", kDay + 86399);
  Reply r = Export("");
  ASSERT_EQ(r.status, 200) << r.body;
  // The operator column reads "root #<id>" for every row.
  const std::string who = ",root #" + std::to_string(root_) + ",";
  // "-" for no object, detail or address, made inert like any cell that opens with a minus.
  EXPECT_EQ(r.body, kBOM + kHeader +
                        "2024-03-09 23:59:59" + who + "odd.thing,'-,\"{\"\"k\"\":1}\",'-\r\n"
                        "2024-03-09 02:00:00" + who + "生成演示数据,演示数据,设备 50，事件 0，反馈 0,'-\r\n"
                        "2024-03-09 01:02:05" + who + "添加处理记录,反馈 #3,\"'=cmd|' /C calc'!A0, \"\"x\"\"\",::1\r\n"
                        "2024-03-09 00:01:01" + who + "修改角色,管理员 #7,小王：运营管理员 → 观察员,'-\r\n"
                        "2024-03-09 00:00:00" + who + "创建管理员,管理员 #7,小王（139，运营管理员）,198.51.100.1\r\n");
}

// Export reads its query with the list's own reader and builds the same filter, so each refusal
// must match the list's body byte for byte.
TEST_F(AuditExportTest, RefusedAsTheListIs) {
  const struct {
    std::string query, body;
  } cases[] = {
      {"?start_date=2024-02-30", R"({"code":400001,"message":"日期格式应为 YYYY-MM-DD"})"},
      {"?end_date=yesterday", R"({"code":400001,"message":"日期格式应为 YYYY-MM-DD"})"},
      {"?admin_id=-1", R"({"code":400001,"message":"无效的管理员ID"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply list = Call("GET", "/admin/api/audit-logs" + c.query, "", root_token_);
    Reply r = Export(c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body, list.body);
  }
  // A role-2 token is refused on the download, as it is on the list.
  EXPECT_EQ(Export("", TokenFor(op_)).status, 403);
}

}  // namespace
}  // namespace internal::audit

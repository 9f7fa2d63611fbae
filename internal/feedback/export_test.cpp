// The feedback list's CSV download on the real MariaDB: every matching row across the export's
// pages, the list's filters, and the texts the console shows.
#include <set>

#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include "internal/feedback/service.h"
#include "internal/feedback/testing/review_fixture.h"
#include "pkg/timex/timex.h"

namespace internal::feedback {
namespace {

using testing::ReviewTest;

const std::string kBOM = "\xEF\xBB\xBF";
const std::string kHeader = "ID,类别,内容,版本,平台,状态,提交时间,设备,联系方式\r\n";

// The CSV's lines after the BOM and header (no cell in these fixtures holds a line break).
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = kBOM.size() + kHeader.size();
  while (pos < body.size()) {
    const size_t end = body.find("\r\n", pos);
    out.push_back(body.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

uint64_t IdOf(const std::string& line) { return std::stoull(line.substr(0, line.find(','))); }

class FeedbackExportTest : public ReviewTest {
 protected:
  // `n` rows in one statement, alternating between two statuses and categories, contents "c<i>".
  void InsertMany(int n) {
    std::string sql = "INSERT INTO feedbacks (content, status, category) VALUES ";
    for (int i = 0; i < n; ++i) {
      sql += i ? "," : "";
      sql += "('c" + std::to_string(i) + "','" + (i % 2 ? "open" : "resolved") + "','" + (i % 3 ? "bug" : "other") + "')";
    }
    ASSERT_TRUE(db()->Exec(sql).ok());
  }
};

// More rows than several of the export's pages: each matching row once, newest first, whatever
// the filters leave.
TEST_F(FeedbackExportTest, WholeFilteredSetAcrossPages) {
  const int n = 2 * static_cast<int>(kExportPageRows) + 207;
  InsertMany(n);
  auto all = Rows("SELECT id, content, status, category FROM feedbacks ORDER BY id DESC");
  ASSERT_EQ(all.size(), size_t(n));
  const struct {
    const char* query;
    std::function<bool(const std::vector<std::string>&)> keep;
  } cases[] = {
      {"", [](const auto&) { return true; }},
      {"?status=open", [](const auto& r) { return r[2] == "open"; }},
      {"?status=open&category=bug", [](const auto& r) { return r[2] == "open" && r[3] == "bug"; }},
      {"?keyword=c1", [](const auto& r) { return r[1].starts_with("c1"); }},
      {"?category=BUG", [](const auto&) { return false; }},  // exact, as the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", std::string("/admin/api/feedbacks/export") + c.query);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    ASSERT_TRUE(r.body.starts_with(kBOM + kHeader));
    std::vector<uint64_t> want, got;
    for (const auto& row : all) {
      if (c.keep(row)) want.push_back(std::stoull(row[0]));
    }
    for (const std::string& line : Lines(r.body)) got.push_back(IdOf(line));
    EXPECT_EQ(got, want);
  }
}

TEST_F(FeedbackExportTest, CellsAsTheConsoleShowsThem) {
  const uint64_t full = Insert({{"device_id", "dev-1"}, {"app_version", "1.2.0"}, {"platform", "windows"},
                                {"category", "bug"}, {"content", "崩溃, \"引号\"\n第二行"}, {"contact", "=HYPERLINK(1)"},
                                {"status", "in_progress"}, {"created_at", "2025-03-07 10:30:15.120"}});
  const uint64_t bare = Insert({{"content", "-1"}, {"status", "someday"}, {"created_at", "2025-03-08 00:00:00"}});
  auto r = Call("GET", "/admin/api/feedbacks/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Disposition").value_or(""),
            "attachment; filename=\"feedbacks.csv\"; "
            "filename*=UTF-8''%E5%8F%8D%E9%A6%88%E5%88%97%E8%A1%A8.csv");
  // Stored times are wall-clock values of the process zone; the console shows the business zone.
  const auto shown = [](const char* stored) {
    cctz::time_point<cctz::seconds> t;
    EXPECT_TRUE(cctz::parse("%Y-%m-%d %H:%M:%S", stored, pkg::timex::LocalZone(), &t));
    return cctz::format("%Y-%m-%d %H:%M", t, pkg::timex::Loc());
  };
  EXPECT_EQ(r.body, kBOM + kHeader +
                        // Unknown status as itself, no category "未分类", "-" for no version or
                        // platform (made inert, as any cell opening with a minus), "未留" for no
                        // contact.
                        std::to_string(bare) + ",未分类,'-1,'-,'-,someday," + shown("2025-03-08 00:00:00") +
                        ",,未留\r\n" +
                        std::to_string(full) + ",Bug,\"崩溃, \"\"引号\"\"\n第二行\",1.2.0,windows,处理中," +
                        shown("2025-03-07 10:30:15") + ",dev-1,'=HYPERLINK(1)\r\n");
}

TEST_F(FeedbackExportTest, OnlyOperatorsAndSuperAdmins) {
  Insert({{"content", "x"}});
  EXPECT_EQ(Call("GET", "/admin/api/feedbacks/export", "", 1).status, 200);
  EXPECT_EQ(Call("GET", "/admin/api/feedbacks/export", "", 2).status, 200);
  EXPECT_EQ(Call("GET", "/admin/api/feedbacks/export", "", 3).status, 403);
}

}  // namespace
}  // namespace internal::feedback

// POST /api/v1/feedback on the real MariaDB: form rules, cuts, screenshots and their files.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/ingest/testing/ingest_fixture.h"

namespace internal::feedback {
namespace {

using nlohmann::json;
using ingest::testing::IngestTest;
using ingest::testing::MultipartField;

// The JSON body that an error reply must equal, such as code 400001 for a refusal.
json Envelope(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// The full 8-byte PNG signature, and the shortest upload that ImageExtension accepts as JPEG.
const std::string kPNG("\x89PNG\r\n\x1a\n", 8);
const std::string kJPG3("\xFF\xD8\xFF", 3);

class FeedbackTest : public IngestTest {
 protected:
  // A skipped base setup leaves nothing to build. The setting is changed before Build so that the
  // server built from cfg sees it, because these tests post many forms in a row.
  void SetUp() override {
    IngestTest::SetUp();
    if (IsSkipped()) return;
    cfg.FeedbackPer10Min = 1000;
    Build();
  }
  // screenshot_path of the feedback row with this id.
  std::string ShotOf(const json& reply) {
    // The id goes into the query as its JSON number. The first column of the first row is read, so
    // the row must exist.
    return Rows("SELECT screenshot_path FROM feedbacks WHERE id = " + reply["data"]["id"].dump())[0][0];
  }
};

// Without a device id Submit never calls the device recorder, so the devices table stays empty.
TEST_F(FeedbackTest, ContentOnlyStoresAnOpenRowAndTouchesNoDevice) {
  auto r = PostForm({{"content", "游戏崩溃了", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.body["data"]["id"].is_number_unsigned());
  EXPECT_EQ(r.body["code"], 0);
  auto row = Rows("SELECT content, device_id, app_version, platform, category, contact, status, "
                  "screenshot_path, admin_note, created_at IS NOT NULL FROM feedbacks WHERE id = " +
                  r.body["data"]["id"].dump());
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"游戏崩溃了", "", "", "", "", "", "open", "", "", "1"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM devices")[0][0], "0");
}

// Worked cuts: contact goes from 200 bytes to 128. device_id goes from 66 bytes to 63, cut back to
// a whole 3-byte character. app_version goes from 33 to 31 bytes because the 2-byte é would cross
// 32. platform goes from 40 to 32. Only the first category value counts, and save_summary and
// log_tail are kept whole.
TEST_F(FeedbackTest, FieldsAreCutAtCharacterBoundaries) {
  std::string zh43, zh22;
  for (int i = 0; i < 43; ++i) zh43 += "\xE4\xB8\xAD";  // 129 bytes
  for (int i = 0; i < 22; ++i) zh22 += "\xE4\xB8\xAD";  // 66 bytes
  auto r = PostForm({{"content", "c", ""},
                     {"contact", std::string(200, 'a'), ""},
                     {"device_id", zh22, ""},
                     {"app_version", "1234567890123456789012345678901é", ""},  // 33 bytes
                     {"platform", std::string(40, 'p'), ""},
                     {"category", "bug", ""},
                     {"category", "ignored second value", ""},
                     {"save_summary", std::string(3000, 's'), ""},
                     {"log_tail", zh43, ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = Rows("SELECT contact, device_id, app_version, platform, category, save_summary, log_tail "
                  "FROM feedbacks WHERE id = " + r.body["data"]["id"].dump())[0];
  EXPECT_EQ(row[0], std::string(128, 'a'));
  EXPECT_EQ(row[1], zh22.substr(0, 63));
  EXPECT_EQ(row[2], "1234567890123456789012345678901");
  EXPECT_EQ(row[3], std::string(32, 'p'));
  EXPECT_EQ(row[4], "bug");
  EXPECT_EQ(row[5], std::string(3000, 's'));
  EXPECT_EQ(row[6], zh43);  // not cut
  r = PostForm({{"content", "c", ""}, {"contact", zh43, ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  // 43 characters are 129 bytes. A cut at 128 would split the last character, so 42 characters,
  // 126 bytes, remain.
  EXPECT_EQ(Rows("SELECT contact FROM feedbacks WHERE id = " + r.body["data"]["id"].dump())[0][0], zh43.substr(0, 126));
  // The (cut) device id refreshes the device row.
  EXPECT_EQ(Rows("SELECT device_id, app_version, platform FROM devices")[0],
            (std::vector<std::string>{zh22.substr(0, 63), "1234567890123456789012345678901", std::string(32, 'p')}));
}

// 65,535 bytes fill each of these columns exactly, and LENGTH counts bytes.
TEST_F(FeedbackTest, LongTextsFillTheirColumns) {
  auto r = PostForm({{"content", std::string(65535, 'c'), ""}, {"save_summary", std::string(65535, 's'), ""}});
  ASSERT_EQ(r.status, 200) << r.body.dump().substr(0, 300);
  EXPECT_EQ(Rows("SELECT LENGTH(content), LENGTH(save_summary) FROM feedbacks")[0],
            (std::vector<std::string>{"65535", "65535"}));
}

TEST_F(FeedbackTest, RefusalTable) {
  // The message names the screenshot limit these tests run with, 2,097,152 bytes.
  const std::string limit_msg = "screenshot exceeds 2048KB";
  const std::string type_msg = "screenshot must be png or jpg";
  // 40,000 bytes sent, 80,000 stored: each stray byte becomes U+FFFD, 3 bytes.
  std::string stray_bytes;
  for (int i = 0; i < 20000; ++i) stray_bytes += "\xff" "a";
  // A field sent with a filename is a file, not the content text. An empty screenshot gets the
  // size text, and 8 + 2,097,145 bytes is one over the limit.
  const struct {
    const char* name;
    std::vector<MultipartField> fields;
    int status;
    std::string message;
  } cases[] = {
      {"no content", {{"contact", "x", ""}}, 400, "content required"},
      {"empty content", {{"content", "", ""}}, 400, "content required"},
      {"content only as a file", {{"content", "text", "c.txt"}}, 400, "content required"},
      {"empty screenshot", {{"content", "c", ""}, {"screenshot", "", "a.png"}}, 400, limit_msg},
      {"screenshot one byte over", {{"content", "c", ""}, {"screenshot", kPNG + std::string(2048 * 1024 - 7, 'x'), "a.png"}}, 400, limit_msg},
      {"3-byte PNG start", {{"content", "c", ""}, {"screenshot", std::string("\x89PN", 3), "a.png"}}, 400, type_msg},
      {"GIF", {{"content", "c", ""}, {"screenshot", "GIF89a\x01\x00", "a.gif"}}, 400, type_msg},
      {"text named .png", {{"content", "c", ""}, {"screenshot", "hello", "a.png"}}, 400, type_msg},
      // Past their text columns: refused whole, not a 500.
      {"content of 65,536 bytes", {{"content", std::string(65536, 'c'), ""}}, 400, "content longer than 65535 bytes"},
      {"content over its column once made valid", {{"content", stray_bytes, ""}}, 400,
       "content longer than 65535 bytes"},
      {"save_summary of 65,536 bytes", {{"content", "c", ""}, {"save_summary", std::string(65536, 's'), ""}}, 400,
       "save_summary longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    auto r = PostForm(c.fields);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Every refusal, whatever its text, carries code 400001.
    EXPECT_EQ(r.body, Envelope(400001, c.message)) << c.name;
  }
  // No refused form leaves a row or an uploaded file.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM feedbacks")[0][0], "0");
  EXPECT_TRUE(UploadedFiles().empty());
}

TEST_F(FeedbackTest, NotAMultipartForm) {
  // The JSON and urlencoded bodies are not multipart. The third lacks the boundary parameter, and
  // the fourth never closes its part with a boundary.
  const struct {
    const char* type;
    std::string body;
  } cases[] = {
      {"application/json", R"({"content":"c"})"},
      {"application/x-www-form-urlencoded", "content=c"},
      {"multipart/form-data", FormBody({{"content", "c", ""}}, "b0undary")},  // no boundary given
      {"multipart/form-data; boundary=b0undary", "--b0undary\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nc"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/v1/feedback", c.body, c.type);
    EXPECT_EQ(r.status, 400) << c.type;
    EXPECT_EQ(r.body, Envelope(400001, "invalid multipart form")) << c.type;
  }
}

// The stored extension follows the bytes, not the sent filename. 8 + 2,097,144 bytes is exactly
// the limit and is accepted, and each file must hold the bytes as sent.
TEST_F(FeedbackTest, StoresScreenshotsByTheirFirstBytes) {
  const struct {
    const char* name;
    std::string data;
    std::string filename;
    const char* ext;
  } cases[] = {
      {"3-byte JPEG", kJPG3, "a.jpg", ".jpg"},
      {"PNG named shot.jpg", kPNG + "rest", "shot.jpg", ".png"},
      {"PNG of exactly the limit", kPNG + std::string(2048 * 1024 - 8, 'x'), "big.png", ".png"},
  };
  for (const auto& c : cases) {
    auto r = PostForm({{"content", "c", ""}, {"screenshot", c.data, c.filename}});
    ASSERT_EQ(r.status, 200) << c.name << r.body;
    std::string name = ShotOf(r.body);
    EXPECT_TRUE(std::regex_match(name, std::regex(std::string("fb_[0-9a-f]{32}\\") + c.ext))) << c.name << " " << name;
    std::ifstream in(cfg.UploadDir + "/" + name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.data) << c.name;
  }
  // Three accepted posts leave three files in the upload directory.
  EXPECT_EQ(UploadedFiles().size(), 3u);
}

TEST_F(FeedbackTest, BodyLimitIs5MiB) {
  // The padding field brings the form close to 5 MiB. The dots added next fill the preamble before
  // the first boundary, which multipart parsing skips.
  std::string body = FormBody({{"content", "c", ""}, {"pad", std::string(5 * 1024 * 1024 - 200, 'p'), ""}}, "bnd");
  // Inserting the dots plus CRLF makes the body 5 MiB + 2 bytes. Erasing the first two bytes
  // leaves exactly 5 MiB, with the CRLF still before the boundary.
  body.insert(0, std::string(5 * 1024 * 1024 - body.size(), '.') + "\r\n");  // preamble up to the limit
  body.erase(0, 2);
  ASSERT_EQ(body.size(), 5u * 1024 * 1024);
  auto r = Post("/api/v1/feedback", body, "multipart/form-data; boundary=bnd");
  EXPECT_EQ(r.status, 200) << r.body;
  // One byte over 5 MiB is refused with 413.
  body.insert(0, ".");
  r = Post("/api/v1/feedback", body, "multipart/form-data; boundary=bnd");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Envelope(413001, "body exceeds 5MB"));
}

// Dropping the table makes the row insert fail after the screenshot is saved, so Submit must log,
// remove the file and answer 500.
TEST_F(FeedbackTest, NoScreenshotLeftWhenTheRowIsNotStored) {
  ASSERT_TRUE(db()->Exec("DROP TABLE feedbacks").ok());
  ::testing::internal::CaptureStdout();
  auto r = PostForm({{"content", "c", ""}, {"screenshot", kPNG, "a.png"}});
  // The captured stdout must hold the log line that Submit writes when the insert fails.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Envelope(500001, "store failed"));
  EXPECT_NE(out.find("ingest: create feedback failed"), std::string::npos);
  EXPECT_TRUE(UploadedFiles().empty());
}

}  // namespace
}  // namespace internal::feedback

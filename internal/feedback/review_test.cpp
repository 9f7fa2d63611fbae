// The feedback review routes on the real MariaDB: paging, filters, the JSON of a feedback, notes,
// statuses and screenshots.
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include "internal/feedback/testing/review_fixture.h"
#include "pkg/httpx/static.h"
#include "pkg/timex/timex.h"

namespace internal::feedback {
namespace {

using nlohmann::ordered_json;
using testing::Reply;
using testing::ReviewTest;

// Builds the two-key reply body the routes send, with "code" before "message". Error codes follow
// the HTTP status times 1000 plus one, as ReplyRefusals computes at its check.
ordered_json Envelope(int code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

// The first eight bytes are given by count and followed by "pixels". The screenshot route must
// serve this string byte for byte, and the Range case reads its bytes 1 to 3.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

class FeedbackReviewTest : public ReviewTest {
 protected:
  // Keeps the ids in reply order, so a case's expected vector checks the newest-first order as
  // well as membership.
  std::vector<uint64_t> Ids(const ordered_json& list) {
    std::vector<uint64_t> out;
    for (const auto& fb : list) out.push_back(fb["id"].get<uint64_t>());
    return out;
  }
  // The temporary stream is flushed and closed at the end of the full expression, so the file is
  // complete before any request. Only the bare name is returned, which the row stores as
  // screenshot_path.
  std::string WriteShot(const std::string& name, const std::string& bytes) {
    std::ofstream(upload_dir + "/" + name, std::ios::binary) << bytes;
    return name;
  }
};

// Invalid or unparsable page values fall back to 1, and page_size values outside 1..100 fall back
// to 20. A page past the end is echoed back with an empty list. For example, page 3 of size 20
// skips 40 of the 45 rows, which leaves 5 rows starting at id newest - 40.
TEST_F(FeedbackReviewTest, PagingClamps) {
  std::vector<uint64_t> ids;
  // The expected first ids such as newest - 20 assume that consecutive inserts get consecutive
  // ids.
  for (int i = 0; i < 45; ++i) ids.push_back(Insert({{"content", "c" + std::to_string(i)}}));
  const uint64_t newest = ids.back();
  const struct {
    const char* query;
    int64_t page, page_size;
    size_t rows;
    uint64_t first;  // id of the first row; 0 when none
  } cases[] = {
      {"", 1, 20, 20, newest},
      {"?page=0", 1, 20, 20, newest},
      {"?page=-3", 1, 20, 20, newest},
      {"?page=abc", 1, 20, 20, newest},
      {"?page=2abc", 1, 20, 20, newest},
      {"?page=%2B2", 2, 20, 20, newest - 20},  // an explicit plus sign
      {"?page=+2", 1, 20, 20, newest},  // "+" in a query is a blank
      {"?page=3", 3, 20, 5, newest - 40},
      {"?page=99999999999999999999", 1, 20, 20, newest},  // past 64 bits: does not parse
      {"?page_size=0", 1, 20, 20, newest},
      {"?page_size=101", 1, 20, 20, newest},
      {"?page_size=abc", 1, 20, 20, newest},
      {"?page_size=-5", 1, 20, 20, newest},
      {"?page_size=1", 1, 1, 1, newest},
      {"?page_size=100", 1, 100, 45, newest},
      {"?page=2&page_size=7", 2, 7, 7, newest - 7},
      {"?page=4&page_size=100", 4, 100, 0, 0},  // past the end
      {"?page=9223372036854775807&page_size=100", 9223372036854775807, 100, 0, 0},
  };
  // Each case issues its own request against the same 45 rows, so the cases do not depend on one
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", std::string("/admin/api/feedbacks") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto& data = r.json["data"];
    // Keys in this order.
    std::vector<std::string> keys;
    for (const auto& [k, _] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"list", "page", "page_size", "total"}));
    EXPECT_EQ(data["page"], c.page);
    EXPECT_EQ(data["page_size"], c.page_size);
    // total counts every row matching the filters, whatever the page, so it stays 45 even when the
    // list is empty.
    EXPECT_EQ(data["total"], 45);
    ASSERT_TRUE(data["list"].is_array());
    ASSERT_EQ(data["list"].size(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(data["list"][0]["id"], c.first);
      auto got = Ids(data["list"]);
      // Checking the reversed range for ascending order proves the ids descend.
      EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend())) << "newest first";
    }
  }
}

// status and category match exactly, while keyword goes through LIKE, which ignores case and
// treats % and _ as wildcards. An empty filter value is not applied, so "?status=" lists all five
// rows.
TEST_F(FeedbackReviewTest, Filters) {
  // This content holds a literal percent sign, but "100%" still matches b as well, because the
  // typed % acts as a wildcard rather than a literal.
  const uint64_t a = Insert({{"content", "100% 完成"}, {"status", "open"}, {"category", "bug"}});
  const uint64_t b = Insert({{"content", "100 done"}, {"status", "resolved"}, {"category", "bug"}});
  // a_b matches the pattern a_b, and so does d's "axb", but e's "ab" does not, since _ needs
  // exactly one character.
  const uint64_t c = Insert({{"content", "a_b"}, {"status", "open"}, {"category", "Bug"}});
  const uint64_t d = Insert({{"content", "axb it's"}, {"status", "ignored"}, {"category", "other"}});
  // e is the only row with no underscore-matching character between a and b, so it shows that _ is
  // not optional.
  const uint64_t e = Insert({{"content", "ab"}, {"status", "in_progress"}, {"category", "other"}});
  const struct {
    const char* query;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"?status=open", {c, a}},
      {"?status=OPEN", {}},  // exact: letter case counts
      {"?status=open%20", {}},  // and so do trailing blanks
      {"?status=closed", {}},  // outside the four values: matches nothing
      {"?status=", {e, d, c, b, a}},
      {"?category=bug", {b, a}},
      {"?category=Bug", {c}},
      {"?status=open&category=bug", {a}},
      {"?keyword=100", {b, a}},
      {"?keyword=100%25", {b, a}},  // % is a wildcard: "100" then anything
      {"?keyword=%25%E5%AE%8C", {a}},  // "%完"
      {"?keyword=a_b", {d, c}},  // _ is any one character
      {"?keyword=A_B", {d, c}},  // LIKE ignores case
      {"?keyword=it's", {d}},  // bound, never spliced into the statement
      {"?keyword=zzz", {}},
      {"?keyword=a_b&status=ignored", {d}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.query);
    auto r = Call("GET", std::string("/admin/api/feedbacks") + cs.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Ids(r.json["data"]["list"]), cs.ids);
    // All matches fit on one default page, so total equals the list size in every case.
    EXPECT_EQ(r.json["data"]["total"], cs.ids.size());
  }
}

TEST_F(FeedbackReviewTest, JsonOfAFeedback) {
  const uint64_t full = Insert({{"device_id", "dev-1"}, {"app_version", "1.2.0"}, {"platform", "windows"},
                                {"category", "bug"}, {"content", "崩溃 <b>&"}, {"contact", "qq 1"},
                                {"save_summary", "存档"}, {"log_tail", "line1\nline2"},
                                {"screenshot_path", "fb_x.png"}, {"status", "in_progress"},
                                {"admin_note", "[2025-03-07 10:00:00] a: b"},
                                {"created_at", "2025-03-07 10:30:15.120"},
                                {"updated_at", "2025-03-07 11:00:00.000"}});
  auto r = Call("GET", "/admin/api/feedbacks/" + std::to_string(full));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["code"], 0);
  EXPECT_NE(r.body.find(R"("content":"崩溃 \u003cb\u003e\u0026")"), std::string::npos) << r.body;
  const ordered_json fb = r.json["data"];
  std::vector<std::string> keys;
  for (const auto& [k, _] : fb.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "device_id", "app_version", "platform", "category",
                                            "content", "contact", "save_summary", "log_tail",
                                            "screenshot_path", "status", "admin_note", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(fb["id"], full);
  EXPECT_EQ(fb["log_tail"], "line1\nline2");
  EXPECT_EQ(fb["status"], "in_progress");
  // Wall-clock values of the process zone, written with its offset (UTC gives Z) and only the
  // fraction digits needed.
  const std::regex offset("(Z|[+-][0-9]{2}:[0-9]{2})$");
  // created_at was stored as .120 and renders as .12, so the offset starts at character 22.
  // updated_at's .000 leaves no fraction at all, so its offset starts at character 19.
  const std::string created = fb["created_at"], updated = fb["updated_at"];
  EXPECT_EQ(created.substr(0, 22), "2025-03-07T10:30:15.12") << created;
  EXPECT_TRUE(std::regex_match(created.substr(22), offset)) << created;
  EXPECT_EQ(updated.substr(0, 19), "2025-03-07T11:00:00") << updated;
  EXPECT_TRUE(std::regex_match(updated.substr(19), offset)) << updated;

  // A row with NULL texts still has every key, as an empty string.
  const uint64_t bare = Insert({{"content", "x"}});
  // status is nulled directly in the table, so the JSON must turn a NULL into an empty string
  // rather than omitting the key.
  ASSERT_TRUE(db()->Exec("UPDATE feedbacks SET status = NULL WHERE id = ?", {bare}).ok());
  r = Call("GET", "/admin/api/feedbacks/" + std::to_string(bare));
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* k : {"device_id", "app_version", "platform", "category", "contact", "save_summary",
                        "log_tail", "screenshot_path", "status", "admin_note"}) {
    EXPECT_EQ(r.json["data"][k], "") << k;
  }
  // The list carries whole rows too.
  r = Call("GET", "/admin/api/feedbacks?status=in_progress");
  ASSERT_EQ(r.json["data"]["list"].size(), 1u);
  // The list entry must equal the detail object element for element, including key order and time
  // format.
  EXPECT_EQ(r.json["data"]["list"][0], fb);
}

// Ids are parsed before the body, so a broken body still yields "invalid id". Signs, letters and
// 18446744073709551616 (one past the largest 64-bit value) are refused, while a leading zero is
// accepted.
TEST_F(FeedbackReviewTest, IdsAndMissingRows) {
  const uint64_t id = Insert({{"content", "x"}});
  // id + 1000 is taken as an id that no row has, since this test inserts only one row.
  const std::string missing = std::to_string(id + 1000);
  const struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
    ordered_json reply;  // null: not checked
  } cases[] = {
      {"GET", "/admin/api/feedbacks/12abc", "", 400, Envelope(400001, "invalid id")},
      {"GET", "/admin/api/feedbacks/12abc/screenshot", "", 400, Envelope(400001, "invalid id")},
      {"POST", "/admin/api/feedbacks/12abc/reply", "not json", 400, Envelope(400001, "invalid id")},
      {"PUT", "/admin/api/feedbacks/12abc/status", "not json", 400, Envelope(400001, "invalid id")},
      {"GET", "/admin/api/feedbacks/-1", "", 400, Envelope(400001, "invalid id")},
      {"GET", "/admin/api/feedbacks/+1", "", 400, Envelope(400001, "invalid id")},
      {"GET", "/admin/api/feedbacks/18446744073709551616", "", 400, Envelope(400001, "invalid id")},
      {"GET", "/admin/api/feedbacks/0" + std::to_string(id), "", 200, nullptr},  // leading zero
      {"GET", "/admin/api/feedbacks/" + missing, "", 400, Envelope(400001, "feedback not found")},
      {"GET", "/admin/api/feedbacks/" + missing + "/screenshot", "", 404, Envelope(404001, "feedback not found")},
      {"POST", "/admin/api/feedbacks/" + missing + "/reply", R"({"admin_name":"a","content":"b"})", 400,
       Envelope(400001, "feedback not found")},
      // A status update does not look the row up: success, and nothing is written.
      {"PUT", "/admin/api/feedbacks/" + missing + "/status", R"({"status":"resolved"})", 200,
       Envelope(0, "success")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.is_null()) {
      EXPECT_EQ(r.json, c.reply);
    }
  }
  // None of the requests above, including the successful status update on a missing id, created a
  // row.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM feedbacks")[0][0], "1");
}

// One body serves both write routes, since a reply ignores "status" and a status update ignores
// "admin_name" and "content". Role 3 is refused on every route, and roles 1 and 2 succeed.
TEST_F(FeedbackReviewTest, OnlyOperatorsAndSuperAdmins) {
  const uint64_t id = Insert({{"content", "x"}, {"screenshot_path", WriteShot("fb_a.png", kPNG)}});
  const std::string base = "/admin/api/feedbacks/" + std::to_string(id);
  const std::pair<const char*, std::string> routes[] = {
      {"GET", "/admin/api/feedbacks"}, {"GET", base}, {"GET", base + "/screenshot"},
      {"POST", base + "/reply"}, {"PUT", base + "/status"}};
  for (const auto& [method, path] : routes) {
    // The fourth argument of Call is the caller's role.
    auto viewer = Call(method, path, R"({"admin_name":"v","content":"c","status":"open"})", 3);
    EXPECT_EQ(viewer.status, 403) << method << " " << path;
    EXPECT_EQ(viewer.json, Envelope(403001, "权限不足"));
    for (int8_t role : {1, 2}) {
      auto ok = Call(method, path, R"({"admin_name":"v","content":"c","status":"open"})", role);
      EXPECT_EQ(ok.status, 200) << method << " " << path << " role " << int(role) << ": " << ok.body;
    }
  }
}

// An entry reads "[YYYY-MM-DD HH:MM:SS] name: content" in the pkg::timex::Loc() zone. A reply
// leaves status unchanged but moves updated_at.
TEST_F(FeedbackReviewTest, RepliesAppendEntriesInTheBusinessZone) {
  const uint64_t id = Insert({{"content", "x"}, {"status", "resolved"},
                              {"updated_at", "2020-01-01 00:00:00.000"}});
  const std::string path = "/admin/api/feedbacks/" + std::to_string(id) + "/reply";
  auto day_time = [](pkg::timex::Instant t) {
    return cctz::format("%Y-%m-%d %H:%M:%S", t, pkg::timex::Loc());
  };

  const std::string before = day_time(pkg::timex::Now());
  // names maps a role to the name of the account the fixture signs in with. The entry's author
  // comes from there, not from admin_name.
  names[2] = "王五";
  auto r = Call("POST", path, R"({"admin_name":"王五","content":"已复现","extra":1})");
  ASSERT_EQ(r.json, Envelope(0, "success")) << r.body;
  const std::string after = day_time(pkg::timex::Now());
  const std::string first = Note(id);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] 王五: 已复现)")))
      << first;
  // Comparing the strings works as a time comparison because the format is fixed-width and
  // zero-padded.
  EXPECT_GE(m[1].str(), before) << "the business zone's clock, not the host's";
  EXPECT_LE(m[1].str(), after);

  names[2] = "li";
  r = Call("POST", path, R"({"admin_name":"li","content":"two\nlines"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string note = Note(id);
  // The second entry follows the first after one line feed, and its own line feed inside the
  // content is stored unchanged.
  ASSERT_TRUE(note.starts_with(first + "\n[")) << note;
  EXPECT_TRUE(note.ends_with("] li: two\nlines")) << note;
  // The row was created as resolved with an old updated_at. After the reply its status is still
  // resolved, while updated_at is past 2020-01-02.
  EXPECT_EQ(Rows("SELECT status, updated_at > '2020-01-02' FROM feedbacks WHERE id = " + std::to_string(id))[0],
            (std::vector<std::string>{"resolved", "1"}));

  // A note of blanks is not empty: the next entry goes after a line feed.
  const uint64_t blank = Insert({{"content", "x"}, {"admin_note", "  "}});
  ASSERT_EQ(Call("POST", "/admin/api/feedbacks/" + std::to_string(blank) + "/reply",
                 R"({"admin_name":"a","content":"b"})").status, 200);
  // The two blanks are kept and the line feed still comes before the entry. The author is li
  // because names[2] still holds that value.
  EXPECT_TRUE(std::regex_match(Note(blank), std::regex(R"(  \n\[[^\]]+\] li: b)"))) << Note(blank);
}

// The entry names the signed-in account, whatever admin_name says or whether it is there.
TEST_F(FeedbackReviewTest, RepliesNameTheSignedInAccount) {
  // Each case inserts a fresh row, so its note holds exactly one entry. An account with an empty
  // name is written as its phone number.
  const struct {
    const char* name;
    int8_t role;
    std::string account;  // the account's name
    std::string body;
    std::string author;
  } cases[] = {
      {"another's name posted", 2, "operator-li", R"({"admin_name":"root","content":"c"})", "operator-li"},
      {"super admin", 1, "root", R"({"admin_name":"op","content":"c"})", "root"},
      {"no admin_name", 2, "operator-li", R"({"content":"c"})", "operator-li"},
      {"empty admin_name", 2, "operator-li", R"({"admin_name":"","content":"c"})", "operator-li"},
      {"admin_name not a string", 2, "operator-li", R"({"admin_name":5,"content":"c"})", "operator-li"},
      {"account without a name: its phone", 2, "", R"({"admin_name":"root","content":"c"})", "13900000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    names[c.role] = c.account;
    const uint64_t id = Insert({{"content", "x"}});
    auto r = Call("POST", "/admin/api/feedbacks/" + std::to_string(id) + "/reply", c.body, c.role);
    ASSERT_EQ(r.json, Envelope(0, "success")) << r.body;
    // [0-9: -]{19} is the timestamp's width. c.author contains no regex metacharacters, so it can
    // be spliced into the pattern as it stands.
    EXPECT_TRUE(std::regex_match(Note(id), std::regex(R"(\[[0-9: -]{19}\] )" + c.author + ": c"))) << Note(id);
  }
}

// Content is limited to 4096 bytes, not characters: 1,366 characters of three bytes each make
// 4,098 bytes and are refused. The role check comes before the 1 MiB body limit, and the body
// limit comes before JSON parsing.
TEST_F(FeedbackReviewTest, ReplyRefusals) {
  const uint64_t id = Insert({{"content", "x"}, {"admin_note", "kept"}});
  const std::string path = "/admin/api/feedbacks/" + std::to_string(id) + "/reply";
  std::string zh1366;
  for (int i = 0; i < 1366; ++i) zh1366 += "\xE4\xB8\xAD";  // 4,098 bytes, 1,366 characters
  const std::string too_long = "content longer than 4096 bytes";
  const struct {
    const char* name;
    std::string body;
    int8_t role;
    int status;
    std::string message;
  } cases[] = {
      {"empty body", "", 2, 400, "content required"},
      {"not json", "not json", 2, 400, "content required"},
      {"an array", "[]", 2, 400, "content required"},
      {"no content", R"({"admin_name":"a"})", 2, 400, "content required"},
      {"empty content", R"({"admin_name":"a","content":""})", 2, 400, "content required"},
      {"null content", R"({"admin_name":"a","content":null})", 2, 400, "content required"},
      {"content not a string", R"({"content":5})", 2, 400, "content required"},
      {"4,097 bytes", ordered_json{{"content", std::string(4097, 'x')}}.dump(), 2, 400, too_long},
      {"1,366 three-byte characters", ordered_json{{"content", zh1366}}.dump(), 2, 400, too_long},
      // It used to be stored past any later reply's room, or refused by the database with a 500.
      {"70,000 bytes", ordered_json{{"admin_name", "a"}, {"content", std::string(70000, 'x')}}.dump(), 2, 400, too_long},
      {"body over the route's 1 MiB", ordered_json{{"content", std::string(1 << 20, 'x')}}.dump(), 2, 413,
       "body exceeds 1MB"},
      {"the role guard before the size", ordered_json{{"content", std::string(1 << 20, 'x')}}.dump(), 3, 403,
       "权限不足"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", path, c.body, c.role);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The code is derived from the status, for example 400 gives 400001, 413 gives 413001 and 403
    // gives 403001.
    EXPECT_EQ(r.json, Envelope(c.status * 1000 + 1, c.message)) << c.name;
  }
  // None of the refusals touched the existing note.
  EXPECT_EQ(Note(id), "kept");
  // Exactly 4096 bytes is accepted. The author is the role 2 account, whose name in this fixture
  // is admin-2.
  auto r = Call("POST", path, ordered_json{{"content", std::string(4096, 'x')}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Note(id).ends_with("] admin-2: " + std::string(4096, 'x'))) << Note(id).substr(0, 80);
}

// The note's text column holds 65,535 bytes. "[YYYY-MM-DD HH:MM:SS] admin-2: " is 31 of an entry's.
TEST_F(FeedbackReviewTest, AFullNoteRefusesRepliesAndKeepsItsEntries) {
  // The head is 1 + 19 + 2 bytes for the bracketed time, plus 9 for "admin-2: ", which makes 31.
  const size_t kColumn = 65535, kHead = 31;
  const std::string full = "admin_note is full: this entry would take it past 65535 bytes";
  const struct {
    const char* name;
    size_t note;  // bytes already in the note
    int status;
  } cases[] = {
      {"the entry ends at the column's last byte", kColumn - 1 - kHead - 100, 200},
      {"the entry would pass it by one byte", kColumn - 1 - kHead - 100 + 1, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note(c.note, 'n');
    const uint64_t id = Insert({{"content", "x"}, {"admin_note", note}});
    const std::string path = "/admin/api/feedbacks/" + std::to_string(id) + "/reply";
    auto r = Call("POST", path, ordered_json{{"content", std::string(100, 'c')}}.dump());
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json, Envelope(400001, full));
      // A refused reply writes nothing, so the note is unchanged byte for byte.
      EXPECT_EQ(Note(id), note);
      continue;
    }
    const std::string filled = Note(id);
    EXPECT_EQ(filled.size(), kColumn);
    // The failure message shows the seam around the appended line feed.
    EXPECT_TRUE(filled.starts_with(note + "\n[")) << filled.substr(c.note - 10, 60);
    // Full now: any further reply is refused as such, and the feedback can still be handled.
    r = Call("POST", path, R"({"content":"y"})");
    EXPECT_EQ(r.json, Envelope(400001, full)) << r.body;
    EXPECT_EQ(Note(id), filled);
    // The full note blocks only replies, because the status update touches other columns.
    EXPECT_EQ(Call("PUT", "/admin/api/feedbacks/" + std::to_string(id) + "/status", R"({"status":"resolved"})").status, 200);
  }
}

// Near the end the room test and the append are one: of simultaneous replies those that fit are
// all kept whole, the others refused, never a 500 or a cut entry.
TEST_F(FeedbackReviewTest, SimultaneousRepliesNearTheEndAreKeptOrRefusedWhole) {
  // Contents run from "reply 10" to "reply 29", which keeps every entry at exactly 40 bytes.
  constexpr size_t kEntry = 1 + 31 + 8;  // line feed, head, "reply NN"
  constexpr size_t kFits = 7;
  // This leaves 65535 - 65235 = 300 bytes of room: seven 40-byte entries use 280, and the 20 bytes
  // left are less than an eighth entry.
  const std::string note(65535 - kFits * kEntry - kEntry / 2, 'n');
  const uint64_t id = Insert({{"content", "x"}, {"admin_note", note}});
  const std::string path = "/admin/api/feedbacks/" + std::to_string(id) + "/reply";
  constexpr int kReplies = 20;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and every thread is joined before the slots are read, so
  // no lock is needed.
  std::vector<Reply> replies(kReplies);
  for (int i = 0; i < kReplies; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = Call("POST", path, ordered_json{{"content", "reply " + std::to_string(10 + i)}}.dump());
    });
  }
  for (auto& t : threads) t.join();
  size_t accepted = 0;
  for (const Reply& r : replies) {
    if (r.status == 200) {
      ++accepted;
    } else {
      EXPECT_EQ(r.json, Envelope(400001, "admin_note is full: this entry would take it past 65535 bytes")) << r.body;
    }
  }
  EXPECT_EQ(accepted, kFits);
  const std::string got = Note(id);
  // The original note must remain a prefix, and what follows it must be exactly seven whole
  // entries.
  ASSERT_TRUE(got.starts_with(note)) << "an existing entry was lost";
  const std::string added = got.substr(note.size());
  EXPECT_TRUE(std::regex_match(added, std::regex(R"((\n\[[0-9: -]{19}\] admin-2: reply [1-2][0-9]){7})"))) << added;
}

// Sixty concurrent replies must all succeed and all survive. The note is split on line feeds,
// which is sound because no content here contains one.
TEST_F(FeedbackReviewTest, ConcurrentRepliesAllLand) {
  const uint64_t id = Insert({{"content", "x"}});
  const std::string path = "/admin/api/feedbacks/" + std::to_string(id) + "/reply";
  constexpr int kReplies = 60;
  std::vector<std::thread> threads;
  std::vector<int> statuses(kReplies);
  for (int i = 0; i < kReplies; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = Call("POST", path, ordered_json{{"admin_name", "op" + std::to_string(i)},
                                                    {"content", "reply " + std::to_string(i)}}.dump())
                        .status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) ASSERT_EQ(s, 200);
  const std::string note = Note(id);
  std::set<std::string> got;
  size_t start = 0;
  while (true) {
    const size_t lf = note.find('\n', start);
    // When no line feed is left, lf - start wraps to a huge count and substr takes the rest of the
    // note, which is the last entry.
    const std::string entry = note.substr(start, lf - start);
    std::smatch m;
    // The author is the signed-in account, whatever admin_name each request posted.
    ASSERT_TRUE(std::regex_match(entry, m, std::regex(R"(\[[0-9: -]{19}\] admin-2: reply (\d+))"))) << entry;
    got.insert(m[1]);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // Sixty distinct reply numbers show that no entry overwrote another.
  EXPECT_EQ(got.size(), static_cast<size_t>(kReplies)) << note;
}

// Only the four exact values are accepted, and a refused body leaves the stored status as it was.
// The cases run in order on one row, so the refusals come first, while "resolved" is still stored,
// and then the valid updates move it in any direction.
TEST_F(FeedbackReviewTest, StatusUpdates) {
  const uint64_t id = Insert({{"content", "x"}, {"status", "resolved"}, {"updated_at", "2020-01-01 00:00:00.000"}});
  const std::string path = "/admin/api/feedbacks/" + std::to_string(id) + "/status";
  const std::string msg = "status must be one of: open, in_progress, resolved, ignored";
  const struct {
    std::string body;
    int status;
    std::string stored;
  } cases[] = {
      {R"({"status":"OPEN"})", 400, "resolved"},
      {R"({"status":"Open"})", 400, "resolved"},
      {R"({"status":"open "})", 400, "resolved"},
      {R"({"status":"closed"})", 400, "resolved"},
      {R"({"status":""})", 400, "resolved"},
      {R"({})", 400, "resolved"},
      {R"({"status":1})", 400, "resolved"},
      {"not json", 400, "resolved"},
      {R"({"status":"open"})", 200, "open"},  // a resolved feedback opened again
      {R"({"status":"in_progress","other":true})", 200, "in_progress"},
      {R"({"status":"ignored"})", 200, "ignored"},
      {R"({"status":"resolved"})", 200, "resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("PUT", path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, c.status == 200 ? Envelope(0, "success") : Envelope(400001, msg));
    EXPECT_EQ(Rows("SELECT status FROM feedbacks WHERE id = " + std::to_string(id))[0][0], c.stored);
  }
  // Only the accepted updates could have moved updated_at past its inserted 2020 value.
  EXPECT_EQ(Rows("SELECT updated_at > '2020-01-02' FROM feedbacks WHERE id = " + std::to_string(id))[0][0], "1");
}

// Covers serving, conditional and range requests, the two kinds of 404, and refused path names.
TEST_F(FeedbackReviewTest, Screenshots) {
  const std::string jpg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
  const uint64_t png_id = Insert({{"content", "x"}, {"screenshot_path", WriteShot("fb_0123.png", kPNG)}});
  const uint64_t jpg_id = Insert({{"content", "x"}, {"screenshot_path", WriteShot("fb_4567.jpg", jpg)}});
  const uint64_t none_id = Insert({{"content", "x"}});
  const uint64_t gone_id = Insert({{"content", "x"}, {"screenshot_path", "fb_gone.png"}});
  // The file sits one directory above upload_dir, so any traversal through a stored name would be
  // visible as a served "secret".
  std::ofstream(upload_dir + "/../secret.png") << "secret";
  auto shot = [](uint64_t id) { return "/admin/api/feedbacks/" + std::to_string(id) + "/screenshot"; };

  auto r = Call("GET", shot(png_id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kPNG);
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options").value_or(""), "nosniff");
  const std::string modified(r.headers.Get("Last-Modified").value_or(""));
  EXPECT_TRUE(pkg::httpx::ParseHTTPDate(modified).has_value()) << modified;

  r = Call("GET", shot(jpg_id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, jpg);
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "image/jpeg");

  r = Call("GET", shot(png_id), "", 2, {{"Range", "bytes=1-3"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "PNG");
  // The total after the slash is the file's full length.
  EXPECT_EQ(r.headers.Get("Content-Range").value_or(""), "bytes 1-3/" + std::to_string(kPNG.size()));
  // Sending back the served Last-Modified makes the resource unmodified, which gives a 304 with an
  // empty body.
  r = Call("GET", shot(png_id), "", 2, {{"If-Modified-Since", modified}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  // An If-Range date that differs from the file's makes the server ignore Range and send the whole
  // file.
  r = Call("GET", shot(png_id), "", 2, {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 200) << "another version: the whole file";

  // A row with no screenshot gets the JSON envelope. A stored name whose file is missing instead
  // gets the plain-text 404 below.
  r = Call("GET", shot(none_id));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json, Envelope(404001, "no screenshot"));
  r = Call("GET", shot(gone_id));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");

  // Names with a separator of either kind, dot entries, an absolute path or a trailing slash are
  // refused as 400 for every row that stores them.
  for (const char* name : {"../secret.png", "sub/fb_0123.png", "..\\secret.png", "/etc/passwd", ".", "..",
                           "fb_0123.png/"}) {
    SCOPED_TRACE(name);
    const uint64_t id = Insert({{"content", "x"}, {"screenshot_path", name}});
    r = Call("GET", shot(id));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, Envelope(400001, "invalid screenshot path"));
  }
  std::filesystem::remove(upload_dir + "/../secret.png");
}

// With the table dropped, every route returns 500 and code 500001. The message is a route-specific
// prefix followed by the database's text, which names the table. The screenshot and reply routes
// look the row up first, so they share the "get feedback failed: " prefix.
TEST_F(FeedbackReviewTest, DatabaseFailuresCarryTheDatabaseText) {
  const uint64_t id = Insert({{"content", "x"}});
  ASSERT_TRUE(db()->Exec("DROP TABLE feedbacks").ok());
  const std::string base = "/admin/api/feedbacks/" + std::to_string(id);
  const struct {
    const char* method;
    std::string path;
    std::string body;
    std::string prefix;
  } cases[] = {
      {"GET", "/admin/api/feedbacks", "", "list feedbacks failed: "},
      {"GET", base, "", "get feedback failed: "},
      {"GET", base + "/screenshot", "", "get feedback failed: "},
      {"POST", base + "/reply", R"({"admin_name":"a","content":"b"})", "get feedback failed: "},
      {"PUT", base + "/status", R"({"status":"open"})", "update status failed: "},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.json["code"], 500001);
    const std::string msg = r.json.value("message", "");
    EXPECT_TRUE(msg.starts_with(c.prefix) && msg.find("feedbacks") != std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace internal::feedback

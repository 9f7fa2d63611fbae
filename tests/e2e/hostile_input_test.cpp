// The real server against hostile input: forged tokens, path traversal, SQL metacharacters,
// oversized and malformed requests, and the secrets its log must never show.
#include <openssl/hmac.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/text/text.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tests::support::HttpExchange;
using tests::support::ServerProcessTest;

// Also listed in tests/support/log-secrets.txt: no log of a test run may show them.
constexpr char kJwtSecret[] = "Hostile-Jwt-Secret-4711-abcdefgh";
// The initial super admin's password. Like the JWT secret and the app key, it is searched for in
// the log by LogHoldsNoConfiguredSecret.
constexpr char kAdminPassword[] = "Hostile-Admin-Pw-9x2";
// Sent as X-App-Key on every ingest call. Requests built in
// OversizedRequestsAreRefusedAndTheServerStaysUp carry it too.
constexpr char kAppKey[] = "hostile-app-key-5521";
constexpr char kPhone[] = "13900000000";
// Written into a file one level above the upload directory. Finding it in any reply body means a
// path escaped the directory.
constexpr char kOutside[] = "OUTSIDE-SENTINEL-3141";
// The bytes that open a PNG file. Both test files start with them so they look like images.
constexpr char kPng[] = "\x89PNG\r\n\x1a\n";

// A reply taken apart: status, raw head up to the blank line, body with any chunked framing
// removed, and the body parsed as JSON.
struct Reply {
  int status = -1;  // -1: the connection closed without a reply
  std::string head, body;
  // Parsing without exceptions leaves a discarded value when the body is not JSON, and code() and
  // message() then fall back.
  json envelope;  // discarded when the body is not JSON

  // Looks a header up by its exact name after a CRLF, so the status line can never match. Returns
  // "" when the header is absent. The name must match the case the server writes it in.
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    // The last header has no CRLF after it, because head is cut before the blank line. find then
    // gives npos, and substr takes the rest of head.
    return head.substr(from, head.find("\r\n", from) - from);
  }
  // -1 when the body had no JSON object, such as a plain-text error or a connection closed without
  // a reply.
  int code() const { return envelope.is_object() ? envelope.value("code", -1) : -1; }
  std::string message() const { return envelope.is_object() ? envelope.value("message", "") : ""; }
};

// Used in failure messages. The body is cut to 600 bytes so that large downloads do not flood the
// test output.
std::ostream& operator<<(std::ostream& o, const Reply& r) {
  return o << r.status << "\n" << r.head << "\n" << r.body.substr(0, 600);
}

Reply Parse(const std::string& raw) {
  Reply r;
  // The status is read only when the reply begins with "HTTP/1.1 " and is longer than 12 bytes.
  // atoi at offset 9 reads the code: "HTTP/1.1 404 Not Found" gives 404. Anything else keeps -1.
  if (raw.size() > 12 && raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(raw.c_str() + 9);
  const size_t at = raw.find("\r\n\r\n");
  // Without a blank line, at is npos. head then takes the whole reply and body stays empty.
  r.head = raw.substr(0, at);
  if (at != std::string::npos) r.body = raw.substr(at + 4);
  if (r.Header("Transfer-Encoding") == "chunked") {
    // A streamed download: its chunks joined; a body cut short keeps what arrived.
    std::string body;
    size_t pos = 0;
    // Walks the body as size line, data, CRLF, repeated.
    while (pos < r.body.size()) {
      const size_t eol = r.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // The hex size at the start of the line. strtoul stops at the CRLF, so "1a\r\n" gives 26.
      const size_t n = std::strtoul(r.body.c_str() + pos, nullptr, 16);
      // A zero-size chunk ends the body. A size line that does not parse also reads 0 and stops
      // the walk.
      if (n == 0) break;
      // substr clamps at the end of the data, so a chunk cut short keeps the bytes that arrived.
      body += r.body.substr(eol + 2, n);
      // Skips the data and its trailing CRLF to reach the next size line.
      pos = eol + 2 + n + 2;
    }
    r.body = std::move(body);
  }
  // Parsed after the chunks are joined, so JSON sent as a streamed reply still yields an envelope.
  r.envelope = json::parse(r.body, nullptr, false);
  return r;
}

// Base64url without padding, the form of JWT segments. Three bytes give four characters; a tail of
// one byte gives two and a tail of two bytes gives three. For example, "ab" becomes three
// characters with no '='.
std::string Base64Url(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Each full 3-byte group is packed into a 24-bit number and read out as four 6-bit indices, high
  // bits first.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  // The tail bytes are shifted into the same top positions as in a full group, and only the
  // indices that carry input bits are written.
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    for (int s : {18, 12}) out += kAlphabet[(n >> s) & 63];
  } else if (i + 2 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    for (int s : {18, 12, 6}) out += kAlphabet[(n >> s) & 63];
  }
  return out;
}

// One-shot HMAC. len receives the digest's length, 32 bytes for SHA-256, and the raw bytes are
// returned as a string.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// A token with the given header and claims, signed with HMAC-SHA256 under `key`.
std::string Token(const json& header, const json& claims, std::string_view key) {
  // The signature covers the exact text "header.claims", each half the base64url of the compact
  // JSON dump. Any later change to either segment breaks it.
  const std::string signing = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  return signing + "." + Base64Url(Hmac(EVP_sha256(), key, signing));
}

// The boundary is fixed, and callers send the matching "multipart/form-data; boundary=XyZb0undary"
// Content-Type. The body always ends with the closing boundary, even when there are no fields.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& screenshot = "") {
  std::string b;
  for (const auto& [name, value] : fields) {
    b += "--XyZb0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // The file part is added only for a non-empty screenshot. It is named "screenshot", with
  // filename s.png and type image/png.
  if (!screenshot.empty()) {
    b += "--XyZb0undary\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"s.png\"\r\n"
         "Content-Type: image/png\r\n\r\n" + screenshot + "\r\n";
  }
  return b + "--XyZb0undary--\r\n";
}

// Each test gets a temporary directory holding uploads/inside.png, with outside.png one level
// above it. It also gets its own pool on the game database, for seeding rows and reading back what
// requests stored. db() is still used for the admins table.
class HostileInputTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    // When the base fixture skipped the test, nothing is created here. TearDown then finds dir_
    // empty and removes nothing.
    if (IsSkipped()) return;
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's path afterwards.
    char tmpl[] = "/tmp/hostile.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/uploads");
    // From the upload directory, "../outside.png" names this file: the target every traversal
    // attempt aims at.
    std::ofstream(dir_ + "/outside.png") << kPng << kOutside;
    std::ofstream(dir_ + "/uploads/inside.png") << kPng << "INSIDE";
    auto pool = pkg::mysql::Open(internal::database::testing::OptionsFor(game()));
    ASSERT_TRUE(pool.ok());
    game_db_ = pool.value();
  }
  // The server process is released before the directory goes, so it is not left serving files from
  // a removed upload directory.
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    ServerProcessTest::TearDown();
  }

  // Starts the server and signs in as the initial super admin.
  void StartServer(const std::string& log_level = "info") {
    const std::string server = "  port: " + std::to_string(port()) + "\n  log_level: " + log_level +
                               "\n  trusted_proxies: [\"127.0.0.1\"]\n";
    // The ingest rate limits are set far above anything one test sends, so refusals come from
    // validation and never from the budgets.
    const std::string extra = std::string("jwt:\n  secret: ") + kJwtSecret + "\n  expire_hours: 1\n" +
                              "init_admin:\n  name: root\n  phone: \"" + kPhone + "\"\n  password: \"" +
                              kAdminPassword + "\"\n" + "ingest:\n  app_key: " + kAppKey +
                              "\n  upload_dir: " + dir_ + "/uploads\n  max_screenshot_kb: 64\n" +
                              "  events_per_min: 100000\n  feedback_per_10min: 100000\n"
                              "  heartbeat_per_min: 100000\n";
    server_ = Start(WriteConfig(server, extra));
    ASSERT_TRUE(server_);
    // Signs in at once. token_ and admin_id_ then serve Admin() and the forged claims.
    const Reply login = Send("POST", "/admin/api/auth/login", "",
                             json{{"phone", kPhone}, {"password", kAdminPassword}}.dump());
    ASSERT_EQ(login.code(), 0) << login;
    token_ = login.envelope["data"]["token"];
    admin_id_ = login.envelope["data"]["admin"]["id"];
  }

  // Every request sends Connection: close and a Content-Type, even a GET with an empty body.
  // Content-Length is taken from the body.
  Reply Send(const std::string& method, const std::string& target, const std::string& headers,
             const std::string& body, const std::string& content_type = "application/json") {
    return Parse(HttpExchange(port(), method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                          "Content-Type: " + content_type + "\r\n" + headers +
                                          "Content-Length: " + std::to_string(body.size()) +
                                          "\r\n\r\n" + body));
  }
  Reply Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(method, target, "Authorization: Bearer " + token_ + "\r\n", body);
  }
  // Ingest calls come from an address of their own each, so no rate limit interferes.
  Reply Ingest(const std::string& path, const std::string& body,
               const std::string& content_type = "application/json") {
    ++client_;
    return Send("POST", path,
                std::string("X-App-Key: ") + kAppKey + "\r\nX-Forwarded-For: 10.9." +
                    std::to_string(client_ / 250) + "." + std::to_string(client_ % 250 + 1) + "\r\n",
                body, content_type);
  }
  // After hostile input, /health must still answer 200, showing the process survived and still
  // serves.
  void ExpectHealthy() {
    const Reply health = Send("GET", "/health", "", "");
    EXPECT_EQ(health.status, 200) << health;
  }

  // screenshot_sql is spliced in as SQL text rather than bound. Callers pass either a quoted
  // literal or an expression such as CONCAT with CHAR(0). Only content is bound. Returns 0 when
  // the insert fails.
  uint64_t AddFeedback(const std::string& content, const std::string& screenshot_sql = "''") {
    auto r = game_db_->Exec(
        "INSERT INTO feedbacks (device_id, category, content, screenshot_path, status, created_at, "
        "updated_at) VALUES ('seed-device', 'bug', ?, " + screenshot_sql + ", 'open', NOW(3), NOW(3))",
        {content});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->last_insert_id : 0;
  }
  // The first column of the first row as an integer, or -1 after a recorded failure.
  int64_t Count(const std::string& sql, const std::vector<pkg::mysql::Value>& args = {}) {
    auto row = game_db_->QueryRow(sql, args);
    EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().text());
    return row.ok() ? row->Int(0) : -1;
  }
  // A digest of the rows a request must never touch.
  std::string Fingerprint(const std::string& table, const std::string& columns, const std::string& where) {
    // MD5 over every matched row joined in id order. A change to any listed column of any of those
    // rows changes the digest.
    auto row = game_db_->QueryRow("SELECT MD5(GROUP_CONCAT(CONCAT_WS('|', " + columns + ") ORDER BY id)) FROM " +
                                  table + " WHERE " + where);
    // "none" when no row matches, because GROUP_CONCAT then gives NULL, or when the query fails.
    return row.ok() && !row->IsNull(0) ? row->String(0) : "none";
  }

  std::string dir_;
  std::unique_ptr<tests::support::Process> server_;
  std::shared_ptr<pkg::mysql::DB> game_db_;
  std::string token_;
  uint64_t admin_id_ = 0;
  int client_ = 0;
};

TEST_F(HostileInputTest, ForgedTokensAreRefused) {
  StartServer();
  // The current time in seconds since the epoch, used for exp and iat.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The claims of the signed-in admin, valid for an hour. Signed with the configured secret, they
  // form the one token that must pass.
  const json claims{{"aid", admin_id_}, {"phn", kPhone}, {"rol", 1}, {"exp", now + 3600}, {"iat", now}};
  const json hs256{{"alg", "HS256"}, {"typ", "JWT"}};
  const std::string good = Token(hs256, claims, kJwtSecret);
  // dot1 is the first dot and dot2 the last. head is the header segment and sig the signature
  // segment of the genuine token.
  const size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  const std::string head = good.substr(0, dot1), sig = good.substr(dot2 + 1);
  json other = claims;
  // Differs from the genuine claims only in the admin id, for the case that keeps the old
  // signature on a new payload.
  other["aid"] = admin_id_ + 1;
  json expired = claims;
  // Expired sixty seconds ago but correctly signed, so only the expiry check can refuse it.
  expired["exp"] = now - 60;
  std::string flipped = sig;
  // The fourth signature character becomes 'A', or 'B' if it already was 'A', so the signature
  // always changes.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, token;
    int status;
  };
  // Every case except "genuine" must be answered 401 with code 401001, whatever part of the token
  // is wrong.
  const std::vector<Case> cases = {
      {"genuine", good, 200},
      {"alg none, no signature", Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + Base64Url(claims.dump()) + ".", 401},
      {"alg none, genuine signature kept", Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + Base64Url(claims.dump()) + "." + sig, 401},
      {"alg None", Base64Url(R"({"alg":"None"})") + "." + Base64Url(claims.dump()) + ".", 401},
      // RS/ES keys used as HMAC secrets: the verifier must not let the header pick the method.
      {"alg RS256, HMAC under the secret", Token({{"alg", "RS256"}, {"typ", "JWT"}}, claims, kJwtSecret), 401},
      {"alg ES256, HMAC under the secret", Token({{"alg", "ES256"}}, claims, kJwtSecret), 401},
      {"alg PS256, HMAC under the secret", Token({{"alg", "PS256"}}, claims, kJwtSecret), 401},
      {"alg missing", Token({{"typ", "JWT"}}, claims, kJwtSecret), 401},
      {"alg not a string", Token({{"alg", 256}}, claims, kJwtSecret), 401},
      {"HS256 under another secret", Token(hs256, claims, "Hostile-Jwt-Secret-4711-abcdefgX"), 401},
      {"HS256 under an empty secret", Token(hs256, claims, ""), 401},
      {"payload swapped, signature kept", head + "." + Base64Url(other.dump()) + "." + sig, 401},
      {"signature tampered", good.substr(0, dot2 + 1) + flipped, 401},
      {"signature truncated", good.substr(0, good.size() - 2), 401},
      {"signature with padding", good + "=", 401},
      {"signature dropped", good.substr(0, dot2 + 1), 401},
      {"two parts", good.substr(0, dot2), 401},
      {"four parts", good + "." + sig, 401},
      {"expired", Token(hs256, expired, kJwtSecret), 401},
      {"not base64", "%%%.%%%.%%%", 401},
      {"empty", "", 401},
  };
  // All cases go to the same admin list route, so only the token differs between them.
  for (const auto& c : cases) {
    const Reply r = Send("GET", "/admin/api/admins", "Authorization: Bearer " + c.token + "\r\n", "");
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r;
    if (c.status == 401) {
      EXPECT_EQ(r.code(), 401001) << c.name << "\n" << r;
    }
  }
  // The expired token is sent again to check its own message, which the other refusals do not
  // share.
  const Reply expired_reply =
      Send("GET", "/admin/api/admins", "Authorization: Bearer " + Token(hs256, expired, kJwtSecret) + "\r\n", "");
  EXPECT_EQ(expired_reply.message(), "token expired") << expired_reply;
  ExpectHealthy();
}

TEST_F(HostileInputTest, ConsolePathsStayInsideTheBundle) {
  StartServer();
  // The console root answers 200 when the bundle is present and 404 otherwise. Its body is the
  // reference for pages that fall back to it.
  const Reply index = Send("GET", "/", "", "");
  ASSERT_TRUE(index.status == 200 || index.status == 404) << index;
  // Dot segments, single and double percent-encoding, backslashes, NUL bytes, overlong UTF-8 forms
  // of '.', absolute paths to the temporary directory, and scheme-relative forms.
  const std::vector<std::string> targets = {
      "/../../../../etc/passwd",
      "/./../../etc/passwd",
      "/assets/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "/assets/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/%252e%252e/%252e%252e/etc/passwd",
      "/%252e%252e%252f%252e%252e%252fetc%252fpasswd",
      "/..%5c..%5c..%5cetc%5cpasswd",
      "/..\\..\\..\\etc\\passwd",
      "/%5c..%5c..%5cetc/passwd",
      "/index.html%00.png",
      "/index.html%00/../../etc/passwd",
      "/%00",
      "/..%00/etc/passwd",
      "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
      "/..%2f..%2f..%2f" + dir_.substr(1) + "%2foutside.png",
      "/" + dir_ + "/outside.png",
      "//etc/passwd",
      "///" + dir_.substr(1) + "/outside.png",
      "//evil.example/",
      "/%2f%2fevil.example/",
      "/\\evil.example/",
      "/assets",
      "/assets/..",
      "/assets/%2e%2e",
  };
  for (const auto& target : targets) {
    const Reply r = Send("GET", target, "", "");
    // Any of these statuses is accepted. What matters is that no file outside the bundle appears
    // in the body.
    EXPECT_TRUE(r.status == 200 || r.status == 301 || r.status == 400 || r.status == 404) << target << "\n" << r;
    // "root:x:0:0" opens the root entry of /etc/passwd, so finding it means the system file was
    // served.
    EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos) << target;
    EXPECT_EQ(r.body.find(kOutside), std::string::npos) << target;
    // What is not a file of the bundle is the console's page itself.
    if (r.status == 200) {
      EXPECT_EQ(r.body, index.body) << target;
    }
    // A redirect stays on this site: no scheme-relative or backslash location.
    if (r.status == 301) {
      // A Location must start with exactly one slash, not followed by a second slash or a
      // backslash. Either of those would let a browser read it as another host.
      const std::string location = r.Header("Location");
      EXPECT_TRUE(location.size() >= 2 && location[0] == '/' && location[1] != '/' && location[1] != '\\')
          << target << " -> " << location;
    }
  }
  ExpectHealthy();
}

TEST_F(HostileInputTest, ScreenshotsAreServedFromTheUploadDirectoryOnly) {
  StartServer();
  // A well-behaved stored name first, to show the route serves a real file from the upload
  // directory.
  const uint64_t inside = AddFeedback("inside", "'inside.png'");
  const Reply ok = Admin("GET", "/admin/api/feedbacks/" + std::to_string(inside) + "/screenshot");
  ASSERT_EQ(ok.status, 200) << ok;
  EXPECT_NE(ok.body.find("INSIDE"), std::string::npos);

  // Stored names as a forged row or a later fault could leave them.
  const std::vector<std::string> stored = {
      "'../outside.png'", "'./../outside.png'", "'uploads/../../outside.png'",
      "'..\\\\outside.png'", "'..%2Foutside.png'", "'..%252Foutside.png'", "'%2e%2e/outside.png'",
      "'" + dir_ + "/outside.png'", "'/etc/passwd'", "'..'", "'.'",
      "CONCAT('inside.png', CHAR(0), '/../../outside.png')", "CONCAT('..', CHAR(0))",
  };
  for (const auto& name : stored) {
    const uint64_t id = AddFeedback("traversal", name);
    const Reply r = Admin("GET", "/admin/api/feedbacks/" + std::to_string(id) + "/screenshot");
    // Each hostile name must be refused or not found, never resolved to a file outside the upload
    // directory.
    EXPECT_TRUE(r.status == 400 || r.status == 404) << name << "\n" << r;
    EXPECT_EQ(r.body.find(kOutside), std::string::npos) << name;
    EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos) << name;
  }
  // Hostile ids in the route itself.
  const Reply console = Send("GET", "/", "", "");
  // The directory path without its leading slash, placed after encoded slashes in the id.
  const std::string abs = dir_.substr(1);
  // Encoded climbs, NUL suffixes on the genuine id, a negative, hex and exponent forms, and a
  // number beyond 64 bits.
  const std::vector<std::string> ids = {
      "..%2F..%2Foutside.png", "%2e%2e", "..", "%2e%2e%2f%2e%2e%2f" + abs + "%2foutside.png",
      "%252e%252e%252foutside.png", "..%5c..%5coutside.png", "..\\..\\outside.png",
      std::to_string(inside) + "%00", std::to_string(inside) + "%00..%2foutside.png",
      std::to_string(inside) + "%2f..%2f..%2foutside.png", "-1", "0x1", "1e3", "99999999999999999999999",
  };
  for (const auto& id : ids) {
    const Reply r = Admin("GET", "/admin/api/feedbacks/" + id + "/screenshot");
    // A slash decoded from the id leaves the API's routes: the console's page answers.
    EXPECT_TRUE(r.status == 400 || r.status == 404 || (r.status == 200 && r.body == console.body))
        << id << "\n" << r;
    EXPECT_EQ(r.body.find(kOutside), std::string::npos) << id;
    // INSIDE must not appear either: an id that is not exactly the row's id must never reach that
    // row's screenshot.
    EXPECT_EQ(r.body.find("INSIDE"), std::string::npos) << id;
  }
  ExpectHealthy();
}

// Each text reaches every query parameter and body field of the admin and ingest APIs: it is
// refused by the documented validation or kept as data, and no other row changes.
// What caches may keep and what another site's page may read: admin replies of every kind are
// no-store and carry no cross-origin allowance; only the game client's API allows other origins;
// console pages carry their content policy.
TEST_F(HostileInputTest, RepliesTellCachesAndOtherSitesWhatTheyMay) {
  StartServer();
  // A viewer account is created so a signed-in request can be refused by the role guard rather
  // than the bearer guard.
  const Reply created = Admin("POST", "/admin/api/admins",
                              json{{"name", "viewer"}, {"phone", "13900000077"}, {"role", "viewer"},
                                   {"password", "Viewer-Pw-1"}}.dump());
  ASSERT_EQ(created.code(), 0) << created;
  const Reply viewer = Send("POST", "/admin/api/auth/login", "", json{{"phone", "13900000077"}, {"password", "Viewer-Pw-1"}}.dump());
  ASSERT_EQ(viewer.code(), 0) << viewer;
  const std::string viewer_token = viewer.envelope["data"]["token"];
  // A feedback with a stored screenshot, for the file-download case.
  const uint64_t shot = AddFeedback("with screenshot", "'inside.png'");
  // A foreign Origin on the requests whose cross-origin headers are under test.
  const std::string evil = "Origin: https://evil.example\r\n";
  // With Access-Control-Request-Method added, an OPTIONS request reads as a browser's pre-flight.
  const std::string preflight = evil + "Access-Control-Request-Method: POST\r\n";
  const std::string bearer = "Authorization: Bearer " + token_ + "\r\n";

  struct Case {
    std::string name;
    Reply reply;
    int status;
    // no_store expects Cache-Control: no-store. cors expects Allow-Origin "*" and an Allow-Methods
    // header. console expects the content policy and frame headers.
    bool no_store, cors, console;
  };
  // Every request is sent while the list is built, in order, before any check runs.
  const std::vector<Case> cases = {
      {"screenshot file", Send("GET", "/admin/api/feedbacks/" + std::to_string(shot) + "/screenshot", evil + bearer, ""),
       200, true, false, false},
      {"admin list", Send("GET", "/admin/api/admins", evil + bearer, ""), 200, true, false, false},
      {"bearer guard", Send("GET", "/admin/api/admins", evil, ""), 401, true, false, false},
      {"role guard", Send("GET", "/admin/api/admins", evil + "Authorization: Bearer " + viewer_token + "\r\n", ""),
       403, true, false, false},
      {"error reply", Admin("GET", "/admin/api/feedbacks/99999999"), 400, true, false, false},
      {"failed sign-in", Send("POST", "/admin/api/auth/login", evil, json{{"phone", kPhone}, {"password", "x"}}.dump()),
       401, true, false, false},
      {"redirect", Admin("GET", "/admin/api/admins/"), 301, true, false, false},
      {"admin pre-flight", Send("OPTIONS", "/admin/api/admins", preflight, ""), 204, true, false, false},
      {"client API pre-flight", Send("OPTIONS", "/api/v1/events", preflight, ""), 204, false, true, false},
      {"client API", Ingest("/api/v1/events", R"({"device_id":"d-cors","events":[{"name":"game_start"}]})"), 200,
       false, true, false},
      {"console page", Send("GET", "/dashboard", evil, ""), 200, false, false, true},
      {"console page under the admin path", Send("GET", "/admin/api/no-such-route", "", ""), 200, true, false, true},
      {"health", Send("GET", "/health", evil, ""), 200, false, false, false},
  };
  for (const auto& c : cases) {
    const Reply& r = c.reply;
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r;
    if (c.no_store) {
      EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.name << "\n" << r;
    }
    // Allow-Origin must be "*" exactly when cors is set, and absent otherwise, since Header gives
    // "" for a missing header.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.cors ? "*" : "") << c.name << "\n" << r;
    EXPECT_EQ(r.head.find("Access-Control-Allow-Methods") != std::string::npos, c.cors) << c.name;
    // Each listed directive is matched as a substring of the policy, so their order and any other
    // directives do not matter.
    if (c.console) {
      const std::string csp = r.Header("Content-Security-Policy");
      for (const char* directive : {"script-src 'self';", "frame-ancestors 'none'", "object-src 'none'", "base-uri"}) {
        EXPECT_NE(csp.find(directive), std::string::npos) << c.name << ": " << directive << " in " << csp;
      }
      EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << c.name;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    } else {
      EXPECT_EQ(r.Header("Content-Security-Policy"), "") << c.name;
    }
  }
  // The console's own files carry the policy too.
  const Reply index = Send("GET", "/", "", "");
  // The index page's first script or asset reference under /assets/ names a file of the bundle to
  // fetch.
  const size_t src = index.body.find("src=\"/assets/");
  ASSERT_NE(src, std::string::npos) << index.body;
  // src + 5 skips the five characters src=" and the value runs to the next quote.
  const std::string asset = index.body.substr(src + 5, index.body.find('"', src + 5) - src - 5);
  const Reply script = Send("GET", asset, "", "");
  EXPECT_EQ(script.status, 200) << asset;
  EXPECT_NE(script.Header("Content-Security-Policy"), "") << asset;
  EXPECT_EQ(script.Header("X-Content-Type-Options"), "nosniff") << asset;
}

// The alerts list: super admins only, the others get the very 403 of every super-admin route;
// paging numbers that are out of range or not numbers read the defaults.
TEST_F(HostileInputTest, TheAlertsListIsForSuperAdminsOnly) {
  StartServer();
  std::map<std::string, std::string> tokens;
  int i = 0;
  // An operator and a viewer account, with phone numbers ending 660 and 661, so each non-super
  // role is tried.
  for (const std::string role : {"operator", "viewer"}) {
    const std::string phone = "1390000066" + std::to_string(i++);
    const Reply created = Admin("POST", "/admin/api/admins",
                                json{{"name", role}, {"phone", phone}, {"role", role}, {"password", "Role-Pw-1x"}}.dump());
    ASSERT_EQ(created.code(), 0) << created;
    const Reply login = Send("POST", "/admin/api/auth/login", "", json{{"phone", phone}, {"password", "Role-Pw-1x"}}.dump());
    ASSERT_EQ(login.code(), 0) << login;
    tokens[role] = login.envelope["data"]["token"];
  }
  for (const auto& [role, token] : tokens) {
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    const Reply alerts = Send("GET", "/admin/api/alerts", bearer, "");
    const Reply audit = Send("GET", "/admin/api/audit-logs", bearer, "");
    EXPECT_EQ(alerts.status, 403) << role << "\n" << alerts;
    // Both routes must give the same body. The alerts route refuses with exactly the 403 of other
    // super-admin routes.
    EXPECT_EQ(alerts.body, audit.body) << role;
  }
  EXPECT_EQ(Send("GET", "/admin/api/alerts", "", "").status, 401);
  // One alert and one failed delivery for it. The delivery takes the alert's id through INSERT ...
  // SELECT.
  ASSERT_TRUE(game_db_->Exec("INSERT INTO alerts (alert_key, kind, subject, body, created_at) VALUES "
                             "('bug_feedback:1', 'bug_feedback', '1', '{}', NOW(3))").ok());
  ASSERT_TRUE(game_db_->Exec("INSERT INTO alert_deliveries (alert_id, webhook_id, webhook, status, attempts, next_at, "
                             "last_error, updated_at) SELECT id, REPEAT('a', 64), 'ops', 'failed', 5, NOW(3), "
                             "'HTTP 500', NOW(3) FROM alerts").ok());
  struct Case {
    std::string query;
    int64_t page, page_size, rows;
  };
  // Paging values that are zero, negative, over 100 or not numbers fall back to page 1 and size
  // 20. Page 2 at size 1 is past the only row and comes back empty. The largest int64 page is
  // kept, while a page beyond int64 reads the default.
  const Case cases[] = {
      {"", 1, 20, 1},
      {"?page=0&page_size=0", 1, 20, 1},
      {"?page=-3&page_size=101", 1, 20, 1},
      {"?page=abc&page_size=1e3", 1, 20, 1},
      {"?page=2&page_size=1", 2, 1, 0},
      {"?page=9223372036854775807&page_size=100", 9223372036854775807, 100, 0},
      {"?page=99999999999999999999", 1, 20, 1},
  };
  for (const Case& c : cases) {
    const Reply r = Admin("GET", "/admin/api/alerts" + c.query);
    ASSERT_EQ(r.code(), 0) << c.query << "\n" << r;
    EXPECT_EQ(r.envelope["data"]["page"], c.page) << c.query;
    EXPECT_EQ(r.envelope["data"]["page_size"], c.page_size) << c.query;
    EXPECT_EQ(r.envelope["data"]["total"], 1) << c.query;
    EXPECT_EQ(r.envelope["data"]["list"].size(), size_t(c.rows)) << c.query;
  }
  // The listed row joins fields of the alert with those of its delivery.
  const json row = Admin("GET", "/admin/api/alerts").envelope["data"]["list"][0];
  EXPECT_EQ(row["kind"], "bug_feedback");
  EXPECT_EQ(row["webhook"], "ops");
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["last_error"], "HTTP 500");
  EXPECT_EQ(row["attempts"], 5);
}

TEST_F(HostileInputTest, SqlMetacharactersAreOnlyData) {
  StartServer();
  // Two seed feedbacks whose rows are fingerprinted before and after the payloads run.
  const uint64_t seed1 = AddFeedback("seed one"), seed2 = AddFeedback("seed two");
  const std::string kFeedbackColumns =
      "id, device_id, category, content, screenshot_path, status, admin_note, created_at, updated_at";
  const std::string kEventColumns = "id, device_id, name, props, client_ts, received_at";
  const std::string seeds = "id IN (" + std::to_string(seed1) + "," + std::to_string(seed2) + ")";
  // A seed event, fingerprinted the same way and counted in the final event total.
  ASSERT_TRUE(game_db_->Exec("INSERT INTO events (device_id, name, props, client_ts, received_at) VALUES "
                             "('seed-device', 'level_end', '{}', 1, NOW(3))").ok());
  const std::string feedbacks_before = Fingerprint("feedbacks", kFeedbackColumns, seeds);
  const std::string events_before = Fingerprint("events", kEventColumns, "device_id = 'seed-device'");
  // The super admin's row, password column included, joined into one text so that any write to it
  // shows.
  auto admin_row = [&] {
    auto row = db()->QueryRow("SELECT CONCAT_WS('|', id, name, phone, password, role, status) FROM admins WHERE id = ?",
                              {admin_id_});
    return row.ok() ? row->String(0) : std::string("none");
  };
  const std::string admin_before = admin_row();

  // Quote breaks, comments, stacked statements, UNION, a timed sleep, backticks, backslash escapes
  // and a hex literal.
  const std::vector<std::string> payloads = {
      "' OR '1'='1", "' OR 1=1 -- ", "'; DROP TABLE feedbacks; --", "\" OR \"\"=\"",
      "\\' OR 1=1 #", "1 UNION SELECT 1,password--", "%' OR 1=1 #", "1; SELECT SLEEP(5)",
      "`admins`", "\\", "'", "\\0\\n\\r\\Z", "0x27204f52202731273d2731", "*/ OR /* 1",
  };
  // Each @ marks a parameter, or a path segment, that receives the percent-encoded payload.
  const std::vector<std::string> admin_queries = {
      "/admin/api/feedbacks?status=@&category=@&keyword=@",
      "/admin/api/feedbacks?page=@&page_size=@",
      "/admin/api/dashboard/overview?source=@&version=@",
      "/admin/api/dashboard/chart?type=@&period=@&start=@&end=@&source=@&version=@",
      "/admin/api/dashboard/chart?type=dau&start=2026-01-01&end=2026-01-07&source=@&version=@",
      "/admin/api/dashboard/errors?days=@&source=@&version=@",
      "/admin/api/dashboard/errors?source=@&version=@",
      "/admin/api/dashboard/versions?source=@&version=@",
      "/admin/api/dashboard/gameplay?days=@&source=@&version=@",
      "/admin/api/dashboard/gameplay?source=@&version=@",
      "/admin/api/dashboard/retention?days=@&source=@&version=@",
      "/admin/api/feedbacks/export?status=@&category=@&keyword=@",
      "/admin/api/audit-logs/export?admin_id=@&action=@&start_date=@&end_date=@",
      "/admin/api/audit-logs/export?action=@",
      "/admin/api/dashboard/errors/export?days=@&source=@&version=@",
      "/admin/api/dashboard/gameplay/export?table=@&days=@&source=@&version=@",
      "/admin/api/dashboard/gameplay/export?table=stories&days=@&source=@&version=@",
      "/admin/api/dashboard/retention/export?days=@&source=@&version=@",
      "/admin/api/dashboard/errors/detail?fp=@&days=@&source=@&version=@",
      "/admin/api/devices/@/events?around=@&cursor=@&page_size=@",
      "/admin/api/devices/seed-device/events?from=@&to=@",
      "/admin/api/devices/seed-device/events?cursor=@",
      "/admin/api/admins?page=@&keyword=@",
      "/admin/api/sys-config?key=@",
      "/admin/api/alerts?page=@&page_size=@",
  };
  // Every byte other than an ASCII letter or digit becomes %XX in uppercase hex, so "1=1" becomes
  // "1%3D1".
  auto percent = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, char(c)) : std::string(buf);
    }
    return out;
  };
  // Accepted writes are counted so the table totals can be checked at the end.
  int accepted_events = 0, accepted_feedback = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string& p = payloads[i];
    SCOPED_TRACE("payload " + p);
    for (std::string target : admin_queries) {
      // The loop ends because percent never writes an '@': that character is itself encoded as
      // %40.
      for (size_t at; (at = target.find('@')) != std::string::npos;) target.replace(at, 1, percent(p));
      // Timed so the SLEEP(5) payload fails the request if any statement ran it: every reply must
      // come within 4 seconds.
      const auto t0 = std::chrono::steady_clock::now();
      const Reply r = Admin("GET", target);
      // An error or a device the payload names is unknown: 404 on the routes that name one.
      const bool names_one = target.rfind("/admin/api/devices/", 0) == 0 ||
                             target.rfind("/admin/api/dashboard/errors/detail", 0) == 0;
      EXPECT_TRUE(r.status == 200 || r.status == 400 || (names_one && r.status == 404)) << target << "\n" << r;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << target << ": a statement ran SLEEP";
      // The seeds have status open and category bug, so a payload used as a filter matches none of
      // them and the total is 0.
      if (r.status == 200 && target.rfind("/admin/api/feedbacks?status", 0) == 0) {
        EXPECT_EQ(r.envelope["data"].value("total", -1), 0) << target << "\n" << r;
      }
      if (r.status == 200 && target.rfind("/admin/api/feedbacks/export?status", 0) == 0) {
        // The export of an empty match is the UTF-8 byte-order mark and the header row alone.
        EXPECT_EQ(r.body, "\xEF\xBB\xBFID,类别,内容,版本,平台,状态,提交时间,设备,联系方式\r\n") << target << "\n" << r;
      }
      if (target.find("/export?") != std::string::npos && r.status == 200) {
        EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8") << target;
      }
    }
    // Admin body fields.
    const std::string phone = "1390000" + std::to_string(1000 + i);
    // The first body puts the payload in every field and may be refused. The second puts it only
    // in the name, with a valid phone, password and role, and must be stored.
    for (const json& body : {json{{"name", p}, {"phone", p}, {"password", p}, {"role", 2}},
                             json{{"name", p}, {"phone", phone}, {"password", "Valid-Pw-" + std::to_string(i) + "x"}, {"role", "viewer"}}}) {
      const Reply r = Admin("POST", "/admin/api/admins", body.dump());
      EXPECT_TRUE(r.status == 200 || r.status == 400) << body.dump() << "\n" << r;
      // The payload must come back from the admins table as the exact name that was sent.
      if (body["phone"] == phone) {
        ASSERT_EQ(r.status, 200) << r;
        auto row = db()->QueryRow("SELECT name FROM admins WHERE phone = ?", {phone});
        ASSERT_TRUE(row.ok());
        EXPECT_EQ(row->String(0), p);
        // Resetting the new account's password to the payload must either succeed or be refused as
        // weak.
        const Reply reset = Admin("PUT", "/admin/api/admins/" + std::to_string(r.envelope["data"].value("id", 0)) + "/password",
                                  json{{"password", p}}.dump());
        EXPECT_TRUE(reset.status == 200 || reset.status == 400) << reset;  // 400: a weak password
      }
    }
    // The payload as both phone and password must never sign anyone in.
    const Reply login = Send("POST", "/admin/api/auth/login", "", json{{"phone", p}, {"password", p}}.dump());
    EXPECT_TRUE(login.status == 400 || login.status == 401) << login;
    // A fresh feedback for each payload, so its note holds only this payload's reply.
    const uint64_t target_fb = AddFeedback("reply target");
    const Reply reply = Admin("POST", "/admin/api/feedbacks/" + std::to_string(target_fb) + "/reply",
                              json{{"admin_name", p}, {"content", p}}.dump());
    EXPECT_EQ(reply.status, 200) << reply;
    // The note is "[time] name: content", the name the signed-in account's, not admin_name.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks WHERE id = ? AND SUBSTRING(admin_note, 23) = ?",
                    {target_fb, "root: " + p}),
              1) << p;
    // The payload is no valid status, so the change must be refused with 400.
    const Reply status = Admin("PUT", "/admin/api/feedbacks/" + std::to_string(target_fb) + "/status",
                               json{{"status", p}}.dump());
    EXPECT_EQ(status.status, 400) << status;
    // The id lies past every account this test makes, and the payload role must be refused with
    // 400 before the id matters.
    const Reply role = Admin("PUT", "/admin/api/admins/" + std::to_string(admin_id_ + 1000) + "/role",
                             json{{"role", p}}.dump());
    EXPECT_EQ(role.status, 400) << role;

    // Ingest body fields, stored exactly as sent.
    const std::string device = "sqli-" + std::to_string(i) + p;
    // The payload goes in every text field of the batch, and also as both key and value of the
    // event's props.
    const json events{{"device_id", device}, {"session_id", p}, {"app_version", p}, {"platform", p},
                      {"events", json::array({json{{"name", p}, {"ts", 1}, {"props", json{{p, p}}}}})}};
    const Reply ev = Ingest("/api/v1/events", events.dump());
    EXPECT_EQ(ev.status, 200) << ev;
    if (ev.status == 200) ++accepted_events;
    // All fields are bound in the lookup. Exactly one row must match, and its props must parse
    // back equal to what was sent.
    auto stored = game_db_->Query("SELECT props FROM events WHERE device_id = ? AND session_id = ? AND "
                                  "app_version = ? AND platform = ? AND name = ?", {device, p, p, p, p});
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    ASSERT_EQ(stored->size(), 1u) << p;
    EXPECT_EQ(json::parse(stored->at(0).String(0), nullptr, false), (json{{p, p}})) << stored->at(0).String(0);
    // The device's timeline shows the event as sent (a '/' in an id cannot be named in the path).
    if (device.find('/') == std::string::npos) {
      // The device id is percent-encoded for the path, and the timeline must list the event as it
      // was sent.
      const Reply tl = Admin("GET", "/admin/api/devices/" + percent(device) + "/events");
      ASSERT_EQ(tl.status, 200) << tl;
      ASSERT_EQ(tl.envelope["data"]["list"].size(), 1u) << tl;
      EXPECT_EQ(tl.envelope["data"]["list"][0]["name"], p);
      EXPECT_EQ(tl.envelope["data"]["list"][0]["props"], (json{{p, p}}));
    }
    // The heartbeat must record exactly one daily_active row for the device.
    const Reply hb = Ingest("/api/v1/heartbeat", json{{"device_id", device}, {"session_id", p}, {"app_version", p}}.dump());
    EXPECT_EQ(hb.status, 200) << hb;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_active WHERE device_id = ?", {device}), 1);
    // Every text field of the feedback form carries the payload. Validation may refuse it, but
    // what is accepted must be stored verbatim.
    const Reply fb = Ingest("/api/v1/feedback",
                            Multipart({{"content", p}, {"device_id", device}, {"app_version", p}, {"platform", p},
                                       {"category", p}, {"contact", p}, {"save_summary", p}, {"log_tail", p}}),
                            "multipart/form-data; boundary=XyZb0undary");
    EXPECT_TRUE(fb.status == 200 || fb.status == 400) << fb;
    if (fb.status == 200) {
      ++accepted_feedback;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks WHERE device_id = ? AND content = ? AND contact = ? AND "
                      "save_summary = ? AND log_tail = ?", {device, p, p, p, p}),
                1);
    }
  }
  // The seeds and the super admin's row must be unchanged, and the tables may grow only by the
  // accepted writes.
  EXPECT_EQ(Fingerprint("feedbacks", kFeedbackColumns, seeds), feedbacks_before);
  EXPECT_EQ(Fingerprint("events", kEventColumns, "device_id = 'seed-device'"), events_before);
  EXPECT_EQ(admin_row(), admin_before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 1 + accepted_events);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks WHERE device_id LIKE 'sqli-%'"), accepted_feedback);
  ExpectHealthy();
}

TEST_F(HostileInputTest, OversizedRequestsAreRefusedAndTheServerStaysUp) {
  StartServer();
  // An event batch with a 256 KiB string in its props, just over the 256 KiB ingest body limit.
  const std::string big_props = std::string(R"({"device_id":"big","events":[{"name":"x","props":{"p":")") +
                                std::string(256 * 1024, 'a') + "\"}}]}";
  // One byte past the configured 64 KB screenshot cap, not counting the 8 PNG bytes in front.
  const std::string screenshot = std::string(kPng) + std::string(64 * 1024 + 1, 'p');
  struct Case {
    std::string name, raw;
    // Any one of these statuses passes. -1 means the server closed the connection without
    // replying.
    std::vector<int> statuses;  // -1: closed without a reply
    std::string message;        // of the envelope, when one is expected
  };
  // Every request built here carries the app key, so refusals come from size limits and not from a
  // missing key.
  auto request = [&](const std::string& method, const std::string& path, const std::string& headers,
                     const std::string& body) {
    return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-App-Key: " + kAppKey + "\r\n" +
           headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string multipart_type = "Content-Type: multipart/form-data; boundary=XyZb0undary\r\n";
  // The reply target's note is checked at the end: the 1 MiB reply must not have written to it.
  const std::string reply_path = "/admin/api/feedbacks/" + std::to_string(AddFeedback("big reply target")) + "/reply";
  std::string many_headers;
  // 8000 short headers, 94,890 bytes in all.
  for (int i = 0; i < 8000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  // The two Content-Length cases claim far more than is sent. The second is ten times 2^64, so it
  // cannot be read into a 64-bit counter.
  const std::vector<Case> cases = {
      {"one 1 MiB header", request("GET", "/health", "X-Big: " + std::string(1 << 20, 'h') + "\r\n", ""), {431, 400, -1}, ""},
      {"8000 headers", request("GET", "/health", many_headers, ""), {431, 400, -1}, ""},
      {"1 MiB request target", request("GET", "/health?q=" + std::string(1 << 20, 'q'), "", ""), {431, 414, 400, -1}, ""},
      {"1 MiB Authorization", request("GET", "/admin/api/admins", "Authorization: Bearer " + std::string(1 << 20, 't') + "\r\n", ""), {431, 400, -1}, ""},
      {"events over 256 KiB", request("POST", "/api/v1/events", json_type, big_props), {413}, "body exceeds 256KB"},
      {"heartbeat over 256 KiB", request("POST", "/api/v1/heartbeat", json_type, big_props), {400}, "invalid json"},
      {"feedback over 5 MiB", request("POST", "/api/v1/feedback", multipart_type,
                                      Multipart({{"content", std::string(5 * 1024 * 1024, 'c')}})), {413}, "body exceeds 5MB"},
      {"screenshot part over the limit", request("POST", "/api/v1/feedback", multipart_type,
                                                 Multipart({{"content", "big shot"}}, screenshot)), {400}, "screenshot exceeds 64KB"},
      {"4000 small parts", request("POST", "/api/v1/feedback", multipart_type,
                                   Multipart(std::vector<std::pair<std::string, std::string>>(4000, {"content", "x"}))), {200, 400, 413}, ""},
      {"part header of 1 MiB", request("POST", "/api/v1/feedback", multipart_type,
                                       "--XyZb0undary\r\nContent-Disposition: form-data; name=\"" + std::string(1 << 20, 'n') +
                                           "\"\r\n\r\nv\r\n--XyZb0undary--\r\n"), {400, 413}, ""},
      {"feedback reply over 1 MiB", request("POST", reply_path, json_type + "Authorization: Bearer " + token_ + "\r\n",
                                            json{{"admin_name", "root"}, {"content", std::string(1 << 20, 'r')}}.dump()),
       {413}, "body exceeds 1MB"},
      {"admin body of 8 MiB", request("POST", "/admin/api/auth/login", json_type,
                                      json{{"phone", std::string(8 << 20, '1')}, {"password", "x"}}.dump()), {400, 413, -1}, ""},
      {"Content-Length beyond any body", "POST /api/v1/events HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-App-Key: " +
                                             std::string(kAppKey) + "\r\n" + json_type + "Content-Length: 99999999999999\r\n\r\n{}",
       {413, 400, -1}, ""},
      {"Content-Length overflowing 64 bits", "POST /api/v1/events HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + json_type +
                                                 "Content-Length: 184467440737095516160\r\n\r\n{}", {400, 413, -1}, ""},
  };
  for (const auto& c : cases) {
    // Each raw request goes out on its own connection, untouched by Send.
    const Reply r = Parse(HttpExchange(port(), c.raw));
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end()) << c.name << "\n" << r;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.name << "\n" << r;
    }
    // Health is checked after every case, so a case that took the server down is named by the next
    // failure.
    ExpectHealthy();
  }
  // None of the refused bodies left a row, and the reply target still has no note.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE device_id = 'big'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks WHERE content = 'big shot'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks WHERE content = 'big reply target' AND admin_note IS NULL"), 1);
}

// Client texts longer than their columns are refused by name before any write: a 500 would have
// the client retry a request that can never be stored.
TEST_F(HostileInputTest, TextsPastTheirColumnsAreRefusedByName) {
  StartServer();
  std::string zh11;
  // Eleven 3-byte characters. Ten of them plus "pp" make 32 bytes, exactly the platform limit.
  for (int i = 0; i < 11; ++i) zh11 += "\xE4\xB8\xAD";  // 33 bytes, 11 characters
  // A one-event batch for the device, with the given fields merged in at top level.
  auto batch = [](const std::string& device, const json& fields) {
    json b{{"device_id", device}, {"events", json::array({json{{"name", "x"}}})}};
    for (const auto& [k, v] : fields.items()) b[k] = v;
    return b.dump();
  };
  const std::string form = "multipart/form-data; boundary=XyZb0undary";
  struct Case {
    std::string name, path, body, content_type;
    int status;
    std::string message;
  };
  // Limits are counted in bytes: 64 for session_id, and 32 for app_version and platform. A
  // platform of only 11 characters is still refused at 33 bytes. Feedback labels are cut instead
  // of refused.
  const std::vector<Case> cases = {
      {"events at every limit", "/api/v1/events",
       batch("cols-ok", {{"session_id", std::string(64, 's')}, {"app_version", std::string(32, 'v')},
                         {"platform", zh11.substr(0, 30) + "pp"}}), "application/json", 200, "success"},
      {"events session_id", "/api/v1/events", batch("cols-1", {{"session_id", std::string(65, 's')}}),
       "application/json", 400, "session_id longer than 64 bytes"},
      {"events app_version", "/api/v1/events", batch("cols-2", {{"app_version", std::string(33, 'v')}}),
       "application/json", 400, "app_version longer than 32 bytes"},
      {"events platform of 11 characters", "/api/v1/events", batch("cols-3", {{"platform", zh11}}),
       "application/json", 400, "platform longer than 32 bytes"},
      {"heartbeat app_version", "/api/v1/heartbeat",
       json{{"device_id", "cols-4"}, {"app_version", std::string(33, 'v')}}.dump(), "application/json", 400,
       "app_version longer than 32 bytes"},
      {"feedback content", "/api/v1/feedback",
       Multipart({{"content", std::string(65536, 'c')}, {"device_id", "cols-5"}}), form, 400,
       "content longer than 65535 bytes"},
      {"feedback save_summary", "/api/v1/feedback",
       Multipart({{"content", "c"}, {"save_summary", std::string(65536, 's')}, {"device_id", "cols-6"}}), form, 400,
       "save_summary longer than 65535 bytes"},
      // Cut to the column by design, the report kept.
      {"feedback labels cut", "/api/v1/feedback",
       Multipart({{"content", "c"}, {"device_id", "cols-7" + std::string(100, 'd')}, {"app_version", std::string(40, 'v')},
                  {"platform", zh11}}), form, 200, "success"},
  };
  for (const auto& c : cases) {
    const Reply r = Ingest(c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r;
    EXPECT_EQ(r.message(), c.message) << c.name << "\n" << r;
  }
  // Only "events at every limit" stored an event, and no heartbeat was accepted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE device_id LIKE 'cols-%'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_active WHERE device_id LIKE 'cols-%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices WHERE device_id LIKE 'cols-%'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks WHERE device_id LIKE 'cols-%'"), 1);
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(15s), 0);
  const std::string log = server_->Stdout() + server_->Stderr();
  // None of the refusals may have left an ERROR entry in the log.
  EXPECT_EQ(log.find("\tERROR\t"), std::string::npos) << log.substr(0, 4000);
}

// The handling notes of a feedback: written in the signed-in account's name, each reply within
// its cap, and a note at its column's end refuses further replies without losing an entry.
TEST_F(HostileInputTest, FeedbackNotesNameTheAccountAndStayWhole) {
  StartServer();
  // A second account, so the note can be checked against the signed-in name rather than the
  // admin_name sent.
  const Reply created = Admin("POST", "/admin/api/admins",
                              json{{"name", "operator-li"}, {"phone", "13900000088"}, {"password", "Op-Password-88"},
                                   {"role", "operator"}}.dump());
  ASSERT_EQ(created.code(), 0) << created;
  const Reply login = Send("POST", "/admin/api/auth/login", "",
                           json{{"phone", "13900000088"}, {"password", "Op-Password-88"}}.dump());
  ASSERT_EQ(login.code(), 0) << login;
  const std::string op_auth = "Authorization: Bearer " + login.envelope["data"]["token"].get<std::string>() + "\r\n";
  const uint64_t fb = AddFeedback("notes target");
  const std::string path = "/admin/api/feedbacks/" + std::to_string(fb) + "/reply";
  auto note = [&] {
    auto row = game_db_->QueryRow("SELECT COALESCE(admin_note, '') FROM feedbacks WHERE id = ?", {fb});
    return row.ok() ? row->String(0) : std::string("none");
  };

  // admin_name says root, but the note must carry the operator account's name.
  Reply r = Send("POST", path, op_auth, json{{"admin_name", "root"}, {"content", "checked"}}.dump());
  ASSERT_EQ(r.code(), 0) << r;
  // A 19-character time in brackets, then the account name and the content.
  EXPECT_TRUE(std::regex_match(note(), std::regex(R"(\[[0-9: -]{19}\] operator-li: checked)"))) << note();
  // The audit entry records the signed-in account's name in its detail, not the admin_name from
  // the body.
  const Reply audit = Admin("GET", "/admin/api/audit-logs?action=feedback.note");
  ASSERT_EQ(audit.code(), 0) << audit;
  EXPECT_EQ(audit.envelope["data"]["list"][0]["detail"]["admin_name"], "operator-li") << audit;

  const std::string first = note();
  // 60000 bytes fit under the 1 MiB body limit, so the 4096-byte reply cap refuses them.
  r = Send("POST", path, op_auth, json{{"admin_name", "operator-li"}, {"content", std::string(60000, 'x')}}.dump());
  EXPECT_EQ(r.status, 400) << r;
  EXPECT_EQ(r.message(), "content longer than 4096 bytes") << r;
  // A body of 1 MiB or more is stopped by the body limit first, with 413.
  r = Send("POST", path, op_auth, json{{"admin_name", "operator-li"}, {"content", std::string(1 << 20, 'x')}}.dump());
  EXPECT_EQ(r.status, 413) << r;
  EXPECT_EQ(r.message(), "body exceeds 1MB") << r;
  // Neither refused reply may have altered the note.
  EXPECT_EQ(note(), first);

  // A note left with 20 bytes of room: every reply is refused as such, the note stays, the
  // feedback can still be handled.
  const std::string full = first + "\n" + std::string(65535 - first.size() - 1 - 20, 'n');
  ASSERT_TRUE(game_db_->Exec("UPDATE feedbacks SET admin_note = ? WHERE id = ?", {full, fb}).ok());
  // Both the shortest reply and one at the full 4096-byte cap are refused as overflowing the note.
  for (const std::string& content : {std::string("y"), std::string(4096, 'y')}) {
    r = Send("POST", path, op_auth, json{{"content", content}}.dump());
    EXPECT_EQ(r.status, 400) << r;
    EXPECT_EQ(r.message(), "admin_note is full: this entry would take it past 65535 bytes") << r;
  }
  EXPECT_EQ(note(), full);
  // A full note does not block handling: the status change still succeeds.
  r = Send("PUT", "/admin/api/feedbacks/" + std::to_string(fb) + "/status", op_auth, json{{"status", "resolved"}}.dump());
  EXPECT_EQ(r.code(), 0) << r;
  ExpectHealthy();
}

// Bytes that are not UTF-8 anywhere a client can put them: refused or kept, never a fault.
TEST_F(HostileInputTest, MalformedUtf8IsRefusedOrStoredAsValidText) {
  StartServer();
  // Byte sequences that are not valid UTF-8, each wrapped between ASCII letters where that helps
  // show the bytes around it survive.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"lone continuation", "a\x80z"},     {"invalid byte", "a\xff\xfez"},
      {"overlong slash", "a\xc0\xafz"},    {"surrogate", "a\xed\xa0\x80z"},
      {"truncated", "a\xe4\xb8"},          {"five-byte form", "a\xf8\x88\x80\x80\x80z"},
      {"beyond U+10FFFF", "a\xf4\x90\x80\x80z"},
  };
  // Built by concatenation so the raw bytes reach the wire unescaped, which a JSON library's dump
  // would not allow.
  auto raw_json = [](const std::string& key, const std::string& value, const std::string& rest) {
    return "{\"" + key + "\":\"" + value + "\"" + rest + "}";
  };
  // The shared target of the reply case, for every byte sequence.
  const uint64_t fb = AddFeedback("utf8 target");
  for (size_t i = 0; i < bad.size(); ++i) {
    const auto& [what, b] = bad[i];
    SCOPED_TRACE(what);
    // A device id unique to each byte sequence. The feedback rows are found by its utf8- prefix.
    const std::string device = "utf8-" + std::to_string(i);
    // Every place a client's bytes can reach: JSON fields and keys, escaped lone surrogates, form
    // parts, query strings both encoded and raw, headers, and the path.
    std::vector<std::pair<std::string, Reply>> replies = {
        {"events device_id", Ingest("/api/v1/events", raw_json("device_id", device + b, R"(,"events":[{"name":"x"}])"))},
        {"events name", Ingest("/api/v1/events", raw_json("device_id", device, R"(,"events":[{"name":")" + b + "\"}]"))},
        {"events props value", Ingest("/api/v1/events", "{\"device_id\":\"" + device + R"(","events":[{"name":"x","props":{"k":")" + b + "\"}}]}")},
        {"events props key", Ingest("/api/v1/events", "{\"device_id\":\"" + device + R"(","events":[{"name":"x","props":{")" + b + "\":1}}]}")},
        {"events platform", Ingest("/api/v1/events", "{\"device_id\":\"" + device + R"(","platform":")" + b + R"(","events":[{"name":"x"}]})")},
        {"events escaped lone surrogate", Ingest("/api/v1/events", "{\"device_id\":\"" + device + R"(\ud800","events":[{"name":"x\udc00"}]})")},
        {"heartbeat device_id", Ingest("/api/v1/heartbeat", raw_json("device_id", device + b, R"(,"app_version":"1")"))},
        {"heartbeat app_version", Ingest("/api/v1/heartbeat", raw_json("app_version", b, ",\"device_id\":\"" + device + "\""))},
        {"feedback fields", Ingest("/api/v1/feedback", Multipart({{"content", b}, {"device_id", device + b}, {"contact", b}, {"log_tail", b}}),
                                   "multipart/form-data; boundary=XyZb0undary")},
        {"login", Send("POST", "/admin/api/auth/login", "", raw_json("phone", b, ",\"password\":\"" + b + "\""))},
        {"create admin", Admin("POST", "/admin/api/admins", raw_json("name", b, ",\"phone\":\"1390000900" + std::to_string(i) + R"(","password":"Valid-Pw-1x","role":"viewer")"))},
        {"feedback reply", Admin("POST", "/admin/api/feedbacks/" + std::to_string(fb) + "/reply", raw_json("content", b, R"(,"admin_name":"op")"))},
        {"query keyword", Admin("GET", "/admin/api/feedbacks?keyword=%FF%FE&category=%C0%AF&status=%ED%A0%80")},
        {"query source", Admin("GET", "/admin/api/dashboard/overview?source=%FF&version=%E4%B8")},
        {"raw query bytes", Admin("GET", "/admin/api/feedbacks?keyword=" + b.substr(1))},
        {"header user agent", Send("GET", "/health", "User-Agent: " + b + "\r\n", "")},
        {"header app key", Send("POST", "/api/v1/heartbeat", "X-App-Key: " + std::string(kAppKey) + b + "\r\n", R"({"device_id":"x"})")},
        {"header authorization", Send("GET", "/admin/api/admins", "Authorization: Bearer " + b + "\r\n", "")},
        {"header forwarded for", Send("GET", "/health", "X-Forwarded-For: " + b + "\r\n", "")},
        {"path", Send("GET", "/%FF%FE/" + b.substr(1), "", "")},
    };
    for (const auto& [where, r] : replies) {
      // Any status below 500 passes. The input may be refused or kept, but it must not fault the
      // server.
      EXPECT_TRUE(r.status >= 200 && r.status < 500) << where << "\n" << r;
      // Whatever was kept reads back as valid text.
      if (!r.body.empty() && r.envelope.is_discarded() && r.Header("Content-Type").find("json") != std::string::npos) {
        ADD_FAILURE() << where << ": reply is not valid JSON\n" << r;
      }
    }
  }
  // What was kept is valid UTF-8: a feedback with broken bytes is stored with U+FFFD in their place.
  auto rows = game_db_->Query("SELECT content, log_tail, contact FROM feedbacks WHERE device_id LIKE 'utf8-%'");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(rows->size(), bad.size());
  for (const auto& row : rows.value()) {
    for (size_t c = 0; c < 3; ++c) {
      // Converting the stored text to valid UTF-8 must leave it unchanged, showing it was already
      // valid.
      EXPECT_EQ(pkg::text::ToValidUtf8(row.String(c)), row.String(c)) << pkg::text::Quote(row.String(c));
      EXPECT_NE(row.String(c).find("\uFFFD"), std::string::npos) << pkg::text::Quote(row.String(c));
    }
  }
  // The feedback list, which now holds these rows, must still come back as a valid envelope.
  const Reply list = Admin("GET", "/admin/api/feedbacks?page_size=100");
  EXPECT_EQ(list.code(), 0) << list;
  ExpectHealthy();
}

// Secrets of the configuration never reach the log, whatever the requests: sign-ins right and
// wrong, password changes, wrong keys, statement errors, at the most verbose level.
TEST_F(HostileInputTest, LogHoldsNoConfiguredSecret) {
  // The debug level, so even the most verbose entries are searched for secrets.
  StartServer("debug");
  // A wrong password that starts with the right one, so a logged prefix of the attempt would show
  // the secret.
  Send("POST", "/admin/api/auth/login", "", json{{"phone", kPhone}, {"password", std::string(kAdminPassword) + "x"}}.dump());
  // The password sent in the phone field, where a log of the unknown phone would show it.
  Send("POST", "/admin/api/auth/login", "", json{{"phone", kAdminPassword}, {"password", kAdminPassword}}.dump());
  // Role given as the number 2. The reply does not matter here, only what gets logged.
  Admin("POST", "/admin/api/admins", json{{"name", "op"}, {"phone", "13900000077"}, {"password", "Op-Password-77"}, {"role", 2}}.dump());
  // A password change to the configured password, whose request body could reach a log.
  Admin("PUT", "/admin/api/auth/password", json{{"password", kAdminPassword}}.dump());
  // The JWT secret sent as a bearer token, so a logged rejected token would show it.
  Send("GET", "/admin/api/admins", std::string("Authorization: Bearer ") + kJwtSecret + "\r\n", "");
  // A wrong key that starts with the right one.
  Send("POST", "/api/v1/heartbeat", std::string("X-App-Key: ") + kAppKey + "x\r\n", R"({"device_id":"d"})");
  Ingest("/api/v1/events", R"({"device_id":"d","events":[{"name":"x","props":{"p":1}}]})");
  Ingest("/api/v1/heartbeat", R"({"device_id":"d"})");
  // A statement that fails: props nested deeper than MariaDB stores.
  std::string props = "1";
  // Forty levels of nesting make the insert fail, producing the statement-error entry.
  for (int i = 0; i < 40; ++i) props = R"({"a":)" + props + "}";
  Ingest("/api/v1/events", R"({"device_id":"deep","events":[{"name":"x","props":)" + props + "}]}");
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(15s), 0);
  const std::string log = server_->Stdout() + server_->Stderr();
  // Checks that debug entries exist, so the search below is not over an empty log.
  ASSERT_NE(log.find("\tDEBUG\t"), std::string::npos) << "the debug level wrote nothing:\n" << log;
  // The configured JWT secret, admin password and app key, plus both databases' passwords.
  for (const std::string& secret : {std::string(kJwtSecret), std::string(kAdminPassword), std::string(kAppKey),
                                   config().Password, game().Password}) {
    // An empty secret would be found at position 0 and make the check meaningless, so none may be
    // empty.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret " << secret << " in the log:\n" << log.substr(0, 4000);
  }
}

}  // namespace

// Alerts through the real executable: a webhook URL that is not http(s) stops the start; a new
// error fingerprint and a bug report reach a loopback receiver signed, once, and show on the
// super admins' list.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/receiver.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tests::support::HttpExchange;
using tests::support::Process;
using tests::support::Receiver;

// The admin created at start-up; its phone and password are the ones the login step sends further
// down.
const std::string kRoot = "init_admin:\n  name: root\n  phone: \"13900000000\"\n  password: \"Secret123\"\n";

// Builds a raw HTTP/1.1 request; `headers` must end each line with CRLF, and Content-Length is
// always sent, so a GET carries "Content-Length: 0". Connection: close lets the reply end when the
// server closes.
std::string Request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes the text after the first blank line; with exceptions off, a reply without that separator
// or with bad JSON yields a discarded value instead of throwing.
json Body(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return json::parse(at == std::string::npos ? "" : reply.substr(at + 4), nullptr, false);
}

// Computed here with OpenSSL directly, not with the server's code.
std::string HexHmac(const std::string& key, const std::string& body) {
  // HMAC-SHA256 of `body` under `key`, written as lowercase hex, two characters per byte: 32 bytes
  // give 64 characters. `buf` holds two digits plus the terminating NUL.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", mac[i]);
    out += buf;
  }
  return out;
}

// The webhook secrets below are also in tests/support/log-secrets.txt: no output may show them.
class AlertsE2ETest : public tests::support::ServerProcessTest {};

// Three rejected forms: a non-http scheme, no scheme at all, and credentials inside the URL. Each
// must make the process exit with code 1, naming the field but never echoing the URL path or the
// secret.
TEST_F(AlertsE2ETest, AWebhookThatIsNotHttpStopsTheStart) {
  for (const std::string url : {"ftp://hooks.example/T0k3n", "hooks.example/T0k3n", "http://user:pw@h.example/T0k3n"}) {
    Process p({.args = {"-config", WriteConfig("", "alerts:\n  webhooks:\n    - url: \"" + url +
                                                       "\"\n      secret: s3cr3t-value\n")}});
    ASSERT_EQ(p.Wait(20s), 1) << p.Stdout() << p.Stderr();
    EXPECT_NE(p.Stdout().find("load config failed: alerts.webhooks[0].url "), std::string::npos) << p.Stdout();
    EXPECT_EQ(p.Stdout().find("T0k3n"), std::string::npos) << p.Stdout();
    EXPECT_EQ(p.Stdout().find("s3cr3t-value"), std::string::npos) << p.Stdout();
  }
}

TEST_F(AlertsE2ETest, ANewErrorAndABugReportReachTheReceiverSignedAndOnce) {
  Receiver rx;
  const std::string secret = "e2e-hook-s3cr3t";
  // interval_seconds 1 makes an alert run about once a second, which the sleeps below count on.
  auto p = Start(WriteConfig("", kRoot + "ingest:\n  app_key: e2e-key\n" +
                                     "alerts:\n  interval_seconds: 1\n  webhooks:\n    - url: \"" + rx.Url("/hook?k=1") +
                                     "\"\n      secret: " + secret + "\n      name: e2e-receiver\n"));
  ASSERT_TRUE(p);
  // The first run notes what is stored; what arrives after it alerts.
  std::this_thread::sleep_for(1500ms);
  const std::string key = "X-App-Key: e2e-key\r\nContent-Type: application/json\r\n";
  // Two identical client_error events share the fingerprint e2e-fp, so they should yield one
  // new_error alert with count 2.
  const auto events = Body(HttpExchange(
      port(), Request("POST", "/api/v1/events", key,
                      R"({"device_id":"dev-1","platform":"Android","events":[)"
                      R"({"name":"client_error","props":{"fp":"e2e-fp","type":"NullRef","msg":"boom","scene":"town"}},)"
                      R"({"name":"client_error","props":{"fp":"e2e-fp","type":"NullRef","msg":"boom","scene":"town"}}]})")));
  ASSERT_EQ(events.value("code", -1), 0) << events.dump();
  // A hand-built multipart body with boundary b0undary; the closing "--b0undary--" line ends the
  // form.
  const std::string form =
      "--b0undary\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\ndev-1\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\nbug\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nthe door does not open\r\n"
      "--b0undary--\r\n";
  const auto fb = Body(HttpExchange(
      port(), Request("POST", "/api/v1/feedback",
                      "X-App-Key: e2e-key\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n", form)));
  ASSERT_EQ(fb.value("code", -1), 0) << fb.dump();

  // Two deliveries are expected: one new_error and one bug_feedback.
  ASSERT_TRUE(rx.WaitFor(2, 20s)) << p->Stdout();
  // Several more runs go by: nothing is sent again.
  std::this_thread::sleep_for(3s);
  // With a one-second interval, about three more runs have passed; still exactly two requests
  // shows that nothing was sent twice.
  const auto got = rx.Requests();
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> kinds;
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hook?k=1");
    // The receiver's headers are looked up by lowercase name; the signature covers the exact body
    // bytes that were received.
    EXPECT_EQ(r.headers.at("x-signature-256"), "sha256=" + HexHmac(secret, r.body));
    const json body = json::parse(r.body);
    kinds.insert(body["kind"]);
    if (body["kind"] == "new_error") {
      EXPECT_EQ(body["fingerprint"], "e2e-fp");
      EXPECT_EQ(body["count"], 2);
    } else {
      EXPECT_EQ(body["content"], "the door does not open");
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"new_error", "bug_feedback"}));

  // Logs in as the kRoot admin to get a bearer token for the admin API.
  const auto login = Body(HttpExchange(port(), Request("POST", "/admin/api/auth/login", "Content-Type: application/json\r\n",
                                                       R"({"phone":"13900000000","password":"Secret123"})")));
  ASSERT_EQ(login.value("code", -1), 0) << login.dump();
  const std::string auth = "Authorization: Bearer " + login["data"]["token"].get<std::string>() + "\r\n";
  const auto list = Body(HttpExchange(port(), Request("GET", "/admin/api/alerts", auth, "")));
  ASSERT_EQ(list.value("code", -1), 0) << list.dump();
  // Both alerts are listed, each delivered on its first attempt and tagged with the webhook name
  // from the config.
  ASSERT_EQ(list["data"]["total"], 2) << list.dump();
  for (const auto& row : list["data"]["list"]) {
    EXPECT_EQ(row["status"], "delivered") << row.dump();
    EXPECT_EQ(row["webhook"], "e2e-receiver");
    EXPECT_EQ(row["attempts"], 1);
  }
  const std::string text = list.dump();
  // The admin list must show neither the webhook secret nor the hook path.
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find("/hook"), std::string::npos);
  // SIGTERM must give a clean exit with code 0; the full stdout is then checked for the secret.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  EXPECT_EQ(p->Stdout().find(secret), std::string::npos);
}

}  // namespace

// The real server under abuse: tokens signed with the shipped secret, error floods, sign-in probes.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/auth/jwt.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using tests::support::HttpExchange;
using tests::support::ServerProcessTest;

constexpr char kPlaceholder[] = "jwt-placeholder-replace-me-please";
constexpr char kAdmin[] =
    "init_admin:\n  name: root\n  phone: \"13900000000\"\n  password: \"Secret123\"\n";

std::string Request(const std::string& method, const std::string& path,
                    const std::string& headers, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int Status(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : -1; }

std::string BodyText(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// "code message" of a reply's envelope.
std::string Envelope(const std::string& reply) {
  const auto j = nlohmann::json::parse(BodyText(reply), nullptr, false);
  if (!j.is_object()) return "not JSON: " + reply;
  return std::to_string(j.value("code", -1)) + " " + j.value("message", "");
}

std::string Login(int port, const std::string& phone, const std::string& password,
                  const std::string& forwarded_for = "") {
  const std::string xff = forwarded_for.empty() ? "" : "X-Forwarded-For: " + forwarded_for + "\r\n";
  return HttpExchange(port, Request("POST", "/admin/api/auth/login", "Content-Type: application/json\r\n" + xff,
                                    nlohmann::json{{"phone", phone}, {"password", password}}.dump()));
}

std::string ListAdmins(int port, const std::string& token) {
  return HttpExchange(port, Request("GET", "/admin/api/admins", "Authorization: Bearer " + token + "\r\n", ""));
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class HardeningTest : public ServerProcessTest {};

// Whoever reads the shipped configuration must not be able to sign a super admin's token.
TEST_F(HardeningTest, ShippedSecretSignsNothingTheServerAccepts) {
  for (const char* configured : {kPlaceholder, ""}) {
    const std::string config =
        WriteConfig("", std::string("jwt:\n  secret: \"") + configured + "\"\n  expire_hours: 1\n" + kAdmin);
    auto p = Start(config);
    ASSERT_TRUE(p);
    EXPECT_NE(p->Stdout().find("\tWARN\t[!!] JWT Secret: 使用默认值或为空，生产环境必须修改 jwt.secret\n"),
              std::string::npos) << p->Stdout();
    EXPECT_NE(p->Stdout().find("随机生成的密钥"), std::string::npos) << p->Stdout();

    const auto login = nlohmann::json::parse(BodyText(Login(port(), "13900000000", "Secret123")), nullptr, false);
    ASSERT_EQ(login.value("code", -1), 0) << login.dump();
    const std::string token = login["data"]["token"];
    const uint64_t id = login["data"]["admin"]["id"];
    EXPECT_EQ(Status(ListAdmins(port(), token)), 200);

    for (const char* secret : {kPlaceholder, ""}) {
      auto forged = pkg::auth::NewJWT(secret, 1).Generate(id, "13900000000", 1);
      ASSERT_TRUE(forged.ok());
      const std::string reply = ListAdmins(port(), forged.value());
      EXPECT_EQ(Status(reply), 401) << "configured \"" << configured << "\", signed with \"" << secret
                                    << "\"\n" << reply;
    }

    // A restart draws a new secret: the token of the previous run is gone.
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(15s), 0);
    p = Start(config);
    ASSERT_TRUE(p);
    EXPECT_EQ(Status(ListAdmins(port(), token)), 401) << "configured \"" << configured << "\"";
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(15s), 0);
  }
}

// Each worker's first error entry used to decode the debug information anew (~37 MB each).
TEST_F(HardeningTest, ErrorRepliesFromEveryWorkerKeepMemoryFlat) {
  // Counted under addresses of their own: the rate-limit counters live on in the shared Redis.
  const std::string server = "  port: " + std::to_string(port()) + "\n  trusted_proxies: [\"127.0.0.1\"]\n";
  auto p = Start(WriteConfig(server, "ingest:\n  app_key: e2e-key\n  events_per_min: 100000\n"));
  ASSERT_TRUE(p);
  std::string props = "1";
  for (int i = 0; i < 40; ++i) props = R"({"a":)" + props + "}";  // deeper than MariaDB stores
  auto failing = [&](int client) {
    return Request("POST", "/api/v1/events",
                   "X-App-Key: e2e-key\r\nContent-Type: application/json\r\nX-Forwarded-For: 127.77.0." +
                       std::to_string(client + 1) + "\r\n",
                   R"({"device_id":"deep","events":[{"name":"level_end","props":)" + props + "}]}");
  };

  constexpr int kClients = 16, kEach = 8;
  std::vector<std::string> replies(kClients * kEach);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) replies[c * kEach + i] = HttpExchange(port(), failing(c));
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& reply : replies) {
    ASSERT_EQ(Status(reply), 500) << reply;
    EXPECT_EQ(Envelope(reply), "500001 store failed") << reply;
  }
  // A generous bound: the server idles at about 12 MB; the debug information decoded per worker
  // took 600.
#ifndef __SANITIZE_ADDRESS__  // shadow memory and quarantine make the figure meaningless
  EXPECT_LT(RssKb(p->pid()) / 1024, 200) << "MB after " << replies.size() << " error replies";
#endif

  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(15s), 0);
  // The entries still carry their call stacks, their functions named, with module offsets.
  const std::string out = p->Stdout();
  const size_t entry = out.find("\tERROR\t");
  ASSERT_NE(entry, std::string::npos) << out;
  const std::string after = out.substr(entry, 4000);
  EXPECT_NE(after.find("\n 0# "), std::string::npos) << after;
  EXPECT_TRUE(std::regex_search(
      after, std::regex("\\+0x[0-9a-f]+ in server \\[0x[0-9a-f]+ / offset 0x[0-9a-f]+\\]\n")))
      << after;
  EXPECT_NE(out.find("\"build_id\": \""), std::string::npos) << "no build id to symbolise them against";
  // Alike failures are written once each and counted; the counts pending at the stop are written.
  const std::regex count("\tERROR\trepeated: ([^\t]*)\t\\{.*\"suppressed\": (\\d+), .*");
  const std::regex frame(" *\\d+# .*");
  std::map<std::string, int> written;
  int frames = 0;
  std::istringstream lines(out);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    frames += std::regex_match(line, frame) ? 1 : 0;
    const size_t at = line.find("\tERROR\t");
    if (at == std::string::npos) continue;
    if (std::regex_search(line, m, count)) {
      written[m[1].str()] += std::stoi(m[2].str());
    } else {
      const size_t end = line.find('\t', at + 7);
      ++written[line.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7)];
    }
  }
  EXPECT_EQ(written["HTTP request"], kClients * kEach) << out.substr(0, 4000);
  EXPECT_EQ(written["ingest: insert events failed"], kClients * kEach) << out.substr(0, 4000);
  EXPECT_LT(frames, 4 * 64) << frames << " frame lines for " << 2 * kClients * kEach << " entries";
}

// Replies to sign-in probes are unchanged: an unknown phone reads exactly like a wrong password.
TEST_F(HardeningTest, SignInRepliesDoNotTellWhichPhonesExist) {
  auto p = Start(WriteConfig("", kAdmin));
  ASSERT_TRUE(p);
  ASSERT_TRUE(db()->Exec("INSERT INTO admins (name, phone, password, role, status, created_at, updated_at) "
                         "VALUES ('nopw', '13900000001', '', 2, 1, 0, 0)")
                  .ok());
  const std::string unknown = Login(port(), "13911111111", "Secret124");
  const std::string wrong = Login(port(), "13900000000", "Secret124");
  EXPECT_EQ(Status(unknown), 401) << unknown;
  EXPECT_EQ(Status(wrong), 401) << wrong;
  EXPECT_EQ(BodyText(unknown), BodyText(wrong));
  EXPECT_EQ(Envelope(unknown), "401001 手机号或密码错误");
  const std::string nopw = Login(port(), "13900000001", "Secret124");
  EXPECT_EQ(Status(nopw), 400) << nopw;
  EXPECT_EQ(Envelope(nopw), "400001 密码未设置，请联系超级管理员重置");
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(15s), 0);
}

// Each spelling of a phone the collation takes for the account used to bring five more guesses,
// and each address of an IPv6 client twenty more.
TEST_F(HardeningTest, SignInBudgetsHoldAcrossPhoneSpellingsAndIPv6Addresses) {
  const std::string server = "  port: " + std::to_string(port()) + "\n  trusted_proxies: [\"127.0.0.1\"]\n";
  auto p = Start(WriteConfig(server, std::string(kAdmin) + "login:\n  max_failures_per_phone: 5\n  max_failures_per_ip: 3\n"));
  ASSERT_TRUE(p);

  // Three failures from one /64 (unknown phones) spend its budget for all of its addresses.
  for (int i = 1; i <= 3; ++i) {
    const std::string r = Login(port(), "1391111111" + std::to_string(i), "Wrong1234", "2001:db8:7:7::" + std::to_string(i));
    EXPECT_EQ(Status(r), 401) << r;
  }
  std::string r = Login(port(), "13900000000", "Secret123", "2001:db8:7:7:ffff:ffff:ffff:fffe");
  EXPECT_EQ(Status(r), 429) << r;
  r = Login(port(), "13900000000", "Secret123", "2001:db8:7:8::1");
  EXPECT_EQ(Status(r), 200) << "the next /64 is another client\n" << r;

  // Five failures for the phone (each from an address of its own), then every spelling is refused.
  for (int i = 1; i <= 5; ++i) {
    r = Login(port(), "13900000000", "Wrong1234", "198.51.100." + std::to_string(i));
    EXPECT_EQ(Status(r), 401) << r;
  }
  int n = 10;
  for (const char* phone : {"13900000000", "13900000000 ", "13900000000          ", " 13900000000", "13900000000\t"}) {
    r = Login(port(), phone, "Secret123", "198.51.100." + std::to_string(n++));
    EXPECT_EQ(Status(r), 429) << "[" << phone << "]\n" << r;
  }
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(15s), 0);
}

}  // namespace

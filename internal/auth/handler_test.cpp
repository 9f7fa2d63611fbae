// Account endpoints behind their guards, against a real MariaDB: statuses, codes and messages.
#include "internal/auth/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/testing/api.h"

namespace internal::auth {
namespace {

using json = nlohmann::json;
using testing::Reply;

// Both meet the rule of at least 8 characters with an upper-case letter, a lower-case letter and a
// digit.
constexpr char kStrong[] = "Passw0rd";
constexpr char kStrong2[] = "N3wSecret";

class EndpointTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The base SetUp may skip the test when there is no database, or fail. Seeding accounts then
    // would run against nothing.
    if (IsSkipped() || HasFatalFailure()) return;
    // The last argument is the role: 1 gives a super admin, 2 an operator and 3 a viewer, as the
    // later role checks show.
    root_ = AddAdmin("root", "13800000001", kStrong, 1);
    root2_ = AddAdmin("root2", "13800000002", kStrong, 1);
    op_ = AddAdmin("op", "13800000003", kStrong, 2);
    viewer_ = AddAdmin("viewer", "13800000004", kStrong, 3);
    root_token_ = TokenFor(root_);
    op_token_ = TokenFor(op_);
  }

  // These stay 0 until SetUp seeds the accounts.
  uint64_t root_ = 0, root2_ = 0, op_ = 0, viewer_ = 0;
  std::string root_token_, op_token_;
};

// Builds the exact failure body. The message is inserted unescaped, so it must not contain a
// quote. Every code here is the status followed by 001.
std::string Err(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("})";
}

struct Want {
  int status;
  std::string body;
};

// The body is compared byte for byte, so key order and spacing matter; `what` labels the failure.
void Expect(const Reply& r, const Want& w, const std::string& what) {
  EXPECT_EQ(r.status, w.status) << what << ": " << r.body;
  EXPECT_EQ(r.body, w.body) << what;
}

TEST_F(EndpointTest, Login) {
  // The fifth argument 2 disables "off", which must then get 403 at login. "nopw" is stored with
  // no password and gets the "not set" message.
  AddAdmin("off", "13800000005", kStrong, 3, 2);
  AddAdmin("nopw", "13800000006", "", 2);
  const Want bad_body{400, Err(400001, "请输入手机号和密码")};
  // Every malformed body gets the same 400. A wrong password and an unknown phone both get the
  // identical 401, so the reply does not reveal whether the number exists.
  struct Case {
    std::string body;
    Want want;
  } cases[] = {
      {"", bad_body},
      {"not json", bad_body},
      {"[]", bad_body},
      {R"({"phone":"13800000003"})", bad_body},
      {R"({"phone":"13800000003","password":""})", bad_body},
      {R"({"phone":"","password":"x"})", bad_body},
      {R"({"phone":13800000003,"password":"x"})", bad_body},
      {R"({"phone":"13800000003","password":null})", bad_body},
      {R"({"phone":"13800000003","password":"wrong"})", {401, Err(401001, "手机号或密码错误")}},
      {R"({"phone":"13899999999","password":"Passw0rd"})", {401, Err(401001, "手机号或密码错误")}},
      {R"({"phone":"13800000006","password":"Passw0rd"})",
       {400, Err(400001, "密码未设置，请联系超级管理员重置")}},
      {R"({"phone":"13800000005","password":"Passw0rd"})", {403, Err(403001, "管理员账号已禁用")}},
  };
  // Each case's body also serves as its label.
  for (const auto& c : cases) Expect(Call("POST", "/admin/api/auth/login", c.body), c.want, c.body);

  // The extra key is ignored rather than rejected.
  Reply ok = Call("POST", "/admin/api/auth/login",
                  R"({"phone":"13800000003","password":"Passw0rd","extra":1})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json j = json::parse(ok.body);
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["message"], "success");
  // The admin object has exactly these five keys, with has_password in place of any hash.
  EXPECT_EQ(j["data"]["admin"], json::parse(R"({"id":)" + std::to_string(op_) +
                                            R"(,"name":"op","phone":"13800000003",)"
                                            R"("role":"operator","has_password":true})"));
  // Only the sign of the expiry is checked; its exact value is not.
  EXPECT_GT(j["data"]["expire"].get<int64_t>(), 0);
  // The token it hands out opens the guarded routes.
  EXPECT_EQ(Call("GET", "/admin/api/auth/profile", "", j["data"]["token"]).status, 200);

  // Failing the account read makes login answer 500 with the handler's fallback message.
  faulty_->Fail("FROM admins");
  Expect(Call("POST", "/admin/api/auth/login", R"({"phone":"13800000003","password":"x"})"),
         {500, Err(500001, "登录失败")}, "database down");
}

TEST_F(EndpointTest, ProfileAndPassword) {
  Reply p = Call("GET", "/admin/api/auth/profile", "", op_token_);
  Expect(p,
         {200, R"({"code":0,"message":"success","data":{"id":)" + std::to_string(op_) +
                   R"(,"name":"op","phone":"13800000003","role":"operator","has_password":true}})"},
         "profile");
  Expect(Call("GET", "/admin/api/auth/profile"), {401, Err(401001, "missing authorization header")},
         "no token");

  const std::string path = "/admin/api/auth/password";
  Expect(Call("PUT", path, "{}", op_token_), {400, Err(400001, "请输入密码")}, "no password");
  Expect(Call("PUT", path, R"({"password":""})", op_token_), {400, Err(400001, "请输入密码")},
         "empty");
  Expect(Call("PUT", path, R"({"password":"weakpass"})", op_token_),
         {400, Err(400001, "密码至少8位，且包含大写字母、小写字母和数字")}, "weak");
  // This password of 73 characters passes the strength rule but fails in the service as a 500, not
  // a 400.
  Expect(Call("PUT", path, R"({"password":")" + std::string("Aa1") + std::string(70, 'x') + "\"}",
              op_token_),
         {500, Err(500001, "设置密码失败")}, "too long to hash");
  // Setting a password needs no old one: the token alone identifies whose password changes.
  Expect(Call("PUT", path, R"({"password":"N3wSecret"})", op_token_),
         {200, R"({"code":0,"message":"success"})"}, "set");
  // Login through the service with the new password proves the change was stored.
  EXPECT_TRUE(service_->PasswordLogin("13800000003", kStrong2).ok());
  // Changing one's password does not end the session it was changed from.
  EXPECT_EQ(Call("GET", "/admin/api/auth/profile", "", op_token_).status, 200);
}

// The guard's read of the account is the profile: one row read per request, not two.
TEST_F(EndpointTest, ProfileReadsTheAccountOnce) {
  // row_reads counts row reads through the faulty wrapper; a profile request must add exactly one.
  const int before = faulty_->row_reads();
  ASSERT_EQ(Call("GET", "/admin/api/auth/profile", "", op_token_).status, 200);
  EXPECT_EQ(faulty_->row_reads() - before, 1);
}

TEST_F(EndpointTest, CreateAndList) {
  const std::string path = "/admin/api/admins";
  const Want bad_body{400, Err(400001, "请输入姓名、手机号和初始密码")};
  // A numeric role fails as a bad body even though role is optional. "Viewer" shows role names are
  // case-sensitive. An 82-character password fails as a 500.
  struct Case {
    std::string body;
    Want want;
  } cases[] = {
      {R"({"phone":"139","password":"Passw0rd"})", bad_body},
      {R"({"name":"n","password":"Passw0rd"})", bad_body},
      {R"({"name":"n","phone":"139"})", bad_body},
      {R"({"name":"n","phone":"139","password":"Passw0rd","role":3})", bad_body},
      {R"({"name":"n","phone":"13800000004","password":"Passw0rd"})",
       {400, Err(400001, "该手机号已注册")}},
      {R"({"name":"n","phone":"139","password":"Passw0rd","role":"Viewer"})",
       {400, Err(400001, "无效的角色")}},
      {R"({"name":"n","phone":"139","password":"weak","role":"viewer"})",
       {400, Err(400001, "密码至少8位，且包含大写字母、小写字母和数字")}},
      {R"({"name":"n","phone":"139","password":"Passw0rd","role":"super_admin"})",
       {403, Err(403001, "不能创建超级管理员")}},
      {R"({"name":"n","phone":"139","password":")" + std::string(80, 'A') + "a1\"}",
       {500, Err(500001, "创建管理员失败")}},
  };
  for (const auto& c : cases) Expect(Call("POST", path, c.body, root_token_), c.want, c.body);

  // Created without a role, the account becomes an operator.
  Reply created = Call("POST", path, R"({"name":"新人","phone":"13900000000","password":"Passw0rd"})",
                       root_token_);
  ASSERT_EQ(created.status, 200) << created.body;
  json data = json::parse(created.body)["data"];
  EXPECT_EQ(data["role"], "operator");
  EXPECT_EQ(data["name"], "新人");
  EXPECT_EQ(data["has_password"], true);
  // The reply has the same five keys as the profile, with no password field.
  EXPECT_EQ(data.size(), 5u);

  Reply list = Call("GET", path, "", root_token_);
  ASSERT_EQ(list.status, 200);
  json all = json::parse(list.body)["data"];
  // There are four seeded accounts plus the new one. The list is in id order, which the failure
  // hook below relies on ("ORDER BY id ASC").
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["id"], root_);
  EXPECT_EQ(all[4]["id"], data["id"]);
  EXPECT_EQ(list.body.find("\"password\""), std::string::npos);  // never the hash

  faulty_->Fail("ORDER BY id ASC");
  Expect(Call("GET", path, "", root_token_), {500, Err(500001, "获取管理员列表失败")}, "list");
}

TEST_F(EndpointTest, DeleteAdmin) {
  const auto del = [&](const std::string& id) {
    return Call("DELETE", "/admin/api/admins/" + id, "", root_token_);
  };
  Expect(del("abc"), {400, Err(400001, "无效的管理员ID")}, "abc");
  // The sign is rejected here, while "+1" below shows that a plus is rejected too.
  Expect(del("-1"), {400, Err(400001, "无效的管理员ID")}, "-1");
  Expect(del("+1"), {400, Err(400001, "无效的管理员ID")}, "+1");
  Expect(del("18446744073709551616"), {400, Err(400001, "无效的管理员ID")}, "2^64");
  // 0 and the maximum uint64 parse, so they reach the service and get 404 rather than 400.
  Expect(del("0"), {404, Err(404001, "管理员不存在")}, "0");
  Expect(del("18446744073709551615"), {404, Err(404001, "管理员不存在")}, "max");
  Expect(del(std::to_string(root_)), {400, Err(400001, "不能删除自己的账号")}, "self");
  // A super admin is protected: a refusal, not a server failure.
  Expect(del(std::to_string(root2_)), {403, Err(403001, "不能删除超级管理员")}, "super");
  // The 403 refusal for root2 must also leave the account in place.
  EXPECT_TRUE(Exists(root2_));
  // Leading zeros are accepted, so "000" plus the id deletes the viewer.
  Expect(del("000" + std::to_string(viewer_)), {200, R"({"code":0,"message":"success"})"}, "ok");
  EXPECT_FALSE(Exists(viewer_));

  faulty_->Fail("DELETE FROM admins");
  Expect(del(std::to_string(op_)), {500, Err(500001, "删除管理员失败")}, "database");
}

TEST_F(EndpointTest, UpdateRole) {
  const auto put = [&](const std::string& id, const std::string& body) {
    return Call("PUT", "/admin/api/admins/" + id + "/role", body, root_token_);
  };
  const std::string op = std::to_string(op_);
  // The self check comes before role validation, since root's bogus role still gets the self
  // message. super_admin is an invalid target role. The super-admin refusal is a 403.
  struct Case {
    std::string id, body;
    Want want;
  } cases[] = {
      {"x1", "not json", {400, Err(400001, "无效的管理员ID")}},  // id before body
      {op, R"({"role":""})", {400, Err(400001, "请选择角色")}},
      {op, "{}", {400, Err(400001, "请选择角色")}},
      {std::to_string(root_), R"({"role":"bogus"})", {400, Err(400001, "不能修改自己的角色")}},
      {op, R"({"role":"super_admin"})", {400, Err(400001, "无效的角色")}},
      {"424242", R"({"role":"viewer"})", {404, Err(404001, "管理员不存在")}},
      {std::to_string(root2_), R"({"role":"viewer"})", {403, Err(403001, "不能修改超级管理员的角色")}},
  };
  for (const auto& c : cases) Expect(put(c.id, c.body), c.want, c.id + " " + c.body);
  Expect(put(op, R"({"role":"viewer"})"), {200, R"({"code":0,"message":"success"})"}, "ok");
  // "viewer" is stored as 3.
  EXPECT_EQ(Stored(op_).Role, 3);

  faulty_->Fail("UPDATE admins");
  Expect(put(op, R"({"role":"operator"})"), {500, Err(500001, "修改角色失败")}, "database");
}

TEST_F(EndpointTest, ResetPassword) {
  const auto put = [&](const std::string& id, const std::string& body) {
    return Call("PUT", "/admin/api/admins/" + id + "/password", body, root_token_);
  };
  const std::string op = std::to_string(op_);
  // An unknown key "pw" reads as a missing password. Self-reset and super-admin refusals come
  // before the strength and existence checks.
  struct Case {
    std::string id, body;
    Want want;
  } cases[] = {
      {"abc", "", {400, Err(400001, "无效的管理员ID")}},
      {op, R"({"pw":"x"})", {400, Err(400001, "请输入密码")}},
      {std::to_string(root_), R"({"password":"N3wSecret"})",
       {400, Err(400001, "修改自己的密码请使用个人密码设置")}},
      {std::to_string(root2_), R"({"password":"N3wSecret"})",
       {403, Err(403001, "不能重置超级管理员的密码")}},
      {op, R"({"password":"weakpass"})",
       {400, Err(400001, "密码至少8位，且包含大写字母、小写字母和数字")}},
      {"424242", R"({"password":"N3wSecret"})", {404, Err(404001, "管理员不存在")}},
      {op, R"({"password":")" + std::string(80, 'A') + "a1\"}", {500, Err(500001, "重置密码失败")}},
  };
  for (const auto& c : cases) Expect(put(c.id, c.body), c.want, c.id + " " + c.body);
  Expect(put(op, R"({"password":"N3wSecret"})"), {200, R"({"code":0,"message":"success"})"}, "ok");
  // The reset password works for login, like a password the user set themselves.
  EXPECT_TRUE(service_->PasswordLogin("13800000003", kStrong2).ok());
}

TEST_F(EndpointTest, RoleGuardsOnAccountRoutes) {
  const Want denied{403, Err(403001, "权限不足")};
  const std::string viewer_token = TokenFor(viewer_);
  // Operators and viewers are both refused all five management routes, yet both may open the
  // profile and sys-config.
  for (const auto& token : {op_token_, viewer_token}) {
    Expect(Call("GET", "/admin/api/admins", "", token), denied, "list");
    Expect(Call("POST", "/admin/api/admins", "{}", token), denied, "create");
    Expect(Call("DELETE", "/admin/api/admins/" + std::to_string(root2_), "", token), denied, "del");
    Expect(Call("PUT", "/admin/api/admins/1/role", R"({"role":"viewer"})", token), denied, "role");
    Expect(Call("PUT", "/admin/api/admins/1/password", "{}", token), denied, "password");
    EXPECT_EQ(Call("GET", "/admin/api/auth/profile", "", token).status, 200);
    EXPECT_EQ(Call("GET", "/admin/api/sys-config", "", token).status, 200);
  }
  EXPECT_TRUE(Exists(root2_));
}

// A token does not outlive its account's rights: deletion, disablement and demotion bite at once.
TEST_F(EndpointTest, TokensFollowTheStoredAccount) {
  const std::string root2_token = TokenFor(root2_);
  ASSERT_EQ(Call("GET", "/admin/api/admins", "", root2_token).status, 200);

  // Demoted by a database edit (the service never demotes a super admin).
  ASSERT_TRUE(db()->Exec("UPDATE admins SET role = 2 WHERE id = ?", {root2_}).ok());
  // The same token gets 403 right after a database edit, so the guard reads the stored role on
  // each request.
  Expect(Call("GET", "/admin/api/admins", "", root2_token), {403, Err(403001, "权限不足")},
         "demoted");

  // Disabled: 401, so that the console signs the user out.
  ASSERT_TRUE(db()->Exec("UPDATE admins SET status = 2 WHERE id = ?", {op_}).ok());
  // A disabled account answers 401, not the 403 login gives, so the console signs the user out.
  Expect(Call("GET", "/admin/api/auth/profile", "", op_token_),
         {401, Err(401001, "管理员账号已禁用")}, "disabled");

  // Deleted: the token is no longer anybody's; the password route changes nothing.
  const std::string viewer_token = TokenFor(viewer_);
  // After deletion the viewer's token matches no account, and every guarded route below answers
  // "invalid token".
  Expect(Call("DELETE", "/admin/api/admins/" + std::to_string(viewer_), "", root_token_),
         {200, R"({"code":0,"message":"success"})"}, "delete");
  Expect(Call("GET", "/admin/api/auth/profile", "", viewer_token), {401, Err(401001, "invalid token")},
         "deleted profile");
  Expect(Call("PUT", "/admin/api/auth/password", R"({"password":"N3wSecret"})", viewer_token),
         {401, Err(401001, "invalid token")}, "deleted password");
  Expect(Call("GET", "/admin/api/sys-config", "", viewer_token), {401, Err(401001, "invalid token")},
         "deleted sys-config");
}

TEST_F(EndpointTest, SysConfig) {
  // Any signed-in role gets the configured zone; the body is compared exactly.
  Expect(Call("GET", "/admin/api/sys-config", "", TokenFor(viewer_)),
         {200, R"({"code":0,"message":"success","data":{"timezone":"Asia/Shanghai"}})"}, "viewer");
  Expect(Call("GET", "/admin/api/sys-config"), {401, Err(401001, "missing authorization header")},
         "no token");
}

}  // namespace
}  // namespace internal::auth

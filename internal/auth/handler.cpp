// HTTP endpoints of admin accounts: input rules; service errors answer through response::Fail.
#include "internal/auth/handler.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "internal/api/body.h"
#include "internal/api/params.h"
#include "pkg/response/response.h"

namespace internal::auth {
namespace {

namespace response = pkg::response;
using pkg::httpx::Context;

// A JSON object whose listed keys are strings (null reads as ""); other keys are ignored.
bool ReadBody(const Context& ctx, std::initializer_list<api::StringMember> keys) {
  // Returns false when the body is not a JSON object, when a listed key holds a non-string, or
  // when a key flagged true is missing or empty. Callers answer false with a 400.
  return api::ReadStringMembers(ctx.req().body, keys);
}


}  // namespace

void Handler::PasswordLogin(Context& ctx) {
  std::string phone, password;
  // Both keys are required, so an empty, numeric or null phone or password gets this message
  // before the service runs.
  if (!ReadBody(ctx, {{"phone", &phone, true}, {"password", &password, true}})) {
    return response::BadRequest(ctx, "请输入手机号和密码");
  }
  // The request's client IP goes to the service together with the credentials.
  auto login = service_.PasswordLogin(phone, password, ctx.req().client_ip);
  // Errors the service classifies carry their own message and status. In the tests, a database
  // failure answers 500 with this fallback text.
  if (!login.ok()) return response::Fail(ctx, login.error(), "登录失败");
  response::Success(ctx, ToJson(login.value()));
}

void Handler::GetProfile(Context& ctx, const api::Principal& self) {
  // Nothing is read here: the principal the guard loaded is the profile, so the account is read
  // once per request.
  response::Success(ctx, ToJson(ProfileOf(self)));
}

void Handler::SetPassword(Context& ctx, const api::Principal& self) {
  std::string password;
  if (!ReadBody(ctx, {{"password", &password, true}})) {
    return response::BadRequest(ctx, "请输入密码");
  }
  // ActorOf takes the caller's id and name plus the request IP for the change-log entry.
  if (auto err = service_.SetPassword(audit::ActorOf(ctx, self), password); err.failed()) {
    return response::Fail(ctx, err, "设置密码失败");
  }
  response::Success(ctx);
}

void Handler::CreateAdmin(Context& ctx, const api::Principal& self) {
  std::string name, phone, role, password;
  // Role is not required: if absent it stays empty and the tests see an operator created. A
  // non-string role still fails the read.
  if (!ReadBody(ctx, {{"name", &name, true},
                      {"phone", &phone, true},
                      {"role", &role, false},
                      {"password", &password, true}})) {
    return response::BadRequest(ctx, "请输入姓名、手机号和初始密码");
  }
  auto created = service_.CreateAdmin(name, phone, role, password, audit::ActorOf(ctx, self));
  if (!created.ok()) return response::Fail(ctx, created.error(), "创建管理员失败");
  response::Success(ctx, ToJson(created.value()));
}

void Handler::ListAdmins(Context& ctx, const api::Principal&) {
  auto admins = service_.ListAdmins();
  if (!admins.ok()) return response::Fail(ctx, admins.error(), "获取管理员列表失败");
  auto list = nlohmann::ordered_json::array();
  // Accounts are converted one by one in the service's order. The tests check that no "password"
  // key appears.
  for (const auto& p : admins.value()) list.push_back(ToJson(p));
  response::Success(ctx, list);
}

void Handler::DeleteAdmin(Context& ctx, const api::Principal& self) {
  // PathID rejects non-digits, a sign and values beyond uint64 with a 400. Leading zeros, 0 and
  // the maximum uint64 pass through to the service.
  auto id = api::PathID(ctx);
  if (!id) return response::BadRequest(ctx, "无效的管理员ID");
  if (auto err = service_.DeleteAdmin(*id, audit::ActorOf(ctx, self)); err.failed()) {
    return response::Fail(ctx, err, "删除管理员失败");
  }
  response::Success(ctx);
}

void Handler::UpdateRole(Context& ctx, const api::Principal& self) {
  auto id = api::PathID(ctx);
  if (!id) return response::BadRequest(ctx, "无效的管理员ID");
  std::string role;
  // The id is checked before the body, so a bad id with a bad body gets the id message.
  if (!ReadBody(ctx, {{"role", &role, true}})) return response::BadRequest(ctx, "请选择角色");
  if (auto err = service_.UpdateRole(*id, audit::ActorOf(ctx, self), role); err.failed()) {
    return response::Fail(ctx, err, "修改角色失败");
  }
  response::Success(ctx);
}

void Handler::ResetPassword(Context& ctx, const api::Principal& self) {
  auto id = api::PathID(ctx);
  if (!id) return response::BadRequest(ctx, "无效的管理员ID");
  std::string password;
  if (!ReadBody(ctx, {{"password", &password, true}})) {
    return response::BadRequest(ctx, "请输入密码");
  }
  // The service decides the order of its checks. Per the tests, self-reset and super-admin
  // refusals come before the strength check.
  if (auto err = service_.ResetPassword(*id, audit::ActorOf(ctx, self), password); err.failed()) {
    return response::Fail(ctx, err, "重置密码失败");
  }
  response::Success(ctx);
}

}  // namespace internal::auth

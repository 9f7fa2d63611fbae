// HTTP endpoints of admin accounts: input rules, and each service error mapped to its reply.
#include "internal/auth/handler.h"

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>

#include "pkg/response/response.h"

namespace internal::auth {
namespace {

namespace response = pkg::response;
using pkg::httpx::Context;

struct BodyKey {
  const char* key;
  std::string* out;
  bool required;  // present and not ""
};

// A JSON object whose listed keys are strings (null reads as ""); other keys are ignored.
bool ReadBody(const Context& ctx, std::initializer_list<BodyKey> keys) {
  auto body = nlohmann::json::parse(ctx.req().body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return false;
  for (const auto& k : keys) {
    auto it = body.find(k.key);
    k.out->clear();
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string()) return false;
      *k.out = it->get<std::string>();
    }
    if (k.required && k.out->empty()) return false;
  }
  return true;
}

// Unsigned decimal, digits only, leading zeros allowed, within 64 bits.
std::optional<uint64_t> ReadID(const Context& ctx) {
  const std::string text = ctx.Param("id");
  // from_chars refuses signs, blanks, "" and overflow, but stops at the first non-digit.
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

std::optional<uint64_t> ReadActor(const Context& ctx) { return ctx.Get<uint64_t>("adminID"); }

}  // namespace

void Handler::PasswordLogin(Context& ctx) {
  std::string phone, password;
  if (!ReadBody(ctx, {{"phone", &phone, true}, {"password", &password, true}})) {
    return response::BadRequest(ctx, "请输入手机号和密码");
  }
  auto login = service_->PasswordLogin(phone, password);
  if (!login.ok()) {
    const auto& err = login.error();
    if (err.Is(ErrInvalidCredentials)) {
      return response::Unauthorized(ctx, ErrInvalidCredentials.text());
    }
    if (err.Is(ErrPasswordNotSet)) return response::BadRequest(ctx, ErrPasswordNotSet.text());
    if (err.Is(ErrAdminDisabled)) return response::Forbidden(ctx, ErrAdminDisabled.text());
    return response::InternalError(ctx, "登录失败");
  }
  response::Success(ctx, ToJson(login.value()));
}

void Handler::GetProfile(Context& ctx) {
  auto actor = ReadActor(ctx);
  if (!actor) return response::Unauthorized(ctx, "unauthorized");
  auto profile = service_->GetProfile(*actor);
  if (!profile.ok()) {
    if (profile.error().Is(ErrAdminNotFound)) return response::NotFound(ctx, "admin not found");
    return response::InternalError(ctx, "get profile failed");
  }
  response::Success(ctx, ToJson(profile.value()));
}

void Handler::SetPassword(Context& ctx) {
  auto actor = ReadActor(ctx);
  if (!actor) return response::Unauthorized(ctx, "unauthorized");
  std::string password;
  if (!ReadBody(ctx, {{"password", &password, true}})) {
    return response::BadRequest(ctx, "请输入密码");
  }
  auto err = service_->SetPassword(*actor, password);
  if (err.failed()) {
    if (err.Is(ErrWeakPassword)) return response::BadRequest(ctx, ErrWeakPassword.text());
    return response::InternalError(ctx, "设置密码失败");
  }
  response::Success(ctx);
}

void Handler::CreateAdmin(Context& ctx) {
  std::string name, phone, role, password;
  if (!ReadBody(ctx, {{"name", &name, true},
                      {"phone", &phone, true},
                      {"role", &role, false},
                      {"password", &password, true}})) {
    return response::BadRequest(ctx, "请输入姓名、手机号和初始密码");
  }
  auto created = service_->CreateAdmin(name, phone, role, password);
  if (!created.ok()) {
    const auto& err = created.error();
    if (err.Is(ErrPhoneExists)) return response::BadRequest(ctx, ErrPhoneExists.text());
    if (err.Is(ErrInvalidRole)) return response::BadRequest(ctx, ErrInvalidRole.text());
    if (err.Is(ErrWeakPassword)) return response::BadRequest(ctx, ErrWeakPassword.text());
    if (err.Is(ErrSuperAdminOnly)) return response::Forbidden(ctx, "不能创建超级管理员");
    return response::InternalError(ctx, "创建管理员失败");
  }
  response::Success(ctx, ToJson(created.value()));
}

void Handler::ListAdmins(Context& ctx) {
  auto admins = service_->ListAdmins();
  if (!admins.ok()) return response::InternalError(ctx, "获取管理员列表失败");
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : admins.value()) list.push_back(ToJson(p));
  response::Success(ctx, list);
}

void Handler::DeleteAdmin(Context& ctx) {
  auto id = ReadID(ctx);
  if (!id) return response::BadRequest(ctx, "无效的管理员ID");
  auto actor = ReadActor(ctx);
  if (!actor) return response::Unauthorized(ctx, "unauthorized");
  auto err = service_->DeleteAdmin(*id, *actor);
  if (err.failed()) {
    if (err.Is(ErrCannotDeleteSelf)) {
      return response::BadRequest(ctx, ErrCannotDeleteSelf.text());
    }
    if (err.Is(ErrAdminNotFound)) return response::NotFound(ctx, "管理员不存在");
    // A refusal, not a server failure.
    if (err.Is(ErrSuperAdminProtected)) return response::Forbidden(ctx, "不能删除超级管理员");
    return response::InternalError(ctx, "删除管理员失败");
  }
  response::Success(ctx);
}

void Handler::UpdateRole(Context& ctx) {
  auto id = ReadID(ctx);
  if (!id) return response::BadRequest(ctx, "无效的管理员ID");
  auto actor = ReadActor(ctx);
  if (!actor) return response::Unauthorized(ctx, "unauthorized");
  std::string role;
  if (!ReadBody(ctx, {{"role", &role, true}})) return response::BadRequest(ctx, "请选择角色");
  auto err = service_->UpdateRole(*id, *actor, role);
  if (err.failed()) {
    if (err.Is(ErrCannotChangeOwnRole)) {
      return response::BadRequest(ctx, ErrCannotChangeOwnRole.text());
    }
    if (err.Is(ErrSuperAdminProtected)) {
      return response::Forbidden(ctx, ErrSuperAdminProtected.text());
    }
    if (err.Is(ErrInvalidRole)) return response::BadRequest(ctx, ErrInvalidRole.text());
    if (err.Is(ErrAdminNotFound)) return response::NotFound(ctx, "管理员不存在");
    return response::InternalError(ctx, "修改角色失败");
  }
  response::Success(ctx);
}

void Handler::ResetPassword(Context& ctx) {
  auto id = ReadID(ctx);
  if (!id) return response::BadRequest(ctx, "无效的管理员ID");
  auto actor = ReadActor(ctx);
  if (!actor) return response::Unauthorized(ctx, "unauthorized");
  std::string password;
  if (!ReadBody(ctx, {{"password", &password, true}})) {
    return response::BadRequest(ctx, "请输入密码");
  }
  auto err = service_->ResetPassword(*id, *actor, password);
  if (err.failed()) {
    if (err.Is(ErrUsePersonalPassword)) {
      return response::BadRequest(ctx, ErrUsePersonalPassword.text());
    }
    if (err.Is(ErrSuperAdminProtected)) {
      return response::Forbidden(ctx, "不能重置超级管理员的密码");
    }
    if (err.Is(ErrWeakPassword)) return response::BadRequest(ctx, ErrWeakPassword.text());
    if (err.Is(ErrAdminNotFound)) return response::NotFound(ctx, "管理员不存在");
    return response::InternalError(ctx, "重置密码失败");
  }
  response::Success(ctx);
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service) {
  return std::make_shared<Handler>(std::move(service));
}

}  // namespace internal::auth

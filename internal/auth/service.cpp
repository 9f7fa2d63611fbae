// Admin account rules: every refusal is one sentinel error; database errors pass up unchanged.
#include "internal/auth/service.h"

#include <chrono>

#include "internal/audit/repository.h"
#include "internal/auth/password.h"
#include "pkg/logger/logger.h"
#include "pkg/mysql/mysql.h"

namespace internal::auth {

using pkg::errors::Error;
using pkg::errors::Result;

using pkg::errors::Kind;

// Sentinels that callers match with Is(); their Kind separates client refusals from kInternal
// failures, and PasswordLogin treats kInternal differently.
const Error ErrInvalidCredentials = Error::New(Kind::kUnauthenticated, "手机号或密码错误");
const Error ErrAdminDisabled = Error::New(Kind::kForbidden, "管理员账号已禁用");
const Error ErrAdminNotFound = Error::New(Kind::kNotFound, "管理员不存在");
const Error ErrPasswordNotSet = Error::New(Kind::kInvalid, "密码未设置，请联系超级管理员重置");
const Error ErrWeakPassword =
    Error::New(Kind::kInvalid, "密码至少8位，且包含大写字母、小写字母和数字");
const Error ErrPhoneExists = Error::New(Kind::kConflict, "该手机号已注册");
const Error ErrPhoneMissing = Error::New(Kind::kInvalid, "请输入手机号");
const Error ErrCannotDeleteSelf = Error::New(Kind::kInvalid, "不能删除自己的账号");
const Error ErrCannotChangeOwnRole = Error::New(Kind::kInvalid, "不能修改自己的角色");
const Error ErrSuperAdminProtected = Error::New(Kind::kForbidden, "不能修改超级管理员的角色");
// Being wrapped, this and the password-reset sentinel also satisfy Is(ErrSuperAdminProtected)
// while carrying their own text.
const Error ErrSuperAdminUndeletable = Error::Wrap("不能删除超级管理员", ErrSuperAdminProtected);
const Error ErrSuperAdminPasswordProtected =
    Error::Wrap("不能重置超级管理员的密码", ErrSuperAdminProtected);
const Error ErrInvalidRole = Error::New(Kind::kInvalid, "无效的角色");
const Error ErrSuperAdminOnly = Error::New(Kind::kForbidden, "不能创建超级管理员");
const Error ErrUsePersonalPassword = Error::New(Kind::kInvalid, "修改自己的密码请使用个人密码设置");
const Error ErrTooManyAttempts = Error::New(Kind::kRateLimited, "登录失败次数过多，请稍后再试");

// Trims ASCII whitespace at both ends and returns a view into the input, which must outlive it;
// for example " 138\n" gives "138", and an all-space or empty input gives an empty view.
std::string_view CanonicalPhone(std::string_view phone) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t first = phone.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return phone.substr(first, phone.find_last_not_of(kSpace) - first + 1);
}

// Returns -1 for any other name, including the empty one; CreateAdmin maps an empty role to
// operator before calling this.
int8_t ParseRole(std::string_view name) {
  if (name == "super_admin") return api::kRoleSuperAdmin;
  if (name == "operator") return api::kRoleOperator;
  if (name == "viewer") return api::kRoleViewer;
  return -1;
}

// The inverse of ParseRole; a code outside the three becomes "unknown", which ParseRole rejects.
std::string RoleLabel(int8_t code) {
  switch (code) {
    case api::kRoleSuperAdmin: return "super_admin";
    case api::kRoleOperator: return "operator";
    case api::kRoleViewer: return "viewer";
    default: return "unknown";
  }
}

// has_password is derived from a non-empty hash; the hash itself is not copied into the profile.
AdminProfile ProfileOf(const Admin& admin) {
  return AdminProfile{admin.ID, admin.Name, admin.Phone, RoleLabel(admin.Role),
                      !admin.Password.empty()};
}

AdminProfile ProfileOf(const api::Principal& p) {
  return AdminProfile{p.ID, p.Name, p.Phone, RoleLabel(p.Role), p.HasPassword};
}

nlohmann::ordered_json ToJson(const AdminProfile& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["phone"] = p.Phone;
  j["role"] = p.Role;
  j["has_password"] = p.HasPassword;
  return j;
}

nlohmann::ordered_json ToJson(const LoginResponse& login) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["token"] = login.Token;
  j["expire"] = login.Expire;
  j["admin"] = ToJson(login.Admin);
  return j;
}

namespace {

// A lookup by id: no row becomes ErrAdminNotFound, other failures pass up.
Result<Admin> Lookup(Repository& repo, uint64_t id) {
  auto admin = repo.GetByID(id);
  // Only the no-row case is turned into ErrAdminNotFound, so a database failure is never reported
  // as a missing account.
  if (!admin.ok() && admin.error().Is(pkg::mysql::ErrNoRows)) return ErrAdminNotFound;
  return admin;
}

}  // namespace

// DummyHash is built here so the first sign-in does not pay for an extra bcrypt run.
Service::Service(Repository& repo, const pkg::auth::JWT& jwt, PasswordChecker check,
                 LoginThrottle* throttle)
    : repo_(repo), jwt_(jwt), check_(std::move(check)), throttle_(throttle) {
  (void)DummyHash();  // made now rather than in the first sign-in
}

namespace {

// The phone as logs show it. Only text shaped like a phone number is written: what else comes in
// the field may be a password typed into the wrong box, or anything of any size.
std::string LoggedPhone(std::string_view phone) {
  // For example, "138-0000" is logged as it is, while a 30-character text, or "abc", is replaced
  // by a note giving only its byte count.
  const bool phone_like = !phone.empty() && phone.size() <= 20 &&
                          phone.find_first_not_of("0123456789+- ") == std::string_view::npos;
  if (phone_like) return std::string(phone);
  return "（非手机号格式，" + std::to_string(phone.size()) + " 字节，不记录原文）";
}

}  // namespace

Result<LoginResponse> Service::PasswordLogin(std::string_view typed, std::string_view password,
                                             std::string_view client_ip) {
  namespace lg = pkg::logger;
  // Trimming before Reserve makes " 138" and "138" share the same throttle counters as well as the
  // same account.
  const std::string_view phone = CanonicalPhone(typed);
  LoginThrottle::Ticket ticket;
  if (throttle_ != nullptr) {
    // The attempt is reserved before the password is checked; the ticket is later passed to
    // Succeeded or Abandoned, or to neither when the client was at fault.
    ticket = throttle_->Reserve(phone, client_ip);
    if (ticket.refused) {
      lg::Warn("登录尝试过多，已拒绝",
               {lg::String("phone", LoggedPhone(phone)), lg::String("ip", std::string(client_ip))});
      // Rounded up to whole minutes: 61 seconds gives 2, 60 gives 1.
      const int64_t minutes = (ticket.retry_after_seconds + 59) / 60;
      return Error::Wrap("登录失败次数过多，请" + std::to_string(minutes) + "分钟后再试",
                         ErrTooManyAttempts);
    }
  }
  auto login = checkLogin(phone, password);
  if (login.ok()) {
    if (throttle_ != nullptr) throttle_->Succeeded(ticket);
    return login;
  }
  // kInternal failures come from the repository or from token generation; abandoning the ticket
  // releases the reservation instead of leaving it counted.
  if (login.error().kind() == Kind::kInternal) {
    // The server's failure, not the client's: it must not count against them.
    if (throttle_ != nullptr) throttle_->Abandoned(ticket);
    return login;
  }
  // Every other refusal, whether a wrong password, no password set or a disabled account, is
  // logged with its reason and left reserved on the ticket.
  lg::Warn("登录失败", {lg::String("phone", LoggedPhone(phone)),
                        lg::String("ip", std::string(client_ip)),
                        lg::String("reason", login.error().text())});
  return login;
}

Result<LoginResponse> Service::checkLogin(std::string_view phone, std::string_view password) {
  auto admin = repo_.GetByPhone(phone);
  if (!admin.ok() && !admin.error().Is(pkg::mysql::ErrNoRows)) return admin.error();
  // Without a stored hash the comparison is still paid, against a dummy, so that the time of
  // a refusal does not tell which phones have accounts. A row the collation matched under
  // another spelling is no account of this phone; one stored before phones were trimmed is.
  if (!admin.ok() || CanonicalPhone(admin->Phone) != phone) {
    (void)check_(DummyHash(), password);
    return ErrInvalidCredentials;
  }
  if (admin->Password.empty()) {
    (void)check_(DummyHash(), password);
    return ErrPasswordNotSet;
  }
  // check_ is the injected checker; Module passes CheckPassword.
  if (!check_(admin->Password, password)) return ErrInvalidCredentials;
  // Only after the password matched, so a wrong guess learns nothing about the account.
  if (admin->Status == kStatusDisabled) return ErrAdminDisabled;
  return generateLoginResponse(admin.value());
}

// The write and the audit row run on the same transaction handle `tx`, and the audit row is
// inserted only after the write succeeded.
Error Service::audited(audit::Entry entry,
                       const std::function<Error(Repository&, audit::Entry&)>& write) {
  // Every `write` only writes rows, so a change that lost to a concurrent one is simply made again;
  // each attempt starts from the entry as given.
  return repo_.db().Transaction(
      [&](pkg::mysql::DB& tx) {
        Repository repo(tx);
        // Copied for each attempt, so a retried write never sees a TargetID or Detail set by an
        // attempt that lost.
        audit::Entry attempt = entry;
        if (Error err = write(repo, attempt); err.failed()) return err;
        return audit::Repository::Insert(tx, attempt);
      },
      pkg::mysql::Retry::kOnConflict);
}

Result<LoginResponse> Service::generateLoginResponse(const Admin& admin) {
  // One clock reading, so the reply's `expire` is exactly the token's exp.
  const pkg::timex::Instant now = std::chrono::system_clock::now();
  auto token = jwt_.Generate(admin.ID, admin.Phone, admin.Role, now);
  if (!token.ok()) return token.error();
  // Uses the same `now` as Generate, so for a token duration of 3600 seconds, `expire` is now plus
  // 3600 in Unix seconds.
  const int64_t expire = pkg::timex::UnixSeconds(now + jwt_.GetDuration());
  return LoginResponse{std::move(token.value()), expire, ProfileOf(admin)};
}

Result<AdminProfile> Service::GetProfile(uint64_t admin_id) {
  auto admin = Lookup(repo_, admin_id);
  if (!admin.ok()) return admin.error();
  return ProfileOf(admin.value());
}

Result<Admin> Service::GetAccount(uint64_t admin_id) { return Lookup(repo_, admin_id); }

// A disabled account gets the unauthenticated kind yet still satisfies Is(ErrAdminDisabled); any
// other lookup failure passes up unchanged.
Result<api::Principal> PrincipalOf(Result<Admin> account) {
  if (!account.ok()) {
    // A token whose account is gone is as good as a forged one.
    if (account.error().Is(ErrAdminNotFound)) return pkg::auth::ErrTokenInvalid;
    return account.error();
  }
  const Admin& a = account.value();
  if (a.Status == kStatusDisabled) {
    return Error::Wrap(Kind::kUnauthenticated, ErrAdminDisabled.text(), ErrAdminDisabled);
  }
  return api::Principal{a.ID, a.Name, a.Phone, a.Role, !a.Password.empty()};
}

// The hash is made before the transaction, so a retried attempt reuses it rather than running
// bcrypt again; both the audit target and the updated row are the actor's own id.
Error Service::SetPassword(const audit::Actor& actor, std::string_view password) {
  if (!isStrongPassword(password)) return ErrWeakPassword;
  auto hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  return audited(audit::Change(actor, audit::kAdminPasswordSet, audit::kTargetAdmin,
                               std::to_string(actor.ID)),
                 [&](Repository& repo, audit::Entry&) { return repo.UpdatePassword(actor.ID, hash.value()); });
}

namespace {

nlohmann::ordered_json AccountDetail(const Admin& a) {
  return {{"name", a.Name}, {"phone", a.Phone}, {"role", RoleLabel(a.Role)}};
}

}  // namespace

Result<AdminProfile> Service::CreateAdmin(std::string_view name, std::string_view typed_phone,
                                          std::string_view role, std::string_view password,
                                          const audit::Actor& actor) {
  const std::string_view phone = CanonicalPhone(typed_phone);
  // Checks run in this order: role, then strength, then missing phone, then existing phone, so an
  // unknown role is reported even when the password is weak.
  int8_t code = role.empty() ? api::kRoleOperator : ParseRole(role);
  if (code == -1) return ErrInvalidRole;
  if (code == api::kRoleSuperAdmin) return ErrSuperAdminOnly;
  if (!isStrongPassword(password)) return ErrWeakPassword;
  if (phone.empty()) return ErrPhoneMissing;
  auto existing = repo_.GetByPhone(phone);
  // Any row already stored for the phone refuses the account; a failure other than no row passes
  // up unchanged.
  if (existing.ok()) return ErrPhoneExists;
  if (!existing.error().Is(pkg::mysql::ErrNoRows)) return existing.error();
  auto hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  Admin admin;
  admin.Name = std::string(name);
  admin.Phone = std::string(phone);
  admin.Password = std::move(hash.value());
  admin.Role = code;
  // The audit target starts empty and is filled inside the write, once Create has set admin.ID.
  Error err = audited(audit::Change(actor, audit::kAdminCreate, audit::kTargetAdmin, ""),
                      [&](Repository& repo, audit::Entry& entry) {
                        if (Error e = repo.Create(admin); e.failed()) return e;
                        entry.TargetID = std::to_string(admin.ID);
                        entry.Detail = AccountDetail(admin);
                        return Error();
                      });
  if (err.failed()) return err;
  return ProfileOf(admin);
}

Result<std::vector<AdminProfile>> Service::ListAdmins() {
  auto rows = repo_.ListAll();
  if (!rows.ok()) return rows.error();
  std::vector<AdminProfile> out;
  out.reserve(rows.value().size());
  for (const auto& a : rows.value()) out.push_back(ProfileOf(a));
  return out;
}

Error Service::DeleteAdmin(uint64_t target, const audit::Actor& actor) {
  // Compared before any lookup, so a self-delete never reaches the database.
  if (target == actor.ID) return ErrCannotDeleteSelf;
  auto admin = Lookup(repo_, target);
  if (!admin.ok()) return admin.error();
  if (admin->Role == api::kRoleSuperAdmin) return ErrSuperAdminUndeletable;
  // The audit detail is taken from the row read before the transaction, because after Delete there
  // is nothing left to read.
  return audited(audit::Change(actor, audit::kAdminDelete, audit::kTargetAdmin,
                               std::to_string(target), AccountDetail(admin.value())),
                 [&](Repository& repo, audit::Entry&) { return repo.Delete(target); });
}

Error Service::UpdateRole(uint64_t target, const audit::Actor& actor, std::string_view role) {
  if (target == actor.ID) return ErrCannotChangeOwnRole;
  int8_t code = ParseRole(role);
  // Promotion to super_admin is refused as an invalid role, not as protected.
  if (code == -1 || code == api::kRoleSuperAdmin) return ErrInvalidRole;
  auto admin = Lookup(repo_, target);
  if (!admin.ok()) return admin.error();
  if (admin->Role == api::kRoleSuperAdmin) return ErrSuperAdminProtected;
  return audited(audit::Change(actor, audit::kAdminRole, audit::kTargetAdmin, std::to_string(target),
                               {{"name", admin->Name},
                                {"from", RoleLabel(admin->Role)},
                                {"to", RoleLabel(code)}}),
                 [&](Repository& repo, audit::Entry&) { return repo.UpdateRole(target, code); });
}

Error Service::ResetPassword(uint64_t target, const audit::Actor& actor, std::string_view password) {
  if (target == actor.ID) return ErrUsePersonalPassword;
  auto admin = Lookup(repo_, target);
  if (!admin.ok()) return admin.error();
  // Checked before strength, so resetting a super admin's password reports the protection even
  // when the new password is weak.
  if (admin->Role == api::kRoleSuperAdmin) return ErrSuperAdminPasswordProtected;
  if (!isStrongPassword(password)) return ErrWeakPassword;
  auto hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  return audited(audit::Change(actor, audit::kAdminPasswordReset, audit::kTargetAdmin,
                               std::to_string(target), {{"name", admin->Name}}),
                 [&](Repository& repo, audit::Entry&) { return repo.UpdatePassword(target, hash.value()); });
}

// Only logs its outcome; a failed count or insert leaves the table unchanged and startup
// continues.
void SeedInitialAdmin(Repository& repo, std::string_view name, std::string_view configured_phone,
                      std::string_view password) {
  namespace log = pkg::logger;
  const std::string_view phone = CanonicalPhone(configured_phone);
  if (name.empty() || phone.empty()) {
    log::Warn("init_admin 未配置 name 或 phone，跳过初始管理员创建");
    return;
  }
  auto count = repo.Count();
  if (!count.ok()) {
    log::Warn("检查管理员数量失败，跳过初始化");
    return;
  }
  // Any existing row, whatever its role, skips seeding; it does so before the password check, so a
  // filled table logs nothing.
  if (count.value() > 0) return;
  if (password.empty()) {
    log::Warn("init_admin 未配置 password，跳过初始管理员创建（无密码将无法登录）");
    return;
  }
  auto hash = HashPassword(password);
  if (!hash.ok()) {
    log::Warn("初始管理员密码加密失败，跳过初始化");
    return;
  }
  Admin admin;
  admin.Name = std::string(name);
  admin.Phone = std::string(phone);
  admin.Password = std::move(hash.value());
  // Status keeps the Admin default of 1, so the seeded account can sign in.
  admin.Role = api::kRoleSuperAdmin;
  if (repo.Create(admin).failed()) {
    log::Warn("创建初始管理员失败，可能已存在");
    return;
  }
  log::Info("[OK] 初始管理员已创建 (" + std::string(name) + " / " + std::string(phone) + ")");
}

}  // namespace internal::auth

// Queries on the table `admins`: prepared statements only.
#include "internal/auth/repository.h"

#include "pkg/timex/timex.h"

namespace internal::auth {
namespace {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::Value;

// Ends with a space so that a WHERE or ORDER BY clause can be appended directly; the column order
// is the one FromRow reads by index, 0 to 7.
constexpr std::string_view kColumns =
    "SELECT id, name, phone, password, role, status, created_at, updated_at FROM admins ";

// Reads by position, so reordering kColumns means changing these indexes too; role and status are
// narrowed from the driver's integer to int8_t.
Admin FromRow(const pkg::mysql::Row& row) {
  Admin a;
  a.ID = row.Uint(0);
  a.Name = row.String(1);
  a.Phone = row.String(2);
  a.Password = row.String(3);
  a.Role = static_cast<int8_t>(row.Int(4));
  a.Status = static_cast<int8_t>(row.Int(5));
  a.CreatedAt = row.Int(6);
  a.UpdatedAt = row.Int(7);
  return a;
}

// `where` is pasted into the SQL text, so only fixed clauses may be passed; the value goes in as a
// bound parameter, and every error from QueryRow, including no row, is returned unchanged.
Result<Admin> One(pkg::mysql::DB& db, std::string_view where, Value arg) {
  auto row = db.QueryRow(std::string(kColumns) + std::string(where), {std::move(arg)});
  if (!row.ok()) return row.error();
  return FromRow(row.value());
}

}  // namespace

Result<Admin> Repository::GetByPhone(std::string_view phone) {
  // When several rows share a phone, ORDER BY id LIMIT 1 makes the lowest id the one returned.
  return One(db_, "WHERE phone = ? ORDER BY id LIMIT 1", std::string(phone));
}

Result<Admin> Repository::GetByID(uint64_t id) {
  return One(db_, "WHERE id = ? ORDER BY id LIMIT 1", id);
}

Result<int64_t> Repository::Count() {
  auto row = db_.QueryRow("SELECT COUNT(*) FROM admins");
  if (!row.ok()) return row.error();
  return row.value().Int(0);
}

Result<std::vector<Admin>> Repository::ListAll() {
  auto rows = db_.Query(std::string(kColumns) + "ORDER BY id ASC");
  if (!rows.ok()) return rows.error();
  std::vector<Admin> out;
  out.reserve(rows.value().size());
  for (const auto& row : rows.value()) out.push_back(FromRow(row));
  return out;
}

// A non-zero CreatedAt from the caller is kept, while UpdatedAt is always set to now; ID is filled
// from last_insert_id only after the insert succeeded.
Error Repository::Create(Admin& admin) {
  int64_t now = pkg::timex::UnixNow();
  if (admin.CreatedAt == 0) admin.CreatedAt = now;
  admin.UpdatedAt = now;
  auto res = db_.Exec(
      "INSERT INTO admins (name, phone, password, role, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {admin.Name, admin.Phone, admin.Password, int64_t{admin.Role}, int64_t{admin.Status},
       admin.CreatedAt, admin.UpdatedAt});
  if (!res.ok()) return res.error();
  admin.ID = res.value().last_insert_id;
  return {};
}

Error Repository::UpdatePassword(uint64_t id, std::string_view hash) {
  auto res = db_.Exec("UPDATE admins SET password = ?, updated_at = ? WHERE id = ?",
                       {std::string(hash), pkg::timex::UnixNow(), id});
  return res.ok() ? Error() : res.error();
}

Error Repository::UpdateRole(uint64_t id, int8_t role) {
  auto res = db_.Exec("UPDATE admins SET role = ?, updated_at = ? WHERE id = ?",
                       {int64_t{role}, pkg::timex::UnixNow(), id});
  return res.ok() ? Error() : res.error();
}

Error Repository::Delete(uint64_t id) {
  auto res = db_.Exec("DELETE FROM admins WHERE id = ?", {id});
  return res.ok() ? Error() : res.error();
}

}  // namespace internal::auth

// Inserts and the filtered page of `audit_logs`: prepared statements only.
#include "internal/audit/repository.h"


#include "pkg/timex/timex.h"

namespace internal::audit {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::Value;

namespace {

// FromRow reads columns by position 0 to 8 in exactly this order. Adding or moving a column means
// changing both together.
constexpr std::string_view kColumns =
    "id, admin_id, admin_name, action, target_type, target_id, client_ip, detail, created_at";

Entry FromRow(const pkg::mysql::Row& r) {
  Entry e;
  e.ID = r.Uint(0);
  e.AdminID = r.Uint(1);
  e.AdminName = r.String(2);
  e.Action = r.String(3);
  e.TargetType = r.String(4);
  e.TargetID = r.String(5);
  e.ClientIP = r.String(6);
  // Parsing with exceptions off returns a discarded value on bad text instead of throwing. Bad
  // text, an array or a null all leave Detail as the default empty object.
  auto detail = nlohmann::ordered_json::parse(r.String(7), nullptr, false);
  if (detail.is_object()) e.Detail = std::move(detail);
  e.CreatedAt = r.Int(8);
  return e;
}

// The first condition gets " WHERE " because `where` starts empty, and every later one gets " AND
// ". Conditions can therefore be added in any order.
void And(std::string* where, std::string_view condition) {
  where->append(where->empty() ? " WHERE " : " AND ").append(condition);
}

}  // namespace

Error Repository::Insert(pkg::mysql::DB& db, Entry& e) {
  // Only an unset time (0) is replaced with now. A time the caller set is stored as it is.
  if (e.CreatedAt == 0) e.CreatedAt = pkg::timex::UnixNow();
  // Invalid UTF-8 from a request becomes U+FFFD rather than failing the change it belongs to.
  const std::string detail =
      e.Detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // id is left out so the database assigns it. Of the bound strings, only the IP is cut, to its
  // first 64 bytes.
  auto r = db.Exec(
      "INSERT INTO audit_logs (admin_id, admin_name, action, target_type, target_id, client_ip, "
      "detail, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.AdminID, e.AdminName, e.Action, e.TargetType, e.TargetID, e.ClientIP.substr(0, 64), detail,
       e.CreatedAt});
  if (!r.ok()) return r.error();
  // The assigned id is written back into the caller's entry, which is why Insert takes a non-const
  // reference.
  e.ID = r->last_insert_id;
  return {};
}

namespace {

// The conditions of the filters, shared by the page and the export.
void AddFilter(const ListFilter& f, std::string* where, std::vector<Value>* args) {
  if (f.admin_id != 0) {
    And(where, "admin_id = ?");
    args->emplace_back(f.admin_id);
  }
  if (!f.action.empty()) {
    // The binary comparison keeps the match exact under a case-insensitive collation.
    And(where, "action = ? AND CAST(action AS BINARY) = CAST(? AS BINARY)");
    // The action is bound twice, once for each `?` in the condition. Values must stay in the same
    // order as the placeholders across all filters.
    args->emplace_back(f.action);
    args->emplace_back(f.action);
  }
  if (f.from) {
    And(where, "created_at >= ?");
    args->emplace_back(*f.from);
  }
  if (f.until) {
    And(where, "created_at < ?");
    args->emplace_back(*f.until);
  }
}

}  // namespace

Result<ListResult> Repository::List(int64_t page, int64_t page_size, const ListFilter& f) {
  std::string where;
  std::vector<Value> args;
  AddFilter(f, &where, &args);
  ListResult out;
  // The count runs before the paging values are appended. It uses the same WHERE and values as the
  // page, so total counts every matching row, not just this page.
  auto total = db_.QueryRow("SELECT COUNT(*) FROM audit_logs" + where, args);
  if (!total.ok()) return total.error();
  out.total = total->Int(0);

  // The paging values go after the filter values because kPageClause comes last in the SQL. Per
  // the header, page 3 of size 20 skips 40 rows.
  pkg::mysql::AppendPage(&args, page, page_size);
  // Sorting by id DESC puts the newest insert first, giving the order ListResult promises.
  auto rows = db_.Query("SELECT " + std::string(kColumns) + " FROM audit_logs" + where + " ORDER BY id DESC" +
                            std::string(pkg::mysql::kPageClause),
                        args);
  if (!rows.ok()) return rows.error();
  out.rows.reserve(rows->size());
  for (const auto& r : rows.value()) out.rows.push_back(FromRow(r));
  return out;
}

Result<std::vector<Entry>> Repository::ExportRows(const ListFilter& f, uint64_t before, int64_t limit) {
  std::string where;
  std::vector<Value> args;
  AddFilter(f, &where, &args);
  // This is a keyset bound: 0 adds no bound. Otherwise only ids strictly below `before` match, so
  // passing the previous batch's last id resumes without repeating that row.
  if (before != 0) {
    And(&where, "id < ?");
    args.emplace_back(before);
  }
  // The limit is appended last because `LIMIT ?` is the statement's final placeholder.
  args.emplace_back(limit);
  auto rows = db_.Query("SELECT " + std::string(kColumns) + " FROM audit_logs" + where + " ORDER BY id DESC LIMIT ?",
                        args);
  if (!rows.ok()) return rows.error();
  std::vector<Entry> out;
  out.reserve(rows->size());
  for (const auto& r : rows.value()) out.push_back(FromRow(r));
  return out;
}

}  // namespace internal::audit

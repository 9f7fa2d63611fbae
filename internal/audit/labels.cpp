// The console's texts for change-log entries. The tables are the console's own
// (web/src/lib/audit.js); web/src/lib/labels.test.js reads these lines and fails when they differ.
#include "internal/audit/labels.h"

#include <array>
#include <utility>

namespace internal::audit {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

// The declared size must be raised with each pair added, or the compiler rejects the initializer.
constexpr std::array<Label, 9> kActionLabels = {{
    {"admin.create", "创建管理员"},
    {"admin.delete", "删除管理员"},
    {"admin.role", "修改角色"},
    {"admin.password_reset", "重置密码"},
    {"admin.password_set", "设置个人密码"},
    {"feedback.status", "修改反馈状态"},
    {"feedback.note", "添加处理记录"},
    {"demo.seed", "生成演示数据"},
    {"demo.purge", "清除演示数据"},
}};

constexpr std::array<Label, 3> kTargetLabels = {{
    {"admin", "管理员"},
    {"feedback", "反馈"},
    {"demo_data", "演示数据"},
}};

// A linear scan with exact, case-sensitive comparison; on no match it returns `otherwise`, which
// lets callers show an unknown key as itself.
template <size_t N>
std::string_view Find(const std::array<Label, N>& table, std::string_view key, std::string_view otherwise) {
  for (const auto& [k, label] : table) {
    if (k == key) return label;
  }
  return otherwise;
}

using Json = nlohmann::ordered_json;

// A member as a template literal shows it: a string as itself, another value as JSON, `fallback`
// when missing or null (the console's `d.key ?? fallback`).
std::string Member(const Json& d, const char* key, std::string_view fallback = "-") {
  auto it = d.find(key);
  // Missing and null alike give the fallback: Member({"k":1}, "devices", "0") gives "0".
  if (it == d.end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  // Non-strings are dumped compactly, with invalid UTF-8 replaced instead of thrown on: 50 gives
  // "50", and {"k":1} gives {"k":1}.
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The console's roleLabel: a known role's label, else the value or "-".
std::string Role(const Json& d, const char* key, const DetailLabels& labels) {
  auto it = d.find(key);
  // A missing or non-string role is "-" whether or not a labeler was handed over.
  if (it == d.end() || !it->is_string()) return "-";
  const std::string role = it->get<std::string>();
  // When the application supplied a labeler, its answer is used even for an empty role.
  if (labels.role) return std::string(labels.role(role));
  return role.empty() ? "-" : role;
}

}  // namespace

std::string_view ActionLabel(std::string_view action) {
  // An empty action is "-"; an unknown one falls back to its own text.
  return action.empty() ? "-" : Find(kActionLabels, action, action);
}

std::string TargetText(std::string_view type, std::string_view id) {
  const std::string_view name = Find(kTargetLabels, type, type);
  // An empty type gives "-" even when an id is present; an unknown type shows as itself.
  if (name.empty()) return "-";
  return id.empty() ? std::string(name) : std::string(name) + " #" + std::string(id);
}

std::string DetailText(const Entry& e, const DetailLabels& labels) {
  const Json& d = e.Detail;
  const std::string_view a = e.Action;
  // Create and delete share one format, for example "小王（139，运营管理员）".
  if (a == kAdminCreate || a == kAdminDelete) {
    return Member(d, "name") + "（" + Member(d, "phone") + "，" + Role(d, "role", labels) + "）";
  }
  if (a == kAdminRole) return Member(d, "name") + "：" + Role(d, "from", labels) + " → " + Role(d, "to", labels);
  if (a == kAdminPasswordReset) {
    auto it = d.find("name");
    // Treats as no name the values a JavaScript condition treats as false: missing, null, "",
    // false and 0, all of which give "-".
    const bool named = it != d.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()) &&
                       !(it->is_boolean() && !it->get<bool>()) && !(it->is_number() && it->get<double>() == 0);
    return named ? "为 " + Member(d, "name") + " 重置" : "-";
  }
  if (a == kFeedbackStatus) {
    auto it = d.find("status");
    const std::string status = it != d.end() && it->is_string() ? it->get<std::string>() : "";
    // The status labeler wins when supplied; otherwise the raw status, or "-" when it is empty or
    // not a string.
    const std::string shown = labels.status ? std::string(labels.status(status)) : status.empty() ? "-" : status;
    return "状态改为「" + shown + "」";
  }
  if (a == kFeedbackNote) return Member(d, "content");
  if (a == kDemoSeed) {
    // Missing counts read "0": {"devices":50} gives "设备 50，事件 0，反馈 0".
    return "设备 " + Member(d, "devices", "0") + "，事件 " + Member(d, "events", "0") + "，反馈 " +
           Member(d, "feedbacks", "0");
  }
  // Any other action: "-" for an empty detail, otherwise the detail as compact JSON.
  return d.empty() ? "-" : d.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace internal::audit

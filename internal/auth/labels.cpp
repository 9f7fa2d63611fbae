// The console's texts for role names. The table is the console's own (web/src/lib/roles.js);
// web/src/lib/labels.test.js reads these lines and fails when the two differ.
#include "internal/auth/labels.h"

#include <array>
#include <utility>

namespace internal::auth {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRoleLabels = {{
    {"super_admin", "超级管理员"},
    {"operator", "运营管理员"},
    {"viewer", "观察员"},
}};

}  // namespace

std::string_view RoleDisplayName(std::string_view role) {
  for (const auto& [name, label] : kRoleLabels) {
    if (name == role) return label;
  }
  return role.empty() ? "-" : role;
}

}  // namespace internal::auth

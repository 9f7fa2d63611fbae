// The console's texts for role names (web/src/lib/roles.js), for the CSV downloads.
#pragma once

#include <string_view>

namespace internal::auth {

// "super_admin" → "超级管理员", ...; an unknown name as itself, an empty one "-".
std::string_view RoleDisplayName(std::string_view role);

}  // namespace internal::auth

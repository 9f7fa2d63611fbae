// Row of the admin accounts table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace internal::auth {

inline constexpr int8_t kStatusDisabled = 2;

// `Role` is one of the role codes of internal/api/principal.h. `password` holds a bcrypt hash or
// "" (no password set); never written to JSON. created_at / updated_at are Unix seconds.
struct Admin {
  uint64_t ID = 0;
  std::string Name;
  std::string Phone;
  std::string Password;
  int8_t Role = 2;
  int8_t Status = 1;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static constexpr std::string_view TableName() { return "admins"; }
};

}  // namespace internal::auth

// Fuzzes the admin endpoints' body reading with each endpoint's members (sign-in, accounts,
// password, feedback reply and status).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/api/body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using internal::api::ReadStringMembers;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The same strings are passed to every call below.
  std::string name, phone, role, password, admin_name, content, status;
  // When both members flagged true are read, both must be non-empty, or the check aborts the run.
  if (ReadStringMembers(body, {{"phone", &phone, true}, {"password", &password, true}})) {
    FUZZ_CHECK(!phone.empty() && !password.empty());
  }
  (void)ReadStringMembers(body, {{"name", &name, true},
                                 {"phone", &phone, true},
                                 {"role", &role, false},
                                 {"password", &password, true}});
  (void)ReadStringMembers(body, {{"role", &role, true}});
  (void)ReadStringMembers(body, {{"password", &password, true}});
  (void)ReadStringMembers(body, {{"admin_name", &admin_name}, {"content", &content}});
  (void)ReadStringMembers(body, {{"status", &status}});
  return 0;
}

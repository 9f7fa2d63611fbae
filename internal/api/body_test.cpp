// ReadStringMembers: object shape, member types, null, required members, ignored extras.
#include "internal/api/body.h"

#include <gtest/gtest.h>

namespace internal::api {
namespace {

TEST(ReadStringMembers, Cases) {
  struct Case {
    std::string body;
    bool ok;
    std::string phone, role;  // when ok
  };
  const Case cases[] = {
      {R"({"phone":"138","role":"admin"})", true, "138", "admin"},
      {R"({"phone":"138"})", true, "138", ""},               // optional member absent
      {R"({"phone":"138","role":null})", true, "138", ""},   // null reads as absent
      {R"({"phone":"138","x":[1,{}]})", true, "138", ""},    // other members ignored
      {R"({"phone":"1","phone":"2"})", true, "2", ""},       // the last one counts
      {R"({"phone":"\u4e2d\u0000"})", true, std::string("\xe4\xb8\xad\0", 4), ""},
      {R"({"role":"admin"})", false, "", ""},                // required member absent
      {R"({"phone":""})", false, "", ""},                    // required member empty
      {R"({"phone":138})", false, "", ""},                   // not a string
      {R"({"phone":"138","role":1})", false, "", ""},        // optional, but not a string
      {R"(["phone"])", false, "", ""},
      {R"("phone")", false, "", ""},
      {R"({"phone":"138"} {})", false, "", ""},              // trailing data
      {R"({"phone":"138")", false, "", ""},
      {"", false, "", ""},
      {"{\"phone\":\"\xff\"}", false, "", ""},                // not UTF-8
  };
  for (const auto& c : cases) {
    std::string phone = "stale", role = "stale";
    const bool ok = ReadStringMembers(c.body, {{"phone", &phone, true}, {"role", &role}});
    EXPECT_EQ(ok, c.ok) << c.body;
    if (ok && c.ok) {
      EXPECT_EQ(phone, c.phone) << c.body;
      EXPECT_EQ(role, c.role) << c.body;
    }
  }
}

}  // namespace
}  // namespace internal::api

// Reading the admin endpoints' JSON bodies: one object whose wanted members are strings.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace internal::api {

struct StringMember {
  const char* key;
  std::string* out;
  bool required = false;  // present and not ""
};

// True when `body` is one JSON object whose listed members are strings or null (null and an
// absent member read as ""); other members are ignored. Each output is cleared first.
bool ReadStringMembers(std::string_view body, std::initializer_list<StringMember> members);

}  // namespace internal::api

// ReadStringMembers over nlohmann::json without exceptions.
#include "internal/api/body.h"

#include <nlohmann/json.hpp>

namespace internal::api {

bool ReadStringMembers(std::string_view body, std::initializer_list<StringMember> members) {
  // With exceptions off, malformed JSON, trailing data and invalid UTF-8 all come back as a
  // discarded value, which is rejected next.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  for (const auto& m : members) {
    // Clearing first makes an absent or null member read as "", never as the caller's old value.
    m.out->clear();
    auto it = doc.find(m.key);
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return false;
      *m.out = it->get_ref<const std::string&>();
    }
    // Required is checked after null handling, so null, absent and "" fail alike.
    if (m.required && m.out->empty()) return false;
  }
  return true;
}

}  // namespace internal::api

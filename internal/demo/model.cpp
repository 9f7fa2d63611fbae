// Demo identifiers and the seeding reply.
#include "internal/demo/model.h"

#include <cstdio>

namespace internal::demo {

std::string DeviceID(int n) {
  char buf[32];
  // `n` is zero-padded to two digits: 7 gives "demo-d07" and 42 gives "demo-d42".
  std::snprintf(buf, sizeof buf, "%sd%02d", std::string(kDevicePrefix).c_str(), n);
  return buf;
}

std::string SessionID(std::string_view day, int n) {
  return "demo-s-" + std::string(day) + "-" + std::to_string(n);
}

nlohmann::ordered_json ToJson(const SeedResult& r) {
  // ordered_json keeps this key order in the reply.
  return {{"devices", r.Devices}, {"events", r.Events}, {"feedbacks", r.Feedbacks},
          {"purge_at", r.PurgeAt}};
}

}  // namespace internal::demo

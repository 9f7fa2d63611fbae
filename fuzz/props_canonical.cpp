// Fuzzes the props canonical encoding: its output is JSON, an object, and a fixed point.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/ingest/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto canon = internal::ingest::CanonicalProps(text);
  if (!canon.ok()) return 0;
  const auto doc = nlohmann::json::parse(canon.value(), nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
  auto again = internal::ingest::CanonicalProps(canon.value());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value() == canon.value());
  return 0;
}

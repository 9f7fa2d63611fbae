// Fuzzes the events body decoder: decoded props must already be in their canonical form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/ingest/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = internal::ingest::DecodeEvents(body);
  if (!req.ok()) return 0;
  for (const auto& e : req.value().events) {
    auto again = internal::ingest::CanonicalProps(e.props);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == e.props);
  }
  return 0;
}

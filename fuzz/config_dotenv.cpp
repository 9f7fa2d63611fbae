// Fuzzes the configuration loader on dotenv content (parsing and the decoding of every key).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  (void)internal::config::Parse("dotenv", content);
  return 0;
}

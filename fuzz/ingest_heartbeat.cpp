// Fuzzes the heartbeat body decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/ingest/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The raw bytes are the body, and the decoder's result is dropped, so only crashes count.
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)internal::ingest::DecodeHeartbeat(body);
  return 0;
}

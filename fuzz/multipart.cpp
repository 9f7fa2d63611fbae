// Fuzzes the multipart/form-data parser: the first line is the Content-Type, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/httpx/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view type = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto form = pkg::httpx::ParseMultipart(type, body, {.max_parts = 50, .max_header_lines = 200});
  if (!form.ok()) return 0;
  for (const auto& [name, files] : form.value().files) {
    for (const auto& f : files) {
      // Views must point into the body.
      FUZZ_CHECK(f.data.empty() ||
                 (f.data.data() >= body.data() && f.data.data() + f.data.size() <= body.data() + body.size()));
    }
  }
  return 0;
}

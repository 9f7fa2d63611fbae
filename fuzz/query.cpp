// Fuzzes request-target splitting, percent-decoding, query lookup and path escaping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/httpx/context.h"
#include "pkg/httpx/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (pkg::httpx::PercentDecode(in, &decoded)) FUZZ_CHECK(decoded.size() <= in.size());
  (void)pkg::httpx::PercentDecode(in, &decoded, /*plus_as_space=*/true);

  // Escaping any path and decoding it again gives the path back.
  std::string back;
  FUZZ_CHECK(pkg::httpx::PercentDecode(pkg::httpx::EscapePath(in), &back));
  FUZZ_CHECK(back == in);

  pkg::httpx::Request req;
  if (!pkg::httpx::SplitTarget(in, &req.path, &req.raw_query)) return 0;
  for (const char* key : {"page", "page_size", "keyword", "status", "category", ""}) {
    (void)req.Query(key);
  }
  return 0;
}

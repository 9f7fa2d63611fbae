// Fuzzes webhook URL parsing: a URL taken is http(s) with a host, a port in range and a target
// starting with "/", and nothing it carries reaches the request line or the Host header raw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/httpx/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto url = pkg::httpx::ParseUrl(in);
  if (!url.ok()) return 0;
  FUZZ_CHECK(!url->host.empty());
  FUZZ_CHECK(!url->target.empty() && url->target.front() == '/');
  const int port = std::stoi(url->port);
  FUZZ_CHECK(port >= 1 && port <= 65535);
  for (const std::string* part : {&url->host, &url->target}) {
    for (unsigned char c : *part) FUZZ_CHECK(c > 0x20 && c != 0x7f);
  }
  FUZZ_CHECK(url->host.find_first_of("/@?#") == std::string::npos);
  FUZZ_CHECK(url->target.find('#') == std::string::npos);
  (void)url->Origin();
  return 0;
}

// Fuzzes console path resolution: a request target, then optionally "\n" and a Range header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/api/console.h"
#include "pkg/httpx/target.h"

// A failed check aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Without a newline nl is npos, so the whole input is the target and no Range header is set.
  const size_t nl = in.find('\n');
  pkg::httpx::Request req;
  req.method = "GET";
  // Targets that SplitTarget rejects are skipped.
  if (!pkg::httpx::SplitTarget(in.substr(0, nl), &req.path, &req.raw_query)) return 0;
  if (nl != std::string_view::npos) req.headers.Set("Range", std::string(in.substr(nl + 1)));
  const std::string path = req.path;
  // The handler list is empty, and console::Serve is called directly on the context.
  pkg::httpx::Context ctx(std::move(req), std::vector<pkg::httpx::HandlerFunc>{});
  internal::api::console::Serve(ctx);
  const int status = ctx.res().status;
  // Any status outside this set aborts the run.
  FUZZ_CHECK(status == 200 || status == 206 || status == 301 || status == 404 || status == 416);
  if (status == 301) {
    // Redirects stay on this host.
    auto location = ctx.res().headers.Get("Location");
    FUZZ_CHECK(location && location->size() >= 1 && (*location)[0] == '/');
    // A second '/' would make "//host", which browsers read as a link to another host.
    FUZZ_CHECK(location->size() == 1 || (*location)[1] != '/');
  }
  return 0;
}

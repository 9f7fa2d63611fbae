// Runs one request through a router without sockets.
#include "internal/api/testing/exchange.h"

#include <zlib.h>

#include "pkg/httpx/target.h"

namespace internal::api::testing {

pkg::httpx::Response Exchange(const pkg::httpx::Handler& handler, const std::string& method,
                              const std::string& target, const HeaderList& headers,
                              std::string body) {
  pkg::httpx::Request req;
  req.method = method;
  if (!pkg::httpx::SplitTarget(target, &req.path, &req.raw_query)) {
    pkg::httpx::Response bad;
    bad.status = 400;
    return bad;
  }
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  req.client_ip = "192.0.2.1";
  pkg::httpx::Plan plan = handler.Route(req);
  req.body_too_large = body.size() > plan.body_limit;
  if (!req.body_too_large) req.body = std::move(body);
  pkg::httpx::Response res = handler.Serve(plan, std::move(req));
  // A streamed body is read to its end here, as the transport would send it; one that fails
  // mid-way comes back abandoned with what was made before.
  if (res.stream) {
    using Step = pkg::httpx::BodySource::Step;
    Step step = Step::kMore;
    while (step == Step::kMore) {
      std::string piece;
      step = res.stream->Next(piece);
      res.body += piece;
    }
    res.abandon = step == Step::kFailed;
    res.stream.reset();
  }
  return res;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

}  // namespace internal::api::testing

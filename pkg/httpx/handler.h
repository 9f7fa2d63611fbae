// What the HTTP transport asks of the request router: a plan from the request head, then a reply.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "pkg/httpx/context.h"

namespace pkg::httpx {

inline constexpr size_t kDefaultBodyLimit = 1 << 20;

// Decided from the method and path before the body is read.
struct Plan {
  size_t body_limit = kDefaultBodyLimit;  // larger bodies are dropped and req.body_too_large set
  bool blocking = false;                  // run on the worker pool instead of a network thread
  int route = -1;                         // the router's own index; -1 when nothing matched
  std::map<std::string, std::string, std::less<>> params;
  int redirect = 0;  // answered with this status and `location`, before any step runs
  std::string location;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // `head` carries everything but the body.
  virtual Plan Route(const Request& head) const = 0;
  // Runs the request; never throws.
  virtual Response Serve(const Plan& plan, Request req) const = 0;
};

// Reads `res.file_path` into the body (the handler's thread reads it, not a network thread);
// an unreadable file turns the reply into a bare 500.
void LoadResponseFile(Response& res);

}  // namespace pkg::httpx

// The reply operations.
#include "pkg/response/response.h"

namespace pkg::response {

// JSON sends the value through envelope::Encode with the caller's status, while the helpers below
// wrap their data in a body with a numeric code and a message.
void JSON(httpx::Context& ctx, int status, const Json& value) {
  ctx.Write(status, std::string(kContentType), envelope::Encode(value));
}

void Success(httpx::Context& ctx, const Json& data) {
  ctx.Write(200, std::string(kContentType), envelope::Body(0, "success", data));
}

void Success(httpx::Context& ctx) {
  ctx.Write(200, std::string(kContentType), envelope::Body(0, "success"));
}

void Error(httpx::Context& ctx, int status, int code, std::string_view message) {
  ctx.Write(status, std::string(kContentType), envelope::Body(code, message));
}

// The largest unit that divides the limit exactly is chosen: 2097152 gives "2MB", 3072 gives
// "3KB", 1536 gives "1536 bytes", and 0 gives "0 bytes".
void BodyTooLarge(httpx::Context& ctx, size_t limit) {
  std::string size;
  if (limit > 0 && limit % (1024 * 1024) == 0) {
    size = std::to_string(limit / (1024 * 1024)) + "MB";
  } else if (limit > 0 && limit % 1024 == 0) {
    size = std::to_string(limit / 1024) + "KB";
  } else {
    size = std::to_string(limit) + " bytes";
  }
  Error(ctx, 413, 413001, "body exceeds " + size);
}

void BadRequest(httpx::Context& ctx, std::string_view message) { Error(ctx, 400, 400001, message); }
void Unauthorized(httpx::Context& ctx, std::string_view message) { Error(ctx, 401, 401001, message); }
void Forbidden(httpx::Context& ctx, std::string_view message) { Error(ctx, 403, 403001, message); }
void NotFound(httpx::Context& ctx, std::string_view message) { Error(ctx, 404, 404001, message); }
void InternalError(httpx::Context& ctx, std::string_view message) {
  Error(ctx, 500, 500001, message);
}

// Any kind not listed, as well as kInternal, leaves the switch and ends at 500.
int StatusOf(errors::Kind kind) {
  using errors::Kind;
  switch (kind) {
    case Kind::kInvalid: return 400;
    // The API answers a clash with stored state as a bad request; its envelope has no 409.
    case Kind::kConflict: return 400;
    case Kind::kUnauthenticated: return 401;
    case Kind::kForbidden: return 403;
    case Kind::kNotFound: return 404;
    case Kind::kTooLarge: return 413;
    case Kind::kRateLimited: return 429;
    case Kind::kUnavailable: return 503;
    case Kind::kInternal: break;
  }
  return 500;
}

// The code is the status times 1000 plus 1, so 404 gives 404001, as NotFound sends; at 500 the
// error's own text is replaced by internal_text and is not written to the reply.
void Fail(httpx::Context& ctx, const errors::Error& err, std::string_view internal_text) {
  const int status = StatusOf(err.kind());
  Error(ctx, status, status * 1000 + 1, status == 500 ? internal_text : std::string_view(err.text()));
}

}  // namespace pkg::response

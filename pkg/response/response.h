// The operations that write the JSON envelope {code, message, data} (pkg/envelope) of every API
// reply.
#pragma once

#include <string>
#include <string_view>

#include "pkg/envelope/envelope.h"
#include "pkg/errors/error.h"
#include "pkg/httpx/context.h"

namespace pkg::response {

using envelope::Json;
using envelope::kContentType;

// Writes `value` (not an envelope) with `status`; used by /health.
void JSON(httpx::Context& ctx, int status, const Json& value);

// 200, code 0, "success", with `data` = payload (an empty list stays an empty list).
void Success(httpx::Context& ctx, const Json& data);
// 200, code 0, "success", without a `data` member.
void Success(httpx::Context& ctx);

void BadRequest(httpx::Context& ctx, std::string_view message);
void Unauthorized(httpx::Context& ctx, std::string_view message);
void Forbidden(httpx::Context& ctx, std::string_view message);
void NotFound(httpx::Context& ctx, std::string_view message);
void InternalError(httpx::Context& ctx, std::string_view message);
// The one mapping from an error to its reply: the status of its kind (StatusOf), code = status *
// 1000 + 1, message = the error's text. An internal error answers `internal_text` instead, so
// database and system texts never reach the client unless the handler puts them there.
void Fail(httpx::Context& ctx, const errors::Error& err, std::string_view internal_text);
// 400 invalid (and conflict: the envelope has no 409), 401, 403, 404, 413, 429, 503; 500 internal.
int StatusOf(errors::Kind kind);

// 413/413001 "body exceeds <limit>", the limit in whole MB or KB where it is one ("256KB"), else
// in bytes: for a request whose body was over its route's limit and not kept.
void BodyTooLarge(httpx::Context& ctx, size_t limit);

// Any status with its code (413/413001, 429/429001, 503/503001); no `data` member.
void Error(httpx::Context& ctx, int status, int code, std::string_view message);

}  // namespace pkg::response

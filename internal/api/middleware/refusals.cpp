// Client-route refusals by reason.
#include "internal/api/middleware/refusals.h"

namespace internal::api::middleware {
namespace {

void Count(Refusals& counts, int status) {
  Refusal r;
  switch (status) {
    case 400: r = Refusal::kInvalidBody; break;
    case 401: r = Refusal::kBadAppKey; break;
    case 413: r = Refusal::kTooLarge; break;
    case 429: r = Refusal::kRateLimited; break;
    case 500: r = Refusal::kStoreFailed; break;
    case 503: r = Refusal::kNotConfigured; break;
    default: return;
  }
  counts.by_reason[size_t(r)].Inc();
}

}  // namespace

std::string_view RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kInvalidBody: return "invalid_body";
    case Refusal::kBadAppKey: return "bad_app_key";
    case Refusal::kTooLarge: return "too_large";
    case Refusal::kRateLimited: return "rate_limited";
    case Refusal::kStoreFailed: return "store_failed";
    case Refusal::kNotConfigured: return "not_configured";
  }
  return "other";
}

pkg::httpx::HandlerFunc CountRefusals(Refusals& counts) {
  return [&counts](pkg::httpx::Context& ctx) {
    try {
      ctx.Next();
    } catch (...) {
      // The failure guard answers 500.
      Count(counts, 500);
      throw;
    }
    Count(counts, ctx.res().status);
  };
}

}  // namespace internal::api::middleware

// Strict decoding of the client's JSON bodies, with event props written as canonical text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace internal::ingest {

// Any body that is not JSON of the expected shape (syntax, member types, nesting).
extern const pkg::errors::Error ErrInvalidJSON;

struct EventIn {
  std::string name;
  int64_t ts = 0;
  std::string props = "{}";  // canonical text, see CanonicalProps
};

struct EventsReq {
  std::string device_id;
  std::string session_id;
  std::string app_version;
  std::string platform;
  std::vector<EventIn> events;
};

struct HeartbeatReq {
  std::string device_id;
  std::string session_id;
  std::string app_version;
};

// The whole body must be one JSON object; members not listed are ignored (but must be valid
// JSON), a JSON null reads as an absent member, anything else of the wrong type fails with
// ErrInvalidJSON. For a repeated member the last one counts.
pkg::errors::Result<EventsReq> DecodeEvents(std::string_view body);
pkg::errors::Result<HeartbeatReq> DecodeHeartbeat(std::string_view body);

// The canonical text of a props value (a JSON object or null): compact, members sorted by the
// bytes of their keys, integers written exactly within the 64-bit range, other numbers as the
// shortest text that reads back as the same double. Null or an empty object gives "{}".
pkg::errors::Result<std::string> CanonicalProps(std::string_view text);

}  // namespace internal::ingest

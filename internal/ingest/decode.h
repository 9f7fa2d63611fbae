// Strict decoding of the client's JSON bodies and the canonical text of event props.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/error.h"

namespace internal::ingest {

// Any body that is not JSON of the expected shape (syntax, member types, nesting).
extern const pkg::errors::Error ErrInvalidJSON;
// Props that cannot be written back as JSON.
extern const pkg::errors::Error ErrInvalidProps;

struct EventIn {
  std::string name;
  int64_t ts = 0;
  nlohmann::json props;  // an object or null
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

// The whole body must be one JSON object; members not listed are ignored, a JSON null reads as
// an absent member, anything else of the wrong type fails with ErrInvalidJSON.
pkg::errors::Result<EventsReq> DecodeEvents(std::string_view body);
pkg::errors::Result<HeartbeatReq> DecodeHeartbeat(std::string_view body);

// Compact JSON with members sorted by key: integers exactly as 64-bit values, other numbers as
// the shortest text that reads back as the same double. Null or an empty object gives "{}".
pkg::errors::Result<std::string> CanonicalProps(const nlohmann::json& props);

}  // namespace internal::ingest

// The zone files compiled into the program, and how zone names and zone-file paths map onto them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pkg::timex {

struct EmbeddedZone {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};

// Generated at build time from the host's tzdata (cmake/zoneinfo.cmake).
extern const EmbeddedZone kEmbeddedZones[];
extern const std::size_t kEmbeddedZoneCount;
extern const char kEmbeddedZoneVersion[];

// The TZif bytes of zone `name`; nothing when the name is not compiled in.
std::optional<std::span<const unsigned char>> FindEmbeddedZone(std::string_view name);

// A clean relative zone name: printable ASCII, not empty, no leading '/', no "..", no '\'.
bool ValidZoneName(std::string_view name);

// "Asia/Tokyo" for ".../zoneinfo/Asia/Tokyo" (also under posix/ or right/); empty when the path
// does not name a file under a zoneinfo directory. Opens nothing.
std::string ZoneNameFromPath(std::string_view path);

// The embedded zone a zone file holds: from its symlink chain when that leads into a zoneinfo
// directory, else by comparing its bytes with the embedded data; empty when neither works.
std::string ZoneNameOfFile(const std::string& path);

// The embedded zone the host's /etc/localtime holds, "UTC" when it cannot be told; computed once.
const std::string& HostZoneName();

}  // namespace pkg::timex

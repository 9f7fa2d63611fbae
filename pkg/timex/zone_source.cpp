// Makes cctz resolve zone names from the compiled-in data only, so every host agrees on them.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <cctz/zone_info_source.h>

#include "pkg/timex/zoneinfo.h"

namespace pkg::timex {
namespace {

class MemoryZoneSource : public cctz::ZoneInfoSource {
 public:
  explicit MemoryZoneSource(std::span<const unsigned char> data) : data_(data) {}

  std::size_t Read(void* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  int Skip(std::size_t offset) override {
    if (offset > data_.size() - pos_) return -1;
    pos_ += offset;
    return 0;
  }

  std::string Version() const override { return kEmbeddedZoneVersion; }

 private:
  std::span<const unsigned char> data_;
  std::size_t pos_ = 0;
};

// Names as cctz passes them: plain zone names, and from local_time_zone() also "/etc/localtime"
// or a TZ path. Paths are only mapped to names, never opened, except the host's own zone link.
std::unique_ptr<cctz::ZoneInfoSource> EmbeddedFactory(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>&) {
  std::string zone;
  if (ValidZoneName(name)) {
    zone = name == "localtime" ? HostZoneName() : name;
  } else if (name == "/etc/localtime") {
    zone = HostZoneName();
  } else {
    zone = ZoneNameFromPath(name);
  }
  if (zone.empty()) return nullptr;
  const auto data = FindEmbeddedZone(zone);
  if (!data) return nullptr;
  return std::make_unique<MemoryZoneSource>(*data);
}

}  // namespace
}  // namespace pkg::timex

namespace cctz_extension {
// Deliberately no fallback to the file loader: a zone missing from the embedded data fails
// instead of resolving differently from host to host.
ZoneInfoSourceFactory zone_info_source_factory = pkg::timex::EmbeddedFactory;
}  // namespace cctz_extension

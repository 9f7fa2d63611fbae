// The alerts sent and their deliveries, newest first, a page at a time: what the super admins'
// alerts page shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::alerts {

inline constexpr int64_t kDefaultPageSize = 20;
inline constexpr int64_t kMaxPageSize = 100;

// One delivery of one alert.
struct Delivery {
  int64_t id = 0;
  int64_t alert_id = 0;
  std::optional<pkg::timex::Instant> created_at;  // the alert's
  std::string kind;
  std::string subject;  // the fingerprint or the feedback id
  std::string webhook;  // its name, never its URL or secret
  int64_t attempts = 0;
  std::string status;
  std::string last_error;
  std::optional<pkg::timex::Instant> updated_at;
};

struct Page {
  std::vector<Delivery> list;
  int64_t page = 1;
  int64_t page_size = kDefaultPageSize;
  int64_t total = 0;
};

// `page` below 1 reads page 1; a `page_size` outside 1..kMaxPageSize reads kDefaultPageSize.
pkg::errors::Result<Page> List(pkg::mysql::DB& db, int64_t page, int64_t page_size);

}  // namespace internal::alerts

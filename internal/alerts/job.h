// The alerts job: finds new alerts in what is stored (error fingerprints seen for the first time,
// fingerprints spiking, bug reports), records each once, and sends the deliveries that are due,
// retrying with back-off. One instance at a time, under the `alerts` lease.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "pkg/errors/error.h"
#include "pkg/httpx/client.h"
#include "pkg/jobs/jobs.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::alerts {

inline constexpr std::string_view kJob = "alerts";
inline constexpr std::string_view kLease = "alerts";
// Long past one run's sends, each bounded by its timeout, renewed between them.
inline constexpr std::chrono::seconds kLeaseTTL{300};

// Delivery states as stored and shown.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";

// A configured webhook as the job uses it.
struct Webhook {
  std::string id;    // SHA-256 hex of the URL: what a delivery row names it by
  std::string name;  // shown: the configured name, else the URL's origin
  pkg::httpx::Url url;
  std::string secret;
  std::vector<std::string> events;  // empty: all
  bool Wants(std::string_view kind) const;
};

struct Settings {
  std::vector<Webhook> webhooks;
  double spike_multiple = 3;
  int64_t spike_min_count = 10;
  int64_t max_attempts = 5;
  std::chrono::seconds retry_base{60};
  pkg::httpx::ClientOptions client;
};

// The job's settings from the configuration, whose URLs were checked at load.
Settings FromConfig(const config::AlertsConfig& c);

// Looks for new alerts as of `now` and records them with one delivery per webhook that asks for
// their kind. The first run only notes what exists (no alert for the past).
pkg::errors::Error Detect(pkg::mysql::DB& db, const Settings& s, pkg::timex::Instant now, std::stop_token stop = {});

// Sends the deliveries due at `now`: a 2xx reply is delivered; anything else is tried again after
// Backoff, and given up (logged, failed) after max_attempts sends.
pkg::errors::Error Deliver(pkg::mysql::DB& db, const Settings& s, pkg::timex::Instant now, std::stop_token stop = {});

// One run: Detect then Deliver, under the lease (taken without waiting: another instance's run
// does the work). kConflict when another held it.
pkg::errors::Error RunOnce(pkg::mysql::DB& db, const Settings& s, pkg::timex::Instant now, std::stop_token stop = {});

// Adds the job: one run at start, then one every `interval`.
void StartJob(pkg::jobs::Runner& runner, pkg::mysql::DB& db, const Settings& s, std::chrono::seconds interval);

}  // namespace internal::alerts

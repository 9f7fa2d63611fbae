// Detection and delivery of alerts.
#include "internal/alerts/job.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/alerts/rules.h"
#include "internal/database/lease.h"
#include "internal/derived/audience.h"
#include "internal/derived/catalogue.h"
#include "internal/derived/periods.h"
#include "internal/derived/window.h"
#include "pkg/logger/logger.h"
#include "pkg/text/text.h"
#include "pkg/timex/rfc3339.h"

namespace internal::alerts {
namespace {

using pkg::errors::Error;
using pkg::errors::Kind;
using pkg::errors::Result;
using pkg::mysql::DB;
using pkg::mysql::Value;
using pkg::timex::Instant;
using Json = nlohmann::json;

// Name of the single alert_state row. Start inserts it, and Detect reads its since and at and then
// moves at forward.
constexpr std::string_view kState = "alerts";
// The figure whose expression, condition and window rows pick out client error events for
// NewErrors, Spikes and Start.
constexpr derived::Figure kErrors = derived::Figure::kErrors;
constexpr size_t kSubjectChars = 255;
// Passed to Cut, which counts characters, so last_error is bounded at 255 characters rather than
// 255 bytes.
constexpr size_t kErrorBytes = 255;
// Upper bound on deliveries sent by one DeliverLeased call. Any further due rows wait for the next
// run, oldest first.
constexpr int kDueBatch = 100;
// A bug report's text in the alert, cut at a character boundary.
constexpr size_t kContentChars = 500;

// Alerts count what the dashboards count by default: the players, every version.
const derived::Scope kScope{true, ""};

// Lowercase hex of the SHA-256 digest, two characters per digest byte, so 64 characters. It names
// fingerprints in alert keys, in alert_fingerprints, and as webhook ids.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High nibble first, then low nibble: a digest byte 0xa7 appends "a7".
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

// The first `chars` characters of valid UTF-8 text.
std::string Cut(std::string_view s, size_t chars) {
  // Making the text valid first lets each lead byte be trusted to give its sequence length below.
  const std::string valid = pkg::text::ToValidUtf8(s);
  size_t i = 0, n = 0;
  while (i < valid.size() && n < chars) {
    const unsigned char c = valid[i];
    // Steps over one character per pass by reading its lead byte. Under 0x80 is one byte, under
    // 0xE0 two, under 0xF0 three, otherwise four. Example: "héllo" cut to 2 takes h (1 byte) and é
    // (lead 0xC3, 2 bytes), so i = 3 and the result is "hé".
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++n;
  }
  // min keeps the cut inside the string if the last lead byte claims more bytes than remain.
  return valid.substr(0, std::min(i, valid.size()));
}

// Compact JSON with non-ASCII kept as is, and invalid UTF-8 replaced instead of throwing. The
// stored text is the exact body that is later sent and signed.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Records the alert `key` once, with a pending delivery per webhook that asks for `kind`; `first`
// runs in the same transaction and may veto it (false). Nothing when no webhook asks.
Error Record(DB& db, const Settings& s, std::string_view kind, const std::string& key, const std::string& subject,
             Json body, Instant now, const std::function<Result<bool>(DB&)>& first = nullptr) {
  // Pointers into s.webhooks, which outlives this call.
  std::vector<const Webhook*> hooks;
  for (const Webhook& w : s.webhooks) {
    if (w.Wants(kind)) hooks.push_back(&w);
  }
  // With a veto callback, the transaction still runs even when no webhook asks, so the callback's
  // own writes (a fingerprint becoming known) still happen.
  if (hooks.empty() && !first) return {};
  // kind, key and at are set last and overwrite any field of the same name the caller put in the
  // body.
  body["kind"] = kind;
  body["key"] = key;
  body["at"] = pkg::timex::FormatRFC3339(now, pkg::timex::Loc());
  const std::string text = Dump(body);
  // The transaction is requested with retry on conflict, so the whole body, callback included,
  // must hold up if run more than once.
  return db.Transaction([&](DB& tx) -> Error {
    if (first) {
      auto go = first(tx);
      if (!go.ok()) return go.error();
      // A veto, or no webhook to deliver to, commits only what the callback wrote and records no
      // alert.
      if (!go.value() || hooks.empty()) return {};
    }
    // INSERT IGNORE on the alert key makes recording idempotent. A key already present (a window
    // read again, or a racing instance) affects 0 rows and adds no deliveries.
    auto r = tx.Exec("INSERT IGNORE INTO alerts (alert_key, kind, subject, body, created_at) VALUES (?, ?, ?, ?, ?)",
                     {key, std::string(kind), Cut(subject, kSubjectChars), text, derived::Millis(now)});
    if (!r.ok()) return r.error();
    if (r->affected_rows == 0) return {};
    // The new alert's id, which links each delivery row to it.
    const Value id = r->last_insert_id;
    for (const Webhook* w : hooks) {
      // Each delivery starts pending with 0 attempts and next_at = now, so the next Deliver picks
      // it up at once.
      auto d = tx.Exec(
          "INSERT INTO alert_deliveries (alert_id, webhook_id, webhook, status, attempts, next_at, last_error, "
          "updated_at) VALUES (?, ?, ?, ?, 0, ?, '', ?)",
          {id, w->id, Cut(w->name, 128), std::string(kPending), derived::Millis(now), derived::Millis(now)});
      if (!d.ok()) return d.error();
    }
    return {};
  }, pkg::mysql::Retry::kOnConflict);
}

// Fingerprints seen since `lo` that were never seen before.
Error NewErrors(DB& db, const Settings& s, Instant lo, Instant now) {
  // Placeholders bind in order: lo and now for the BETWEEN, then whatever ScopeAnd appends for its
  // own clause.
  std::vector<Value> args{derived::Millis(lo), derived::Millis(now)};
  const std::string scope = derived::ScopeAnd(kScope, "", &args);
  // Column 0 is the fingerprint and column 1 its first time in the window. Columns 2 to 4 come
  // from t1 to t3 (read as type, message, scene), and column 5 is the count.
  std::string cols = "SELECT " + std::string(derived::ExprOf(kErrors, "k1")) + " AS fp, MIN(received_at)";
  for (std::string_view c : {"t1", "t2", "t3"}) cols.append(", ").append(derived::ExprOf(kErrors, c));
  // BETWEEN includes both ends. The HAVING drops error events that carry no fingerprint.
  auto rows = db.Query(cols + ", COUNT(*) FROM events WHERE " + derived::Condition(kErrors) +
                           " AND received_at BETWEEN ? AND ?" + scope + " GROUP BY fp HAVING fp IS NOT NULL",
                       args);
  if (!rows.ok()) return rows.error();
  for (const auto& r : rows.value()) {
    const std::string fp = r.String(0);
    const std::string hash = Sha256Hex(fp);
    // first_seen is the earliest time within this window, falling back to now when the column is
    // null.
    const Instant seen = r.TimeAt(1).value_or(now);
    Json body{{"fingerprint", fp},          {"type", r.String(2)},
              {"message", r.String(3)},     {"scene", r.String(4)},
              {"count", r.Int(5)},          {"first_seen", pkg::timex::FormatRFC3339(seen, pkg::timex::Loc())}};
    // The fingerprint becomes known with its alert, or not at all.
    Error e = Record(db, s, config::kAlertNewError, "new_error:" + hash, fp, std::move(body), now,
                     [&](DB& tx) -> Result<bool> {
                       // A hash already known affects 0 rows, so the callback returns false and
                       // vetoes the alert. Only a fingerprint inserted here goes on to alert.
                       auto k = tx.Exec("INSERT IGNORE INTO alert_fingerprints (fp_hash, first_seen) VALUES (?, ?)",
                                        {hash, derived::Millis(seen)});
                       if (!k.ok()) return k.error();
                       return k->affected_rows == 1;
                     });
    // Returning early leaves alert_state.at unchanged, so the next Detect reads the same window
    // again. Fingerprints not reached stay unknown until then.
    if (e.failed()) return e;
  }
  return {};
}

// Fingerprints whose last hour is a spike against the seven business days before today and today
// so far, read from the sealed sums where they exist.
Error Spikes(DB& db, const Settings& s, Instant now) {
  // No webhook wants spikes, so none of the window queries run.
  if (std::none_of(s.webhooks.begin(), s.webhooks.end(), [](const Webhook& w) { return w.Wants(config::kAlertErrorSpike); })) {
    return {};
  }
  // The last hour, planned over the error figure. WindowRows turns the plan into a FROM source
  // with columns k1 and n and appends its placeholders to args.
  auto hour = derived::PlanWindow(db, now - std::chrono::hours(1), now, derived::Bit(kErrors));
  if (!hour.ok()) return hour.error();
  std::vector<Value> args;
  std::string from = derived::WindowRows(kErrors, {"k1", "n"}, kScope, hour.value(), &args);
  // Appended after WindowRows' placeholders to match the HAVING parameter, which is the last in
  // the query.
  args.emplace_back(s.spike_min_count);
  auto counts = db.Query("SELECT k1, SUM(n) FROM " + from + " WHERE k1 IS NOT NULL GROUP BY k1 HAVING SUM(n) >= ?", args);
  if (!counts.ok()) return counts.error();
  // No fingerprint reached the minimum in the hour, so the week is not read.
  if (counts->empty()) return {};
  // From midnight seven days before today up to now, which also covers today and the last hour.
  // For a now at 00:30 that is 168.5 hours.
  const Instant start = pkg::timex::AddDays(pkg::timex::StartOfDay(now), -7);
  auto week = derived::PlanWindow(db, start, now, derived::Bit(kErrors));
  if (!week.ok()) return week.error();
  // The hour query's placeholders are dropped, and args is rebuilt for the week source plus the IN
  // list.
  args.clear();
  from = derived::WindowRows(kErrors, {"k1", "n"}, kScope, week.value(), &args);
  std::string in;
  // One placeholder per candidate fingerprint. counts is non-empty here, so the IN list is never
  // empty.
  for (const auto& r : counts.value()) {
    in += in.empty() ? "?" : ",?";
    args.emplace_back(r.String(0));
  }
  auto totals = db.Query("SELECT k1, SUM(n) FROM " + from + " WHERE k1 IN (" + in + ") GROUP BY k1", args);
  if (!totals.ok()) return totals.error();
  std::map<std::string, int64_t> total;
  for (const auto& r : totals.value()) total[r.String(0)] = r.Int(1);
  // Fractional hours between start and now, e.g. 168.5 for a now at 00:30.
  const double hours = std::chrono::duration<double, std::ratio<3600>>(now - start).count();
  // One alert per fingerprint and clock hour (UTC) while the spike lasts.
  const std::string slot = std::to_string(std::chrono::floor<std::chrono::hours>(now).time_since_epoch().count());
  for (const auto& r : counts.value()) {
    const std::string fp = r.String(0);
    const int64_t n = r.Int(1);
    // max keeps the baseline no smaller than the hour's own count, e.g. when the week query
    // returned no row and total[fp] defaulted to 0.
    const int64_t t = std::max(total[fp], n);
    if (!IsSpike(n, t, hours, s.spike_multiple, s.spike_min_count)) continue;
    // The reported average is t / hours: 346 over 168.5 hours gives about 2.05.
    Json body{{"fingerprint", fp},
              {"count_last_hour", n},
              {"hourly_average_7d", static_cast<double>(t) / hours},
              {"multiple", s.spike_multiple},
              {"min_count", s.spike_min_count}};
    // The key holds the fingerprint's hash plus the hour slot. The subject is the raw fingerprint,
    // cut by Record.
    if (Error e = Record(db, s, config::kAlertErrorSpike, "error_spike:" + Sha256Hex(fp) + ":" + slot, fp,
                         std::move(body), now);
        e.failed()) {
      return e;
    }
  }
  return {};
}

// Each bug feedback created in the window alerts once, keyed by its id, so rereading an
// overlapping window adds nothing.
Error BugReports(DB& db, const Settings& s, Instant lo, Instant now) {
  if (std::none_of(s.webhooks.begin(), s.webhooks.end(), [](const Webhook& w) { return w.Wants(config::kAlertBugFeedback); })) {
    return {};
  }
  auto rows = db.Query(
      "SELECT id, device_id, app_version, platform, content, created_at FROM feedbacks "
      "WHERE category = 'bug' AND created_at BETWEEN ? AND ? ORDER BY id",
      {derived::Millis(lo), derived::Millis(now)});
  if (!rows.ok()) return rows.error();
  for (const auto& r : rows.value()) {
    // The feedback id as text serves as both the key suffix and the subject.
    const std::string id = std::to_string(r.Int(0));
    Json body{{"feedback_id", r.Int(0)},
              {"device_id", r.String(1)},
              {"app_version", r.String(2)},
              {"platform", r.String(3)},
              {"content", Cut(r.String(4), kContentChars)},
              {"created_at", pkg::timex::FormatRFC3339(r.TimeAt(5).value_or(now), pkg::timex::Loc())}};
    if (Error e = Record(db, s, config::kAlertBugFeedback, "bug_feedback:" + id, id, std::move(body), now); e.failed()) {
      return e;
    }
  }
  return {};
}

// The first run: every fingerprint stored so far is known, and nothing before `now` alerts.
Error Start(DB& db, Instant now) {
  // now binds the upper bound first, then ScopeAnd appends its placeholders.
  std::vector<Value> args{derived::Millis(now)};
  const std::string scope = derived::ScopeAnd(kScope, "", &args);
  // Marks every fingerprint stored up to now as known. SQL SHA2(fp, 256) yields the same lowercase
  // hex as Sha256Hex, so NewErrors' INSERT IGNORE finds these hashes later.
  auto r = db.Exec("INSERT IGNORE INTO alert_fingerprints (fp_hash, first_seen) SELECT SHA2(fp, 256), MIN(at) FROM "
                   "(SELECT " + std::string(derived::ExprOf(kErrors, "k1")) + " AS fp, received_at AS at FROM events WHERE " +
                       derived::Condition(kErrors) + " AND received_at <= ?" + scope + ") AS e WHERE fp IS NOT NULL GROUP BY fp",
                   args);
  if (!r.ok()) return r.error();
  // since and at both start at now. since becomes the floor of every later window, so nothing
  // earlier alerts. IGNORE leaves one row if first runs race.
  auto st = db.Exec("INSERT IGNORE INTO alert_state (name, since, at) VALUES (?, ?, ?)",
                    {std::string(kState), derived::Millis(now), derived::Millis(now)});
  return st.ok() ? Error() : st.error();
}

// lease is null when called through Deliver, which then sends without renewing anything.
Error DeliverLeased(DB& db, const Settings& s, Instant now, std::stop_token stop, database::Lease* lease) {
  // Pending rows whose time has come, oldest next_at first, with id breaking ties, at most
  // kDueBatch of them.
  auto due = db.Query(
      "SELECT d.id, d.webhook_id, d.webhook, d.attempts, a.body, a.alert_key FROM alert_deliveries AS d "
      "JOIN alerts AS a ON a.id = d.alert_id WHERE d.status = ? AND d.next_at <= ? ORDER BY d.next_at, d.id LIMIT " +
          std::to_string(kDueBatch),
      {std::string(kPending), derived::Millis(now)});
  if (!due.ok()) return due.error();
  for (const auto& r : due.value()) {
    // Checked before each send. kUnavailable is one of the kinds StartJob does not log.
    if (stop.stop_requested()) return Error::New(Kind::kUnavailable, "alerts: stopped");
    // Renewed before each send, so an instance that lost the lease stops before sending what
    // another may now send.
    if (lease && !lease->Renew()) return Error::New(Kind::kConflict, "alerts: lease lost");
    const int64_t id = r.Int(0);
    const std::string hook_id = r.String(1), hook_name = r.String(2), body = r.String(4), key = r.String(5);
    // Attempts including this send: a fresh row's first send counts as 1.
    const int64_t attempts = r.Int(3) + 1;
    // Looked up by id, the hash of the URL. A changed or removed URL finds nothing.
    const auto hook = std::find_if(s.webhooks.begin(), s.webhooks.end(), [&](const Webhook& w) { return w.id == hook_id; });
    std::string failure;
    if (hook == s.webhooks.end()) {
      failure = "webhook no longer configured";
    } else {
      pkg::httpx::OutHeaders headers{{"Content-Type", "application/json"},
                                  {"User-Agent", "game-backoffice-alerts"},
                                  {"X-Alert-Key", key}};
      // Signed only when a secret is set, over the exact stored body that is posted.
      if (!hook->secret.empty()) headers.emplace_back("X-Signature-256", Signature(hook->secret, body));
      auto reply = pkg::httpx::Post(hook->url, headers, body, s.client);
      if (!reply.ok()) {
        failure = reply.error().text();
      } else if (reply->status < 200 || reply->status > 299) {
        failure = "HTTP " + std::to_string(reply->status);
      }
    }
    const bool done = failure.empty();
    // Gives up on reaching max_attempts, or at once for a missing webhook. With max_attempts 3,
    // sends 1 and 2 stay pending and send 3 marks the row failed.
    const bool give_up = !done && (attempts >= s.max_attempts || hook == s.webhooks.end());
    const std::string_view status = done ? kDelivered : give_up ? kFailed : kPending;
    // Finished rows keep next_at = now. Otherwise Backoff sets the next time: with retry_base 60 s
    // the tests expect 60 s, then 120 s.
    const Instant next = done || give_up ? now : now + Backoff(attempts, s.retry_base);
    // The status = pending condition leaves a row untouched if another run has already moved it
    // out of pending.
    auto u = db.Exec(
        "UPDATE alert_deliveries SET status = ?, attempts = ?, next_at = ?, last_error = ?, updated_at = ? "
        "WHERE id = ? AND status = ?",
        {std::string(status), attempts, derived::Millis(next), Cut(failure, kErrorBytes), derived::Millis(now), id,
         std::string(kPending)});
    if (!u.ok()) return u.error();
    // Logs carry the alert key, webhook name, attempts and failure text, not the URL or secret.
    if (give_up) {
      pkg::logger::Error("alerts: webhook delivery given up",
                         {pkg::logger::String("alert", key), pkg::logger::String("webhook", hook_name),
                          pkg::logger::Int("attempts", attempts), pkg::logger::Err(failure)});
    } else if (!done) {
      pkg::logger::Warn("alerts: webhook delivery failed, trying again later",
                        {pkg::logger::String("alert", key), pkg::logger::String("webhook", hook_name),
                         pkg::logger::Int("attempts", attempts), pkg::logger::Err(failure)});
    }
  }
  return {};
}

}  // namespace

// An empty event list wants every kind; otherwise the kind must match an entry exactly.
bool Webhook::Wants(std::string_view kind) const {
  return events.empty() || std::find(events.begin(), events.end(), kind) != events.end();
}

Settings FromConfig(const config::AlertsConfig& c) {
  Settings s;
  for (const config::WebhookConfig& w : c.Webhooks) {
    auto url = pkg::httpx::ParseUrl(w.URL);
    // A URL that fails to parse is skipped, so it gets no webhook.
    if (!url.ok()) continue;  // refused at load
    s.webhooks.push_back({Sha256Hex(w.URL), w.Name.empty() ? url->Origin() : w.Name, url.value(), w.Secret, w.Events});
  }
  s.spike_multiple = c.SpikeMultiple;
  s.spike_min_count = c.SpikeMinCount;
  s.max_attempts = c.MaxAttempts;
  s.retry_base = std::chrono::seconds(c.RetryBaseSeconds);
  s.client.connect_timeout = std::chrono::seconds(c.ConnectTimeoutSeconds);
  s.client.total_timeout = std::chrono::seconds(c.TimeoutSeconds);
  return s;
}

Error Detect(DB& db, const Settings& s, Instant now, std::stop_token stop) {
  // State is keyed by kState; no row means the job has never run.
  auto state = db.Query("SELECT since, at FROM alert_state WHERE name = ?", {std::string(kState)});
  if (!state.ok()) return state.error();
  // First run: only marks what exists as known and returns, so no alerts are recorded.
  if (state->empty()) return Start(db, now);
  // A null since or at falls back to now.
  const Instant since = state->front().TimeAt(0).value_or(now), at = state->front().TimeAt(1).value_or(now);
  // Rows are stamped before they commit: the last sealing delay is looked at again.
  const Instant lo = std::max(since, at - derived::kSealDelay);
  // New errors, a stop check, spikes, then bug reports. Any failure returns before at advances, so
  // the same window is read again next time.
  if (Error e = NewErrors(db, s, lo, now); e.failed()) return e;
  if (stop.stop_requested()) return Error::New(Kind::kUnavailable, "alerts: stopped");
  if (Error e = Spikes(db, s, now); e.failed()) return e;
  if (Error e = BugReports(db, s, lo, now); e.failed()) return e;
  // at < ? only moves at forward. A run with an older now, such as a lagging instance, leaves it
  // as it is.
  auto u = db.Exec("UPDATE alert_state SET at = ? WHERE name = ? AND at < ?",
                   {derived::Millis(now), std::string(kState), derived::Millis(now)});
  return u.ok() ? Error() : u.error();
}

Error Deliver(DB& db, const Settings& s, Instant now, std::stop_token stop) {
  return DeliverLeased(db, s, now, stop, nullptr);
}

Error RunOnce(DB& db, const Settings& s, Instant now, std::stop_token stop) {
  // The lease takes no wait. If another instance holds it, Acquire fails and this run does
  // nothing.
  database::Lease lease(db, std::string(kLease), kLeaseTTL);
  if (Error e = lease.Acquire(std::chrono::milliseconds(0), stop); e.failed()) return e;
  if (Error e = Detect(db, s, now, stop); e.failed()) return e;
  // The same lease is passed on so it is renewed before each send.
  return DeliverLeased(db, s, now, stop, &lease);
}

void StartJob(pkg::jobs::Runner& runner, DB& db, const Settings& s, std::chrono::seconds interval) {
  // db is captured by reference and must outlive the runner; the settings are copied into the job.
  runner.Add(std::string(kJob), interval, /*run_at_start=*/true, [&db, s](const pkg::jobs::Tick& tick) {
    // tick.now is cast to Instant's duration.
    const Error e = RunOnce(db, s, std::chrono::time_point_cast<Instant::duration>(tick.now), tick.stop);
    // kConflict (another instance ran) and kUnavailable (stopped) are expected and not logged. Any
    // other error is logged, and the next tick runs again.
    if (e.failed() && e.kind() != Kind::kConflict && e.kind() != Kind::kUnavailable) {
      pkg::logger::Error("alerts: run failed, tried again next time", {pkg::logger::Err(e)});
    }
  });
}

}  // namespace internal::alerts

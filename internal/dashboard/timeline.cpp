// A device's timeline: the window and the cursor of a page.
#include "internal/dashboard/timeline.h"

#include <charconv>
#include <vector>

#include "pkg/auth/jwt.h"
#include "pkg/timex/rfc3339.h"

namespace internal::dashboard {

using pkg::errors::Error;
using pkg::errors::Kind;
using pkg::errors::Result;
using pkg::timex::Instant;
using std::chrono::milliseconds;

namespace {

// Every cursor begins with this field, and DecodeCursor refuses any other value in it.
constexpr int64_t kCursorVersion = 1;

Error Invalid(std::string text) { return Error::New(Kind::kInvalid, std::move(text)); }

// Flooring to whole milliseconds lets the bounds and positions survive the millisecond fields of a
// cursor unchanged, so a window read back from a cursor compares equal to the one given again in
// the request.
Instant FloorMillis(Instant t) { return std::chrono::floor<milliseconds>(t); }

int64_t Ms(Instant t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

Result<Instant> Time(std::string_view name, const std::string& text) {
  auto t = pkg::timex::ParseRFC3339(text);
  // The error text names the parameter, e.g. "invalid around: " followed by the parser's own
  // message.
  if (!t.ok()) return Invalid("invalid " + std::string(name) + ": " + t.error().text());
  return FloorMillis(t.value());
}

// The window the parameters name, if they name one.
Result<std::optional<std::pair<Instant, Instant>>> Window(const TimelineParams& p) {
  if (!p.around.empty()) {
    if (!p.from.empty() || !p.to.empty()) return Invalid("give around, or from and to, not both");
    auto at = Time("around", p.around);
    if (!at.ok()) return at.error();
    // `around` = t gives [t - 1h, t + 1h], and both ends are read inclusively.
    return std::optional(std::pair(at.value() - kAroundHalfSpan, at.value() + kAroundHalfSpan));
  }
  // Exactly one of from and to is refused; both empty reaches the next line and yields no window,
  // and the caller then uses the default span.
  if (p.from.empty() != p.to.empty()) return Invalid("from and to go together");
  if (p.from.empty()) return std::optional<std::pair<Instant, Instant>>();
  auto lo = Time("from", p.from);
  if (!lo.ok()) return lo.error();
  auto hi = Time("to", p.to);
  if (!hi.ok()) return hi.error();
  if (hi.value() < lo.value()) return Invalid("to must not be before from");
  // A span of exactly 31 days (744 hours) passes and one millisecond more is refused; the message
  // prints 744 / 24 = 31.
  if (hi.value() - lo.value() > kMaxTimelineSpan) {
    return Invalid("window longer than " + std::to_string(kMaxTimelineSpan.count() / 24) + " days");
  }
  return std::optional(std::pair(lo.value(), hi.value()));
}

// Decimal digits with an optional minus and no leading zero: the one spelling EncodeCursor writes.
bool Number(std::string_view text, int64_t* out) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  // "007" and "" are refused and "0" is accepted; "-0" passes too, as its digits are "0".
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars has to consume the whole text, so "12x" is refused, and so is a value past
  // int64_t's range.
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The text the tag covers: the device, then the cursor's own fields.
std::string Signed(std::string_view device, std::string_view payload) {
  std::string out(device);
  // The NUL marks where the device ends, so the tag binds the cursor to its device and another
  // device's timeline refuses it.
  out.push_back('\0');
  out.append(payload);
  return out;
}

bool SameTag(std::string_view a, std::string_view b) {
  // An empty tag never matches, and every byte is compared before the answer, whatever the
  // position of the first difference.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "v.lo.hi.at.id" (milliseconds since the epoch) and its tag.
Result<std::pair<std::pair<Instant, Instant>, TimelinePos>> DecodeCursor(std::string_view cursor,
                                                                        std::string_view device,
                                                                        const CursorTag& tag) {
  const Error bad = Invalid("invalid cursor");
  // The first dot splits the base64url payload from the tag; the base64url alphabet has no '.', so
  // the payload's own dots are all inside the encoded part.
  const size_t dot = cursor.find('.');
  if (dot == std::string_view::npos) return bad;
  std::string payload;
  if (!pkg::auth::Base64UrlDecode(cursor.substr(0, dot), &payload)) return bad;
  // The tag is checked against the decoded payload before any field is parsed.
  if (!SameTag(cursor.substr(dot + 1), tag(Signed(device, payload)))) return bad;
  std::vector<int64_t> f;
  std::string_view rest = payload;
  while (f.size() < 5) {
    const size_t end = rest.find('.');
    int64_t v = 0;
    if (!Number(rest.substr(0, end), &v)) return bad;
    f.push_back(v);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Fewer than five fields, another version or a negative id are refused; the id is checked
  // because it is cast to uint64_t.
  if (f.size() != 5 || rest.find('.') != std::string_view::npos || f[0] != kCursorVersion || f[4] < 0) return bad;
  const auto at = [](int64_t ms) { return Instant(milliseconds(ms)); };
  return std::pair(std::pair(at(f[1]), at(f[2])), TimelinePos{at(f[3]), static_cast<uint64_t>(f[4])});
}

}  // namespace

Result<TimelineQuery> ParseTimelineQuery(const TimelineParams& p, std::string_view device, Instant now,
                                         const CursorTag& tag) {
  TimelineQuery q;
  // A page size of 0 or 101 reads as 50, while 1 and 100 are kept.
  q.page_size = p.page_size < 1 || p.page_size > kMaxTimelinePageSize ? kDefaultTimelinePageSize : p.page_size;
  auto window = Window(p);
  if (!window.ok()) return window.error();
  if (!p.cursor.empty()) {
    auto c = DecodeCursor(p.cursor, device, tag);
    if (!c.ok()) return c.error();
    const auto& [bounds, pos] = c.value();
    // Window parameters given beside a cursor must equal its bounds exactly, at whole
    // milliseconds; absent parameters accept any cursor window.
    if (window.value() && window.value() != bounds) return Invalid("cursor belongs to another window");
    q.lo = bounds.first;
    q.hi = bounds.second;
    // A cursor page starts below the position the cursor carries, and the window comes from the
    // cursor alone.
    q.after = pos;
    return q;
  }
  const auto bounds = window.value().value_or(
      std::pair(FloorMillis(now) - kDefaultTimelineSpan, FloorMillis(now)));
  q.lo = bounds.first;
  q.hi = bounds.second;
  return q;
}

std::string EncodeCursor(std::string_view device, Instant lo, Instant hi, TimelinePos pos, const CursorTag& tag) {
  // The payload is "1.<lo>.<hi>.<at>.<id>", with the times in milliseconds since the epoch, e.g.
  // "1.1000.2000.1500.42"; it is base64url-encoded and followed by "." and the tag of device plus
  // payload.
  const std::string payload = std::to_string(kCursorVersion) + "." + std::to_string(Ms(lo)) + "." +
                              std::to_string(Ms(hi)) + "." + std::to_string(Ms(pos.at)) + "." + std::to_string(pos.id);
  return pkg::auth::Base64UrlEncode(payload) + "." + tag(Signed(device, payload));
}

}  // namespace internal::dashboard

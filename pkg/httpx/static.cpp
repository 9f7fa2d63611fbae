// Static-file replies: dates, preconditions, byte ranges, and reading the file.
#include "pkg/httpx/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "pkg/text/text.h"

namespace pkg::httpx {
namespace {

using std::chrono::seconds;

// Index i holds month i + 1: Month parses with it and FormatHTTPDate formats with kMonths[month -
// 1].
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts at Monday so the index equals cctz's weekday value (Monday = 0); DayName also checks name
// prefixes against it.
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Strips headers ServeContent may already have set, so an error reply does not advertise the
// file's date or range support; the body gets a trailing newline.
void PlainError(Context& ctx, int status, std::string_view text) {
  auto& h = ctx.res().headers;
  h.Remove("Last-Modified");
  h.Remove("Accept-Ranges");
  h.Set("X-Content-Type-Options", "nosniff");
  ctx.Write(status, std::string(kPlain), std::string(text) + "\n");
}

// Reads exactly `n` digits at `*s`.
bool Digits(std::string_view* s, size_t n, int* out) {
  // Nothing is consumed and `*out` is untouched unless all `n` characters are digits.
  if (s->size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = (*s)[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  s->remove_prefix(n);
  return true;
}

bool Lit(std::string_view* s, std::string_view lit) {
  if (!s->starts_with(lit)) return false;
  s->remove_prefix(lit.size());
  return true;
}

// Tries each abbreviation case-sensitively and consumes the first that prefixes `*s`.
bool Month(std::string_view* s, int* month) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (Lit(s, kMonths[i])) {
      *month = static_cast<int>(i) + 1;
      return true;
    }
  }
  return false;
}

// The first `n` characters of `*s` are a day name: three letters of the table, or a full name.
bool DayName(const std::string_view* s, size_t n) {
  // Does not consume `*s`. Lengths 4 and 5 are refused: "Sun" or "Sunday" (6) pass, "Sund" fails.
  // Only the three-letter prefix is checked against the table, so any longer all-letter word with
  // that prefix passes.
  if (s->size() < n || n < 3) return false;
  const std::string_view name = s->substr(0, n);
  bool known = false;
  for (std::string_view d : kDays) known = known || name.starts_with(d);
  if (!known) return false;
  for (char c : name) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return n == 3 || n >= 6;
}

// hh:mm:ss
bool Clock(std::string_view* s, int* h, int* m, int* sec) {
  return Digits(s, 2, h) && Lit(s, ":") && Digits(s, 2, m) && Lit(s, ":") && Digits(s, 2, sec);
}

std::optional<FileTime> Make(int y, int mo, int d, int h, int mi, int s) {
  // A second of 60 is let through; civil_second then rolls it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const cctz::civil_day day(y, mo, d);
  // civil_day normalizes impossible dates, so a changed month or day exposes them: 2023-02-29
  // becomes March 1, month 3 != 2, nullopt.
  if (day.month() != mo || day.day() != d) return std::nullopt;
  const cctz::civil_second cs(y, mo, d, h, mi, s);
  return FileTime(cctz::convert(cs, cctz::utc_time_zone()));
}

// kNone means the header is absent or unusable, so evaluation moves on to the next condition.
enum class Cond { kNone, kTrue, kFalse };

// An entity-tag list against a resource that has none: only "*" matches.
bool ListHasStar(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Each comma-separated element is trimmed: `"a", *` matches on its second element.
    if (text::Trim(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A date condition on the resource's time, compared in whole seconds as Last-Modified says it.
Cond Since(const Request& req, std::string_view header, std::optional<FileTime> modified,
           bool true_when_not_after) {
  auto h = req.headers.Get(header);
  // A missing or empty header, an unknown modification time or an unparsable date all give kNone,
  // so the header is ignored.
  if (!h || h->empty() || !modified) return Cond::kNone;
  auto t = ParseHTTPDate(*h);
  if (!t) return Cond::kNone;
  // Floors to whole seconds because the header date has no fraction: modified 10:00:00.7 against
  // 10:00:00 counts as not after. If-Unmodified-Since then holds, and If-Modified-Since gives
  // kFalse, which means 304.
  const bool not_after = std::chrono::floor<seconds>(*modified) <= *t;
  return not_after == true_when_not_after ? Cond::kTrue : Cond::kFalse;
}

struct Range {
  uint64_t start = 0, length = 0;
};
enum class RangeResult { kNone, kOne, kSeveral, kNoOverlap, kInvalid };

bool ParseUint(std::string_view s, uint64_t* v) {
  // Eighteen digits stay below 10^18, so the accumulation cannot overflow uint64_t.
  if (s.empty() || s.size() > 18) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *v = n;
  return true;
}

// "bytes=a-b, c-, -n" against `size` bytes.
RangeResult ParseRange(std::string_view h, uint64_t size, Range* one) {
  if (!Lit(&h, "bytes=")) return RangeResult::kInvalid;
  // `*one` ends up holding the last satisfiable range; the count and the byte total decide which
  // result is returned.
  int satisfiable = 0;
  uint64_t total = 0;
  bool no_overlap = false;
  while (true) {
    const size_t comma = h.find(',');
    const std::string_view ra = text::Trim(h.substr(0, comma));
    // Empty elements, as in "bytes=0-1,,", are skipped.
    if (!ra.empty()) {
      const size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      const std::string_view a = text::Trim(ra.substr(0, dash)), b = text::Trim(ra.substr(dash + 1));
      Range r;
      uint64_t x = 0, y = 0;
      if (a.empty()) {  // the last b bytes
        if (!ParseUint(b, &y)) return RangeResult::kInvalid;
        // A zero-length suffix or an empty file cannot be satisfied; r.length stays 0, so the
        // element is not counted.
        if (y == 0 || size == 0) {
          no_overlap = true;
        } else {
          // With size 100, "-30" gives start 70, length 30; "-500" is clamped to the whole file,
          // start 0.
          r.length = std::min(y, size);
          r.start = size - r.length;
        }
      } else {
        if (!ParseUint(a, &x)) return RangeResult::kInvalid;
        // The end must parse and be at least the start: "5-3" makes the whole header invalid.
        if (!b.empty() && (!ParseUint(b, &y) || x > y)) return RangeResult::kInvalid;
        if (x >= size) {
          no_overlap = true;
        } else {
          r.start = x;
          // The end is inclusive and clamped to the last byte: with size 100, "90-200" gives
          // length 99 - 90 + 1 = 10, and "10-" gives 90.
          r.length = (b.empty() ? size - 1 : std::min(y, size - 1)) - x + 1;
        }
      }
      if (r.length > 0) {
        ++satisfiable;
        total += r.length;
        *one = r;
      }
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  // A header such as "bytes=" with no elements gives kNone, and the whole content is sent.
  if (satisfiable == 0) return no_overlap ? RangeResult::kNoOverlap : RangeResult::kNone;
  // Several ranges (or overlapping ones larger than the file) are answered with the whole file.
  if (satisfiable > 1 || total > size) return RangeResult::kSeveral;
  return RangeResult::kOne;
}

}  // namespace

std::string FormatHTTPDate(FileTime t) {
  // Sub-second precision is dropped, matching how Since and If-Range compare.
  const auto secs = std::chrono::floor<seconds>(t);
  const cctz::civil_second cs = cctz::convert(secs, cctz::utc_time_zone());
  const int weekday = static_cast<int>(cctz::get_weekday(cctz::civil_day(cs)));  // Monday = 0
  // A four-digit year yields 29 characters, well inside the buffer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[weekday]).c_str(), cs.day(),
                std::string(kMonths[cs.month() - 1]).c_str(), static_cast<int>(cs.year()), cs.hour(),
                cs.minute(), cs.second());
  return buf;
}

// The three forms are tried in order, each on its own copy `p`, so a failed attempt leaves `s`
// intact for the next.
std::optional<FileTime> ParseHTTPDate(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (DayName(&s, 3)) {
    std::string_view p = s.substr(3);
    if (Lit(&p, ", ") && Digits(&p, 2, &d) && Lit(&p, " ") && Month(&p, &mo) && Lit(&p, " ") &&
        Digits(&p, 4, &y) && Lit(&p, " ") && Clock(&p, &h, &mi, &sec) && p == " GMT") {
      // Make still rejects well-formed text that names no real date or time, such as 31 Apr.
      return Make(y, mo, d, h, mi, sec);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  if (size_t comma = s.find(", "); comma != std::string_view::npos && DayName(&s, comma)) {
    // The day name runs up to ", ", so both "Sunday" and "Sun" are accepted before the dashed
    // date.
    std::string_view p = s.substr(comma + 2);
    if (Digits(&p, 2, &d) && Lit(&p, "-") && Month(&p, &mo) && Lit(&p, "-") && Digits(&p, 2, &y) &&
        Lit(&p, " ") && Clock(&p, &h, &mi, &sec) && p == " GMT") {
      // Two-digit years pivot at 70: "94" becomes 1994 and "05" becomes 2005.
      return Make(y < 70 ? 2000 + y : 1900 + y, mo, d, h, mi, sec);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  if (DayName(&s, 3) && s.size() > 4 && s[3] == ' ') {
    std::string_view p = s.substr(4);
    if (Month(&p, &mo) && Lit(&p, " ") && p.size() > 2) {
      // asctime pads a single-digit day with a space: "Nov  6" leaves " 6 08:…", so the pad is
      // dropped first.
      if (p[0] == ' ') p.remove_prefix(1);
      // One digit is read when the character after the first is a space ("6 08:…"), otherwise two
      // ("16 08:…").
      if (Digits(&p, p.size() > 1 && p[1] != ' ' ? 2 : 1, &d) && Lit(&p, " ") &&
          Clock(&p, &h, &mi, &sec) && Lit(&p, " ") && Digits(&p, 4, &y) && p.empty()) {
        return Make(y, mo, d, h, mi, sec);
      }
    }
  }
  return std::nullopt;
}

void ServeContent(Context& ctx, std::string_view content_type, std::optional<FileTime> modified,
                  std::string data) {
  const Request& req = ctx.req();
  auto& res = ctx.res();
  // Set before the precondition checks, so 304 and 412 replies carry it as well.
  if (modified) res.headers.Set("Last-Modified", FormatHTTPDate(*modified));

  // Preconditions, in the order RFC 9110 section 13.2.2 evaluates them.
  Cond c = Cond::kNone;
  // A non-empty If-Match takes precedence over If-Unmodified-Since; with no entity tag on the
  // resource, only "*" satisfies it.
  if (auto im = req.headers.Get("If-Match"); im && !text::Trim(*im).empty()) {
    c = ListHasStar(*im) ? Cond::kTrue : Cond::kFalse;
  } else {
    c = Since(req, "If-Unmodified-Since", modified, /*true_when_not_after=*/true);
  }
  if (c == Cond::kFalse) {
    // Only the status is set; nothing is written for the body.
    res.status = 412;
    return;
  }
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (auto inm = req.headers.Get("If-None-Match"); inm && !text::Trim(*inm).empty()) {
    if (ListHasStar(*inm)) {
      // "*" matches any existing resource: 304 for GET and HEAD, 412 otherwise. Any other
      // non-empty list matches nothing and also skips If-Modified-Since.
      res.status = get ? 304 : 412;
      return;
    }
  } else if (get && Since(req, "If-Modified-Since", modified, /*true_when_not_after=*/false) == Cond::kFalse) {
    res.status = 304;
    return;
  }

  // Set before any range handling, so 200 replies advertise range support too.
  res.headers.Set("Accept-Ranges", "bytes");
  auto range = req.headers.Get("Range");
  if (range && !range->empty() && get) {
    // A range counts only while If-Range still names this version (by date: no entity tags).
    if (auto ir = req.headers.Get("If-Range"); ir && !ir->empty()) {
      auto t = ParseHTTPDate(*ir);
      // The If-Range date must equal the whole-second modification time exactly. An entity tag
      // fails to parse and any other date differs; either way the Range is dropped and the full
      // content is sent.
      if (!t || !modified || std::chrono::floor<seconds>(*modified) != *t) range.reset();
    }
  }
  if (range && !range->empty() && get) {
    Range r;
    switch (ParseRange(*range, data.size(), &r)) {
      case RangeResult::kOne:
        // The range end is inclusive: start 70, length 30 over 100 bytes gives "bytes 70-99/100".
        res.headers.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                             std::to_string(r.start + r.length - 1) + "/" +
                                             std::to_string(data.size()));
        ctx.Write(206, std::string(content_type), data.substr(r.start, r.length));
        return;
      case RangeResult::kNoOverlap:
        // The total size is reported so the client can form a valid range.
        res.headers.Set("Content-Range", "bytes */" + std::to_string(data.size()));
        return PlainError(ctx, 416, "invalid range: failed to overlap");
      case RangeResult::kInvalid:
        return PlainError(ctx, 416, "invalid range");
      case RangeResult::kNone:
      // Both fall through to a plain 200 with the whole content.
      case RangeResult::kSeveral:
        break;
    }
  }
  ctx.Write(200, std::string(content_type), std::move(data));
}

void ServeFile(Context& ctx, const std::string& path, std::string_view content_type) {
  const auto fail = [&](int err) {
    // Every errno other than these four becomes 500.
    if (err == ENOENT || err == ENOTDIR) return PlainError(ctx, 404, "404 page not found");
    if (err == EACCES || err == EPERM) return PlainError(ctx, 403, "403 Forbidden");
    PlainError(ctx, 500, "500 Internal Server Error");
  };
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  // Directories and other non-regular files are answered as missing (404).
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ENOENT);
  }
  std::string data;
  // The buffer is sized from fstat, so bytes appended to the file afterwards are not read.
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(EIO);
    }
    if (n == 0) break;  // shrank while being read: send what is there
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Shrinks the buffer to what was actually read if the file got shorter.
  data.resize(got);
  // Nanoseconds are kept here; the date comparisons floor them to whole seconds.
  const FileTime modified{std::chrono::duration_cast<FileTime::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  ServeContent(ctx, content_type, modified, std::move(data));
}

}  // namespace pkg::httpx

// RFC 3339 text of an instant.
#include "pkg/timex/rfc3339.h"

#include <cstdio>
#include <cstdlib>

namespace pkg::timex {

namespace {

// `n` decimal digits at `pos`, advancing it.
bool Digits(std::string_view s, size_t& pos, size_t n, int* out) {
  // Fails without moving pos when fewer than n characters remain or one is not a digit; n is at
  // most 4 here, so v cannot overflow.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  *out = v;
  return true;
}

// Matches `a`, or `b` when it is non-zero, as for T/t and Z/z; pos advances only on a match.
bool Expect(std::string_view s, size_t& pos, char a, char b = 0) {
  if (pos >= s.size() || (s[pos] != a && (b == 0 || s[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

errors::Result<Instant> ParseRFC3339(std::string_view s) {
  // Every refusal returns the same kind-invalid error, with an example of the accepted form.
  const auto bad = [&] {
    return errors::Error::New(errors::Kind::kInvalid, "not an RFC 3339 date-time (2025-03-07T10:30:15+08:00)");
  };
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The fixed part is read in order, each step advancing pos, and the first mismatch ends the
  // chain through the short-circuit ||.
  if (!Digits(s, pos, 4, &y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, &mo) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, &d) || !Expect(s, pos, 'T', 't') || !Digits(s, pos, 2, &h) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, &mi) || !Expect(s, pos, ':') || !Digits(s, pos, 2, &sec)) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    // Digits are read up to the first non-digit; a tenth digit is refused rather than cut off, and
    // the value is then scaled to nanoseconds, so ".12" reads 12 and becomes 120000000.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n == 9) return bad();
      nanos = nanos * 10 + (s[pos] - '0');
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (Expect(s, pos, 'Z', 'z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    // The offset must be two digits, a colon and two digits, with hours at most 23 and minutes at
    // most 59, so "+8:00" and "+24:00" are refused.
    if (!Digits(s, pos, 2, &oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset in seconds: -03:30 gives -(3 * 60 + 30) * 60 = -12600.
    offset = sign * (oh * 60 + om) * 60;
  } else {
    return bad();
  }
  // Nothing may follow the offset, so a trailing blank is refused.
  if (pos != s.size()) return bad();
  // cctz normalises out-of-range fields (February 30th becomes March 2nd): such a text names no instant.
  // Only the years an Instant holds (nanoseconds in 64 bits: 1677 to 2262), whole ones.
  if (y < 1678 || y > 2261) return bad();
  const cctz::civil_second cs(y, mo, d, h, mi, sec);
  // Comparing every field with its normalised value catches dates and times that do not exist,
  // such as month 13, hour 24, minute 60 or second 60.
  if (cs.year() != y || cs.month() != mo || cs.day() != d || cs.hour() != h || cs.minute() != mi ||
      cs.second() != sec) {
    return bad();
  }
  const auto utc = cctz::convert(cs, cctz::utc_time_zone());
  // The fields are read as UTC and the offset subtracted, so 10:30:15+08:00 becomes 02:30:15 UTC;
  // the fraction is added last.
  return Instant(std::chrono::duration_cast<Instant::duration>(utc.time_since_epoch())) -
         std::chrono::seconds(offset) + std::chrono::nanoseconds(nanos);
}

std::string FormatRFC3339(Instant t, const cctz::time_zone& tz) {
  // floor rather than truncation keeps the fraction non-negative before 1970: -0.5 s gives second
  // -1 and 500000000 ns, written as 23:59:59.5.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = (t - secs).count();
  const cctz::time_zone::absolute_lookup al = tz.lookup(secs);
  const cctz::civil_second cs = al.cs;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(cs.year()), cs.month(), cs.day(), cs.hour(),
                        cs.minute(), cs.second());
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf);
    // Trailing zeros are dropped, so 120000000 ns prints .12; nanos is non-zero here, so at least
    // one digit stays.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += frac;
  }
  if (al.offset == 0) return out + "Z";
  // Seconds of the offset beyond a whole minute are dropped.
  const int off = std::abs(al.offset) / 60;  // whole minutes, as RFC 3339 writes them
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", al.offset < 0 ? '-' : '+', off / 60, off % 60);
  return out + buf;
}

}  // namespace pkg::timex

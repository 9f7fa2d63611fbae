// Conversions of column values to the types callers want.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "pkg/mysql/mysql.h"

namespace pkg::mysql {

namespace {

// Whole numbers parse exactly; DECIMAL texts such as "10.0000" through a double.
bool ParseNumber(const std::string& s, int64_t* i, double* d) {
  // Tries an exact integer first; from_chars must consume the whole text (p == e), so "42" gives i
  // = 42 and d = 42.0, while "10.0000" stops at the '.' and falls through to strtod.
  const char* b = s.data();
  const char* e = b + s.size();
  auto [p, ec] = std::from_chars(b, e, *i);
  if (ec == std::errc() && p == e) {
    *d = static_cast<double>(*i);
    return true;
  }
  char* end = nullptr;
  *d = std::strtod(s.c_str(), &end);
  // False only when strtod reads no number at all; text after a number is accepted, so "3abc"
  // gives d = 3.0 and i = 3.
  if (end == s.c_str()) return false;
  *i = static_cast<int64_t>(*d);
  return true;
}

std::string FormatLocal(timex::Instant t) {
  using namespace std::chrono;
  // floor, not truncation, keeps the millisecond part in 0..999 before the epoch: -0.25 s gives
  // secs = -1 and ms = 750.
  auto secs = floor<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  // The whole seconds are rendered as a civil time in the local zone; the milliseconds are
  // appended unchanged.
  cctz::civil_second cs =
      cctz::convert(time_point<system_clock, seconds>(secs.time_since_epoch()), timex::LocalZone());
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(cs.year()),
                cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second(), static_cast<int>(ms));
  return buf;
}

}  // namespace

int64_t Row::Int(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* p = std::get_if<int64_t>(&v)) return *p;
  if (auto* p = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*p);
  // A double is truncated toward zero: 2.9 gives 2, -2.9 gives -2.
  if (auto* p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  if (auto* p = std::get_if<std::string>(&v)) {
    int64_t n = 0;
    double d = 0;
    // Text that parses as no number reads as 0, the same as a real zero.
    return ParseNumber(*p, &n, &d) ? n : 0;
  }
  if (auto* p = std::get_if<Time>(&v)) {
    // A Time gives whole seconds since the epoch; duration_cast drops the fraction.
    return std::chrono::duration_cast<std::chrono::seconds>(p->at.time_since_epoch()).count();
  }
  // Any other alternative of the variant reads as 0.
  return 0;
}

uint64_t Row::Uint(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* p = std::get_if<uint64_t>(&v)) return *p;
  if (auto* p = std::get_if<std::string>(&v)) {
    uint64_t n = 0;
    // Text is parsed as unsigned first so that values above the int64 range, such as
    // "18446744073709551615", come back exactly.
    auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
    if (ec == std::errc() && end == p->data() + p->size()) return n;
  }
  // Everything else goes through Int and is cast: "-1" fails the unsigned parse, Int gives -1, and
  // the cast yields 2^64 - 1.
  return static_cast<uint64_t>(Int(i));
}

double Row::Double(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* p = std::get_if<double>(&v)) return *p;
  if (auto* p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto* p = std::get_if<uint64_t>(&v)) return static_cast<double>(*p);
  if (auto* p = std::get_if<std::string>(&v)) {
    int64_t n = 0;
    double d = 0;
    return ParseNumber(*p, &n, &d) ? d : 0;
  }
  return 0;
}

std::string Row::String(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* p = std::get_if<std::string>(&v)) return *p;
  if (auto* p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<uint64_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<double>(&v)) {
    char buf[32];
    // to_chars without a format gives the shortest text that reads back as the same double; on
    // failure the result is empty.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *p);
    return ec == std::errc() ? std::string(buf, end) : std::string();
  }
  // A Time is shown in the local zone with milliseconds, as "YYYY-MM-DD hh:mm:ss.mmm".
  if (auto* p = std::get_if<Time>(&v)) return FormatLocal(p->at);
  return {};
}

std::optional<timex::Instant> Row::TimeAt(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* p = std::get_if<Time>(&v)) return p->at;
  if (auto* p = std::get_if<std::string>(&v)) {
    // A date-time computed by an expression (MAX over a union, ...) may come back as text.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    // %n stores the count of characters consumed and is not counted in sscanf's result. A date
    // alone matches the second pattern and leaves the time fields at zero.
    if (std::sscanf(p->c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) >= 6 ||
        std::sscanf(p->c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3) {
      using namespace std::chrono;
      auto at = timex::Instant(cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), timex::LocalZone()));
      // A fraction is read only when a '.' directly follows the seconds.
      if (n > 0 && static_cast<size_t>(n) < p->size() && (*p)[n] == '.') {
        int64_t micros = 0;
        int digits = 0;
        // At most six digits are read; further digits are ignored.
        for (size_t k = n + 1; k < p->size() && digits < 6 && std::isdigit(static_cast<unsigned char>((*p)[k])); ++k, ++digits) {
          micros = micros * 10 + ((*p)[k] - '0');
        }
        // Pads to microseconds: ".5" gives 500000 and ".123" gives 123000.
        for (; digits < 6; ++digits) micros *= 10;
        at += microseconds(micros);
      }
      return at;
    }
  }
  // Other alternatives and text that matches neither pattern give nullopt.
  return std::nullopt;
}

}  // namespace pkg::mysql

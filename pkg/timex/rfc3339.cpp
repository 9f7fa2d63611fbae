// RFC 3339 text of an instant.
#include "pkg/timex/rfc3339.h"

#include <cstdio>
#include <cstdlib>

namespace pkg::timex {

std::string FormatRFC3339(Instant t, const cctz::time_zone& tz) {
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
    frac.erase(frac.find_last_not_of('0') + 1);
    out += frac;
  }
  if (al.offset == 0) return out + "Z";
  const int off = std::abs(al.offset) / 60;  // whole minutes, as RFC 3339 writes them
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", al.offset < 0 ? '-' : '+', off / 60, off % 60);
  return out + buf;
}

}  // namespace pkg::timex

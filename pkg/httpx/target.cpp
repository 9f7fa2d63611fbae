// Request-target parsing, percent-decoding and path escaping.
#include "pkg/httpx/target.h"

namespace pkg::httpx {
namespace {

// Returns the value of one hex digit in either case, or -1 for any other character.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// out is cleared first and left partly filled on failure. Decoding never lengthens the text, so
// in.size() is enough room.
bool PercentDecode(std::string_view in, std::string* out, bool plus_as_space) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // '+' becomes a blank only in form mode; "%2B" still decodes to '+' either way.
    if (in[i] == '+' && plus_as_space) {
      out->push_back(' ');
      continue;
    }
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Two characters must follow '%': in "/bad%4" the '%' is at index 4 of 6, and 4 + 2 is not
    // below 6, so decoding fails.
    if (i + 2 >= in.size()) return false;
    int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For example, "%E4" gives 14 * 16 + 4 = 228.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool SplitTarget(std::string_view target, std::string* path, std::string* raw_query) {
  // The fragment is cut before anything else, so a '?' inside it cannot start a query.
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t start = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target.front() == '?') return SplitTarget("/" + std::string(target), path, raw_query);
  }
  if (target.empty() || (target.front() != '/' && target != "*")) return false;
  size_t q = target.find('?');
  // Only the path is decoded; the query is kept raw for later parsing.
  raw_query->assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  return PercentDecode(target.substr(0, q), path);
}

// Every byte other than letters, digits and "-._~/!$&'()*+,;=:@" becomes %XX in upper-case hex.
// Because '%', '?' and '#' are escaped, the result splits back to the same path.
std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one: a blank (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace pkg::httpx

// UTF-8 sequence length and Go-style quoting.
#include "pkg/text/text.h"

#include <charconv>

namespace pkg::text {

// The lead byte picks the length and its payload bits, then each continuation byte adds six more
// bits to cp before the range checks. Lead bytes 0xc0 and 0xc1, 0xf5 and up, and stray
// continuation bytes 0x80 to 0xbf all fall to the else branch; 0xc0 and 0xc1 could only start
// overlong two-byte forms, so no two-byte overlong check is needed later.
std::size_t Utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  char32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut by the end of `s` is refused: for "\xe4\xb8", n is 3 but only two bytes remain.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // For example 0xe0 0x80 0xaf folds to 0x2f, below 0x800, so it is overlong; 0xf4 0x90 0x80 0x80
  // folds to 0x110000, past the limit.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  // Invalid bytes are skipped one at a time, and in_run suppresses further replacements until a
  // valid sequence resets it, so a run such as "\xff\xfe\x80" yields a single U+FFFD.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Length(s.substr(i));
    if (n == 0) {
      if (!in_run) out += "\xEF\xBF\xBD";
      in_run = true;
      ++i;
    } else {
      out.append(s.substr(i, n));
      in_run = false;
      i += n;
    }
  }
  return out;
}

// Bytes below 0x80 go through the switch; bytes from 0x80 up are copied whole where Utf8Length
// accepts a sequence, so the result stays valid UTF-8.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto hex = [&](const char* prefix, unsigned v) {
    out += prefix;
    if (prefix[1] == 'u') out += "00";
    out += kHex[(v >> 4) & 0xf];
    out += kHex[v & 0xf];
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8Length(s.substr(i));
      if (n == 0) {
        hex("\\x", c);
        ++i;
      } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
        // C1 controls U+0080 to U+009F are exactly the two-byte sequences with lead 0xc2 and a
        // second byte below 0xa0, and the code point equals that second byte.
        hex("\\u", static_cast<unsigned char>(s[i + 1]));  // C1 control
        i += 2;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex("\\x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// An empty `s` or one made only of `set` characters returns an empty view without using npos as a
// length; the result points into `s`'s storage.
std::string_view Trim(std::string_view s, std::string_view set) {
  const size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

namespace {
// Only A to Z change; bytes of multi-byte UTF-8 sequences are 0x80 and up and pass through
// untouched.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// A plus is stripped so from_chars sees a bare or negative number, and a minus right after it is
// refused, so "+-1" fails. Success needs no error and every character consumed, so blanks,
// trailing letters and overflow fail.
bool ParseInt64(std::string_view s, int64_t* out) {
  // from_chars takes a minus but no plus.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool SplitHostPort(std::string_view s, std::string* host, int64_t* port) {
  // The last colon splits off the port, so in "[fd00::2]:65535" the host part is "[fd00::2]".
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  const std::string_view p = s.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of("[]:") != std::string_view::npos) {
    return false;  // "::1:3306" could be read more than one way
  }
  // At most five digits, so a zero-padded port such as 0000003306 is refused and n stays far below
  // overflow before the range check.
  if (h.empty() || p.empty() || p.size() > 5) return false;
  int64_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  // The outputs are written only on success, so on any refusal the caller's values are left as
  // they were.
  host->assign(h);
  *port = n;
  return true;
}

}  // namespace pkg::text

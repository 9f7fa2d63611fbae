// Conversion of parsed values to field types (text, int, list of texts).
#include "internal/config/decode.h"

#include "pkg/text/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace internal::config {
namespace {

using pkg::errors::Error;

// Builds the error for a value of the wrong kind. For example, key "server.port", want "an int"
// and a list node give "'server.port' expected an int, got a list"; the last phrase comes from
// TypeName.
Error Mismatch(std::string_view key, std::string_view want, const Node& n) {
  return Error::New("'" + std::string(key) + "' expected " + std::string(want) + ", got " +
                    TypeName(n));
}

}  // namespace

// Each phrase carries its own article, so callers can splice it straight after "got " or "expected
// ".
std::string TypeName(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "nothing";
    case Node::Type::Text: return "a text";
    case Node::Type::Number: return "a number";
    case Node::Type::Bool: return "a boolean";
    case Node::Type::List: return "a list";
    case Node::Type::Map: return "a map";
  }
  // Reached only when n.type matches none of the cases above.
  return "a value";
}

Error Decode(std::string_view key, const Node& n, std::string& out) {
  if (n.type == Node::Type::Null) {
    out.clear();
    return {};
  }
  if (n.type == Node::Type::List || n.type == Node::Type::Map) return Mismatch(key, "a text", n);
  out = n.text;
  return {};
}

Error Decode(std::string_view key, const Node& n, int64_t& out) {
  // Null, or a scalar with empty text, gives 0 with no error. Lists and maps are kept out of this
  // test, so an empty list still reaches the mismatch error below.
  if (n.type == Node::Type::Null || (n.type != Node::Type::List && n.type != Node::Type::Map &&
                                     n.text.empty())) {
    out = 0;
    return {};
  }
  if (n.type == Node::Type::List || n.type == Node::Type::Map) return Mismatch(key, "an int", n);
  // Every parse error quotes the raw text, e.g. "cannot parse 'server.port' as int: "abc" is not a
  // number".
  auto fail = [&](std::string_view why) {
    return Error::New("cannot parse '" + std::string(key) + "' as int: " +
                      pkg::text::Quote(n.text) + " " +
                      std::string(why));
  };

  std::string_view s = n.text;
  // from_chars does not take a leading '+', so one is stripped here. "+" alone and "+-1" are
  // refused rather than read as 0 or -1.
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.starts_with('-'))) return fail("is not a number");
  const char* end = s.data() + s.size();

  // The exact integer parse comes first. from_chars reads base 10 only, so "08080" gives 8080,
  // while "0x1F90" stops at 'x' and falls through.
  int64_t i = 0;
  auto [p, ec] = std::from_chars(s.data(), end, i);
  if (ec == std::errc() && p == end) {
    out = i;
    return {};
  }
  // A value made only of digits but beyond int64, e.g. "9223372036854775808", is reported here
  // without trying the double parse.
  if (ec == std::errc::result_out_of_range && p == end) return fail("is out of range");

  // A second parse as double admits forms like "8080.0" and "8.08e3" (8080). Its result must then
  // pass the finite, whole-number and range checks below.
  double d = 0;
  auto [pd, ecd] = std::from_chars(s.data(), end, d);
  // Leftover characters or any other error mean the text is not numeric, e.g. ".nan" or "abc".
  if (pd != end || (ecd != std::errc() && ecd != std::errc::result_out_of_range)) {
    return fail("is not a number");
  }
  if (ecd == std::errc::result_out_of_range) return fail("is out of range");
  if (!std::isfinite(d)) return fail("is not a number");
  // 8080.5 truncates to 8080, which differs from the value, so it is refused.
  if (std::trunc(d) != d) return fail("is not a whole number");
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return fail("is out of range");
  // The bounds above keep d within [-2^63, 2^63), so the conversion is defined; 1e19 never gets
  // here.
  out = static_cast<int64_t>(d);
  return {};
}

// Unlike the int overload, the list/map test runs first and the text is trimmed before parsing, so
// " 2.5 " gives 2.5. Null or blank text gives 0.
Error Decode(std::string_view key, const Node& n, double& out) {
  if (n.type == Node::Type::List || n.type == Node::Type::Map) return Mismatch(key, "a number", n);
  const std::string_view s = pkg::text::Trim(n.text);
  if (n.type == Node::Type::Null || s.empty()) {
    out = 0;
    return {};
  }
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Trailing characters, a range error, infinity and NaN all produce one message that does not say
  // which check failed.
  if (p != s.data() + s.size() || ec != std::errc() || !std::isfinite(d)) {
    return Error::New("cannot parse '" + std::string(key) + "' as number: " + pkg::text::Quote(n.text));
  }
  out = d;
  return {};
}

Error Decode(std::string_view key, const Node& n, std::vector<std::string>& out) {
  // out is cleared up front, so a null node yields an empty list. On a mismatch inside a list, the
  // items added before it stay in out.
  out.clear();
  auto add = [&](std::string_view item) {
    item = pkg::text::Trim(item);
    if (!item.empty()) out.emplace_back(item);
  };
  switch (n.type) {
    case Node::Type::Null:
      return {};
    case Node::Type::List:
      for (const Node& item : n.items) {
        if (item.type == Node::Type::Null) continue;
        if (item.type == Node::Type::List || item.type == Node::Type::Map) {
          return Mismatch(key, "a list of texts", item);
        }
        add(item.text);
      }
      return {};
    case Node::Type::Map:
      return Mismatch(key, "a list of texts", n);
    default:
      // A scalar is split on commas. On the last piece comma is npos, and substr with npos - start
      // takes the rest, so "a, b" gives "a" and "b". Empty text gives one empty piece, which add
      // drops.
      for (size_t start = 0;;) {
        const size_t comma = n.text.find(',', start);
        add(std::string_view(n.text).substr(start, comma - start));
        if (comma == std::string::npos) return {};
        start = comma + 1;
      }
  }
}

// Text is trimmed; "0" and "1" must match exactly, while "true" and "false" match in any letter
// case. Null or blank gives false, and anything else, such as "yes", fails.
Error Decode(std::string_view key, const Node& n, bool& out) {
  if (n.type == Node::Type::List || n.type == Node::Type::Map) return Mismatch(key, "a boolean", n);
  const std::string_view s = pkg::text::Trim(n.text);
  if (n.type == Node::Type::Null || s.empty() || s == "0" || pkg::text::EqualFold(s, "false")) {
    out = false;
    return {};
  }
  if (s == "1" || pkg::text::EqualFold(s, "true")) {
    out = true;
    return {};
  }
  return Error::New("cannot parse '" + std::string(key) + "' as bool: " + pkg::text::Quote(n.text));
}

}  // namespace internal::config

// Strict decoding of the client's JSON bodies, with event props written as canonical text.
//
// A single-pass parser: the batch is validated and its props written in canonical form without
// building a document tree, which on 100-event batches costs several times the parsing itself.
#include "internal/ingest/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "pkg/text/text.h"

namespace internal::ingest {

using pkg::errors::Error;
using pkg::errors::Result;

const Error ErrInvalidJSON = Error::New(pkg::errors::Kind::kInvalid, "invalid json");

namespace {

// Deep enough for anything a database stores (MySQL refuses JSON nested over 100 levels, MariaDB's
// json_valid over 31), shallow enough that the recursion stays far from a worker's stack limit.
constexpr int kMaxDepth = 1000;

void WriteString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t plain = 0;  // start of the current run of bytes written as they are
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  out->append(s, plain, s.size() - plain);
  out->push_back('"');
}

void AppendUTF8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct Number {
  enum class Kind { kInt, kUint, kDouble } kind = Kind::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Only white space may follow the value.
  bool AtEnd() {
    SkipWs();
    return pos_ == in_.size();
  }

  bool Consume(char c) {
    SkipWs();
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Whether the next token starts with `c`, without consuming it.
  bool Peek(char c) {
    SkipWs();
    return pos_ < in_.size() && in_[pos_] == c;
  }

  bool PeekNull() {
    SkipWs();
    if (in_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  // Calls on_member(key) for each member of an object; on_member parses the value.
  template <class F>
  bool Object(F&& on_member) {
    if (!Consume('{')) return false;
    if (Consume('}')) return true;
    std::string key;
    do {
      SkipWs();
      if (!String(&key) || !Consume(':') || !on_member(key)) return false;
    } while (Consume(','));
    return Consume('}');
  }

  template <class F>
  bool Array(F&& on_element) {
    if (!Consume('[')) return false;
    if (Consume(']')) return true;
    do {
      if (!on_element()) return false;
    } while (Consume(','));
    return Consume(']');
  }

  // A string member, or null (left as it is).
  bool OptString(std::string* out) {
    if (PeekNull()) return true;
    SkipWs();
    out->clear();
    return String(out);
  }

  // An integer that fits int64, or null (left as it is).
  bool OptInt64(int64_t* out) {
    if (PeekNull()) return true;
    Number n;
    if (!NumberValue(&n)) return false;
    if (n.kind == Number::Kind::kInt) {
      *out = n.i;
    } else if (n.kind == Number::Kind::kUint && n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(n.u);
    } else {
      return false;
    }
    return true;
  }

  // Any value, checked and dropped.
  bool Skip() { return Canonical(nullptr, 0); }

  // Any value, checked and written in canonical form to `out` (nullptr: only checked).
  bool Canonical(std::string* out, int depth) {
    if (depth > kMaxDepth) return false;
    SkipWs();
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{': {
        std::vector<std::pair<std::string, std::string>> members;
        bool ok = Object([&](const std::string& key) {
          std::string text;
          if (!Canonical(out ? &text : nullptr, depth + 1)) return false;
          if (out) members.emplace_back(key, std::move(text));
          return true;
        });
        if (!ok || !out) return ok;
        // Byte order of the keys; of repeated keys the last one counts.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out->push_back('{');
        bool first = true;
        for (size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
          if (!first) out->push_back(',');
          first = false;
          WriteString(members[i].first, out);
          out->push_back(':');
          out->append(members[i].second);
        }
        out->push_back('}');
        return true;
      }
      case '[': {
        if (out) out->push_back('[');
        bool first = true;
        bool ok = Array([&] {
          if (out && !first) out->push_back(',');
          first = false;
          return Canonical(out, depth + 1);
        });
        if (ok && out) out->push_back(']');
        return ok;
      }
      case '"': {
        std::string s;
        if (!String(&s)) return false;
        if (out) WriteString(s, out);
        return true;
      }
      case 't': return Literal("true", out);
      case 'f': return Literal("false", out);
      case 'n': return Literal("null", out);
      default: {
        Number n;
        if (!NumberValue(&n)) return false;
        if (out) WriteNumber(n, out);
        return true;
      }
    }
  }

 private:
  void SkipWs() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word, std::string* out) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    if (out) out->append(word);
    return true;
  }

  bool Hex4(char32_t* v) {
    if (pos_ + 4 > in_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  // At the opening quote; decodes escapes and checks that the bytes are UTF-8.
  bool String(std::string* out) {
    if (pos_ >= in_.size() || in_[pos_] != '"') return false;
    ++pos_;
    out->clear();
    while (true) {
      size_t run = pos_;
      while (pos_ < in_.size()) {
        auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out->append(in_, run, pos_ - run);
      if (pos_ >= in_.size()) return false;
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = pkg::text::Utf8Length(in_.substr(pos_));
        if (n == 0) return false;
        out->append(in_, pos_, n);
        pos_ += n;
        continue;
      }
      if (++pos_ >= in_.size()) return false;  // backslash
      switch (in_[pos_++]) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          char32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low;
            if (in_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUTF8(cp, out);
          break;
        }
        default: return false;
      }
    }
  }

  // JSON number grammar; integers in the 64-bit range stay integers, all else is a double.
  bool NumberValue(Number* n) {
    SkipWs();
    const size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    const size_t int_start = pos_;
    size_t int_digits = digits();
    if (int_digits == 0 || (int_digits > 1 && in_[int_start] == '0')) return false;
    bool integer = true;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return false;
      integer = false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (digits() == 0) return false;
      integer = false;
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    if (integer) {
      if (*first == '-') {
        auto [p, ec] = std::from_chars(first, last, n->i);
        if (ec == std::errc() && p == last) {
          n->kind = Number::Kind::kInt;
          return true;
        }
      } else {
        auto [p, ec] = std::from_chars(first, last, n->u);
        if (ec == std::errc() && p == last) {
          n->kind = Number::Kind::kUint;
          return true;
        }
      }
    }
    auto [p, ec] = std::from_chars(first, last, n->d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero (or a subnormal); overflow (1e400) is no number at all.
      n->d = std::strtod(std::string(first, last).c_str(), nullptr);
    } else if (ec != std::errc() || p != last) {
      return false;
    }
    if (!std::isfinite(n->d)) return false;
    n->kind = Number::Kind::kDouble;
    return true;
  }

  static void WriteNumber(const Number& n, std::string* out) {
    char buf[64];
    std::to_chars_result r;
    switch (n.kind) {
      case Number::Kind::kInt: r = std::to_chars(buf, buf + sizeof buf, n.i); break;
      case Number::Kind::kUint: r = std::to_chars(buf, buf + sizeof buf, n.u); break;
      // Without a precision: the shortest text that reads back the same, never a trailing ".0".
      // Negative zero as "0": "-0" reads back as the integer 0, so it would not be canonical.
      default: r = std::to_chars(buf, buf + sizeof buf, n.d == 0 ? 0.0 : n.d); break;
    }
    out->append(buf, r.ptr);
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// A props member: null or an object.
bool Props(Parser& p, std::string* out) {
  if (p.PeekNull()) {
    *out = "{}";
    return true;
  }
  if (!p.Peek('{')) return false;
  out->clear();
  return p.Canonical(out, 1);
}

}  // namespace

Result<EventsReq> DecodeEvents(std::string_view body) {
  Parser p(body);
  EventsReq req;
  bool ok = p.Object([&](const std::string& key) {
    if (key == "device_id") return p.OptString(&req.device_id);
    if (key == "session_id") return p.OptString(&req.session_id);
    if (key == "app_version") return p.OptString(&req.app_version);
    if (key == "platform") return p.OptString(&req.platform);
    if (key != "events") return p.Skip();
    req.events.clear();
    if (p.PeekNull()) return true;
    return p.Array([&] {
      EventIn e;
      if (!p.Object([&](const std::string& k) {
            if (k == "name") return p.OptString(&e.name);
            if (k == "ts") return p.OptInt64(&e.ts);
            if (k == "props") return Props(p, &e.props);
            return p.Skip();
          })) {
        return false;
      }
      req.events.push_back(std::move(e));
      return true;
    });
  });
  if (!ok || !p.AtEnd()) return ErrInvalidJSON;
  return req;
}

Result<HeartbeatReq> DecodeHeartbeat(std::string_view body) {
  Parser p(body);
  HeartbeatReq req;
  bool ok = p.Object([&](const std::string& key) {
    if (key == "device_id") return p.OptString(&req.device_id);
    if (key == "session_id") return p.OptString(&req.session_id);
    if (key == "app_version") return p.OptString(&req.app_version);
    return p.Skip();
  });
  if (!ok || !p.AtEnd()) return ErrInvalidJSON;
  return req;
}

Result<std::string> CanonicalProps(std::string_view text) {
  Parser p(text);
  std::string out;
  if (!Props(p, &out) || !p.AtEnd()) return ErrInvalidJSON;
  return out;
}

}  // namespace internal::ingest

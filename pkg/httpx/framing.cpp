// Transfer-Encoding list parsing: codings with optional parameters, empty elements ignored.
#include "pkg/httpx/framing.h"

namespace pkg::httpx {

namespace {

bool TChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsChunked(std::string_view name) {
  static constexpr std::string_view kChunked = "chunked";
  if (name.size() != kChunked.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((name[i] | 0x20) != kChunked[i]) return false;
  }
  return true;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  void Skip() { ++i_; }
  void SkipSpace() {
    while (!Done() && (Peek() == ' ' || Peek() == '\t')) Skip();
  }
  std::string_view Token() {
    size_t start = i_;
    while (!Done() && TChar(Peek())) Skip();
    return s_.substr(start, i_ - start);
  }
  bool QuotedString() {
    Skip();  // the opening quote
    while (!Done()) {
      char c = Peek();
      Skip();
      if (c == '"') return true;
      if (c == '\\') {
        if (Done()) return false;
        Skip();
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Coding {
  bool chunked = false;  // "chunked" without parameters
};

// Appends the codings of one field line; false when it does not parse.
bool ParseCodings(std::string_view value, std::vector<Coding>* out) {
  Scanner sc(value);
  while (true) {
    sc.SkipSpace();
    if (sc.Done()) return true;
    if (sc.Peek() == ',') {  // empty list elements are allowed and ignored
      sc.Skip();
      continue;
    }
    std::string_view name = sc.Token();
    if (name.empty()) return false;
    Coding c;
    c.chunked = IsChunked(name);
    sc.SkipSpace();
    while (!sc.Done() && sc.Peek() == ';') {
      // chunked takes no parameters; with any it is some other coding.
      c.chunked = false;
      sc.Skip();
      sc.SkipSpace();
      if (sc.Token().empty()) return false;
      sc.SkipSpace();
      if (sc.Done() || sc.Peek() != '=') return false;
      sc.Skip();
      sc.SkipSpace();
      if (!sc.Done() && sc.Peek() == '"') {
        if (!sc.QuotedString()) return false;
      } else if (sc.Token().empty()) {
        return false;
      }
      sc.SkipSpace();
    }
    out->push_back(c);
    if (sc.Done()) return true;
    if (sc.Peek() != ',') return false;
    sc.Skip();
  }
}

}  // namespace

int TransferCodingStatus(const std::vector<std::string_view>& values) {
  std::vector<Coding> codings;
  for (std::string_view v : values) {
    if (!ParseCodings(v, &codings)) return 400;
  }
  if (codings.empty() || !codings.back().chunked) return 400;
  int status = 0;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    // chunked twice is malformed; any other coding is one this server does not decode.
    if (codings[i].chunked) return 400;
    status = 501;
  }
  return status;
}

}  // namespace pkg::httpx

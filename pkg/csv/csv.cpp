// CSV cells and rows, and the download's Content-Disposition.
#include "pkg/csv/csv.h"

namespace pkg::csv {

// Only the first character decides, so " =x" and "a=b" pass through unchanged.
void AppendCell(std::string& out, std::string_view cell) {
  const bool formula = !cell.empty() && (cell.front() == '=' || cell.front() == '+' || cell.front() == '-' ||
                                         cell.front() == '@' || cell.front() == '\t' || cell.front() == '\r');
  const bool quoted = cell.find_first_of(",\"\r\n") != std::string_view::npos;
  // The opening quote is written before the apostrophe, so the apostrophe sits inside the field;
  // for example "\rcmd" becomes "'\rcmd" wrapped in quotes.
  if (quoted) out += '"';
  if (formula) out += '\'';
  for (char c : cell) {
    // Doubles each embedded quote, as RFC 4180 requires.
    if (c == '"') out += '"';
    out += c;
  }
  if (quoted) out += '"';
}

namespace {

// Shared by the three AppendRow overloads; an empty list still appends the CRLF.
template <class Cells>
void Append(std::string& out, const Cells& cells) {
  bool first = true;
  for (const auto& c : cells) {
    if (!first) out += ',';
    first = false;
    AppendCell(out, c);
  }
  out += "\r\n";
}

}  // namespace

void AppendRow(std::string& out, std::initializer_list<std::string_view> cells) { Append(out, cells); }
void AppendRow(std::string& out, std::span<const std::string_view> cells) { Append(out, cells); }
void AppendRow(std::string& out, const std::vector<std::string>& cells) { Append(out, cells); }

std::string Disposition(std::string_view ascii_name, std::string_view utf8_name) {
  std::string out = "attachment; filename=\"";
  for (unsigned char c : ascii_name) {
    // Control bytes, non-ASCII bytes, quotes and backslashes become '_' so the quoted name cannot
    // be broken.
    out += c < 0x20 || c > 0x7e || c == '"' || c == '\\' ? '_' : static_cast<char>(c);
  }
  out += "\"; filename*=UTF-8''";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : utf8_name) {
    // RFC 5987 attr-char: letters, digits and !#$&+-.^_`|~ stay as they are.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, in upper-case hex: byte 0xE5 becomes %E5 and a space becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace pkg::csv

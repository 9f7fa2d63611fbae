// Fuzzes the CSV writer: any cells read back by an RFC 4180 reader are the cells given (a formula's
// leading quote added), and a download name never breaks out of its header value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/csv/csv.h"

namespace {

// An RFC 4180 reader of one row ending in CRLF.
std::vector<std::string> ReadRow(std::string_view text, size_t* used) {
  std::vector<std::string> cells(1);
  size_t i = 0;
  bool quoted = false, in_quotes = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        cells.back() += c;
      }
    } else if (c == '"' && cells.back().empty() && !quoted) {
      in_quotes = quoted = true;
    } else if (c == ',') {
      cells.emplace_back();
      quoted = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      *used = i + 2;
      return cells;
    } else {
      FUZZ_CHECK(c != '"' && c != '\r' && c != '\n');  // these only inside quotes
      cells.back() += c;
    }
  }
  FUZZ_CHECK(false && "row without its CRLF");
  return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Cells separated by NUL bytes.
  std::vector<std::string> cells(1);
  for (char c : in) {
    if (c == '\0') {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  std::string out;
  pkg::csv::AppendRow(out, cells);
  size_t used = 0;
  const std::vector<std::string> back = ReadRow(out, &used);
  FUZZ_CHECK(used == out.size());
  FUZZ_CHECK(back.size() == cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string& c = cells[i];
    const bool formula = !c.empty() && std::string_view("=+-@\t\r").find(c.front()) != std::string_view::npos;
    FUZZ_CHECK(back[i] == (formula ? "'" + c : c));
    FUZZ_CHECK(back[i].empty() || std::string_view("=+-@\t\r").find(back[i].front()) == std::string_view::npos);
  }

  const std::string disposition = pkg::csv::Disposition(in, in);
  for (char c : disposition) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  FUZZ_CHECK(disposition.find('"', 22) == disposition.find("\"; filename*="));
  return 0;
}

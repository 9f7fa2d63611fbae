// CSV text for spreadsheet programs: UTF-8 with a byte-order mark, RFC 4180 quoting, and cells
// a spreadsheet would run as a formula made inert.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::csv {

// Opens every file, so that spreadsheet programs read the text as UTF-8 (Chinese included).
inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";
inline constexpr std::string_view kContentType = "text/csv; charset=utf-8";

// Appends one cell. A cell beginning with =, +, -, @, a tab or a carriage return gets a leading
// single quote (a spreadsheet would otherwise read it as a formula); a cell holding a comma, a
// double quote, CR or LF is quoted, its quotes doubled.
void AppendCell(std::string& out, std::string_view cell);

// Appends the cells separated by commas and the row's CRLF.
void AppendRow(std::string& out, std::initializer_list<std::string_view> cells);
void AppendRow(std::string& out, std::span<const std::string_view> cells);
void AppendRow(std::string& out, const std::vector<std::string>& cells);

// The Content-Disposition of a download named `utf8_name`: `attachment; filename="..."` with
// `ascii_name` (its quotes, backslashes and bytes outside printable ASCII replaced by '_') for
// old clients, and `filename*=UTF-8''...` percent-encoded for the rest.
std::string Disposition(std::string_view ascii_name, std::string_view utf8_name);

}  // namespace pkg::csv

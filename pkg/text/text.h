// Small text helpers shared by error messages and input checks: UTF-8 sequences, quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pkg::text {

// Length of the valid UTF-8 sequence at the start of `s` (1 for ASCII); 0 when there is none (overlong forms,
// surrogates and code points past U+10FFFF are not).
std::size_t Utf8Length(std::string_view s);

// `s` with each run of bytes that are not UTF-8 (as Utf8Length sees them) replaced by one U+FFFD,
// like Go's strings.ToValidUTF8: client text a utf8mb4 column would refuse whole.
std::string ToValidUtf8(std::string_view s);

// Double-quoted with escapes, like a Go %q: control bytes, C1 controls and invalid UTF-8 become
// visible escapes, so an operator's odd input stays readable and the result stays valid UTF-8.
std::string Quote(std::string_view s);

// `s` without leading and trailing characters from `set`.
std::string_view Trim(std::string_view s, std::string_view set = " \t");

// ASCII case folding (header names, keys, level names).
std::string Lower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// A base-10 signed 64-bit integer with an optional sign and nothing else (no blanks, no overflow).
bool ParseInt64(std::string_view s, int64_t* out);

// A network address "host:port", or "[v6 address]:port": the host (brackets removed) is not empty,
// an unbracketed host has no colon, the port is 1..65535 in decimal digits.
bool SplitHostPort(std::string_view s, std::string* host, int64_t* port);

}  // namespace pkg::text

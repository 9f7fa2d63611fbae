// Conversion of one parsed value to the type of its field, with errors that name the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/tree.h"
#include "pkg/errors/error.h"

namespace internal::config {

// "a text", "a number", "a list", ... for error messages.
std::string TypeName(const Node& n);


// Text fields take any scalar's text as written. Integer fields take a decimal integer given as
// a number or as text, or a number with no fractional part (8080.0, 8.08e3); empty text and
// null give 0. A list takes a list of scalars or one comma-separated text; blanks are trimmed
// and empty entries dropped.
pkg::errors::Error Decode(std::string_view key, const Node& n, std::string& out);
pkg::errors::Error Decode(std::string_view key, const Node& n, int64_t& out);
// A decimal number given as a number or as text (2, 2.5); empty text and null give 0.
pkg::errors::Error Decode(std::string_view key, const Node& n, double& out);
pkg::errors::Error Decode(std::string_view key, const Node& n, std::vector<std::string>& out);
// A boolean field takes a boolean, or the text true/false/1/0 in any letter case; empty text and
// null give false.
pkg::errors::Error Decode(std::string_view key, const Node& n, bool& out);

}  // namespace internal::config

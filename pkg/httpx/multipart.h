// multipart/form-data over a body held whole in memory: text values and files by field name.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace pkg::httpx {

// The request's content type is not multipart/form-data with a boundary.
extern const errors::Error ErrNotMultipart;
// The body does not follow the multipart grammar (or exceeds the part/header limits).
extern const errors::Error ErrMalformedMultipart;

struct FormFile {
  std::string filename;      // as the client sent it; never trusted for a path or a type
  std::string content_type;  // as the client sent it
  std::string_view data;     // points into the parsed body
};

struct MultipartLimits {
  size_t max_parts = 1000;
  size_t max_header_lines = 10000;  // over all parts
};

// Views in the form point into the body given to ParseMultipart; keep it alive.
class MultipartForm {
 public:
  // First value of a text field, "" when absent.
  std::string Value(std::string_view name) const;
  // First file of that field name, nullptr when absent.
  const FormFile* File(std::string_view name) const;

  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<FormFile>, std::less<>> files;
};

// `content_type` is the request's Content-Type header. Parts without a form-data name are
// skipped; a part with a non-empty filename is a file, any other a text value.
errors::Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                             const MultipartLimits& limits = {});

}  // namespace pkg::httpx

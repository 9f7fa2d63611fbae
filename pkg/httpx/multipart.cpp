// multipart/form-data over a body held whole in memory: text values and files by field name.
#include "pkg/httpx/multipart.h"

#include <algorithm>
#include <optional>

#include "pkg/text/text.h"

namespace pkg::httpx {

// ParseMultipart returns these shared values, so callers can tell the two failures apart with Is.
const errors::Error ErrNotMultipart = errors::Error::New("request Content-Type isn't multipart/form-data");
const errors::Error ErrMalformedMultipart = errors::Error::New("malformed multipart body");

namespace {

using text::Lower;
using text::Trim;

// A token character is printable ASCII other than space, DEL and the separators listed, so control
// bytes and non-ASCII bytes end a token.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype; key=value; key=\"quoted\"" → lower-cased type and parameters (keys lower-cased).
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};

// For example, `form-data; name="a\"b"; filename=x` gives type "form-data" with name `a"b` and
// filename x. The type is only trimmed, lower-cased and checked to be non-empty.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  mt.type = Lower(Trim(v.substr(0, semi)));
  if (mt.type.empty()) return std::nullopt;
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (true) {
    v = Trim(v);
    if (v.empty()) break;
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = Lower(Trim(v.substr(0, eq)));
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) return std::nullopt;
    v = Trim(v.substr(eq + 1));
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // A backslash takes the following character literally. A backslash at the very end is kept
        // as it is, and the loop then runs out, which counts as unterminated.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      if (i >= v.size()) return std::nullopt;  // unterminated quote
      v = v.substr(i + 1);
    } else {
      size_t i = 0;
      while (i < v.size() && IsTokenChar(v[i])) ++i;
      // An empty unquoted value is refused, which is why "boundary=" is reported as not multipart.
      if (i == 0) return std::nullopt;
      value.assign(v.substr(0, i));
      v = v.substr(i);
    }
    v = Trim(v);
    if (!v.empty()) {
      // Anything after a value other than ';' makes the whole header unparsable.
      if (v.front() != ';') return std::nullopt;
      v.remove_prefix(1);
    }
    // A key that appears twice rejects the header instead of letting one copy win.
    if (!mt.params.emplace(std::move(key), std::move(value)).second) return std::nullopt;
  }
  return mt;
}

// One line without its line ending; advances `pos` past the ending. nullopt at the end of input.
std::optional<std::string_view> NextLine(std::string_view body, size_t* pos) {
  if (*pos >= body.size()) return std::nullopt;
  size_t nl = body.find('\n', *pos);
  // A last line with no '\n' is never returned. A close delimiter without a final newline is still
  // found, because the content search looks for it, but the preamble loop cannot see it.
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = body.substr(*pos, nl - *pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  *pos = nl + 1;
  return line;
}

// A delimiter line: "--boundary" followed only by linear white space.
bool IsDelimiterLine(std::string_view line, std::string_view dash_boundary) {
  // "--XyZ--" does not match here, because the leftover "--" is not white space.
  return line.substr(0, dash_boundary.size()) == dash_boundary &&
         Trim(line.substr(dash_boundary.size())).empty();
}

}  // namespace

std::string MultipartForm::Value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

const FormFile* MultipartForm::File(std::string_view name) const {
  auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

errors::Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                             const MultipartLimits& limits) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return ErrNotMultipart;
  auto b = mt->params.find("boundary");
  // The boundary must be 1 to 70 characters long; an empty or absent one counts as not multipart.
  if (b == mt->params.end() || b->second.empty() || b->second.size() > 70) return ErrNotMultipart;
  const std::string dash_boundary = "--" + b->second;

  // Preamble: skip lines up to the first delimiter; its line ending (CRLF or a bare LF) is the
  // one the delimiters before later parts carry.
  size_t pos = 0;
  std::string nl;
  while (true) {
    size_t start = pos;
    auto line = NextLine(body, &pos);
    if (!line) return ErrMalformedMultipart;
    // A close delimiter before any part yields an empty form.
    if (*line == dash_boundary + "--") return MultipartForm{};
    if (IsDelimiterLine(*line, dash_boundary)) {
      // pos - 1 - start is the line's length including any CR. For "--XyZ\r\n", that is 7 - 1 - 0
      // = 6, which exceeds the trimmed 5, so the ending is CRLF.
      nl = pos - 1 - start > line->size() ? "\r\n" : "\n";
      break;
    }
  }
  // The line ending before each later delimiter belongs to the delimiter, so "world\r\n--XyZ"
  // leaves the content as "world".
  const std::string delimiter = nl + dash_boundary;

  MultipartForm form;
  size_t parts = 0, header_lines = 0;
  while (true) {
    // The part is counted before its headers are read, so with max_parts 4 the fifth part fails.
    if (++parts > limits.max_parts) return ErrMalformedMultipart;
    std::string disposition, part_type;
    while (true) {
      auto line = NextLine(body, &pos);
      if (!line) return ErrMalformedMultipart;
      if (line->empty()) break;
      // This counter is not reset per part, so the limit caps header lines across the whole body.
      if (++header_lines > limits.max_header_lines) return ErrMalformedMultipart;
      size_t colon = line->find(':');
      if (colon == std::string_view::npos || colon == 0) return ErrMalformedMultipart;
      std::string_view name = line->substr(0, colon);
      if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return ErrMalformedMultipart;
      std::string key = Lower(name);
      // Only the first Content-Disposition and the first Content-Type of a part are kept; repeats
      // are ignored.
      if (key == "content-disposition" && disposition.empty()) {
        disposition = std::string(Trim(line->substr(colon + 1)));
      } else if (key == "content-type" && part_type.empty()) {
        part_type = std::string(Trim(line->substr(colon + 1)));
      }
    }

    // The content runs up to the next delimiter that is followed by "--" or by the end of its line.
    size_t end = pos;
    bool last = false;
    size_t next = 0;
    while (true) {
      // The search starts at the content itself, so empty content is found as a delimiter sitting
      // right at `pos`.
      end = body.find(delimiter, end);
      if (end == std::string_view::npos) return ErrMalformedMultipart;
      size_t after = end + delimiter.size();
      // "--" right after the boundary closes the body; the rest of that line and any epilogue are
      // never read.
      if (body.substr(after, 2) == "--") {
        last = true;
        break;
      }
      size_t p = after;
      while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
      // A delimiter line may carry trailing spaces or tabs before its line ending, and the next
      // part's headers start after that ending.
      if (body.substr(p, nl.size()) == nl) {
        next = p + nl.size();
        break;
      }
      // Moving on one byte lets the search find a real delimiter that overlaps or follows this
      // false match.
      end += 1;  // "--boundaryX" inside the content
    }
    // The content is a view into `body`, which files keep as it is; text values are copied into
    // strings below.
    std::string_view content = body.substr(pos, end - pos);

    if (!disposition.empty()) {
      auto cd = ParseMediaType(disposition);
      if (!cd) return ErrMalformedMultipart;
      auto name = cd->params.find("name");
      // Parts with no disposition, another disposition type or no name still consume their content
      // but add nothing to the form.
      if (cd->type == "form-data" && name != cd->params.end() && !name->second.empty()) {
        // filename*= (RFC 2231) alone also makes a file; its encoded text is kept undecoded.
        std::string filename;
        // "filename" is preferred over "filename*". An empty filename counts as absent, so such a
        // part becomes a text value.
        for (const char* key : {"filename", "filename*"}) {
          auto it = cd->params.find(key);
          if (it != cd->params.end() && filename.empty()) filename = it->second;
        }
        if (!filename.empty()) {
          form.files[name->second].push_back(FormFile{filename, part_type, content});
        } else {
          form.values[name->second].emplace_back(content);
        }
      }
    }
    if (last) return form;
    pos = next;
  }
}

}  // namespace pkg::httpx

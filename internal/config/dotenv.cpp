// KEY=VALUE reader for .env/.dotenv files; "section.key=value" sets one key of a section.
//
// Accepted per line: blank lines and '#' comments; an optional "export " prefix; a value bare
// (ended by " #" or the line's end, then trimmed), in single quotes (taken literally) or in
// double quotes (with \n \r \t \" \\ escapes). A value spans one line.
#include <string>

#include "internal/config/tree.h"
#include "pkg/text/text.h"

namespace internal::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A CRLF file leaves '\r' at each line's end.
std::string_view Trim(std::string_view s) { return pkg::text::Trim(s, " \t\r"); }

// Reads the value part of a line; the error is the message without the line number.
pkg::errors::Result<std::string> ReadValue(std::string_view v) {
  v = Trim(v);
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '#' && i > 0 && IsBlank(v[i - 1])) return std::string(Trim(v.substr(0, i)));
    }
    return std::string(v);
  }
  const char quote = v.front();
  std::string out;
  size_t i = 1;
  for (; i < v.size() && v[i] != quote; ++i) {
    if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) {
      const char e = v[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += e; break;
      }
      continue;
    }
    out += v[i];
  }
  if (i >= v.size()) return pkg::errors::Error::New("unterminated quoted value");
  std::string_view rest = Trim(v.substr(i + 1));
  if (!rest.empty() && rest.front() != '#') {
    return pkg::errors::Error::New("unexpected text after the closing quote");
  }
  return out;
}

}  // namespace

pkg::errors::Result<Node> ParseDotenv(std::string_view content) {
  Node root;
  root.type = Node::Type::Map;
  size_t line_no = 0;
  while (!content.empty()) {
    ++line_no;
    const size_t nl = content.find('\n');
    std::string_view line = Trim(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;

    auto fail = [&](const std::string& what) {
      return pkg::errors::Error::New("dotenv: line " + std::to_string(line_no) + ": " + what);
    };
    if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) {
      line = Trim(line.substr(6));
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected KEY=VALUE");
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) return fail("empty key");
    auto value = ReadValue(line.substr(eq + 1));
    if (!value.ok()) return fail(value.error().text());

    // A key without a dot lands at the top level, where no setting lives: ignored later, like
    // any unknown key, unless it names a whole section.
    const size_t dot = key.find('.');
    Node leaf = Node::Scalar(Node::Type::Text, std::move(value).value());
    if (dot == std::string_view::npos) {
      root.members.emplace_back(std::string(key), std::move(leaf));
      continue;
    }
    const std::string section(key.substr(0, dot));
    Node* sec = nullptr;
    for (auto& [name, n] : root.members) {
      if (name == section && n.type == Node::Type::Map) sec = &n;
    }
    if (sec == nullptr) {
      Node n;
      n.type = Node::Type::Map;
      sec = &root.members.emplace_back(section, std::move(n)).second;
    }
    sec->members.emplace_back(std::string(key.substr(dot + 1)), std::move(leaf));
  }
  return root;
}

}  // namespace internal::config

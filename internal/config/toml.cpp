// TOML reader: toml++'s table turned into a Node; numbers, booleans and dates become their text.
#include <charconv>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "internal/config/tree.h"

namespace internal::config {
namespace {

// std::to_chars without a format gives the shortest text that reads back to the same double, so
// 0.1 gives "0.1" and 1.0 gives "1". 64 bytes is more than any double needs.
std::string FloatText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back the same
  return std::string(buf, r.ptr);
}

template <class T>
std::string Streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

Node Convert(const toml::node& t) {
  if (const auto* tbl = t.as_table()) {
    Node n;
    n.type = Node::Type::Map;
    for (const auto& [k, v] : *tbl) n.members.emplace_back(std::string(k.str()), Convert(v));
    return n;
  }
  if (const auto* arr = t.as_array()) {
    Node n;
    n.type = Node::Type::List;
    for (const auto& item : *arr) n.items.push_back(Convert(item));
    return n;
  }
  using T = Node::Type;
  if (const auto* s = t.as_string()) return Node::Scalar(T::Text, s->get());
  // The integer is printed again in decimal, so 0x1F gives "31" and 1_000 gives "1000".
  if (const auto* i = t.as_integer()) return Node::Scalar(T::Number, std::to_string(i->get()));
  if (const auto* f = t.as_floating_point()) return Node::Scalar(T::Number, FloatText(f->get()));
  if (const auto* b = t.as_boolean()) return Node::Scalar(T::Bool, b->get() ? "true" : "false");
  if (const auto* d = t.as_date()) return Node::Scalar(T::Text, Streamed(d->get()));
  if (const auto* tm = t.as_time()) return Node::Scalar(T::Text, Streamed(tm->get()));
  if (const auto* dt = t.as_date_time()) return Node::Scalar(T::Text, Streamed(dt->get()));
  // Any other node kind yields a Null node.
  return Node{};
}

}  // namespace

// toml::parse reports bad input by throwing parse_error, and the message gets the line and column
// where the faulty source region begins.
pkg::errors::Result<Node> ParseTOML(std::string_view content) {
  try {
    toml::table tbl = toml::parse(content);
    // The root is a table, so a successful parse returns a Map, which is empty for an empty file.
    return Convert(tbl);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return pkg::errors::Error::New(std::string("toml: ") + std::string(e.description()) +
                                   " (line " + std::to_string(at.line) + ", column " +
                                   std::to_string(at.column) + ")");
  }
}

}  // namespace internal::config

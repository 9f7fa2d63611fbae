// JSON reader: a SAX pass over nlohmann's parser, so that numbers keep their text as written.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/tree.h"

namespace internal::config {
namespace {

// A SAX handler that builds a Node. open_ holds the containers still being filled, innermost last,
// and keys_ holds one pending member name per open container, which goes unused for lists. Each
// finished value goes through Put into the innermost container, or becomes root_ when none is
// open.
class Builder {
 public:
  using json = nlohmann::json;

  bool null() { return Put(Node{}); }
  bool boolean(bool v) { return Put(Node::Scalar(Node::Type::Bool, v ? "true" : "false")); }
  bool number_integer(json::number_integer_t v) {
    return Put(Node::Scalar(Node::Type::Number, std::to_string(v)));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return Put(Node::Scalar(Node::Type::Number, std::to_string(v)));
  }
  // The double is ignored and s is the token's own text, so 1.50 stays "1.50" and 1e3 stays "1e3"
  // instead of being printed again from the double.
  bool number_float(json::number_float_t, const json::string_t& s) {
    return Put(Node::Scalar(Node::Type::Number, s));
  }
  bool string(json::string_t& v) { return Put(Node::Scalar(Node::Type::Text, std::move(v))); }
  bool binary(json::binary_t&) { return Put(Node{}); }
  bool start_object(std::size_t) { return Open(Node::Type::Map); }
  bool key(json::string_t& k) {
    // Overwrites the innermost pending name, and the next Put copies it into the member, so each
    // object member takes the key read just before its value.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Node::Type::List); }
  bool end_array() { return Close(); }
  // Returning false makes sax_parse stop and return false, which ParseJSON turns into an error
  // carrying this message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Open(Node::Type t) {
    Node n;
    n.type = t;
    open_.push_back(std::move(n));
    keys_.emplace_back();
    return true;
  }
  // The finished container and its key slot are popped before Put, so Put files it under the
  // parent's pending key, or makes it the root when it was outermost.
  bool Close() {
    Node n = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return Put(std::move(n));
  }
  bool Put(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
    } else if (open_.back().type == Node::Type::Map) {
      open_.back().members.emplace_back(keys_.back(), std::move(n));
    } else {
      open_.back().items.push_back(std::move(n));
    }
    return true;
  }

  std::vector<Node> open_;
  std::vector<std::string> keys_;  // the pending member name of each open object
  Node root_;
  std::string error_;
};

}  // namespace

pkg::errors::Result<Node> ParseJSON(std::string_view content) {
  Builder b;
  if (!nlohmann::json::sax_parse(content, &b)) return pkg::errors::Error::New(b.error());
  if (b.root().type == Node::Type::Null) b.root().type = Node::Type::Map;  // `null` sets nothing
  if (b.root().type != Node::Type::Map) {
    return pkg::errors::Error::New("json: the document is not an object of sections");
  }
  return std::move(b.root());
}

}  // namespace internal::config

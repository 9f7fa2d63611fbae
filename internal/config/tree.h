// The parsed configuration file as a format-neutral tree, and one reader per file format.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace internal::config {

// Scalars keep the text they were written with, so that a text field given 0755 or yes keeps
// exactly that and a numeric field can accept a number written as text.
struct Node {
  enum class Type { Null, Text, Number, Bool, List, Map };
  Type type = Type::Null;
  std::string text;                                   // Text, Number, Bool
  std::vector<Node> items;                            // List
  std::vector<std::pair<std::string, Node>> members;  // Map, in file order, keys as written

  // Declared, so that clang does not check pair<string, Node> while Node is still incomplete.
  Node() = default;

  static Node Scalar(Type t, std::string s) {
    Node n;
    n.type = t;
    n.text = std::move(s);
    return n;
  }
};

// Each reader returns a Map or the parser's message (without any prefix).
pkg::errors::Result<Node> ParseYAML(std::string_view content);
pkg::errors::Result<Node> ParseJSON(std::string_view content);
pkg::errors::Result<Node> ParseTOML(std::string_view content);
// KEY=VALUE lines; a nested key is written with a dot ("server.port=8080").
pkg::errors::Result<Node> ParseDotenv(std::string_view content);

}  // namespace internal::config

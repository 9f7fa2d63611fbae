// YAML reader: yaml-cpp's node tree turned into a Node, keeping every scalar's text as written.
#include <string>

#include <yaml-cpp/yaml.h>

#include "internal/config/tree.h"

namespace internal::config {
namespace {

// No scalar is typed here: yaml-cpp would read 0755 as octal and yes/on as booleans, while a
// text field must keep what was written and a numeric field parses the text itself.
Node Convert(const YAML::Node& y) {
  switch (y.Type()) {
    case YAML::NodeType::Scalar:
      return Node::Scalar(Node::Type::Text, y.Scalar());
    case YAML::NodeType::Sequence: {
      Node n;
      n.type = Node::Type::List;
      for (const auto& item : y) n.items.push_back(Convert(item));
      return n;
    }
    case YAML::NodeType::Map: {
      Node n;
      n.type = Node::Type::Map;
      for (const auto& kv : y) {
        // Only scalar keys can name a setting; complex keys are ignored like unknown ones.
        if (!kv.first.IsScalar()) continue;
        n.members.emplace_back(kv.first.Scalar(), Convert(kv.second));
      }
      return n;
    }
    default:
      return Node{};
  }
}

}  // namespace

pkg::errors::Result<Node> ParseYAML(std::string_view content) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return pkg::errors::Error::New(e.what());
  }
  Node root = Convert(doc);
  if (root.type == Node::Type::Null) {  // an empty file sets nothing
    root.type = Node::Type::Map;
  }
  if (root.type != Node::Type::Map) {
    return pkg::errors::Error::New("yaml: the document is not a mapping of sections");
  }
  return root;
}

}  // namespace internal::config

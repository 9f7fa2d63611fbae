// Error values: a text plus an identity, so that business refusals compare by identity, not by text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pkg::errors {

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity; keep sentinels as namespace-level constants.
  static Error New(std::string text) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(text), nullptr});
    return e;
  }

  // An error whose text is `text` (which normally already contains the cause's text) and that
  // still answers Is(cause), like a wrapped error.
  static Error Wrap(std::string text, const Error& cause) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(text), cause.node_});
    return e;
  }

  // "prefix" + cause text, keeping the cause's identity.
  static Error Prefix(std::string_view prefix, const Error& cause) {
    return Wrap(std::string(prefix) + cause.text(), cause);
  }

  bool ok() const { return node_ == nullptr; }
  bool failed() const { return node_ != nullptr; }

  const std::string& text() const {
    static const std::string kEmpty;
    return node_ ? node_->text : kEmpty;
  }

  // True when this error is `target` or wraps it.
  bool Is(const Error& target) const {
    if (!target.node_) return !node_;
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

// A value or an error. Cheap to move; `value()` only after checking `ok()`.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace pkg::errors

// Error values: a text, a kind and an identity, so that business refusals compare by identity, not by text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pkg::errors {

// What went wrong, as the caller should treat it; the reply status follows from it
// (pkg/response Fail). Unclassified errors (a database's, the system's) are internal.
enum class Kind : uint8_t {
  kInternal,
  kInvalid,          // the request itself is wrong
  kUnauthenticated,  // no usable identity
  kForbidden,        // identity known, action not allowed
  kNotFound,
  kConflict,         // clashes with stored state (a taken name)
  kTooLarge,
  kRateLimited,
  kUnavailable,      // switched off or not configured
};

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity; keep sentinels as namespace-level constants.
  static Error New(std::string text) { return New(Kind::kInternal, std::move(text)); }
  static Error New(Kind kind, std::string text) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(text), kind, nullptr});
    return e;
  }

  // An error whose text is `text` (which normally already contains the cause's text) and that
  // still answers Is(cause), like a wrapped error. It keeps the cause's kind unless given one.
  static Error Wrap(std::string text, const Error& cause) {
    return Wrap(cause.kind(), std::move(text), cause);
  }
  static Error Wrap(Kind kind, std::string text, const Error& cause) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(text), kind, cause.node_});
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

  // Meaningful only for a failed error.
  Kind kind() const { return node_ ? node_->kind : Kind::kInternal; }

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
    Kind kind;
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

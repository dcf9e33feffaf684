// Errors as values: a text, an optional kind that callers can test for, and the wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace core {

// A kind of error that callers tell apart by identity, never by text. Define one as an
// `inline constexpr ErrorKind` and test with `err.is(kind)`.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  // A plain error whose text is `text`.
  explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr})) {}
  // An error of a kind, e.g. Error(ErrPublishing, "el servidor está publicando").
  Error(const ErrorKind& kind, std::string text)
      : node_(std::make_shared<Node>(Node{std::move(text), &kind, nullptr})) {}
  // `prefix` in front of the cause's text; the cause stays reachable ("descarga: " + cause).
  Error(std::string prefix, const Error& cause)
      : node_(std::make_shared<Node>(Node{prefix + cause.text(), nullptr, cause.node_})) {}

  const std::string& text() const { return node_->text; }
  // The wrapped error, if this one wraps another.
  std::optional<Error> cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }
  // True when this error or any error it wraps is of the kind.
  bool is(const ErrorKind& kind) const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (n->kind == &kind) return true;
    return false;
  }

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// The result of an operation that produces a value.
template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that only succeeds or fails: empty on success.
using Status = std::optional<Error>;

// An error from errno with a context prefix: "open /x: No such file or directory".
Error errnoError(const std::string& context, int err);

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace core

// Errors as values: Result<T> is a std::expected<T, Error> that must not be
// ignored, Status = Result<void>.
//
// An Error carries its message and the errors it wraps, so identity checks
// (Is) and typed payloads (As) see through any wrapping, including several
// causes. Sentinels are compared by identity, never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qor {

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message);

  // A sentinel: an error whose identity other errors can be tested against.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error with an explicit message wrapping any number of causes. The
  // message is used as given; the causes stay reachable by Is and As.
  static Error Wrapping(std::string message, std::vector<Error> causes);

  // An error carrying a typed payload, found later with As<T>.
  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e = Wrapping(std::move(message), std::move(causes));
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payload_type = &typeid(T);
    e.node_ = std::move(node);
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const std::string& what() const { return node_->message; }

  // True when this error is target or wraps it (at any depth).
  bool Is(const Error& target) const;

  // The first payload of type T found in this error or its causes, else null.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(typeid(T)));
  }

  // Identity, not text.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<std::shared_ptr<const Node>> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* FindPayload(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

// std::expected<T, Error> that cannot be dropped unnoticed: ignoring a
// returned Result or Status is a compiler warning. Discard one on purpose
// with (void) where the failure does not matter, and say why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Result() = default;
  // From the plain form, e.g. what a std::expected operation gives back.
  constexpr Result(const Base& b) : Base(b) {}
  constexpr Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline Status OK() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// New error from a fmt format string: Errorf("connector {} is bad", id).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "<formatted prefix>: <cause>", wrapping cause.
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.Message(),
                         {cause});
}

// Wraps the cause with the full message given (for texts where "%w" is not at
// the end): WrapText(cause, "download: " + cause.Message() + " (retrying)").
inline Error WrapText(const Error& cause, std::string message) {
  return Error::Wrapping(std::move(message), {cause});
}

// Two causes, both testable: message formatted with the two causes' texts in
// order, e.g. Wrap2(a, b, "{}: {}").
inline Error Wrap2(const Error& a, const Error& b, fmt::format_string<const std::string&, const std::string&> f) {
  return Error::Wrapping(fmt::format(f, a.Message(), b.Message()), {a, b});
}

// One problem per line, in order; every error stays testable.
Error Join(const std::vector<Error>& errors);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
bool Is(const Result<T>& r, const Error& target) {
  return !r.has_value() && r.error().Is(target);
}

template <class P>
const P* As(const Error& err) {
  return err.template As<P>();
}

// The error of a failed result as text; "" for success.
template <class T>
std::string ErrText(const Result<T>& r) {
  return r.has_value() ? std::string() : r.error().Message();
}

}  // namespace qor

template <>
struct fmt::formatter<qor::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

#define QOR_CONCAT_INNER_(a, b) a##b
#define QOR_CONCAT_(a, b) QOR_CONCAT_INNER_(a, b)

// Returns the error of a failed Status or Result from the enclosing function.
#define QOR_RETURN_IF_ERROR(expr)                                 \
  do {                                                            \
    auto&& qor_status_ = (expr);                                  \
    if (!qor_status_.has_value()) {                               \
      return ::std::unexpected<::qor::Error>(qor_status_.error()); \
    }                                                             \
  } while (0)

// QOR_ASSIGN_OR_RETURN(auto v, expr): assigns the value of a Result, or
// returns its error from the enclosing function.
#define QOR_ASSIGN_OR_RETURN(lhs, expr) \
  QOR_ASSIGN_OR_RETURN_IMPL_(QOR_CONCAT_(qor_result_, __LINE__), lhs, expr)
#define QOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                                        \
  if (!tmp.has_value()) {                                   \
    return ::std::unexpected<::qor::Error>(tmp.error());    \
  }                                                         \
  lhs = std::move(*tmp)

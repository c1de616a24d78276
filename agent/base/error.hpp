// Errors as values: a chain of messages with optional typed details, Result<T> and TRY.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace kelto {

// An immutable error: its full text, an optional wrapped cause and an optional typed detail.
// Copies share the same node, so a sentinel keeps its identity through copies and wrapping.
class Error {
 public:
  explicit Error(std::string message);

  // "context: <cause text>", keeping the cause inspectable (Go's fmt.Errorf("ctx: %w", err)).
  static Error wrap(std::string_view context, Error cause);
  // An error whose whole text is given, wrapping a cause (for formats with %w in the middle).
  static Error wrapping(std::string text, Error cause);

  // Attaches a typed detail that errorAs<T> finds through any later wrapping.
  template <class T>
  [[nodiscard]] Error withDetail(T detail) const {
    return withDetailErased(std::make_shared<const T>(std::move(detail)), typeid(T));
  }

  const std::string& text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }
  // The wrapped cause, when there is one.
  const Error* cause() const;

  // Identity: true when this error or any error it wraps is `target` (same node).
  bool is(const Error& target) const;

  // The detail attached at this level only; errorAs walks the chain.
  template <class T>
  const T* detailHere() const {
    if (node_->detail && node_->detailType && *node_->detailType == typeid(T)) {
      return static_cast<const T*>(node_->detail.get());
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Error withDetailErased(std::shared_ptr<const void> detail, const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

// The first detail of type T found in the error or any error it wraps.
template <class T>
const T* errorAs(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* d = e->detailHere<T>()) return d;
  }
  return nullptr;
}

inline bool errorIs(const Error& err, const Error& target) { return err.is(target); }

// A value or an Error. [[nodiscard]] on the class makes every function that returns one warn
// when its result is dropped; a deliberate drop is written (void)f() with a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit by design
};
using Status = Result<void>;

namespace detail {
[[noreturn]] void checkFailed(const char* expr, const char* file, int line);
}  // namespace detail

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::wrap(context, std::move(cause)));
}

}  // namespace kelto

template <>
struct fmt::formatter<kelto::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kelto::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

// Fatal in every build (unlike assert): a broken invariant of our own code, reported with the
// expression and file:line before the process aborts. Never for what outside input controls.
#define KELTO_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::kelto::detail::checkFailed(#cond, __FILE__, __LINE__))

// Propagates the error of a Result or Status; otherwise yields its value. Statement expressions
// ("({ ... })") are a GCC and Clang extension, which both our compilers have.
#define TRY(expr)                                                               \
  ({                                                                            \
    auto&& kelto_try_r_ = (expr);                                               \
    if (!kelto_try_r_) return std::unexpected(std::move(kelto_try_r_).error()); \
    std::move(kelto_try_r_).value();                                            \
  })

// As TRY, wrapping the error with a context text first ("open database: ...").
#define TRY_CTX(expr, context)                                                                  \
  ({                                                                                            \
    auto&& kelto_try_r_ = (expr);                                                               \
    if (!kelto_try_r_)                                                                          \
      return std::unexpected(::kelto::Error::wrap((context), std::move(kelto_try_r_).error())); \
    std::move(kelto_try_r_).value();                                                            \
  })

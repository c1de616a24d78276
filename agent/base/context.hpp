// Go-style cancellation context: cancel with a cause, deadlines, request-scoped values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"

namespace kelto {

// The error of a context that was cancelled, and of one whose deadline passed. Compare with
// errorIs: a deadline is told apart from a user's stop this way.
const Error& errCanceled();
const Error& errDeadlineExceeded();

// Key of a request-scoped value; its address is its identity. Define keys as inline constants.
template <class T>
struct ContextKey {
  const char* name;
};

namespace detail {
struct ContextNode;
}

// A handle on a context; copies share it. Every function that blocks takes one first.
// Callbacks registered on stopToken() run on the cancelling thread, which may hold application
// locks: they must only set flags or notify.
class Context {
 public:
  // The background context: never ends, carries no values.
  Context();
  static Context background() { return Context(); }

  bool done() const;
  // Empty while the context runs; errCanceled() or errDeadlineExceeded() after.
  std::optional<Error> err() const;
  // The cause given to cancel (or err() when none was given).
  std::optional<Error> cause() const;
  // Requested when the context ends; use with condition_variable_any waits.
  std::stop_token stopToken() const;
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
  }

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool waitDone(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends.
  void waitDone() const;

 private:
  friend struct CancelableContext;
  friend class CancelFunc;
  template <class T>
  friend Context withValue(const Context&, const ContextKey<T>&, T);
  friend Context withValueErased(const Context&, const void*, std::shared_ptr<const void>);
  friend struct ContextFactory;

  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  const void* findValue(const void* key) const;

  std::shared_ptr<detail::ContextNode> node_;
};

// Ends its context; copies end the same one. Calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const { cancel(std::nullopt); }
  void operator()(Error cause) const { cancel(std::move(cause)); }
  void cancel(std::optional<Error> cause) const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::weak_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::weak_ptr<detail::ContextNode> node_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when the parent ends or when cancel is called.
CancelableContext withCancel(const Context& parent);
// A child that also ends at the deadline (with errDeadlineExceeded).
CancelableContext withDeadline(const Context& parent, std::chrono::steady_clock::time_point at);
CancelableContext withTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A context that keeps the parent's values but never ends: for work that must outlive the
// caller's stop (Go's context.WithoutCancel).
Context withoutCancel(const Context& parent);

Context withValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class T>
Context withValue(const Context& parent, const ContextKey<T>& key, T value) {
  return withValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for the duration; ends early with the context's error when it ends first.
Status sleepFor(const Context& ctx, std::chrono::nanoseconds d);

// Waits on a condition variable until pred holds or the context ends; false when it ended.
template <class Lock, class Pred>
bool waitUntil(std::condition_variable_any& cv, Lock& lock, const Context& ctx, Pred pred) {
  return cv.wait(lock, ctx.stopToken(), std::move(pred));
}

}  // namespace kelto

// Context nodes: value nodes share their nearest cancellable ancestor's state.
#include "base/context.hpp"

#include "base/timer.hpp"

namespace kelto {

// Links contexts into a tree of nodes, each owning a reference to its parent, so ancestors outlive
// their descendants. Nodes made by ContextFactory::cancelable own a CancelState; value nodes
// borrow the nearest one by raw pointer, and withoutCancel cuts the borrowing with a null. Ending
// a context stores the error and cause under the state's mutex, then requests stop, which wakes
// waiters and runs the callbacks that end child states. Deadlines take the same path from a timer.
const Error& errCanceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}

const Error& errDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

namespace detail {

// The mutex guards err, cause and deadline; the stop source does its own synchronization.
struct CancelState {
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::stop_source source;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The callback holds raw pointers to this node and to the parent's state, so it must be gone
  // before either is.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  // 0 means that no timer was scheduled.
  TimerService::TimerID timer = 0;
};

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::unique_ptr<CancelState> own;  // set on cancellable nodes
  CancelState* state = nullptr;      // own or the nearest ancestor's; null: never ends

  ~ContextNode() {
    if (own) {
      if (own->timer != 0) TimerService::instance().cancel(own->timer);
      // Waits for a callback running on another thread, and does so while own is still intact,
      // because that callback goes through it.
      own->parentLink.reset();
    }
  }

  void cancel(std::optional<Error> cause, const Error& err) {
    CancelState* s = own.get();
    {
      std::lock_guard lk(s->mu);
      // The first ending wins: a deadline that fires after a user's cancel changes neither the
      // error nor the cause.
      if (s->err) return;
      s->err = err;
      s->cause = cause ? std::move(cause) : std::optional<Error>(err);
    }
    // Callbacks run inside this call and lock the same mutex to read the error, so holding it here
    // would deadlock. Storing the error first means that whoever sees done() also finds err() set.
    s->source.request_stop();
  }
};

}  // namespace detail

struct ContextFactory {
  static std::pair<std::shared_ptr<detail::ContextNode>, CancelFunc> cancelable(const Context& parent) {
    auto node = std::make_shared<detail::ContextNode>();
    node->parent = parent.node_;
    node->own = std::make_unique<detail::CancelState>();
    node->state = node->own.get();
    if (detail::CancelState* ps = parent.node_ ? parent.node_->state : nullptr) {
      std::optional<Error> perr, pcause;
      {
        std::lock_guard lk(ps->mu);
        perr = ps->err;
        pcause = ps->cause;
      }
      // A child of an ended parent is born ended, with the parent's error and cause, and needs no
      // link.
      if (perr) {
        node->cancel(pcause, *perr);
      } else {
        detail::ContextNode* raw = node.get();
        node->own->deadline = ps->deadline;
        // If the parent ends after the check above, the token is already stopped and the
        // constructor runs the callback at once, so the ending is not missed.
        node->own->parentLink.emplace(ps->source.get_token(), std::function<void()>([raw, ps] {
                                        std::optional<Error> e, c;
                                        {
                                          std::lock_guard lk(ps->mu);
                                          e = ps->err;
                                          c = ps->cause;
                                        }
                                        raw->cancel(c, e ? *e : errCanceled());
                                      }));
      }
    }
    // Weak, so a CancelFunc that is kept does not keep the context alive; once the node is gone,
    // calling it does nothing.
    CancelFunc fn{std::weak_ptr<detail::ContextNode>(node)};
    return {std::move(node), std::move(fn)};
  }
  static Context make(std::shared_ptr<detail::ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<detail::ContextNode>& nodeOf(const Context& c) { return c.node_; }
};

Context::Context() = default;

bool Context::done() const {
  if (!node_ || !node_->state) return false;
  return node_->state->source.stop_requested();
}

std::optional<Error> Context::err() const {
  if (!node_ || !node_->state) return std::nullopt;
  std::lock_guard lk(node_->state->mu);
  return node_->state->err;
}

std::optional<Error> Context::cause() const {
  if (!node_ || !node_->state) return std::nullopt;
  std::lock_guard lk(node_->state->mu);
  return node_->state->cause;
}

std::stop_token Context::stopToken() const {
  // This token can never be stopped, so a wait on it ends only by its predicate or timeout.
  if (!node_ || !node_->state) return std::stop_token();
  return node_->state->source.get_token();
}

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const {
  if (!node_ || !node_->state) return std::nullopt;
  std::lock_guard lk(node_->state->mu);
  return node_->state->deadline;
}

const void* Context::findValue(const void* key) const {
  // Goes from the nearest node to the root, so an inner value hides an outer one with the same
  // key.
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::waitDone(std::chrono::nanoseconds timeout) const {
  if (done()) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Nothing notifies cv: only the stop token or the timeout ends the wait. The predicate stays
  // false, so wait_for returns false either way and done() gives the answer.
  return cv.wait_for(lk, stopToken(), timeout, [] { return false; }) || done();
}

void Context::waitDone() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, stopToken(), [] { return false; });
}

void CancelFunc::cancel(std::optional<Error> cause) const {
  if (auto n = node_.lock()) n->cancel(std::move(cause), errCanceled());
}

CancelableContext withCancel(const Context& parent) {
  auto [node, fn] = ContextFactory::cancelable(parent);
  return {ContextFactory::make(std::move(node)), std::move(fn)};
}

CancelableContext withDeadline(const Context& parent, std::chrono::steady_clock::time_point at) {
  auto [node, fn] = ContextFactory::cancelable(parent);
  detail::CancelState* s = node->own.get();
  bool arm = false;
  {
    std::lock_guard lk(s->mu);
    // With 5 s left on the parent, asking for 10 s arms nothing, since the parent's ending arrives
    // first through the link.
    if (!s->err && (!s->deadline || at < *s->deadline)) {
      s->deadline = at;
      arm = true;
    }
  }
  // A deadline already past ends the context before the caller receives it, without a timer.
  if (arm && at <= std::chrono::steady_clock::now()) {
    node->cancel(std::nullopt, errDeadlineExceeded());
  } else if (arm) {
    // A strong reference would keep the node alive until the deadline.
    std::weak_ptr<detail::ContextNode> weak = node;
    s->timer = TimerService::instance().schedule(at, [weak] {
      if (auto n = weak.lock()) n->cancel(std::nullopt, errDeadlineExceeded());
    });
  }
  return {ContextFactory::make(std::move(node)), std::move(fn)};
}

CancelableContext withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return withDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

Context withoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = ContextFactory::nodeOf(parent);
  node->state = nullptr;
  return ContextFactory::make(std::move(node));
}

Context withValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  node->state = parent.node_ ? parent.node_->state : nullptr;
  return ContextFactory::make(std::move(node));
}

Status sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (auto e = ctx.err()) return fail(*e);
  if (d <= std::chrono::nanoseconds::zero()) return {};
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, ctx.stopToken(), d, [] { return false; });
  // Read after the wait, so an ending that coincides with the timeout is still reported.
  if (auto e = ctx.err()) return fail(*e);
  return {};
}

}  // namespace kelto

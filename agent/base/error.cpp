// Error chain implementation.
#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelto {

// Each construction makes a new node, so two errors with equal text are still different to is(). A
// sentinel has to be built once and then copied.
Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  node_ = std::move(n);
}

Error Error::wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  // The cause's text is copied here, before the cause itself is moved into the new node.
  text.append(context).append(": ").append(cause.text());
  return wrapping(std::move(text), std::move(cause));
}

Error Error::wrapping(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

// Points into this error's node, so it stays valid only while some copy of the error keeps that
// node alive.
const Error* Error::cause() const { return node_->cause.get(); }

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Error::withDetailErased(std::shared_ptr<const void> detail, const std::type_info& type) const {
  // A detail level wraps this error under the same text, so identity checks still find it.
  auto n = std::make_shared<Node>();
  n->text = node_->text;
  n->cause = std::make_shared<const Error>(*this);
  n->detail = std::move(detail);
  // A plain pointer is enough, since type_info objects last until the program ends.
  n->detailType = &type;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

namespace detail {

void checkFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace kelto

// Acting on a shown conversation: steering its running turn, forking it and its context meter.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// /ui/api/inject: a further user message for the running turn, through the durable queue.
void uiHandleInject(http::ResponseWriter& w, http::Request& r);
// /ui/api/fork: the conversation, whole or up to one row, copied into a new web conversation.
void uiHandleFork(http::ResponseWriter& w, http::Request& r);
// /ui/api/context: the context-window meter and the conversation's effective settings.
void uiHandleContext(http::ResponseWriter& w, http::Request& r);

// The title of a fork of the conversation: its title (or first message) with the next free
// " Fork" suffix; empty without a database or a title.
[[nodiscard]] std::string forkTitle(const Context& ctx, const std::string& source);

// A new fork's key, held from the moment it is picked until the fork is written so that two
// forks in one millisecond never share it.
class ForkKey {
 public:
  ForkKey() = default;
  explicit ForkKey(std::string key) : key_(std::move(key)) {}
  ForkKey(ForkKey&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
  ForkKey& operator=(ForkKey&&) = delete;
  ~ForkKey();
  [[nodiscard]] const std::string& key() const { return key_; }

 private:
  std::string key_;
};
// "webui:fork-" and the first millisecond from nowMillis on, in base 36, whose key no stored row,
// meta row or other fork holds.
[[nodiscard]] Result<ForkKey> reserveForkKey(const Context& ctx, std::int64_t nowMillis);

void registerLiveConversationRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto

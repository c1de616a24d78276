// The per-turn browser call counter as a context value.
#include "core/browser_calls.hpp"

namespace kelto {
namespace {

const ContextKey<std::shared_ptr<BrowserCallCounter>> kBrowserCalls{"browser_calls"};

}  // namespace

Context withBrowserCallCounter(const Context& ctx) {
  return withValue(ctx, kBrowserCalls, std::make_shared<BrowserCallCounter>());
}

std::shared_ptr<BrowserCallCounter> browserCallCounter(const Context& ctx) {
  const auto* counter = ctx.value(kBrowserCalls);
  return counter ? *counter : nullptr;
}

}  // namespace kelto

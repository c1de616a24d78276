// The agent's listener set.
#include "ops/listeners.hpp"

namespace kelto {

const Error& errListenersClosed() {
  static const Error* e = new Error("use of closed network connection");
  return *e;
}

void to_json(nlohmann::ordered_json& j, const ListenerURL& u) {
  j = nlohmann::ordered_json{{"url", u.url}, {"listening", u.listening}};
  if (!u.error.empty()) j["error"] = u.error;
}

void to_json(nlohmann::ordered_json& j, const ListenerInterface& row) {
  j = nlohmann::ordered_json{{"name", row.name},
                             {"selected", row.selected},
                             {"local", row.local},
                             {"available", row.available},
                             {"urls", row.urls}};
}

Result<std::vector<AgentInterface>> agentInterfaces() { return fail("not built yet"); }

struct AgentListeners::Impl {
  AgentListenersOptions opt;
};

AgentListeners::AgentListeners(AgentListenersOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}
AgentListeners::~AgentListeners() = default;

std::shared_ptr<AgentListeners> AgentListeners::create(AgentListenersOptions options) {
  return std::shared_ptr<AgentListeners>(new AgentListeners(std::move(options)));
}

std::set<std::string> AgentListeners::targets(const std::vector<AgentInterface>&,
                                              const std::optional<std::vector<std::string>>&) const {
  return {};
}
Status AgentListeners::reconcile(const std::optional<std::vector<std::string>>&, bool, const CommitStep&) {
  return fail(errListenersClosed());
}
Status AgentListeners::refresh() { return fail(errListenersClosed()); }
void AgentListeners::watch() {}
Result<std::vector<ListenerInterface>> AgentListeners::view() const { return fail("not built yet"); }
std::optional<std::vector<std::string>> AgentListeners::selection() const { return impl_->opt.selected; }
int AgentListeners::port() const { return impl_->opt.port; }
bool AgentListeners::tls() const { return impl_->opt.tls; }
Result<std::unique_ptr<http::Conn>> AgentListeners::accept() { return fail(errListenersClosed()); }
std::string AgentListeners::addr() const { return "127.0.0.1:" + std::to_string(impl_->opt.port); }
void AgentListeners::close() {}
std::unique_ptr<http::Listener> AgentListeners::serving() { return nullptr; }

std::shared_ptr<AgentListeners> currentListeners() { return nullptr; }
void publishListeners(std::shared_ptr<AgentListeners>) {}
void unpublishListeners(const std::shared_ptr<AgentListeners>&) {}
std::mutex& listenerReconcileLock() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string> listenerURLs() { return {}; }
void uiHandleListeners(http::ResponseWriter& w, http::Request&) { w.writeHeader(501); }

}  // namespace kelto

// The manager gateway and failover proxy as far as this build goes: the managed-model rule and
// the checks that need no manager; the calls themselves report that they are not available yet.
#include "models/manager_gateway.hpp"

#include <atomic>

#include "base/text.hpp"
#include "core/config.hpp"
#include "models/demo_model.hpp"

namespace kelto {

namespace {

std::string judgedName(std::string_view model) {
  std::string name = toLowerASCII(trimSpace(model));
  if (auto slash = name.find('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

std::atomic_flag& failoverFlag() {
  static std::atomic_flag flag;
  return flag;
}

}  // namespace

bool isManagedModel(std::string_view model) {
  std::string name = toLowerASCII(model);
  for (std::string_view own : {"claude", "gpt", "o1", "o3", "o4"}) {
    if (name.starts_with(own)) return false;
  }
  return true;
}

bool modelIsManaged(std::string_view model) {
  std::string name = judgedName(model);
  auto cfg = config();
  for (const auto& entry : cfg->gatewayModels) {
    if (toLowerASCII(trimSpace(entry)) == name) return true;
  }
  return isManagedModel(name);
}

Result<AnthropicResponse> callManagedGateway(const Context& ctx, const std::string& model, const std::string&,
                                             const std::vector<Message>& messages,
                                             const std::vector<ToolDefinition>& tools) {
  (void)ctx;
  auto cfg = config();
  if (cfg->demo) return demoModelResponse(messages, tools, {});
  if (cfg->standalone) {
    return failf(
        "model {} needs the manager's AI gateway, which is off in standalone mode — pick a claude-*/gpt-* "
        "model or a CLI engine with `{} config`",
        quote(model), binName());
  }
  if (cfg->gatewayToken.empty()) {
    return failf("managed model {} needs manager routing, but no gateway token is configured", quote(model));
  }
  if (trimSpace(cfg->managerHost).empty()) {
    return failf("managed model {} needs manager routing, but manager host is not configured", quote(model));
  }
  return failf("managed model {} needs the manager's AI gateway, which is not available in this build yet",
               quote(model));
}

const Error& errStandaloneManagerOff() {
  static const Error* e = new Error("standalone mode: manager communication is disabled");
  return *e;
}

Result<std::string> proxyAIRequest(std::string_view, std::string_view, std::string_view) {
  if (config()->standalone) return fail(errStandaloneManagerOff());
  return fail("the manager failover proxy is not available in this build yet");
}

Result<std::array<std::uint8_t, 64>> loadSSHPrivateKey() {
  return fail("loading the agent's ssh key is not available in this build yet");
}

std::string toolCategory(std::string_view name) {
  auto under = [&](std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix);
  };
  if (under("mail_") || under("calendar_")) return "email";
  if (under("knowledge_")) return "kb";
  if (name == "code_search" || name == "grep" || name == "glob") return "code";
  return "";
}

std::optional<FailoverTurn> FailoverTurn::take() {
  if (failoverFlag().test_and_set()) return std::nullopt;
  return FailoverTurn();
}

FailoverTurn::~FailoverTurn() {
  if (held_) failoverFlag().clear();
}

}  // namespace kelto

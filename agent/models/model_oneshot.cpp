// The one-shot call: the client chosen from the provider and the model name, one user message,
// no tools and no streaming.
#include "models/model_oneshot.hpp"

#include "base/text.hpp"
#include "core/config.hpp"
#include "models/anthropic_client.hpp"
#include "models/manager_gateway.hpp"
#include "models/model_catalog.hpp"
#include "models/openai_client.hpp"

namespace kelto {

// Sends one system text and one user message to a provider and returns the whole answer. The model
// name is settled first, then the configured provider picks the client, and the name's prefix
// decides when the provider setting does not. modelOneShot builds on this and reduces the response
// to plain text through oneShotText.
Result<AnthropicResponse> modelOneShotResponse(const Context& ctx, const std::string& systemText,
                                               const std::string& userText,
                                               const std::vector<std::string>& models) {
  const auto cfg = config();
  const bool listed = !models.empty() && !models.front().empty();
  std::string model = listed ? models.front() : cfg->anthropicModel;
  // Tested on the full name, before the prefix is cut off below, so a routing id is still
  // recognisable here.
  if (!catalogEngineForModel(model).empty()) {
    return fail("an API model is required for this background helper; a CLI routing ID cannot be sent to a "
                "provider");
  }
  // Only the part up to the first slash goes: "a/b/c" becomes "b/c".
  if (auto slash = model.find('/'); slash != std::string::npos) model = model.substr(slash + 1);
  Context call = ctx;
  // callAnthropic takes no model argument, so the context is what carries a listed model to it.
  // Without a listed model the caller's context passes through unchanged.
  if (listed && !model.empty()) call = withModelOverride(ctx, model);
  const std::vector<Message> messages{Message{.role = "user", .content = userText}};
  const std::string& provider = cfg->provider;
  if (provider.empty() && modelIsManaged(model)) return callManagedGateway(call, model, systemText, messages, {});
  if (provider == "openai" || provider == "openai_compat") {
    return callOpenAI(call, model, systemText, messages, {}, false);
  }
  if (provider == "anthropic") return callAnthropic(call, systemText, messages, {}, false);
  // Reached when the provider setting names none of the clients above, for example when it is
  // empty and the model is not managed. A name such as "gpt-x" goes to OpenAI, and a name with
  // none of these prefixes falls through to Anthropic.
  for (std::string_view prefix : {"gpt", "o1", "o3", "o4"}) {
    if (model.starts_with(prefix)) return callOpenAI(call, model, systemText, messages, {}, false);
  }
  return callAnthropic(call, systemText, messages, {}, false);
}

Result<std::string> modelOneShot(const Context& ctx, const std::string& systemText, const std::string& userText,
                                 const std::vector<std::string>& models) {
  return oneShotText(TRY(modelOneShotResponse(ctx, systemText, userText, models)));
}

std::string oneShotText(const AnthropicResponse& response) {
  std::string out;
  for (const ContentBlock& b : response.content) {
    // Blocks of other types are skipped, so a response without text gives an empty string rather
    // than an error.
    if (b.type == "text") out += b.text;
  }
  return std::string(trimSpace(out));
}

}  // namespace kelto

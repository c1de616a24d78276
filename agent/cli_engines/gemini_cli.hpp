// The Gemini CLI's files, model flag and stream-json output lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelto {

// The model flag for a model name: a name starting with "gemini" (any case) as given; "" for the
// engine name "gemini-cli", the empty name and every other family.
[[nodiscard]] std::string normalizeGeminiCLIModel(std::string_view model);
// $HOME/.gemini and its oauth_creds.json.
[[nodiscard]] std::string geminiConfigDir();
[[nodiscard]] std::string geminiCredsPath();
// Whether oauth_creds.json exists and is not empty.
[[nodiscard]] bool geminiLoggedIn();

// What one run reports; every hook may be empty.
struct GeminiHooks {
  std::function<void(const std::string& sessionID, const std::string& model)> onSessionStart;
  std::function<void(const std::string& delta)> onText;
  std::function<void(const std::string& name, const std::string& id)> onToolUse;
  std::function<void(const std::string& id, const std::string& text)> onToolResult;
  std::function<void(const std::string& text)> onMessageText;
  std::function<void(const std::string& message)> onError;
  std::function<void(const std::string& text, int toolCalls, int toolResults, double costUSD, double durationMs)> onDone;
};

struct GeminiRunState {
  std::string text;
  int toolCalls = 0;
  int toolResults = 0;
  double costUSD = 0;
  double durationMs = 0;
  bool resultSeen = false;
  bool errorSeen = false;
};

// One output object: both the older shapes (a text "delta", "name", "is_error") and the current
// CLI's ("delta":true with the text in "content", "tool_name"/"tool_id", "status":"error" or an
// "error" object on a result).
void dispatchGeminiEvent(const nlohmann::json& obj, const GeminiHooks& hooks, GeminiRunState& run);
// "content" (or message.content): a text, the text parts of a list, or an object's "text".
[[nodiscard]] std::string geminiContentText(const nlohmann::json& obj);
// The first non-blank text of result, response, text, content; else response.text.
[[nodiscard]] std::string geminiResultText(const nlohmann::json& obj);

inline constexpr std::string_view kGeminiNotFound = "Gemini CLI not found. Install: npm i -g @google/gemini-cli";
inline constexpr std::string_view kGeminiNotLoggedIn =
    "Gemini CLI is not logged in. Connect a Google account in the agent's Engine settings (paste oauth_creds.json).";
inline constexpr std::string_view kGeminiNeedsApproval =
    "Gemini CLI automatically approves its own tools. Select Run without approval explicitly for this conversation "
    "to use Gemini CLI.";

}  // namespace kelto

// The Kimi Code CLI's folders, model flag, transcript files and print-mode output lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelto {

// KIMI_CODE_HOME when set and not empty, else $HOME/.kimi-code; and its credentials entry.
[[nodiscard]] std::string kimiConfigDir();
[[nodiscard]] std::string kimiCredentialsPath();
// The "-m" value: "kimi-code/<alias>" or a name starting with "kimi" as given; "" for "kimi-cli",
// the empty name and other families.
[[nodiscard]] std::string normalizeKimiCLIModel(std::string_view model);
// The first <config>/sessions/*/<id>/agents/main/wire.jsonl in name order; "" when there is none
// or the id could step outside its folder ("/", "*", "..", empty).
[[nodiscard]] std::string kimiWireFilePath(std::string_view sessionID);
// Its size in bytes; 0 when there is none.
[[nodiscard]] std::int64_t kimiWireFileSize(std::string_view sessionID);

// What one run reports; every callback may be empty.
struct KimiStreamCallbacks {
  std::function<void(const std::string& sessionID)> onSession;
  std::function<void(const std::string& text)> onText;
  std::function<void(const std::string& name, const std::string& callID)> onToolUse;
  std::function<void(const std::string& callID, const std::string& text)> onToolResult;
  std::function<void(const std::string& text)> onCommentary;
  std::function<void(const std::string& message)> onError;
  std::function<void(const std::string& text, int toolUses, int toolResults, std::int64_t durationMs)> onDone;
};

// One output object. Text of an assistant line with tool calls is commentary, never answer.
void dispatchKimiEvent(const nlohmann::json& line, const KimiStreamCallbacks& cb, std::string& answer, int& toolUses,
                       int& toolResults);

inline constexpr std::string_view kKimiNotLoggedIn =
    "Kimi CLI is not logged in for the agent's user. Run `kimi login` on the server first.";
inline constexpr std::string_view kKimiNeedsApproval =
    "Kimi print mode automatically approves native tools. Select Run without approval explicitly for this "
    "conversation to use Kimi CLI.";

}  // namespace kelto

// The team-chat bot's commands: the dispatcher of typed and relayed slash commands, the model and
// persona commands, and the channel overrides they record in the live configuration (never saved:
// the manager keeps the lasting copy and pushes it back).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "channels/chat_modes.hpp"

namespace kelto {

struct ParlowickState;
struct PwPost;
struct HubSession;

// Model and persona commands; every reply goes through reply. Both always return true.
[[nodiscard]] std::string pwShowModelState();
bool pwSwitchModelCmd(std::string_view senderID, std::string_view argument, const ChatReply& reply);
[[nodiscard]] std::string pwShowPersonaState(const std::string& channelID);
bool pwSetChatPersonaCmd(const std::string& channelID, std::string_view senderID, std::string_view argument,
                         const ChatReply& reply);

// The channel's overrides in a new snapshot of the live configuration.
void setLocalChatPersona(const std::string& channelID, const std::string& slug);
void clearLocalChatPersona(const std::string& channelID);
void setLocalChatMode(const std::string& channelID, const std::string& mode);
void setLocalChatAudience(const std::string& channelID, const std::string& audience);

// The same overrides told to the manager.
[[nodiscard]] Status corvSetChatPersonaFor(const std::string& channelID, const std::string& slug,
                                           const std::string& senderID);
[[nodiscard]] Status corvClearChatPersonaFor(const std::string& channelID);
[[nodiscard]] Status corvSetChatModeFor(const std::string& channelID, const std::string& mode,
                                        const std::string& senderID);
[[nodiscard]] Status corvSetChatAudienceFor(const std::string& channelID, const std::string& audience,
                                            const std::string& senderID);

// The reply of "/help" (37 lines).
[[nodiscard]] std::string pwHelpText();
// Hours, minutes and seconds of a whole-second duration: "1h2m3s", "4m0s", "42s".
[[nodiscard]] std::string pwUptimeText(std::chrono::seconds elapsed);

// Runs the command of a post; false when the text is not one of the bot's commands. A sender who
// may not talk in the channel gets nothing, and the text is taken as handled.
bool handleSlashCommand(ParlowickState* state, const PwPost& post, std::string_view text);

// The hub bridge calls the commands make; tests replace them.
struct PwHubOps {
  std::function<bool()> configured{};
  std::function<Result<HubSession>(std::string_view a, std::string_view b, std::string_view reason)>
      createPair{};
  std::function<Result<HubSession>(std::string_view user, std::string_view role, std::string_view reason)>
      createSelfLink{};
  std::function<Result<std::vector<HubSession>>()> listSessions{};
  std::function<Status(std::int64_t id)> closeSession{};
};
// Empty members: the real client.
void setPwHubOpsForTesting(PwHubOps ops);

}  // namespace kelto

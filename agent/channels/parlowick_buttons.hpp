// Team-chat question buttons: an answer's question as a post with one signed button per option,
// the answers and queue buttons that the manager relays back, and the instruction file that
// teaches the coding CLI the question block.
#pragma once

#include <string>
#include <string_view>

#include "session/ask_user.hpp"

namespace kelto {

struct ParlowickState;

inline constexpr std::string_view kPwButtonActionPath = "/api/parlowick/action";
inline constexpr std::string_view kPwMFARequired =
    "🔒 2FA required. In a private chat, send /2fa followed by your authenticator code or a recovery code.";
inline constexpr std::string_view kPwMultiSelectNote =
    "\n_(Multiple choices allowed — click one and reply with any additional choices.)_";
inline constexpr std::string_view kPwReplyHint = "\n_(Reply with your choice.)_";
inline constexpr std::string_view kAskUserMarkerPattern = "ostrabel-askuser-XXXXXX.md";

// Lower-case hex HMAC-SHA256 of "<agent id>|channel|root|value|action|item" under gateway_token.
[[nodiscard]] std::string pwButtonSign(std::string_view channelID, std::string_view rootID, std::string_view value,
                                       std::string_view action, std::string_view itemID);
// Where the service sends button clicks: the manager's public base and the action path.
[[nodiscard]] std::string pwButtonURL();

// The question as one post with a button per option; false (no post) without agent_id or
// gateway_token, or when posting failed.
bool pwPostAskUser(ParlowickState* state, const std::string& channelID, const std::string& rootID,
                   const AskUserSpec& spec);
// The numbered form for writing the answer.
[[nodiscard]] std::string pwAskUserPlainText(const AskUserSpec& spec);
// A new temporary file with the question-block instructions; "" when it could not be written.
[[nodiscard]] std::string writeAskUserMarkerFile();

// Relayed answers and queue buttons are refused while two-factor authentication is on or cannot
// be read: the channel is told so (when the connector runs) and true comes back.
bool pwRelayRefusedByMFA(ParlowickState* state, const std::string& channelID);
// A relayed answer: runs the text as the channel's next turn (refused while two-factor
// authentication is on); returns at once.
void handleParlowickAnswer(const std::string& channelID, const std::string& rootID, const std::string& text);

}  // namespace kelto

// Cards through which the model asks the user without waiting (questions, actions, secrets):
// stored per conversation, answered from the page as a queued steer message.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/db/database.hpp"
#include "models/message.hpp"
#include "session/session_cards.hpp"

namespace kelto {

struct UserInputOption {
  std::string id{}, label{}, description{}, effect{};
};

struct UserInputRequest {
  std::string id{}, session{};
  std::int64_t afterMessageID = 0;
  std::string kind{}, question{}, description{}, name{};
  std::vector<UserInputOption> options{};
  bool allowText = false, multiSelect = false;
  std::vector<std::string> selectedOptions{};
  std::string status{}, answer{}, createdAt{};
  bool exists = false;
  std::vector<std::string> projectIDs{};
};
[[nodiscard]] CardJSON userInputJSON(const UserInputRequest& r);
[[nodiscard]] Result<UserInputRequest> userInputFromJSON(const nlohmann::json& j);

// What the cards need from the layers above; app installs them. Unset members: no card hook,
// nothing to stop, the Vault tool allowed.
// Publishes a card as an event of the type ("user_request", "secret_request", "secret_delivery").
using CardPublisher = std::function<void(std::string_view type, const CardJSON& card)>;

struct UserInputHooks {
  // The turn's card hook; empty when the context has none (not a web or app chat turn).
  std::function<CardPublisher(const Context& ctx)> cardPublisher{};
  // Publishes the card on the conversation's live turn, when one is running.
  std::function<void(const std::string& session, const CardJSON& card)> publishLive{};
  std::function<std::mutex&()> dispatchLock{};
  // Stops everything running for the conversation (after every lock of the answer is released).
  std::function<void(const std::string& session)> stopSession{};
  // The tool policy and delegation checks for naming a Vault item.
  std::function<Status(const std::string& session, std::string_view name)> vaultToolAllowed{};
  // Stamps the conversation's last activity after an answer.
  std::function<void(const std::string& session)> touchActivity{};
};
void setUserInputHooks(UserInputHooks hooks);
[[nodiscard]] CardPublisher cardPublisherOf(const Context& ctx);

[[nodiscard]] Status ensureUserInputTable(Database& db);
[[nodiscard]] ToolDefinition userInputTool();
[[nodiscard]] Result<std::string> executeUserInput(const Context& ctx, std::string_view input);
[[nodiscard]] Result<UserInputRequest> getUserInputRequest(const std::string& session, const std::string& id);
[[nodiscard]] Result<std::vector<UserInputRequest>> listUserInputs(const std::string& session, bool pendingOnly);
void cancelPendingUserInputs(const std::string& session);
[[nodiscard]] std::string pendingUserInputPrompt(const std::string& session);
[[nodiscard]] Status userInputVaultAllowed(const std::string& session, std::string_view name);

struct UserInputReply {
  std::string id{}, session{}, action{}, option{};
  std::optional<std::vector<std::string>> options{};
  std::string text{}, value{};
  bool replace = false;
  std::optional<std::vector<std::string>> projectIDs{};
};
[[nodiscard]] Result<UserInputRequest> answerUserInput(UserInputReply& reply);

struct MultiAnswer {
  std::vector<std::string> ids{};
  std::string text{};
};
[[nodiscard]] Result<MultiAnswer> multiUserInputAnswer(const UserInputRequest& card,
                                                       const std::vector<std::string>& ids, std::string_view text);

void uiHandleUserInputRequests(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto

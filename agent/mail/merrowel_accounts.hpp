// Merrowel mailboxes: bot and sending tokens, connections, grants to projects, the API call layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/google_accounts.hpp"

namespace kelto {

// The API base (host + "/api") and the two token prefixes: build settings, overridden by
// KELTO_MERROWEL_BASE_URL, KELTO_MERROWEL_BOT_PREFIX and KELTO_MERROWEL_ADMIN_PREFIX.
std::string merrowelAPIBase();
std::string merrowelBotPrefix();
std::string merrowelAdminPrefix();

// One mailbox of a conversation's project with what it can do.
struct EmailProjectAccount {
  bool sendingSetupRequired = false;
  std::string id{};
  std::string email{};
  std::string mode{};
  std::string provider{};
  std::vector<std::string> capabilities{};
};

// A call of the Merrowel API (path after "/api"); token empty for sends, answer null when none
// is wanted.
[[nodiscard]] Status merrowelRequest(const Context& ctx, std::string_view token, std::string_view method,
                                     std::string_view path, const nlohmann::json* request, nlohmann::json* answer);

[[nodiscard]] Status connectMerrowel(const Context& ctx, std::string_view token, std::string_view email,
                                     std::string_view access);
[[nodiscard]] Result<std::vector<GmailAccount>> listMerrowelAccounts();
[[nodiscard]] Status setMerrowelGrant(std::string_view accountID, std::string_view projectID, std::string_view mode);
[[nodiscard]] Status disconnectMerrowel(std::string_view accountID);
[[nodiscard]] Status setMerrowelAccess(std::string_view accountID, std::string_view access);
// The token of a bare sending token or of the mailbox's inbound or outbound URL.
[[nodiscard]] Result<std::string> merrowelSendingToken(std::string_view text);
// Blank text clears the sending credential.
[[nodiscard]] Status setMerrowelSending(std::string_view accountID, std::string_view text);
[[nodiscard]] Result<std::vector<EmailProjectAccount>> merrowelAccountsForSession(std::string_view sessionKey);
// The listing offset a page token stands for.
[[nodiscard]] Result<std::string> merrowelPage(std::string_view pageToken);

// Whether an account id names a Merrowel mailbox.
[[nodiscard]] bool isMerrowelAccountID(std::string_view id);

}  // namespace kelto

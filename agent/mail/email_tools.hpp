// The email_ tools over the Gmail and Merrowel mailboxes of a conversation's project: the
// mailbox list, the choice by account_id, the per-conversation schemas and the results tagged
// with their mailbox.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/gmail_catalogue.hpp"
#include "mail/merrowel_accounts.hpp"
#include "models/message.hpp"

namespace kelto {

[[nodiscard]] nlohmann::ordered_json emailProjectAccountJSON(const EmailProjectAccount& a);

// The Gmail accounts as mailboxes, with the operations their access allows.
[[nodiscard]] std::vector<EmailProjectAccount> emailGmailAccounts(const std::vector<GmailProjectAccount>& accounts);
// The conversation's Merrowel mailboxes, then its Gmail accounts.
[[nodiscard]] Result<std::vector<EmailProjectAccount>> emailAccountsForSession(std::string_view sessionKey);

// The mailbox account_id names by id, or by address when that is unambiguous; the one mailbox
// when account_id is empty. The listing tool is named in the errors.
[[nodiscard]] Result<EmailProjectAccount> chooseEmailAccount(const std::vector<EmailProjectAccount>& mailboxes,
                                                             std::string_view accountID,
                                                             std::string_view listingTool);

// A mail tool whose account_id becomes required, with the choices listed, when the conversation
// has more than one mailbox it can run on; other tools unchanged.
[[nodiscard]] ToolDefinition emailAccountToolDefinition(ToolDefinition def,
                                                        const std::vector<EmailProjectAccount>& mailboxes);

// A JSON object result (a blank one counts as {}) with account_id, account_email and provider
// set; other results and errors pass unchanged.
[[nodiscard]] Result<std::string> emailAccountResult(Result<std::string> result, const EmailProjectAccount& mailbox);

// The email_ definitions, made from the gmail_ ones.
[[nodiscard]] std::vector<ToolDefinition> emailToolDefinitions();

// Runs one email_ tool on the mailbox account_id chooses.
[[nodiscard]] Result<std::string> executeEmail(const Context& ctx, std::string_view tool, std::string_view raw);

// The `read` argument of email_mark_read: a JSON boolean, nothing else.
[[nodiscard]] Result<bool> emailReadFlag(std::string_view raw);

}  // namespace kelto

// The Gmail label and draft tools: custom labels created, changed and deleted; drafts listed,
// read, created, replaced, deleted and sent.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/gmail_catalogue.hpp"
#include "mail/gmail_executor.hpp"

namespace kelto {

struct GmailDraft {
  std::string id{};
  GmailMessage message{};
};

[[nodiscard]] Result<std::string> executeGmailLabel(const Context& ctx, const std::string& token,
                                                    std::string_view tool, const GmailToolInput& in);
// mailbox.email is the sender of composed drafts.
[[nodiscard]] Result<std::string> executeGmailDraft(const Context& ctx, const std::string& token,
                                                    const GmailProjectAccount& mailbox, std::string_view tool,
                                                    const GmailToolInput& in);
// One draft in the format "metadata" or "full"; another id in the answer fails.
[[nodiscard]] Result<GmailDraft> getGmailDraft(const Context& ctx, const std::string& token, std::string_view id,
                                               std::string_view format);
[[nodiscard]] nlohmann::json gmailDraftView(bool full, const GmailDraft& draft);

}  // namespace kelto

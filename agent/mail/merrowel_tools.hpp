// The email_ tools on a Merrowel mailbox: search, read, reply, delete, mark read and send.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/gmail_executor.hpp"

namespace kelto {

// One message as the service returns it; members of other types read as absent.
struct MerrowelMessage {
  std::string messageID{};  // the Message-ID header value
  std::string id{};
  std::string mailboxID{};
  std::string from{};
  std::vector<std::string> to{};
  std::vector<std::string> cc{};
  std::string subject{};
  std::string bodyText{};
  std::string bodyHTML{};
  std::string receivedAt{};
  bool read = false;
};
[[nodiscard]] MerrowelMessage merrowelMessageFromJSON(const nlohmann::json& j);

// The message as the model reads it: headers, and with full the body cut to 100,000 bytes.
[[nodiscard]] nlohmann::json merrowelView(bool full, const MerrowelMessage& m);

// Runs one email_ tool on the chosen Merrowel mailbox of the context's conversation.
[[nodiscard]] Result<std::string> executeMerrowel(const Context& ctx, std::string_view tool,
                                                  std::string_view accountID, std::string_view raw,
                                                  const GmailToolInput& in);

// Sends a new message through the mailbox's sending token; with replyTo, as the answer to the
// message of that Message-ID.
[[nodiscard]] Result<std::string> sendMerrowelEmail(const Context& ctx, std::string_view accountID,
                                                    std::optional<std::string_view> replyTo,
                                                    const GmailToolInput& in);

}  // namespace kelto

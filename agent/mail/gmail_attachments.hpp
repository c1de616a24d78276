// Saving one attachment of a Gmail message into the conversation's working directory.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/gmail_executor.hpp"

namespace kelto {

// The attachment parts in the order of the message view's attachments: depth first from the
// payload, parts deeper than 20 skipped, a part with a filename or attachment id listed and not
// entered.
[[nodiscard]] std::vector<GmailPart> gmailAttachmentParts(const GmailMessage& message);

// Fetches the attachment in.attachmentIndex or in.attachment names of in.message and saves it,
// never over an existing file; in.account holds the chosen mailbox's id.
[[nodiscard]] Result<std::string> downloadGmailAttachment(const Context& ctx, const std::string& token,
                                                          const GmailToolInput& in);

}  // namespace kelto

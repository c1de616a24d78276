// Outgoing Gmail messages: headers, recipients of replies, the MIME body, and attachments read
// from the conversation's working directory.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/gmail_catalogue.hpp"
#include "mail/gmail_executor.hpp"

namespace kelto {

struct GmailOutgoingAttachment {
  std::string name{};
  std::string mime{};  // media type, possibly with parameters
  std::string data{};
};

// Field name to its values; the map keeps the names sorted, as they are written.
using GmailMIMEHeader = std::map<std::string, std::vector<std::string>>;
struct GmailMIMEPart {
  GmailMIMEHeader header{};
  std::string data{};  // transfer-encoded already
};

struct GmailComposed {
  std::string raw{};
  std::string threadID{};  // the replied-to message's thread; "" for a new message
};

// The whole raw message. With replyTo the recipients and subject come from that message and the
// arguments' ones are ignored; allowEmptyTo lets a draft go without a To recipient.
[[nodiscard]] Result<GmailComposed> gmailComposeMIME(const GmailProjectAccount& mailbox, const GmailMessage* replyTo,
                                                     const std::vector<GmailOutgoingAttachment>& attachments,
                                                     bool allowEmptyTo, const GmailToolInput& in);

// Each entry as one normalised address; an entry that is not exactly one address fails.
[[nodiscard]] Result<std::vector<std::string>> gmailAddresses(const std::vector<std::string>& entries);

// The top-level MIME header lines, an empty line and the encoded body.
[[nodiscard]] std::string gmailMIMEContent(std::string_view text, std::string_view html,
                                           const std::vector<GmailOutgoingAttachment>& attachments);
// The parts under a fresh random boundary; the header holds only the Content-Type.
[[nodiscard]] GmailMIMEPart gmailMultipart(std::string_view subtype, const std::vector<GmailMIMEPart>& parts);
// Standard base64 in lines of 76 characters, each ended by CR LF.
[[nodiscard]] std::string gmailBase64(std::string_view bytes);

// The files the arguments name inside the conversation's working directory, read whole within
// the 20-file and 25,000,000-byte limits; no lookup leaves the directory, links included.
[[nodiscard]] Result<std::vector<GmailOutgoingAttachment>> loadGmailOutgoingAttachments(
    const Context& ctx, const std::vector<GmailAttachmentInput>& items);

// A safe file name: the last path element, control and format characters and the characters
// <>:"/\|?* replaced by "_", at most 180 bytes, "attachment.bin" when nothing is left.
[[nodiscard]] std::string gmailAttachmentFilename(std::string_view name);
// The media type registered for the name's extension; "application/octet-stream" when none is.
[[nodiscard]] std::string gmailMediaType(std::string_view name);

}  // namespace kelto

// Saving one attachment of a Gmail message into the conversation's working directory.
#include "mail/gmail_attachments.hpp"

#include <cstring>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/rooted_dir.hpp"
#include "base/text.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "mail/gmail_compose.hpp"
#include "mail/google_client.hpp"
#include "projects/project_store.hpp"
#include "session/session_file_save.hpp"
#include "session/workspace.hpp"

namespace kelto {

using nlohmann::json;

namespace {

// Downloads one attachment of a Gmail message, checks it and writes it under the conversation's
// workspace. The message is fetched first and its part tree flattened into a list; the chosen
// entry either carries its bytes inline or names a second request. Permission, selection and path
// are checked before the first request, and the decoded length must agree with the sizes Gmail
// gave before a file is written. The result is JSON with the file's path and a download URL.
constexpr std::int64_t kAttachmentLimit = 32ll << 20;
// The base64 size of 32 MiB plus 1 MiB.
constexpr std::size_t kReplyLimit = 45'787'820;
constexpr int kMaxPartDepth = 20;
constexpr std::string_view kTooLarge = "Attachment exceeds the 32 MiB download limit";

// Pre-order, so a part's place in the list is the attachment_index callers pass back; another
// order or another test below would make indexes already handed out point at other parts. The
// payload is depth 0, so depth 20 is still visited and 21 is not.
void walk(const GmailPart& part, int depth, std::vector<GmailPart>& out) {
  if (depth > kMaxPartDepth) return;
  if (!part.filename.empty() || !part.attachmentID.empty()) {
    out.push_back(part);
    return;
  }
  for (const GmailPart& child : part.parts) walk(child, depth + 1, out);
}

std::string stringOf(const json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<GmailPart> gmailAttachmentParts(const GmailMessage& message) {
  std::vector<GmailPart> out;
  walk(message.payload, 0, out);
  return out;
}

Result<std::string> downloadGmailAttachment(const Context& ctx, const std::string& token, const GmailToolInput& in) {
  const std::string key = sessionKeyFromCtx(ctx);
  // Both the request and the conversation's policy must allow file_write, because the download
  // creates a file.
  if (!isToolAllowed(ctx, "file_write") || !sessionToolPolicy(key).allows("file_write"))
    return fail("file_write is disabled for this conversation");
  if (in.attachment.empty() && !in.attachmentIndex)
    return fail("Choose attachment_index or attachment_id from email_read attachments");
  // Refused here because the unsigned cast in the loop below would turn -1 into a huge index.
  if (in.attachmentIndex && *in.attachmentIndex < 0) return fail("attachment_index must be nonnegative");
  std::string chosenPath;
  if (!in.path.empty()) {
    auto rel = sessionRelativePath(in.path);
    if (!rel || *rel == ".") return fail("path must be a relative filename inside this conversation's working directory");
    chosenPath = *rel;
  }

  json m;
  // The attachment-sized reply limit applies here too, since a part without an attachment id has
  // its data inside the message.
  TRY(gmailRequestLimit(ctx, token, "GET", "/messages/" + in.message + "?format=full", nullptr, &m, kReplyLimit));
  const GmailMessage message = gmailMessageFromJSON(m);
  if (message.id != in.message) return fail("Gmail returned an unexpected message");
  const std::vector<GmailPart> parts = gmailAttachmentParts(message);
  const GmailPart* part = nullptr;
  for (std::size_t i = 0; i < parts.size() && !part; ++i) {
    // With both selectors given, a part must match both: index 1 with the id of part 0 finds
    // nothing.
    if (in.attachmentIndex && static_cast<std::uint64_t>(*in.attachmentIndex) != i) continue;
    if (!in.attachment.empty() && parts[i].attachmentID != in.attachment) continue;
    part = &parts[i];
  }
  if (!part)
    return fail("Attachment not found in this message; call email_read again and choose an attachment from its result");
  const std::size_t index = static_cast<std::size_t>(part - parts.data());
  // Refused on the declared size, before any data is asked for.
  if (part->size > kAttachmentLimit) return fail(std::string(kTooLarge));

  std::string data = part->data;
  std::int64_t recordSize = part->size;
  if (!part->attachmentID.empty()) {
    json record;
    TRY(gmailRequestLimit(ctx, token, "GET",
                          "/messages/" + in.message + "/attachments/" + pathEscape(part->attachmentID),
                          nullptr, &record, kReplyLimit));
    data = record.is_object() ? stringOf(record, "data") : std::string();
    // Stays 0 when the reply has no integer size; the equality check below then lets only an empty
    // attachment through.
    recordSize = 0;
    if (auto s = record.find("size"); record.is_object() && s != record.end() && s->is_number_integer())
      recordSize = s->get<std::int64_t>();
  }
  while (!data.empty() && data.back() == '=') data.pop_back();
  // Four characters give 3 bytes, and a rest of 2 or 3 gives 1 or 2: 7 characters make 3 + 2 = 5
  // bytes. Computed first, so oversized data is refused without being decoded.
  const std::uint64_t decodedLength = data.size() / 4 * 3 + (data.size() % 4 == 0 ? 0 : data.size() % 4 - 1);
  if (recordSize > kAttachmentLimit || decodedLength > static_cast<std::uint64_t>(kAttachmentLimit))
    return fail(std::string(kTooLarge));
  auto bytes = base64Decode(data, Base64::kRawURL);
  if (!bytes) return fail("Gmail returned invalid attachment data");
  data.clear();
  data.shrink_to_fit();
  // The decoded length must equal both the fetched record's size and the one declared in the
  // message; for inline data these two are the same number.
  if (static_cast<std::int64_t>(bytes->size()) != recordSize || static_cast<std::int64_t>(bytes->size()) != part->size)
    return fail("Gmail returned an incomplete attachment; try downloading again");
  if (auto err = ctx.err()) return fail(*err);

  const std::string workspace = TRY(prepareToolWorkspace(ctx));
  const RootedDir root = TRY(RootedDir::open(workspace));
  // The random folder keeps two downloads of the same filename apart when no path was chosen.
  const std::string rel = !chosenPath.empty()
                              ? chosenPath
                              : "email-attachments/" + uuidV4() + "/" + gmailAttachmentFilename(part->filename);
  std::size_t offset = 0;
  // Hands out the decoded bytes chunk by chunk and returns 0 once they are used up, at once for an
  // empty attachment.
  const ChunkReader reader = [&](std::span<char> into) -> Result<std::size_t> {
    const std::size_t n = std::min(into.size(), bytes->size() - offset);
    std::memcpy(into.data(), bytes->data() + offset, n);
    offset += n;
    return n;
  };
  const std::uint64_t written = TRY(saveSessionFile(root, rel, reader));
  const std::string url = "/ui/api/session-files?" + formEncode({{"action", "download"},
                                                                 {"path", rel},
                                                                 {"session_key", key},
                                                                 {"workspace", workspace}});
  // The name is the sender's original filename, while the default path ends in its cleaned form,
  // so the two can differ.
  return dumpJSON(json{{"account_id", in.account},
                       {"attachment_index", index},
                       {"download_url", url},
                       {"message_id", in.message},
                       {"mime_type", part->mime},
                       {"name", part->filename},
                       {"path", workspace + "/" + rel},
                       {"relative_path", rel},
                       {"size", written}});
}

}  // namespace kelto

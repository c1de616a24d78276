// The email_ tools on a Merrowel mailbox: search, read, reply, delete, mark read and send.
#include "mail/merrowel_tools.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "mail/email_tools.hpp"
#include "mail/gmail_compose.hpp"
#include "mail/google_client.hpp"
#include "mail/merrowel_accounts.hpp"
#include "mail/mime/addresses.hpp"
#include "session/vault_seal.hpp"

namespace kelto {

using nlohmann::json;

namespace {

// Runs one mail tool against a mailbox held by an outside mail service and returns the result as
// JSON text. executeMerrowel is the way in: it takes the shared accounts lock, checks that the
// conversation's project may do this operation on this mailbox, unlocks the stored bot token and
// picks the branch. Searching, reading, deleting, marking and plain replies go to /emails with the
// bot token, while new mail and replies with attachments go through sendMerrowelEmail, which
// unlocks a separate sending token. Messages coming back pass through merrowelMessageFromJSON and
// then, for search and read, merrowelView.
constexpr std::size_t kMerrowelToolsBodyLimit = 100'000;
constexpr std::size_t kMaxInputBody = 500'000;
constexpr std::string_view kUnexpected = "Merrowel returned an unexpected message";
// Appended to the error text of a failed POST that sends mail: the request may have gone through
// before the error, so a blind retry could send the message twice.
constexpr std::string_view kUncertain = ". Delivery may be uncertain; check Sent before retrying";

std::string merrowelToolsStringOf(const json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> stringsOf(const json& j, std::string_view key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool merrowelToolsHasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The stored value of one column of the mailbox's row; empty optional when there is no row.
Result<std::optional<std::string>> storedCredential(const Context& ctx, std::string_view accountID,
                                                    std::string_view column) {
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  std::string value;
  // The column name is joined into the SQL because a placeholder binds values only. The callers
  // here pass fixed literals; it must not come from input.
  Status row = db->queryRow(ctx, "SELECT " + std::string(column) + " FROM merrowel_accounts WHERE id=?",
                            dbArgs(accountID), value);
  if (!row) {
    if (errorIs(row.error(), errNoRows())) return std::optional<std::string>();
    return fail(row.error());
  }
  return std::optional<std::string>(std::move(value));
}

// A bare address for each entry, or the recipient error.
Result<std::vector<std::string>> bareRecipients(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) {
    auto a = mail::parseMailAddress(e);
    // A successful parse does not rule out line breaks, since the parser skips CR and LF as white
    // space, so the raw entry is tested too. One bad entry fails the whole list.
    if (!a || merrowelToolsHasLineBreak(e)) return fail("Invalid email recipient");
    out.push_back(std::move(a->address));
  }
  return out;
}

Result<MerrowelMessage> fetchMessage(const Context& ctx, const std::string& bot, const std::string& id) {
  json answer;
  TRY(merrowelRequest(ctx, bot, "GET", "/emails/" + id, nullptr, &answer));
  MerrowelMessage m = merrowelMessageFromJSON(answer);
  // An answer that is not an object, or has no string id, parses to an empty id and so ends here
  // too, like one about another message.
  if (m.id != id) return fail(std::string(kUnexpected));
  return m;
}

Result<std::string> merrowelToolsSearch(const Context& ctx, const std::string& bot, const GmailToolInput& in) {
  const std::int64_t max = in.max == 0 ? 10 : in.max;
  if (max < 1 || max > 25) return fail("max_results must be between 1 and 25");
  const std::string offset = TRY(merrowelPage(in.page));
  const std::string query = formEncode({{"limit", std::to_string(max)}, {"offset", offset}, {"q", in.query}});
  json list;
  TRY(merrowelRequest(ctx, bot, "GET", "/emails?" + query, nullptr, &list));
  const auto items = list.is_object() ? list.find("items") : list.end();
  if (!list.is_object() || items == list.end() || !items->is_array())
    return fail("Merrowel returned an invalid mailbox listing");
  std::int64_t total = 0;
  if (auto t = list.find("total"); t != list.end() && t->is_number_integer()) total = t->get<std::int64_t>();
  json views = json::array();
  for (const json& item : *items) {
    // Should the service send more than asked for, the rest is left out here but not skipped by
    // paging, because the next offset counts only the views shown.
    if (views.size() >= static_cast<std::size_t>(max)) break;
    views.push_back(merrowelView(false, merrowelMessageFromJSON(item)));
  }
  std::string next;
  // With offset 20, ten views and a total of 45, end is 30 and becomes the next token; from offset
  // 40, five views give 45, which is not below the total, so the token stays empty. An empty page
  // gives no token either, so a caller does not loop on the same offset.
  const std::int64_t end = std::stoll(offset) + static_cast<std::int64_t>(views.size());
  if (!views.empty() && end < total) next = std::to_string(end);
  return dumpJSON(json{{"messages", std::move(views)}, {"next_page_token", next}, {"result_size_estimate", total}});
}

// Answers the sender of one message by one of two routes. Without attachments it posts to the
// message's own reply path with the bot token; with attachments it hands a rewritten input to
// sendMerrowelEmail, which needs the mailbox's sending token. The original is fetched first in
// both cases, because recipient and subject come from it and not from the input.
Result<std::string> reply(const Context& ctx, const std::string& bot, const EmailProjectAccount& mailbox,
                          const GmailToolInput& in) {
  if (in.replyAll) return fail("Merrowel supports replying to the sender only; reply_all is unavailable");
  if (trimSpace(in.body).empty() || in.body.size() > kMaxInputBody || in.html.size() > kMaxInputBody)
    return fail("body_text is required and must be at most 500KB");
  const MerrowelMessage original = TRY(fetchMessage(ctx, bot, in.message));
  auto sender = mail::parseMailAddress(original.from);
  if (!sender || merrowelToolsHasLineBreak(original.from) || merrowelToolsHasLineBreak(original.subject))
    return fail("Original sender or subject is invalid");
  // "RE: Budget" is kept as it is and "Budget" becomes "Re: Budget", so prefixes do not pile up
  // over a long exchange.
  const bool answered = original.subject.size() >= 3 && equalFoldASCII(original.subject.substr(0, 3), "re:");
  const std::string subject = answered ? original.subject : "Re: " + original.subject;
  if (in.attachments && !in.attachments->empty()) {
    const std::string& mid = original.messageID;
    // This value links the reply to its original as in_reply_to, so without a usable one the reply
    // is refused rather than sent as an unrelated message.
    if (mid.empty() || mid.size() >= 999 || merrowelToolsHasLineBreak(mid))
      return fail("Original message lacks a valid Message-ID for a reply with attachments");
    // The copy keeps the body and files but replaces the recipients: sendMerrowelEmail rejects any
    // Bcc, and a Cc left in would widen a sender-only reply.
    GmailToolInput out = in;
    out.to = std::vector<std::string>{sender->address};
    out.cc.clear();
    out.bcc.clear();
    out.subject = subject;
    return sendMerrowelEmail(ctx, mailbox.id, mid, out);
  }
  const json body{{"from", mailbox.email},
                  {"to", json::array({sender->address})},
                  {"subject", subject},
                  {"body_text", in.body},
                  {"body_html", in.html}};
  auto sent = merrowelRequest(ctx, bot, "POST", "/emails/" + in.message + "/reply", &body, nullptr);
  if (!sent) return fail(sent.error().text() + std::string(kUncertain));
  return dumpJSON(json{{"id", in.message}, {"reply_sent", true}});
}

}  // namespace

MerrowelMessage merrowelMessageFromJSON(const json& j) {
  MerrowelMessage m;
  // Any other JSON type gives a message with empty fields instead of an error, so callers that
  // need a real message have to check its id.
  if (!j.is_object()) return m;
  m.messageID = merrowelToolsStringOf(j, "message_id");
  m.id = merrowelToolsStringOf(j, "id");
  m.mailboxID = merrowelToolsStringOf(j, "mailbox_id");
  m.from = merrowelToolsStringOf(j, "from_addr");
  m.to = stringsOf(j, "to_addrs");
  m.cc = stringsOf(j, "cc_addrs");
  m.subject = merrowelToolsStringOf(j, "subject");
  m.bodyText = merrowelToolsStringOf(j, "body_text");
  m.bodyHTML = merrowelToolsStringOf(j, "body_html");
  m.receivedAt = merrowelToolsStringOf(j, "received_at");
  if (auto it = j.find("read"); it != j.end() && it->is_boolean()) m.read = it->get<bool>();
  return m;
}

json merrowelView(bool full, const MerrowelMessage& m) {
  json v{{"id", m.id}, {"from", m.from},       {"to", m.to},    {"cc", m.cc},
         {"subject", m.subject}, {"date", m.receivedAt}, {"read", m.read}};
  if (!full) return v;
  const bool text = !m.bodyText.empty();
  // Plain text wins when there is any; otherwise the HTML source is shown, even if it is empty
  // too.
  const std::string_view body = text ? m.bodyText : m.bodyHTML;
  // The cut ends on a character boundary.
  const std::string_view shown = body.size() > kMerrowelToolsBodyLimit ? cutBytes(body, kMerrowelToolsBodyLimit) : body;
  v["body"] = std::string(shown);
  v["body_format"] = text ? "text" : "html_source";
  if (shown.size() < body.size()) v["truncated"] = true;
  return v;
}

// The input is checked before credentials are read or files loaded, so a call with bad recipients,
// body or subject ends without touching either. It takes no accounts lock itself; calls that come
// through executeMerrowel run under the one held there.
Result<std::string> sendMerrowelEmail(const Context& ctx, std::string_view accountID,
                                      std::optional<std::string_view> replyTo, const GmailToolInput& in) {
  if (!in.bcc.empty()) return fail("Merrowel does not support Bcc; use a Gmail account for Bcc recipients");
  const std::vector<std::string> noone;
  const std::vector<std::string>& to = in.to ? *in.to : noone;
  if (to.empty() || to.size() + in.cc.size() > 100)
    return fail("Provide at least one To recipient and no more than 100 recipients");
  if (trimSpace(in.body).empty() || in.body.size() > kMaxInputBody || in.html.size() > kMaxInputBody)
    return fail("body_text is required; text and HTML must each be at most 500KB");
  if (in.subject.size() >= 999 || merrowelToolsHasLineBreak(in.subject)) return fail("Invalid email subject");
  std::vector<std::string> toAddrs = TRY(bareRecipients(to));
  std::vector<std::string> ccAddrs = TRY(bareRecipients(in.cc));
  const std::optional<std::string> sealed = TRY(storedCredential(ctx, accountID, "send_credentials"));
  if (!sealed || sealed->empty())
    return fail(
        "Configure sending for this Merrowel mailbox in Settings > Mailboxes to send new messages or replies with "
        "attachments");
  auto opened = vaultDecrypt(*sealed);
  if (!opened) return fail("Could not unlock Merrowel sending credentials");
  const std::string token = TRY(merrowelSendingToken(*opened));
  std::vector<GmailOutgoingAttachment> files =
      TRY(loadGmailOutgoingAttachments(ctx, in.attachments.value_or(std::vector<GmailAttachmentInput>{})));
  json attachments = json::array();
  for (const GmailOutgoingAttachment& f : files)
    attachments.push_back({{"filename", f.name}, {"content_type", f.mime}, {"data_b64", base64Encode(f.data)}});
  json body{{"to", std::move(toAddrs)},
            {"cc", std::move(ccAddrs)},
            {"subject", in.subject},
            {"body_text", in.body},
            {"body_html", in.html},
            {"attachments", std::move(attachments)}};
  if (replyTo) body["in_reply_to"] = std::string(*replyTo);
  json answer;
  // The token is in the path: the request layer's texts name neither it nor the address.
  auto sent = merrowelRequest(ctx, "", "POST", "/outbound/" + token, &body, &answer);
  if (!sent) return fail("Merrowel send failed: " + sent.error().text() + std::string(kUncertain));
  const std::string id = answer.is_object() ? merrowelToolsStringOf(answer, "id") : std::string();
  // A request that succeeds is not yet a sent mail: the answer has to be an object with the status
  // "sent" and an id that passes the check. Anything else is reported as unconfirmed.
  if (!answer.is_object() || merrowelToolsStringOf(answer, "status") != "sent" || !plainGmailID(id))
    return fail("Merrowel did not confirm delivery; check Sent before retrying");
  json result{{"id", id}, {"sent", true}, {"attachment_count", files.size()}};
  if (replyTo) result["reply_sent"] = true;
  return dumpJSON(result);
}

Result<std::string> executeMerrowel(const Context& ctx, std::string_view tool, std::string_view accountID,
                                    std::string_view raw, const GmailToolInput& in) {
  // Held for the whole call, sending included, so a mailbox change waits for it.
  std::shared_lock read(mailAccountsLock());
  const std::vector<EmailProjectAccount> mailboxes = TRY(merrowelAccountsForSession(sessionKeyFromCtx(ctx)));
  auto chosen = std::ranges::find(mailboxes, accountID, &EmailProjectAccount::id);
  // "email_mark_read" becomes "mark_read", the form looked for in the capabilities. A name without
  // the prefix leaves op empty and is refused below.
  const std::string_view op = tool.starts_with("email_") ? tool.substr(6) : std::string_view();
  if (chosen == mailboxes.end() || op.empty() ||
      std::ranges::find(chosen->capabilities, op) == chosen->capabilities.end())
    return fail("This project no longer has access to this mailbox operation");
  // The bot token is unlocked before the branch is chosen, so sending also fails when it cannot be
  // opened, though sendMerrowelEmail uses its own credential.
  const std::optional<std::string> sealed = TRY(storedCredential(ctx, accountID, "credentials"));
  if (!sealed) return fail("Merrowel account not found");
  auto bot = vaultDecrypt(*sealed);
  if (!bot) return fail("Could not unlock Merrowel credentials");

  if (tool == "email_send") return sendMerrowelEmail(ctx, accountID, std::nullopt, in);
  if (tool == "email_search") return merrowelToolsSearch(ctx, *bot, in);
  // The id becomes part of the request path in the branches below, so it is checked here once for
  // them. Send and search take no message id and are handled above.
  if (!plainGmailID(in.message)) return fail("A valid message_id is required");
  const std::string path = "/emails/" + in.message;
  if (tool == "email_read") return dumpJSON(merrowelView(true, TRY(fetchMessage(ctx, *bot, in.message))));
  if (tool == "email_delete") {
    TRY(merrowelRequest(ctx, *bot, "DELETE", path, nullptr, nullptr));
    return dumpJSON(json{{"id", in.message}, {"deleted", true}, {"restorable", false}});
  }
  if (tool == "email_mark_read") {
    const bool flag = TRY(emailReadFlag(raw));
    const json empty = json::object();
    TRY(merrowelRequest(ctx, *bot, "POST", path + (flag ? "/read" : "/unread"), &empty, nullptr));
    return dumpJSON(json{{"id", in.message}, {"read", flag}});
  }
  if (tool == "email_reply") return reply(ctx, *bot, *chosen, in);
  // Reached when a mailbox lists a capability that has no branch here.
  return fail("Unsupported Merrowel operation");
}

}  // namespace kelto

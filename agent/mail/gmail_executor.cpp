// The arguments of every gmail_ and email_ tool, the Gmail tool executor and the message views
// the model reads.
#include "mail/gmail_executor.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <shared_mutex>
#include <span>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "mail/email_tools.hpp"
#include "mail/gmail_attachments.hpp"
#include "mail/gmail_catalogue.hpp"
#include "mail/gmail_compose.hpp"
#include "mail/gmail_filters.hpp"
#include "mail/gmail_labels_drafts.hpp"
#include "mail/google_client.hpp"
#include "mail/mail_services.hpp"
#include "mail/mime/charset.hpp"
#include "projects/project_store.hpp"

namespace kelto {

using nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// ---- Decoding ----

using Setter = std::function<Status(const OJson&)>;
// A row of a decode table. Its setter writes through a reference into the struct being filled, so
// a table is built next to that struct and used before the struct goes away.
struct Field {
  std::string_view key;
  Setter set;
};

std::unexpected<Error> wrongType() { return fail("wrong JSON type"); }

// Each key of obj goes to the field of that name, an exact match before one ignoring letter
// case; the last of repeated keys wins, as the keys come in order.
Status decodeObject(const OJson& obj, std::span<const Field> fields, bool strict) {
  if (!obj.is_object()) return wrongType();
  for (const auto& [key, value] : obj.items()) {
    const Field* hit = nullptr;
    // Two passes keep the exact match first whatever the row order. Keys "Path" and "path" in one
    // object both reach the field "path", and the later one stands.
    for (const Field& f : fields) {
      if (f.key == key) {
        hit = &f;
        break;
      }
    }
    if (!hit) {
      for (const Field& f : fields) {
        if (equalFoldASCII(f.key, key)) {
          hit = &f;
          break;
        }
      }
    }
    if (!hit) {
      // Strict tables are the filter criteria and filter actions: a misspelt "form" fails there,
      // where dropping it would leave a filter with one condition fewer than asked.
      if (strict) return failf("unknown field {}", quote(key));
      continue;
    }
    // The first failing setter ends the decoding with earlier fields already written, so a caller
    // must discard the struct on error.
    TRY(hit->set(value));
  }
  return {};
}

// What a JSON null does to a member: an optional becomes absent, a list empty, a scalar stays.
template <typename T>
void nullInto(std::optional<T>& out) {
  // After this, {"name": null} reads the same as no "name" at all, even when an earlier repeated
  // key had set a value.
  out.reset();
}
template <typename T>
void nullInto(std::vector<T>& out) {
  out.clear();
}
// Overload ordering prefers the two templates above where they fit, so strings, booleans and
// integers land here: {"max_results": null} leaves the number as it was.
template <typename T>
void nullInto(T&) {}

// A member read by `read` from any non-null value.
template <typename T, typename Read>
Setter member(T& out, Read read) {
  // `out` is captured by reference and `read` by copy; the setter must not outlive the member it
  // fills.
  return [&out, read](const OJson& v) -> Status {
    if (v.is_null()) {
      nullInto(out);
      return {};
    }
    auto value = read(v);
    if (!value) return fail(value.error());
    // Assignment replaces the whole value, so a repeated list or object is not merged with the
    // earlier one. A failed read returns before this and leaves `out` untouched.
    out = std::move(*value);
    return {};
  };
}

// Nothing is converted: {"message_id": 5} fails instead of becoming "5".
Result<std::string> textOf(const OJson& v) {
  if (!v.is_string()) return wrongType();
  return v.get<std::string>();
}
Result<bool> flagOf(const OJson& v) {
  if (!v.is_boolean()) return wrongType();
  return v.get<bool>();
}
// The unsigned case comes first because is_number_integer() is true for unsigned values too, and
// reading 9223372036854775808 as signed would wrap to a negative number. Here it fails as out of
// range. A value written 10.0 is a float and has the wrong type.
Result<std::int64_t> integerOf(const OJson& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("out of range");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return wrongType();
}
// A null item reads as "", as it would into a plain text.
Result<std::vector<std::string>> textsOf(const OJson& v) {
  if (!v.is_array()) return wrongType();
  std::vector<std::string> out;
  out.reserve(v.size());
  // One bad item fails the whole list: ["a", null] gives "a" and "", while ["a", 1] gives an
  // error.
  for (const OJson& item : v) out.push_back(item.is_null() ? std::string() : TRY(textOf(item)));
  return out;
}

// These four bind plain members only. An optional member calls `member` directly with the reader
// of its inner type, so that null can make it absent.
Setter text(std::string& out) { return member(out, textOf); }
Setter flag(bool& out) { return member(out, flagOf); }
Setter integer(std::int64_t& out) { return member(out, integerOf); }
Setter texts(std::vector<std::string>& out) { return member(out, textsOf); }

// An object read by its own field table.
template <typename T>
Result<T> objectOf(const OJson& v, Status (*read)(const OJson&, T&)) {
  // Starts from a default object, so keys missing from the JSON keep their defaults and nothing
  // carries over from an earlier object under the same key.
  T value{};
  TRY(read(v, value));
  return value;
}

// The null test is needed because `member` only handles a null in place of the whole list. A null
// item leaves its entry at the defaults and still counts as an entry.
Status readAttachment(const OJson& v, GmailAttachmentInput& a) {
  if (v.is_null()) return {};
  const Field fields[] = {{"path", text(a.path)}, {"name", text(a.name)}};
  return decodeObject(v, fields, false);
}
Result<std::vector<GmailAttachmentInput>> attachmentsOf(const OJson& v) {
  if (!v.is_array()) return wrongType();
  // Sized up front so each item is read into the slot of its own index; [null, {"path": "a"}]
  // gives two entries, the second with the path.
  std::vector<GmailAttachmentInput> list(v.size());
  for (size_t i = 0; i < v.size(); ++i) TRY(readAttachment(v[i], list[i]));
  return list;
}

Status readCriteria(const OJson& v, GmailFilterCriteria& c) {
  const Field fields[] = {{"from", text(c.from)},
                          {"to", text(c.to)},
                          {"subject", text(c.subject)},
                          {"query", text(c.query)},
                          {"negatedQuery", text(c.negatedQuery)},
                          {"hasAttachment", flag(c.hasAttachment)},
                          {"excludeChats", flag(c.excludeChats)},
                          {"size", integer(c.size)},
                          {"sizeComparison", text(c.sizeComparison)}};
  return decodeObject(v, fields, true);
}
Status readFilterAction(const OJson& v, GmailFilterAction& a) {
  const Field fields[] = {{"addLabelIds", texts(a.addLabelIds)},
                          {"removeLabelIds", texts(a.removeLabelIds)},
                          {"forward", text(a.forward)}};
  return decodeObject(v, fields, true);
}
// Not strict, unlike the two filter readers above: extra keys in a colour are ignored.
Status readColor(const OJson& v, GmailLabelColor& c) {
  const Field fields[] = {{"textColor", text(c.textColor)}, {"backgroundColor", text(c.backgroundColor)}};
  return decodeObject(v, fields, false);
}

}  // namespace

// One table serves every tool, so a known argument of the wrong type fails the call even for a
// tool that does not use it, while unknown arguments are ignored.
Result<GmailToolInput> decodeGmailToolInput(std::string_view raw) {
  // The ordered parser keeps the keys as they were written, which the last-wins rule of
  // decodeObject depends on.
  OJson j = TRY(parseOrderedJSON(raw));
  if (!j.is_object()) return fail("arguments must be an object");
  GmailToolInput in;
  const Field fields[] = {
      {"filter_id", text(in.filter)},
      {"criteria", member(in.criteria, [](const OJson& v) { return objectOf(v, readCriteria); })},
      {"action", member(in.filterAction, [](const OJson& v) { return objectOf(v, readFilterAction); })},
      {"account_id", text(in.account)},
      {"query", text(in.query)},
      {"page_token", text(in.page)},
      {"max_results", integer(in.max)},
      {"message_id", text(in.message)},
      {"attachment_id", text(in.attachment)},
      {"attachment_index", member(in.attachmentIndex, integerOf)},
      {"path", text(in.path)},
      {"to", member(in.to, textsOf)},
      {"cc", texts(in.cc)},
      {"bcc", texts(in.bcc)},
      {"subject", text(in.subject)},
      {"body_text", text(in.body)},
      {"reply_all", flag(in.replyAll)},
      {"add_labels", member(in.add, textsOf)},
      {"remove_labels", member(in.remove, textsOf)},
      {"body_html", text(in.html)},
      {"attachments", member(in.attachments, attachmentsOf)},
      {"label_id", text(in.label)},
      {"name", member(in.labelName, textOf)},
      {"color", member(in.labelColor, [](const OJson& v) { return objectOf(v, readColor); })},
      {"label_visibility", member(in.labelVisibility, textOf)},
      {"message_visibility", member(in.messageVisibility, textOf)},
      {"draft_id", text(in.draft)},
  };
  TRY(decodeObject(j, fields, false));
  return in;
}

// ---- Messages and views ----

namespace {

// Bounds the recursion in both the reading and the collecting of parts. The payload is depth 0 and
// parts at depth 20 are still read, but their children are not.
constexpr int kMaxExecutorPartDepth = 20;
// In bytes of UTF-8, not characters.
constexpr size_t kBodyLimit = 100'000;

// A missing member, a null and a value of another type all read as "", so callers cannot tell them
// apart.
std::string stringMember(const json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Never fails: an odd shape leaves the matching fields at their defaults, and a part that is no
// object becomes an empty part.
GmailPart partFromJSON(const json& j, int depth) {
  GmailPart p;
  if (!j.is_object()) return p;
  p.mime = stringMember(j, "mimeType");
  p.filename = stringMember(j, "filename");
  if (auto h = j.find("headers"); h != j.end() && h->is_array()) {
    for (const json& x : *h) {
      if (x.is_object()) p.headers.push_back({stringMember(x, "name"), stringMember(x, "value")});
    }
  }
  if (auto b = j.find("body"); b != j.end() && b->is_object()) {
    p.data = stringMember(*b, "data");
    p.attachmentID = stringMember(*b, "attachmentId");
    if (auto s = b->find("size"); s != b->end() && s->is_number_integer()) p.size = s->get<std::int64_t>();
  }
  // Deeper parts are dropped silently; the message itself is still returned.
  if (depth < kMaxExecutorPartDepth) {
    if (auto ps = j.find("parts"); ps != j.end() && ps->is_array()) {
      p.parts.reserve(ps->size());
      for (const json& x : *ps) p.parts.push_back(partFromJSON(x, depth + 1));
    }
  }
  return p;
}

// Filled by one walk over the whole part tree; plain and HTML text gather separately so the view
// can choose between them afterwards.
struct Collected {
  std::string plain, html;
  // A default json is null; the explicit array makes a message without attachments show [] in the
  // view.
  json attachments = json::array();
};

// The room left in a text before its final cut, with slack for the character the cut may split.
size_t room(const std::string& s) { return s.size() >= kBodyLimit ? 0 : kBodyLimit + 8 - s.size(); }

// Walks depth first, each part before its children, so texts are joined and attachments numbered
// in the order they stand in the message.
void collect(const GmailPart& part, int depth, Collected& out) {
  if (depth > kMaxExecutorPartDepth) return;
  // A file name or an attachment ID is enough to make a part an attachment. It returns here, so a
  // named text/plain file does not enter the body and parts nested inside an attachment are not
  // listed.
  if (!part.filename.empty() || !part.attachmentID.empty()) {
    // The index is the array's size before the push: 0 for the first attachment, 1 for the second.
    out.attachments.push_back({{"name", part.filename},
                               {"mime_type", part.mime},
                               {"size", part.size},
                               {"attachment_id", part.attachmentID},
                               {"attachment_index", out.attachments.size()}});
    return;
  }
  // Containers such as multipart/alternative have no target and fall through to the loop over
  // their children.
  std::string* target = part.mime == "text/plain" ? &out.plain : part.mime == "text/html" ? &out.html : nullptr;
  // A full target only stops the decoding; the walk goes on, so attachments after a very long text
  // are still listed.
  if (target && !part.data.empty() && target->size() < kBodyLimit) {
    // The raw URL alphabet is decoded without padding, so trailing "=" signs are taken off first.
    // Data that still does not decode is skipped without an error.
    std::string_view data = part.data;
    while (!data.empty() && data.back() == '=') data.remove_suffix(1);
    if (auto bytes = base64Decode(data, Base64::kRawURL)) {
      const std::string charset = mail::mediaTypeParameter(gmailHeader(part.headers, "Content-Type"), "charset");
      // The room passed reaches 8 bytes past the limit: with 99,990 bytes gathered it is 18. The
      // exact cut is left to cutBody.
      mail::appendAsUTF8(*target, *bytes, charset, room(*target));
      // Keeps the last line of one text part from running into the first line of the next.
      target->push_back('\n');
    }
  }
  for (const GmailPart& child : part.parts) collect(child, depth + 1, out);
}

// Cut to the limit on a character boundary; true when anything was cut.
bool cutBody(std::string& s) {
  // Exactly 100,000 bytes stay whole and do not count as truncated.
  if (s.size() <= kBodyLimit) return false;
  // The result may fall below the limit: a three-byte character starting at offset 99,999 is
  // dropped whole, leaving 99,999 bytes.
  s.resize(cutBytes(s, kBodyLimit).size());
  return true;
}

}  // namespace

// Returns no error; a value that is not an object gives an empty message, so a caller that needs
// an ID has to check it.
GmailMessage gmailMessageFromJSON(const json& j) {
  GmailMessage m;
  if (!j.is_object()) return m;
  m.id = stringMember(j, "id");
  m.threadID = stringMember(j, "threadId");
  m.snippet = stringMember(j, "snippet");
  if (auto l = j.find("labelIds"); l != j.end() && l->is_array()) {
    // Created even for an empty list, so the view can show [] for a message without labels and
    // null when the answer had no list.
    m.labels.emplace();
    for (const json& x : *l) m.labels->push_back(x.is_string() ? x.get<std::string>() : std::string());
  }
  if (auto p = j.find("payload"); p != j.end()) m.payload = partFromJSON(*p, 0);
  return m;
}

// The first of repeated headers wins, and a missing header gives "" just like an empty one.
std::string gmailHeader(const std::vector<GmailHeader>& headers, std::string_view name) {
  for (const GmailHeader& h : headers) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

json gmailMessageViewWithAlternatives(bool withBody, bool withBothBodies, const GmailMessage& m) {
  json v{{"id", m.id},
         {"thread_id", m.threadID},
         {"snippet", m.snippet},
         {"labels", m.labels ? json(*m.labels) : json(nullptr)}};
  static constexpr std::pair<std::string_view, const char*> kHeaders[] = {
      {"From", "from"}, {"To", "to"}, {"Cc", "cc"}, {"Subject", "subject"}, {"Date", "date"}};
  for (const auto& [header, key] : kHeaders) v[key] = gmailHeader(m.payload.headers, header);
  // Without a body the view has no "attachments" or "body_format" keys either, as those come from
  // the walk over the parts.
  if (!withBody) return v;
  Collected c;
  collect(m.payload, 0, c);
  // A copy, because c.plain and c.html may still be needed whole for the two separate bodies
  // below. HTML is used only when no plain text was gathered.
  std::string body = c.plain.empty() ? c.html : c.plain;
  v["body_format"] = c.plain.empty() ? "html_source" : "text";
  bool truncated = cutBody(body);
  v["body"] = std::move(body);
  v["attachments"] = std::move(c.attachments);
  if (withBothBodies) {
    // cutBody stands to the left of || on purpose: the other way round, an earlier cut would
    // short-circuit the call and leave this text at full length.
    truncated = cutBody(c.plain) || truncated;
    truncated = cutBody(c.html) || truncated;
    v["body_text"] = std::move(c.plain);
    v["body_html"] = std::move(c.html);
  }
  // The key is present only when something was cut; its absence means the texts are complete.
  if (truncated) v["truncated"] = true;
  return v;
}

// IDs are joined into request paths without escaping, so characters such as "/", "?" or "." must
// be refused here or they would change the path.
bool plainGmailID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// ---- The executor ----

namespace {

// Answer limit for the full message gmail_read fetches; the other requests in this file pass
// kGoogle8MiB.
constexpr std::size_t kReadLimit = 45'787'820;


// The tools whose in.message must pass plainGmailID before any request. A new tool that puts the
// ID in a path has to be added here.
bool needsMessageID(std::string_view tool) {
  return tool == "gmail_read" || tool == "gmail_download_attachment" || tool == "gmail_reply" ||
         tool == "gmail_trash" || tool == "gmail_untrash" || tool == "gmail_modify";
}
// "gmail_filters" needs its own test, as it lacks the underscore the prefix ends with.
bool filterTool(std::string_view tool) { return tool == "gmail_filters" || tool.starts_with("gmail_filter_"); }

// Turns the out-parameter of gmailRequestLimit into a result, so calls can be nested in TRY. A
// null request sends no JSON value, as for GET.
Result<json> gmailCall(const Context& ctx, const std::string& token, std::string_view method, const std::string& path,
                       const json* request, std::size_t limit = kGoogle8MiB) {
  json answer;
  TRY(gmailRequestLimit(ctx, token, method, path, request, &answer, limit));
  return answer;
}

// Expects an ID that plainGmailID accepted: search checks each one itself, the other callers rely
// on runOnMailbox.
Result<GmailMessage> fetchMessage(const Context& ctx, const std::string& token, const std::string& id,
                                  std::string_view format, std::size_t limit) {
  json m = TRY(gmailCall(ctx, token, "GET", "/messages/" + id + "?format=" + std::string(format), nullptr, limit));
  return gmailMessageFromJSON(m);
}

// The listing supplies only IDs, so every hit costs one more metadata request: 25 results take 26
// requests. A single failed fetch fails the whole search.
Result<std::string> search(const Context& ctx, const std::string& token, const GmailToolInput& in) {
  return gmailListing(ctx, token, "/messages", "messages", in, [&](const json& entry) -> Result<json> {
    const std::string id = entry.is_object() ? stringMember(entry, "id") : std::string();
    if (!plainGmailID(id)) return fail("Gmail returned an invalid message ID");
    GmailMessage m = TRY(fetchMessage(ctx, token, id, "metadata", kGoogle8MiB));
    return gmailMessageViewWithAlternatives(false, false, m);
  });
}

json listOrNull(const std::optional<std::vector<std::string>>& list) { return list ? json(*list) : json(nullptr); }

// Everything that can fail locally, the files and the composing, comes before the one POST, so an
// error there means nothing was sent.
Result<std::string> send(const Context& ctx, const std::string& token, std::string_view tool, const GmailToolInput& in,
                         const GmailProjectAccount& mailbox) {
  // Declared outside the condition because the composer receives a pointer to it; it stays empty
  // for gmail_send, which makes that pointer null.
  std::optional<GmailMessage> original;
  if (tool == "gmail_reply") original = TRY(fetchMessage(ctx, token, in.message, "metadata", kGoogle8MiB));
  std::vector<GmailOutgoingAttachment> files =
      TRY(loadGmailOutgoingAttachments(ctx, in.attachments.value_or(std::vector<GmailAttachmentInput>{})));
  GmailComposed mail = TRY(gmailComposeMIME(mailbox, original ? &*original : nullptr, files, false, in));
  json body{{"raw", base64Encode(mail.raw, Base64::kRawURL)}};
  // Set only for a reply, so that it joins the conversation of the original message.
  if (!mail.threadID.empty()) body["threadId"] = mail.threadID;
  return dumpJSON(TRY(gmailCall(ctx, token, "POST", "/messages/send", &body)));
}

Result<std::string> runOnMailbox(const Context& ctx, std::string_view tool, const GmailToolInput& in,
                                 const GmailProjectAccount& mailbox) {
  const std::string key = sessionKeyFromCtx(ctx);
  // Asked once and used twice: first against the project's mode, then against the account's own
  // full access.
  const bool changes = gmailChangesMail(tool);
  if (changes && mailbox.mode != "full") return fail("This project has read-only access to this Gmail account");
  // Sending a draft also obeys the email_send switch; otherwise a conversation with sending
  // disabled could still send by way of a draft.
  if (tool == "gmail_draft_send" && !gmailDraftSendAllowed(ctx, "email_send", sessionToolPolicy(key)))
    return fail("email_send is disabled for this conversation");
  if (needsMessageID(tool) && !plainGmailID(in.message)) return fail("A valid Gmail message_id is required");
  // Filters have a grant of their own: empty refuses every filter tool, "full" permits all, and
  // another value permits only those that are not create, update or delete.
  if (filterTool(tool)) {
    const std::string& access = mailbox.google.filters;
    const bool changesFilters =
        tool == "gmail_filter_create" || tool == "gmail_filter_update" || tool == "gmail_filter_delete";
    if (access.empty() || (changesFilters && access != "full"))
      return fail("This project does not have the required Gmail filter access");
  }
  // Fetched only after the project's own rules have passed, so a forbidden call ends without
  // asking for a token.
  const std::string token = TRY(gmailAccessToken(ctx, mailbox.id));
  if (changes) {
    auto db = agentDB();
    // Starts at 0 so that only a row holding 1 passes; no database, a failed query or another
    // value all refuse the change.
    std::int64_t full = 0;
    if (!db || !db->queryRow(ctx, "SELECT full_access FROM gmail_accounts WHERE id=?", dbArgs(mailbox.id), full) ||
        full != 1)
      return fail("Reconnect this Gmail account with full access");
  }

  if (filterTool(tool)) {
    // The project's grant was checked above; this checks what the Google account itself consented
    // to. Both must hold.
    GmailCredentials creds = TRY(googleAccountCredentials(mailbox.id));
    if (!hasGmailScope(creds.token.scope, kScopeGmailSettings))
      return fail("Reconnect this Google account with filter permissions");
    return executeGmailFilter(ctx, token, tool, in);
  }
  // The trailing underscore keeps "gmail_labels" out of this branch; it is handled further down as
  // a plain listing.
  if (tool.starts_with("gmail_label_")) return executeGmailLabel(ctx, token, tool, in);
  if (tool == "gmail_drafts" || tool.starts_with("gmail_draft_")) return executeGmailDraft(ctx, token, mailbox, tool, in);
  const std::string messagePath = "/messages/" + in.message;
  if (tool == "gmail_labels") return dumpJSON(TRY(gmailCall(ctx, token, "GET", "/labels", nullptr)));
  if (tool == "gmail_modify") {
    // An absent list and an empty one count the same here, so {"add_labels": []} alone is refused
    // before any request.
    if (in.add.value_or(std::vector<std::string>{}).empty() && in.remove.value_or(std::vector<std::string>{}).empty())
      return fail("Specify labels to add or remove");
    const json body{{"addLabelIds", listOrNull(in.add)}, {"removeLabelIds", listOrNull(in.remove)}};
    return dumpJSON(TRY(gmailCall(ctx, token, "POST", messagePath + "/modify", &body)));
  }
  if (tool == "gmail_search") return search(ctx, token, in);
  if (tool == "gmail_read") {
    GmailMessage m = TRY(fetchMessage(ctx, token, in.message, "full", kReadLimit));
    return dumpJSON(gmailMessageViewWithAlternatives(true, false, m));
  }
  if (tool == "gmail_trash" || tool == "gmail_untrash") {
    const json empty = json::object();
    const std::string verb = tool == "gmail_trash" ? "/trash" : "/untrash";
    return dumpJSON(TRY(gmailCall(ctx, token, "POST", messagePath + verb, &empty)));
  }
  if (tool == "gmail_send" || tool == "gmail_reply") return send(ctx, token, tool, in, mailbox);
  if (tool == "gmail_download_attachment") {
    // A copy, as `in` is const. The download gets the ID of the mailbox already chosen, whatever
    // account_id held.
    GmailToolInput named = in;
    named.account = mailbox.id;
    return downloadGmailAttachment(ctx, token, named);
  }
  return fail("Unknown Gmail tool");
}

}  // namespace

// Shared by listings that differ in path and result key; `view` turns each raw entry into what the
// model reads and may make requests of its own.
Result<std::string> gmailListing(const Context& ctx, const std::string& token, std::string_view path,
                                 std::string_view key, const GmailToolInput& in,
                                 const std::function<Result<json>(const json&)>& view) {
  // Zero stands for "not given", so an explicit 0 also lists 10, while -1 and 26 fail.
  const std::int64_t max = in.max == 0 ? 10 : in.max;
  if (max < 1 || max > 25) return fail("max_results must be between 1 and 25");
  std::vector<std::pair<std::string, std::string>> q{{"maxResults", std::to_string(max)}, {"q", in.query}};
  if (!in.page.empty()) q.emplace_back("pageToken", in.page);
  json list;
  TRY(gmailRequestLimit(ctx, token, "GET", std::string(path) + "?" + formEncode(std::move(q)), nullptr, &list,
                        kGoogle8MiB));
  // These defaults stand when the answer lacks a member or has it in another type, so the result
  // keeps its three keys: an empty list, "" and 0.
  json views = json::array();
  json next = "";
  json estimate = 0;
  if (list.is_object()) {
    if (auto it = list.find("nextPageToken"); it != list.end() && it->is_string()) next = *it;
    if (auto it = list.find("resultSizeEstimate"); it != list.end() && it->is_number()) estimate = *it;
    if (auto it = list.find(key); it != list.end() && it->is_array()) {
      for (const json& entry : *it) {
        // Holds the promised maximum even if the answer has more entries, and stops before `view`
        // spends a request on them.
        if (views.size() >= static_cast<size_t>(max)) break;
        views.push_back(TRY(view(entry)));
      }
    }
  }
  return dumpJSON(json{{key, std::move(views)}, {"next_page_token", next}, {"result_size_estimate", estimate}});
}

Result<std::string> executeGmailInput(const Context& parent, std::string_view tool, const GmailToolInput& in) {
  // One limit for the whole call, token, listing and per-message fetches together. `timed` must
  // stay alive as long as `ctx`, which refers into it.
  auto timed = withTimeout(parent, std::chrono::seconds(90));
  const Context& ctx = timed.ctx;
  // Held for the whole call, so an account or grant change waits for the calls that use it.
  std::shared_lock read(mailAccountsLock());
  std::vector<GmailProjectAccount> accounts = TRY(gmailAccountsForSession(sessionKeyFromCtx(ctx)));
  if (accounts.empty()) return fail("No Gmail account is assigned to this conversation's project");
  // Answered before an account is chosen, since this is how the model learns which IDs it may
  // pass; two or more accounts set selection_required.
  if (tool == "gmail_accounts") {
    json list = json::array();
    for (const auto& a : accounts) list.push_back(gmailProjectAccountJSON(a));
    return dumpJSON(json{{"accounts", std::move(list)}, {"selection_required", accounts.size() >= 2}});
  }
  const EmailProjectAccount chosen = TRY(chooseEmailAccount(emailGmailAccounts(accounts), in.account, "gmail_accounts"));
  // The choice is made on the general email form of the accounts; this goes back to the Gmail
  // entry, which carries the mode and filter grants runOnMailbox checks.
  auto it = std::ranges::find(accounts, chosen.id, &GmailProjectAccount::id);
  return emailAccountResult(runOnMailbox(ctx, tool, in, *it), chosen);
}

Result<std::string> executeGmail(const Context& ctx, std::string_view tool, std::string_view raw) {
  auto in = decodeGmailToolInput(raw);
  // The decoder's own error, such as "out of range", is replaced by this one text.
  if (!in) return fail("Invalid Gmail arguments");
  return executeGmailInput(ctx, tool, *in);
}

}  // namespace kelto

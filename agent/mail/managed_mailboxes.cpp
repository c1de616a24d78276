// The mailbox registry from mailboxes.json and the mail_ and calendar_ tools over the manager.
#include "mail/managed_mailboxes.hpp"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {

using nlohmann::json;

namespace {

struct MailboxRegistry {
  std::shared_mutex mu;
  MailboxesFile file;  // guarded by mu
};
MailboxRegistry& mailboxRegistry() {
  static MailboxRegistry* r = new MailboxRegistry();
  return *r;
}

std::int64_t keyID(std::string_view key) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  return ec == std::errc() && end == key.data() + key.size() ? id : 0;
}

// ---- Catalogue ----

json typed(std::string_view type) { return {{"type", type}}; }
json described(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}
json stringArray() { return {{"type", "array"}, {"items", typed("string")}}; }

ToolDefinition tool(std::string name, std::string description, json properties,
                    std::vector<std::string> required = {}) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return {std::move(name), std::move(description), std::move(schema)};
}

// ---- Requests ----

// Fields the executors read; a read failure leaves the rest empty, as the manager decides.
struct MailArgs {
  std::string label, query, messageID, calendar, from, to, eventID;
  std::int64_t lookbackDays = 0, maxResults = 0, mailboxID = 0;
};
MailArgs readArgs(std::string_view raw) {
  MailArgs a;
  auto j = parseJSON(raw);
  if (!j || !j->is_object()) return a;
  // Each field on its own: one of the wrong type leaves only itself unread.
  (void)readField(*j, "label", a.label);
  (void)readField(*j, "query", a.query);
  (void)readField(*j, "message_id", a.messageID);
  (void)readField(*j, "calendar", a.calendar);
  (void)readField(*j, "from", a.from);
  (void)readField(*j, "to", a.to);
  (void)readField(*j, "event_id", a.eventID);
  (void)readField(*j, "lookback_days", a.lookbackDays);
  (void)readField(*j, "max_results", a.maxResults);
  (void)readField(*j, "mailbox_id", a.mailboxID);
  return a;
}

std::string positive(std::int64_t n) { return n > 0 ? std::to_string(n) : std::string(); }

Result<std::string> read(const Context& ctx, std::string_view tool, std::string_view method,
                         const std::string& path, const std::map<std::string, std::string>& query,
                         const ManagerCallOptions& options) {
  return mailJSONResult(callManager(ctx, method, path, query, {}, options), tool);
}

// A change the manager may carry out although its answer is lost: sent once, so a retry of the
// model's cannot send a mail twice, and an unconfirmed outcome said as such.
Result<std::string> change(const Context& ctx, std::string_view tool, std::string_view method,
                           const std::string& path, const std::map<std::string, std::string>& query,
                           std::string_view body, ManagerCallOptions options) {
  options.retry = ManagerRetry::kOnlyUnsent;
  auto cfg = config();
  const bool configured = !cfg->standalone && !cfg->managerHost.empty() && !cfg->gatewayToken.empty();
  auto answer = callManager(ctx, method, path, query, body, options);
  if (!configured) return mailJSONResult(answer, tool);
  const auto unconfirmed = [&](std::string_view reason) {
    return failf(
        "{}: the manager did not confirm the result ({}); it may have been carried out — check before "
        "retrying",
        tool, reason);
  };
  if (!answer) {
    const auto* te = errorAs<http::TransportError>(answer.error());
    if (te != nullptr && te->connect) return managerDegradedText(tool);  // nothing reached the manager
    return unconfirmed(answer.error().text());
  }
  if (answer->status >= 500 && answer->status <= 599)
    return unconfirmed(fmt::format("HTTP {}", answer->status));
  return mailJSONResult(answer, tool);
}

}  // namespace

Result<MailboxesFile> parseMailboxesFile(std::string_view text) {
  json j = TRY(parseJSON(text));
  if (!j.is_object()) return fail("mailboxes.json is not an object");
  MailboxesFile f;
  TRY(readField(j, "version", f.version));
  TRY(readField(j, "default_mailbox_id", f.defaultMailboxID));
  auto it = j.find("mailboxes");
  if (it == j.end() || it->is_null()) return f;
  if (!it->is_object()) return fail("mailboxes is not an object");
  for (const auto& [key, value] : it->items()) {
    if (value.is_null()) {
      f.mailboxes[key] = {};
      continue;
    }
    if (!value.is_object()) return failf("mailbox {} is not an object", quote(key));
    MailboxEntry e;
    TRY(readField(value, "email", e.email));
    TRY(readField(value, "mode", e.mode));
    e.raw = value;
    f.mailboxes[key] = std::move(e);
  }
  return f;
}

void loadMailboxesJSON() {
  const std::string dir = config()->workspaceDir;
  if (dir.empty()) return;
  auto text = readFile((std::filesystem::path(dir) / "mailboxes.json").string());
  MailboxesFile next;
  if (text) {
    // A file that does not parse counts as none, as a missing one does.
    if (auto parsed = parseMailboxesFile(*text)) next = std::move(*parsed);
  }
  std::unique_lock write(mailboxRegistry().mu);
  mailboxRegistry().file = std::move(next);
}

bool mailboxesAvailable() {
  {
    std::shared_lock read(mailboxRegistry().mu);
    if (mailboxRegistry().file.mailboxes.empty()) return false;
  }
  auto cfg = config();
  return !cfg->managerHost.empty() && !cfg->gatewayToken.empty();
}

std::optional<DefaultMailbox> pickDefaultMailbox() {
  std::shared_lock read(mailboxRegistry().mu);
  const MailboxesFile& f = mailboxRegistry().file;
  if (f.mailboxes.empty()) return std::nullopt;
  if (f.defaultMailboxID != 0) {
    if (auto it = f.mailboxes.find(std::to_string(f.defaultMailboxID)); it != f.mailboxes.end())
      return DefaultMailbox{it->second, f.defaultMailboxID};
  }
  // The map's text order puts "10" before "9": choose by number so the pick is the lowest id.
  const auto* best = &*f.mailboxes.begin();
  for (const auto& entry : f.mailboxes) {
    if (keyID(entry.first) < keyID(best->first)) best = &entry;
  }
  return DefaultMailbox{best->second, keyID(best->first)};
}

bool hasFullAccess() {
  std::shared_lock read(mailboxRegistry().mu);
  for (const auto& [id, m] : mailboxRegistry().file.mailboxes) {
    if (m.mode == "full_access") return true;
  }
  return false;
}

namespace {

std::vector<ToolDefinition> mailboxTools(const std::string& s, bool fullAccess) {
  std::vector<ToolDefinition> list;
  const json mailbox = typed("integer");
  list.push_back(
      tool("mail_list",
           "List recent emails from the connected mailbox" + s +
               ". Defaults to the last 7 days, capped at 25 results. Pass `label` to monitor a specific "
               "Gmail label, `query` for a Gmail search (`from:`, `to:`, `subject:` …) or `lookback_days` / "
               "`max_results` to override the defaults. Returns a list with sender, subject, snippet, ts, "
               "unread flag, and labels per message.",
           {{"label", described("string", "Gmail label id (e.g. INBOX, UNREAD, or a custom label)")},
            {"query", described("string", "Gmail search query (combined with the lookback window)")},
            {"lookback_days", typed("integer")},
            {"max_results", typed("integer")},
            {"mailbox_id", described("integer", "Required only when multiple mailboxes are attached.")}}));
  list.push_back(
      tool("mail_read",
           "Fetch a single email by id, returning headers, plain text body, sanitised HTML body and "
           "attachment list" +
               s + ".",
           {{"message_id", typed("string")}, {"mailbox_id", mailbox}}, {"message_id"}));
  list.push_back(tool("mail_labels",
                      "List Gmail labels available on the connected mailbox" + s +
                          ", so the user can pick one to monitor.",
                      {{"mailbox_id", mailbox}}));
  list.push_back(
      tool("calendar_list_events",
           "List Google Calendar events between `from` and `to` (RFC3339 or YYYY-MM-DD). When `calendar` is "
           "omitted the agent's default calendar is used; otherwise pass an alias or a google_calendar_id" +
               s + ".",
           {{"calendar", typed("string")},
            {"from", typed("string")},
            {"to", typed("string")},
            {"max_results", typed("integer")},
            {"mailbox_id", mailbox}}));
  if (!fullAccess) return list;
  list.push_back(
      tool("mail_send",
           "Send an email from the connected mailbox" + s +
               ". The manager appends the configured signature automatically — pass `append_signature: "
               "false` only for programmatic mail. Recipients are validated against the per-mailbox "
               "`allowed_send_to` filter; a 403 means the user has to update the filter on /mailboxes.",
           {{"to", stringArray()},
            {"cc", stringArray()},
            {"bcc", stringArray()},
            {"subject", typed("string")},
            {"body_html", typed("string")},
            {"body_text", typed("string")},
            {"in_reply_to", typed("string")},
            {"append_signature", typed("boolean")},
            {"mailbox_id", mailbox}},
           {"to", "subject"}));
  const json eventFields = {{"calendar", typed("string")},    {"title", typed("string")},
                            {"start", typed("string")},       {"end", typed("string")},
                            {"description", typed("string")}, {"location", typed("string")},
                            {"attendees", stringArray()},     {"mailbox_id", mailbox}};
  list.push_back(
      tool("calendar_create_event",
           "Create a Google Calendar event" + s +
               ". `start` and `end` accept either RFC3339 timestamps (with timezone) or YYYY-MM-DD for "
               "all-day events.",
           eventFields, {"title", "start", "end"}));
  json updateFields = eventFields;
  updateFields["event_id"] = typed("string");
  list.push_back(
      tool("calendar_update_event",
           "Update or move a Google Calendar event by id" + s + ". Only the fields you pass are changed.",
           std::move(updateFields), {"event_id"}));
  list.push_back(tool("calendar_delete_event", "Delete a Google Calendar event by id" + s + ".",
                      {{"event_id", typed("string")}, {"calendar", typed("string")}, {"mailbox_id", mailbox}},
                      {"event_id"}));
  return list;
}

}  // namespace

void appendMailboxTools(std::vector<ToolDefinition>& list) {
  auto picked = pickDefaultMailbox();
  if (!picked) return;
  const std::string s =
      picked->entry.email.empty() ? std::string() : " (mailbox: " + picked->entry.email + ")";
  const bool full = hasFullAccess();
  // Every turn rebuilds the catalogue; the definitions change only with the phrase and the access.
  struct Cache {
    std::mutex mu;
    std::string phrase;
    bool full = false;
    std::optional<std::vector<ToolDefinition>> tools;
  };
  static Cache* cache = new Cache();
  std::lock_guard lock(cache->mu);
  if (!cache->tools || cache->phrase != s || cache->full != full) {
    cache->tools = mailboxTools(s, full);
    cache->phrase = s;
    cache->full = full;
  }
  list.insert(list.end(), cache->tools->begin(), cache->tools->end());
}

Result<std::string> mailJSONResult(const Result<ManagerAnswer>& answer, std::string_view tool) {
  const Error* err = answer ? nullptr : &answer.error();
  const int status = answer ? answer->status : 0;
  if (IsManagerDegraded(err, status)) return managerDegradedText(tool);
  if (err) return fail(Error::wrapping(fmt::format("{}: {}", tool, err->text()), *err));
  if (status < 400) return answer->body;
  if (auto j = parseJSON(answer->body); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_string() && !it->get<std::string>().empty())
      return failf("{}: {} (HTTP {})", tool, it->get<std::string>(), status);
  }
  return failf("{} HTTP {}: {}", tool, status, answer->body);
}

Result<std::string> executeMailList(const Context& ctx, std::string_view raw,
                                    const ManagerCallOptions& options) {
  const MailArgs a = readArgs(raw);
  return read(ctx, "mail_list", "GET", "/api/agent/mail/list",
              {{"label", a.label},
               {"query", a.query},
               {"lookback_days", positive(a.lookbackDays)},
               {"max_results", positive(a.maxResults)},
               {"mailbox_id", positive(a.mailboxID)}},
              options);
}

Result<std::string> executeMailRead(const Context& ctx, std::string_view raw,
                                    const ManagerCallOptions& options) {
  const MailArgs a = readArgs(raw);
  if (a.messageID.empty()) return fail("message_id is required");
  return read(ctx, "mail_read", "GET", "/api/agent/mail/" + pathEscape(a.messageID),
              {{"mailbox_id", positive(a.mailboxID)}}, options);
}

Result<std::string> executeMailLabels(const Context& ctx, std::string_view raw,
                                      const ManagerCallOptions& options) {
  const MailArgs a = readArgs(raw);
  return read(ctx, "mail_labels", "GET", "/api/agent/mail/labels", {{"mailbox_id", positive(a.mailboxID)}},
              options);
}

Result<std::string> executeMailSend(const Context& ctx, std::string_view raw,
                                    const ManagerCallOptions& options) {
  return change(ctx, "mail_send", "POST", "/api/agent/mail/send", {}, raw, options);
}

Result<std::string> executeCalendarListEvents(const Context& ctx, std::string_view raw,
                                              const ManagerCallOptions& options) {
  const MailArgs a = readArgs(raw);
  return read(ctx, "calendar_list_events", "GET", "/api/agent/calendar/events",
              {{"calendar_id", a.calendar},
               {"from", a.from},
               {"to", a.to},
               {"max_results", positive(a.maxResults)},
               {"mailbox_id", positive(a.mailboxID)}},
              options);
}

Result<std::string> executeCalendarCreateEvent(const Context& ctx, std::string_view raw,
                                               const ManagerCallOptions& options) {
  return change(ctx, "calendar_create_event", "POST", "/api/agent/calendar/events", {}, raw, options);
}

Result<std::string> executeCalendarUpdateEvent(const Context& ctx, std::string_view raw,
                                               const ManagerCallOptions& options) {
  const MailArgs a = readArgs(raw);
  if (a.eventID.empty()) return fail("event_id is required");
  return change(ctx, "calendar_update_event", "PATCH", "/api/agent/calendar/events/" + pathEscape(a.eventID),
                {}, raw, options);
}

Result<std::string> executeCalendarDeleteEvent(const Context& ctx, std::string_view raw,
                                               const ManagerCallOptions& options) {
  const MailArgs a = readArgs(raw);
  if (a.eventID.empty()) return fail("event_id is required");
  return change(ctx, "calendar_delete_event", "DELETE", "/api/agent/calendar/events/" + pathEscape(a.eventID),
                {{"calendar", a.calendar}, {"mailbox_id", positive(a.mailboxID)}}, {}, options);
}

}  // namespace kelto

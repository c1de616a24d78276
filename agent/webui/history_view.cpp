// The conversation history view and the question dismissal.
#include "webui/history_view.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/session_write_gate.hpp"
#include "session/ask_user.hpp"
#include "session/chat_images.hpp"
#include "session/session_cards.hpp"
#include "turns/legacy_cli_activity.hpp"
#include "turns/live_turn.hpp"
#include "turns/permission_gate.hpp"
#include "turns/tool_rounds.hpp"
#include "turns/turn_activity.hpp"
#include "webui/compaction_history.hpp"
#include "webui/internal/history_rows.hpp"
#include "webui/webui_guard.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// The query sorts newest first, so the limit cuts off the oldest rows. Rows that historyRecord
// leaves out count towards it too, so a page can hold fewer than 200 records.
constexpr int kHistoryRows = 200;
constexpr size_t kHistoryViewActionBodyLimit = 4096;

// Steps and audit rows both pass through here, so an unfinished tool reads the same from either
// source. Other statuses go through unchanged.
std::string outcomeStatus(std::string status) { return status == "pending" ? "unknown" : status; }

// The length test comes first, which keeps both index reads inside the view.
bool twoDigits(std::string_view s, size_t at) {
  return at + 1 < s.size() && s[at] >= '0' && s[at] <= '9' && s[at + 1] >= '0' && s[at + 1] <= '9';
}

// "YYYY-MM-DD HH:MM:SS", the form datetime('now') stores; a fraction after it is dropped.
std::optional<std::string> sqliteDateTime(std::string_view s) {
  // The size test must stay first: the separators are read at fixed offsets up to 16.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  // The year is checked as two pairs, at 0 and 2; the other offsets are month, day, hour, minute
  // and second. Digits are checked here, not calendar ranges.
  for (size_t at : {0, 2, 5, 8, 11, 14, 17}) {
    if (!twoDigits(s, at)) return std::nullopt;
  }
  // Whatever remains after the optional fraction rejects the text, so a zone is not silently
  // dropped: "2026-01-02 03:04:05.123" leaves nothing and becomes "2026-01-02T03:04:05Z", while
  // "2026-01-02T03:04:05+02:00" leaves "+02:00" and goes on to the RFC 3339 parser in displayTime.
  std::string_view rest = s.substr(19);
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (!rest.empty()) return std::nullopt;
  std::string out(s.substr(0, 19));
  // Either separator ends up as "T". The "Z" is right because datetime('now') gives UTC.
  out[10] = 'T';
  return out + "Z";
}

// The part of a stored row every record kind shares.
UIMessage markerRecord(const StoredRow& row) {
  // Role and text stay empty here. historyRecord leaves the role that way, while snapshotRecord
  // sets it to "event".
  UIMessage m;
  m.id = row.id;
  m.kind = row.kind;
  m.createdAt = displayTime(row.createdAt);
  return m;
}

// A user or assistant row: its flattened text, tools and images; none when it shows nothing.
std::optional<UIMessage> contentRecord(const StoredRow& row, const FlattenedContent& flat) {
  // An image keeps a row whose content did not flatten; its text and tools are then whatever the
  // flattening left.
  if (!flat.ok && row.imagePath.empty()) return std::nullopt;
  UIMessage m;
  m.id = row.id;
  m.role = row.role;
  m.text = flat.text;
  m.tools = flat.tools;
  m.createdAt = displayTime(row.createdAt);
  if (!row.imagePath.empty()) {
    m.images = chatImageURLs(row.id, row.imagePath);
    // The single image repeats the first entry of the list, and stays empty when the path yields
    // no URLs.
    if (!m.images.empty()) m.image = m.images.front();
  }
  return m;
}

// The kinds historyRecord passes on to the page for ordinary rows. A row of another kind is still
// shown, but without its kind; a new kind the page must tell apart has to be added here.
bool historyKind(std::string_view kind) {
  return kind == "cycle_receipt" || kind == "cycle_start" || kind == "goal_user" || kind == "session_message";
}

OJson jsonList(const std::vector<CardJSON>& cards) {
  OJson out = OJson::array();
  for (const auto& c : cards) out.push_back(c);
  return out;
}

// The field of the first key equal to `key`, else the first equal regardless of ASCII case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  // An exact key wins even when a folded one comes earlier: looking for "activity" in {"Activity":
  // 1, "activity": 2} gives 2. The returned pointer refers into obj, so obj must outlive it
  // unchanged.
  const nlohmann::json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &*it;
    if (!folded && equalFoldASCII(it.key(), key)) folded = &*it;
  }
  return folded;
}

// Null stands for an empty list. A null element becomes an outcome with empty fields, which keeps
// the count and order of the list, but an element of another non-object type fails the whole list.
Result<std::vector<UIToolOutcome>> outcomesFromJSON(const nlohmann::json& list) {
  std::vector<UIToolOutcome> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return fail("json: cannot unmarshal tool_results");
  for (const auto& o : list) {
    UIToolOutcome t;
    if (!o.is_null()) {
      if (!o.is_object()) return fail("json: cannot unmarshal a tool outcome");
      TRY(readField(o, "tool", t.tool, KeyMatch::kFoldCase));
      TRY(readField(o, "status", t.status, KeyMatch::kFoldCase));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Appends the rows newest first, the order windowOutcomes relies on. A row that fails to scan is
// skipped, while an error of the query itself is still returned through rows.err().
Status readHistoryRows(const Context& ctx, Database& db, const std::string& key,
                       std::vector<StoredRow>& out) {
  DBRows rows = TRY(db.query(ctx,
                             "SELECT " + std::string(kStoredRowColumns) +
                                 " FROM conversations WHERE session_key=? ORDER BY id DESC LIMIT ?",
                             dbArgs(key, kHistoryRows)));
  while (rows.next()) {
    // One row that does not read never takes the view down.
    if (auto row = scanStoredRow(rows)) out.push_back(std::move(*row));
  }
  return rows.err();
}

}  // namespace

// ---- Records ----

std::string displayTime(std::string_view stored) {
  // The database form is tried first, then RFC 3339, whose offset the parser can take into
  // account. Text that fits neither is returned as stored, so an odd stamp does not cost the row.
  if (auto t = sqliteDateTime(stored)) return *t;
  if (auto t = parseRFC3339(stored)) return formatRFC3339(*t);
  return std::string(stored);
}

// The arguments of scan must follow the order of kStoredRowColumns; a column added there needs its
// place here too. All columns but the id may be NULL and are read through optionals, then folded
// to "" or false, so later code tests for emptiness alone.
Result<StoredRow> scanStoredRow(DBRows& rows) {
  StoredRow row;
  std::optional<std::string> role, content, created, image, kind, activity;
  std::optional<std::int64_t> dismissed;
  TRY(rows.scan(row.id, role, content, created, image, kind, activity, dismissed));
  row.role = role.value_or("");
  row.content = content.value_or("");
  row.createdAt = created.value_or("");
  row.imagePath = image.value_or("");
  row.kind = kind.value_or("");
  row.activityJSON = activity.value_or("");
  row.questionDismissed = dismissed.value_or(0) != 0;
  return row;
}

// Marker kinds are handled before any flattening, because their content is not a message: a
// summary carries its notice and a template start carries the template's name. The remaining rows
// go through contentRecord.
std::optional<UIMessage> historyRecord(const StoredRow& row, bool interrupted) {
  if (row.kind == "context_summary") {
    UIMessage m = markerRecord(row);
    // Content that begins with the fixed notice is shown whole, including what follows the notice.
    // Any other content is replaced by the notice, so the raw text of such a row does not reach
    // the page.
    m.text = row.content.starts_with(kContextSummaryText) ? row.content : std::string(kContextSummaryText);
    return m;
  }
  if (row.kind == "template_start") {
    UIMessage m = markerRecord(row);
    m.activity = decodeTurnActivity(row.activityJSON, interrupted, row.content);
    m.templateStart = TemplateStartEvent{row.id, row.content, m.createdAt};
    return m;
  }
  const FlattenedContent flat = uiFlatten(row.content);
  // A user row that only carries tool results.
  if (row.role == "user" && trimSpace(row.content).starts_with("[") && flat.text.empty() &&
      row.imagePath.empty())
    return std::nullopt;
  auto m = contentRecord(row, flat);
  if (!m) return std::nullopt;
  m->questionDismissed = row.questionDismissed;
  m->activity = decodeTurnActivity(row.activityJSON, interrupted, row.content);
  // Unlisted kinds are dropped here, whereas snapshotRecord copies the kind as stored.
  if (historyKind(row.kind)) m->kind = row.kind;
  return m;
}

// Builds the record a checkpoint keeps. It differs from historyRecord in that activities are
// decoded as interrupted whatever is running now, markers get the role "event", and a summary's
// text is reduced to the fixed notice.
std::optional<UIMessage> snapshotRecord(const StoredRow& row) {
  if (row.kind == "context_summary" || row.kind == "template_start") {
    UIMessage m = markerRecord(row);
    m.role = "event";
    m.activity = decodeTurnActivity(row.activityJSON, true, row.content);
    if (row.kind == "context_summary") {
      m.text = kContextSummaryText;
    } else {
      m.templateStart = TemplateStartEvent{row.id, row.content, m.createdAt};
    }
    return m;
  }
  // Rows of other roles are left out of a checkpoint; historyRecord has no such test.
  if (row.role != "user" && row.role != "assistant") return std::nullopt;
  auto m = contentRecord(row, uiFlatten(row.content));
  if (!m) return std::nullopt;
  m->kind = row.kind;
  m->activity = decodeTurnActivity(row.activityJSON, true, row.content);
  return m;
}

OJson uiToolOutcomeJSON(const UIToolOutcome& o) { return OJson{{"tool", o.tool}, {"status", o.status}}; }

// An ordered_json object keeps insertion order, so the order of these assignments is the key order
// of the output. The id, role, text and created_at keys are written even when their values are
// empty; the others appear when they hold something.
OJson uiMessageJSON(const UIMessage& m) {
  OJson j = OJson::object();
  if (m.questionDismissed) j["question_dismissed"] = true;
  if (m.activity) j["activity"] = turnActivityJSON(*m.activity);
  if (!m.kind.empty()) j["kind"] = m.kind;
  if (m.sessionMessage) j["session_message"] = *m.sessionMessage;
  if (m.templateStart) {
    j["template"] = OJson{{"id", m.templateStart->id},
                          {"name", m.templateStart->name},
                          {"created_at", m.templateStart->createdAt}};
  }
  if (!m.toolResults.empty()) {
    OJson list = OJson::array();
    for (const auto& o : m.toolResults) list.push_back(uiToolOutcomeJSON(o));
    j["tool_results"] = std::move(list);
  }
  j["id"] = m.id;
  j["role"] = m.role;
  j["text"] = m.text;
  if (!m.tools.empty()) j["tools"] = m.tools;
  j["created_at"] = m.createdAt;
  if (!m.images.empty()) j["images"] = m.images;
  if (!m.image.empty()) j["image"] = m.image;
  return j;
}

// Reads back what uiMessageJSON writes. A null record gives a default one, and a null activity,
// session_message or template counts as absent. The first field that fails ends the whole read, so
// the caller gets no half-filled record.
Result<UIMessage> uiMessageFromJSON(const nlohmann::json& j) {
  UIMessage m;
  if (j.is_null()) return m;
  if (!j.is_object()) return failf("json: cannot unmarshal {} into a transcript record", jsonKind(j));
  TRY(readField(j, "question_dismissed", m.questionDismissed, KeyMatch::kFoldCase));
  if (const auto* a = member(j, "activity"); a && !a->is_null()) {
    if (!a->is_object()) return fail("json: cannot unmarshal activity");
    m.activity = TRY(turnActivityFromJSON(*a));
  }
  TRY(readField(j, "kind", m.kind, KeyMatch::kFoldCase));
  if (const auto* s = member(j, "session_message"); s && !s->is_null()) {
    if (!s->is_object()) return fail("json: cannot unmarshal session_message");
    // The object is copied as it is; its inner fields are not checked here.
    m.sessionMessage = OJson(*s);
  }
  if (const auto* t = member(j, "template"); t && !t->is_null()) {
    if (!t->is_object()) return fail("json: cannot unmarshal template");
    TemplateStartEvent ev;
    TRY(readField(*t, "id", ev.id, KeyMatch::kFoldCase));
    TRY(readField(*t, "name", ev.name, KeyMatch::kFoldCase));
    TRY(readField(*t, "created_at", ev.createdAt, KeyMatch::kFoldCase));
    m.templateStart = std::move(ev);
  }
  if (const auto* t = member(j, "tool_results")) m.toolResults = TRY(outcomesFromJSON(*t));
  TRY(readField(j, "id", m.id, KeyMatch::kFoldCase));
  TRY(readField(j, "role", m.role, KeyMatch::kFoldCase));
  TRY(readField(j, "text", m.text, KeyMatch::kFoldCase));
  TRY(readField(j, "tools", m.tools, KeyMatch::kFoldCase));
  TRY(readField(j, "created_at", m.createdAt, KeyMatch::kFoldCase));
  TRY(readField(j, "images", m.images, KeyMatch::kFoldCase));
  TRY(readField(j, "image", m.image, KeyMatch::kFoldCase));
  return m;
}

// ---- Tool outcomes ----

namespace {

// Steps of the rows after the previous answer and before `below`; the previous answer is the
// last assistant row before `after` (pass the same id for one answer).
constexpr std::string_view kSpanStepsSQL =
    "SELECT s.message_id, s.tool_name, s.status FROM conversation_tool_steps s WHERE s.message_id IN ("
    "SELECT c.id FROM conversations c WHERE c.session_key=? AND c.id<? AND c.id>("
    "SELECT COALESCE(MAX(p.id), 0) FROM conversations p WHERE p.session_key=? AND p.role='assistant' "
    "AND p.id<?)) ORDER BY s.id";

// The message id is that of the row the step was recorded on, not of the answer it led to.
// windowOutcomes uses it to find that answer.
struct SpanStep {
  std::int64_t messageID = 0;
  UIToolOutcome outcome{};
};

// Both ends are exclusive. With answers at 4, 10 and 20, after = below = 20 finds 10 as the
// previous answer and yields the steps of rows 11 to 19; after = 10 and below = 20 finds 4 and
// yields those of rows 5 to 19. Without a previous answer the lower end is 0. The arguments follow
// the placeholders: key, below, key, after.
Result<std::vector<SpanStep>> spanSteps(const Context& ctx, Database& db, const std::string& key,
                                        std::int64_t after, std::int64_t below) {
  DBRows rows = TRY(db.query(ctx, kSpanStepsSQL, dbArgs(key, below, key, after)));
  std::vector<SpanStep> out;
  while (rows.next()) {
    SpanStep s;
    // Unlike an unreadable history row, an unreadable step fails the whole call.
    TRY(rows.scan(s.messageID, s.outcome.tool, s.outcome.status));
    s.outcome.status = outcomeStatus(std::move(s.outcome.status));
    out.push_back(std::move(s));
  }
  TRY(rows.err());
  return out;
}

// Older answers have no steps; the audit serves when exactly one turn ran in their window.
Result<std::vector<UIToolOutcome>> auditedOutcomes(const Context& ctx, Database& db, const std::string& key,
                                                   std::int64_t messageID, const std::string& createdAt) {
  // The window opens at the nearest user row before the answer and closes at the answer's own
  // time. createdAt has to be a time SQLite's datetime() can read; otherwise it turns into NULL
  // and the range matches no row.
  std::optional<std::string> userTime;
  auto found =
      db.queryRow(ctx,
                  "SELECT created_at FROM conversations WHERE session_key=? AND role='user' AND id<? "
                  "ORDER BY id DESC LIMIT 1",
                  dbArgs(key, messageID), userTime);
  if (!found) {
    // No earlier user row means there is no window, which is an empty result and not an error.
    // Other failures are passed up.
    if (errorIs(found.error(), errNoRows())) return std::vector<UIToolOutcome>{};
    return fail(found.error());
  }
  if (!userTime) return std::vector<UIToolOutcome>{};
  // datetime() brings both sides to one text form, so stamps stored in different forms compare
  // correctly. BETWEEN includes both ends.
  DBRows rows =
      TRY(db.query(ctx,
                   "SELECT tool_name, status, turn_id FROM tool_execution_audit WHERE session_key=? "
                   "AND datetime(started_at) BETWEEN datetime(?) AND datetime(?) ORDER BY id",
                   dbArgs(key, *userTime, createdAt)));
  std::vector<UIToolOutcome> audited;
  std::set<std::string> turns;
  while (rows.next()) {
    UIToolOutcome o;
    std::string turn;
    TRY(rows.scan(o.tool, o.status, turn));
    o.status = outcomeStatus(std::move(o.status));
    audited.push_back(std::move(o));
    turns.insert(std::move(turn));
  }
  TRY(rows.err());
  // Audit rows name a turn, not an answer, so they can be credited to this answer when a single
  // turn fills the window. Rows of turns A, A and B give a set of two, and the result is empty
  // instead of a mixture.
  if (turns.size() != 1) return std::vector<UIToolOutcome>{};
  return audited;
}

// The outcomes of every answer of the window with one query for all their steps: each step
// belongs to the first assistant row after its own row. Answers without steps try the audit.
Status windowOutcomes(const Context& ctx, Database& db, const std::string& key,
                      const std::vector<StoredRow>& rows, std::vector<UIMessage>& records,
                      const std::vector<const StoredRow*>& sources) {
  // The rows come newest first, so they are walked backwards to get the ascending order that
  // binary_search and upper_bound need. Answers that yield no record are included, because they
  // still end one span and begin the next.
  std::vector<std::int64_t> answers;  // every assistant row of the window, ascending
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->role == "assistant") answers.push_back(it->id);
  }
  // Without an answer there is nothing to fill in, and front() and back() below need a non-empty
  // list.
  if (answers.empty()) return {};
  std::map<std::int64_t, std::vector<UIToolOutcome>> byAnswer;
  // One query spans everything from the answer before the oldest one up to the newest one. Steps
  // arrive in id order, so each answer's list keeps the order in which they were stored.
  for (SpanStep& s : TRY(spanSteps(ctx, db, key, answers.front(), answers.back()))) {
    // A step on an answer row itself lies in no answer's span.
    if (std::binary_search(answers.begin(), answers.end(), s.messageID)) continue;
    // With answers 10 and 20, a step on row 7 goes to 10 and a step on row 12 goes to 20.
    const auto owner = std::upper_bound(answers.begin(), answers.end(), s.messageID);
    if (owner != answers.end()) byAnswer[*owner].push_back(std::move(s.outcome));
  }
  // records[i] and sources[i] must describe the same row, so both vectors have to be in the same
  // order when this runs.
  for (size_t i = 0; i < records.size(); ++i) {
    UIMessage& m = records[i];
    if (m.role != "assistant") continue;
    if (auto found = byAnswer.find(m.id); found != byAnswer.end()) {
      m.toolResults = std::move(found->second);
    } else {
      // The audit is asked separately for each answer without steps, with the time as stored and
      // not the display form.
      m.toolResults = TRY(auditedOutcomes(ctx, db, key, m.id, sources[i]->createdAt));
    }
  }
  return {};
}

}  // namespace

// Serves a single answer with the same rule windowOutcomes applies to a page: steps come first,
// and the audit is tried when there are none. A change to one rule belongs in the other as well.
Result<std::vector<UIToolOutcome>> historyToolOutcomes(const Context& ctx, const std::string& sessionKey,
                                                       std::int64_t messageID, const std::string& createdAt) {
  auto db = agentDB();
  if (!db) return fail("database not open");
  std::vector<UIToolOutcome> out;
  for (SpanStep& s : TRY(spanSteps(ctx, *db, sessionKey, messageID, messageID)))
    out.push_back(std::move(s.outcome));
  if (!out.empty()) return out;
  return auditedOutcomes(ctx, *db, sessionKey, messageID, createdAt);
}

// ---- Routes ----

void uiHandleHistory(http::ResponseWriter& w, http::Request& r) {
  std::string key = r.query("session");
  if (key.empty()) key = "webui:local";
  auto db = agentDB();
  // With no database the page still gets a successful, empty conversation; the card lists are
  // absent from this reply.
  if (!db) return jsonResponse(w, 200, OJson{{"session", key}, {"messages", OJson::array()}});
  const Context& ctx = r.ctx();

  std::vector<StoredRow> rows;
  if (auto st = readHistoryRows(ctx, *db, key, rows); !st) return jsonError(w, 500, st.error().text());
  // Asked once for the whole page, so all its records are decoded with the same view of the turn.
  const bool interrupted = !liveTurnRunning(key);
  std::vector<UIMessage> records;
  std::vector<const StoredRow*> sources;  // the row of each record, for its stored time
  records.reserve(rows.size());
  sources.reserve(rows.size());
  // The loop variable must stay a reference: sources keeps addresses of elements of rows, so rows
  // must not be changed or resized after this point.
  for (const StoredRow& row : rows) {
    if (auto m = historyRecord(row, interrupted)) {
      records.push_back(std::move(*m));
      sources.push_back(&row);
    }
  }

  for (UIMessage& m : records) {
    if (m.kind == "session_message") decorateSessionMessage(key, m.id, m.text, m.sessionMessage);
    if (m.role == "assistant") restorePermissionQuestion(ctx, key, m.id, m.role, m.text);
  }
  // This has to run before the reversal below, which turns records around but not sources.
  if (auto st = windowOutcomes(ctx, *db, key, rows, records, sources); !st)
    return jsonError(w, 500, st.error().text());
  std::reverse(records.begin(), records.end());
  std::vector<HistoryActivityRef> refs;
  refs.reserve(records.size());
  // Each ref points at the activity inside its record, so the reconciling can change it in place.
  // The refs are built after the reversal, and records must not be reordered or resized while they
  // are in use.
  for (UIMessage& m : records) refs.push_back({m.id, m.role, m.text, &m.activity});
  reconcileLegacyCLIActivity(refs);

  auto secrets = listSecretRequests(key);
  if (!secrets) return jsonError(w, 500, "Cannot load secret cards");
  w.header().set("Cache-Control", "no-store");
  auto rounds = listToolRoundRequests(key);
  if (!rounds) return jsonError(w, 500, "Cannot load tool-round requests");
  auto inputs = listUserInputRequests(key, false);
  const auto deliveries = listSecretDeliveries(key);

  OJson messages = OJson::array();
  for (const UIMessage& m : records) messages.push_back(uiMessageJSON(m));
  OJson roundList = OJson::array();
  for (const auto& rr : *rounds) roundList.push_back(toolRoundRequestJSON(rr));
  OJson out;
  out["session"] = key;
  out["messages"] = std::move(messages);
  out["secret_requests"] = jsonList(*secrets);
  out["secret_deliveries"] = jsonList(deliveries);
  out["tool_round_requests"] = std::move(roundList);
  // A failed listing of user requests becomes an empty list, while failed secret or tool-round
  // listings have already ended the request with a 500.
  out["user_requests"] = inputs ? jsonList(*inputs) : OJson::array();
  jsonResponse(w, 200, out);
}

// Each failure gives the same empty result, so callers can answer all of them with one message.
std::optional<SessionMessageRef> readSessionMessageRef(http::Request& r) {
  SessionMessageRef ref;
  auto body = r.readBody(kHistoryViewActionBodyLimit);
  if (!body) return std::nullopt;
  auto j = parseJSON(*body);
  if (!j || !j->is_object() || !readField(*j, "session_key", ref.sessionKey, KeyMatch::kFoldCase) ||
      !readField(*j, "message_id", ref.messageID, KeyMatch::kFoldCase))
    return std::nullopt;
  // The defaults "" and 0 fail here, so a body that lacks either field is refused.
  if (ref.sessionKey.empty() || ref.messageID <= 0) return std::nullopt;
  return ref;
}

void uiHandleQuestionDismiss(http::ResponseWriter& w, http::Request& r) {
  // A false result ends the handler without a reply from here.
  if (!geminiLivePOST(w, r)) return;
  constexpr std::string_view kRequired = "A conversation and saved question message are required";
  auto ref = readSessionMessageRef(r);
  if (!ref) return jsonError(w, 400, kRequired);
  const std::string& key = ref->sessionKey;
  const std::int64_t messageID = ref->messageID;

  // Never while the conversation is being removed or reset.
  auto gate = sessionWriteGate().read();
  // The gate is held until the handler returns, so it covers both the check of the message and the
  // update.
  auto db = agentDB();
  if (!db) return jsonError(w, 500, "Could not load question");
  const Context& ctx = r.ctx();
  std::string content;
  std::optional<std::int64_t> dismissed;
  if (auto st =
          db->queryRow(ctx,
                       "SELECT content, question_dismissed FROM conversations WHERE id=? AND session_key=? "
                       "AND role='assistant'",
                       dbArgs(messageID, key), content, dismissed);
      !st) {
    // The session key is part of the condition, so an id that belongs to another conversation gets
    // the same 404 as one that does not exist.
    if (errorIs(st.error(), errNoRows())) return jsonError(w, 404, "Question not found in this conversation");
    return jsonError(w, 500, "Could not load question");
  }
  std::string text = uiFlatten(content).text;
  // uiHandleHistory passes assistant texts through the same call, so the question is looked for in
  // the text the page was given, not in the bare stored content.
  restorePermissionQuestion(ctx, key, messageID, "assistant", text);
  if (!pwParseAskUser(text)) return jsonError(w, 409, "This message does not contain a question");
  // Setting the flag again on a dismissed row leaves it at 1, so a repeated request gets the same
  // reply.
  if (!db->exec(
          ctx,
          "UPDATE conversations SET question_dismissed=1 WHERE id=? AND session_key=? AND role='assistant'",
          dbArgs(messageID, key)))
    return jsonError(w, 500, "Could not dismiss question");
  jsonResponse(w, 200, OJson{{"dismissed", true}, {"message_id", messageID}});
}

void registerHistoryWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/history", wrap(uiHandleHistory));
  mux.handle("/ui/api/question-dismiss", wrap(uiHandleQuestionDismiss));
  mux.handle("/ui/api/compactions", wrap(uiHandleCompactionHistory));
}

}  // namespace kelto

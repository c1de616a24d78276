// Input cards: the record, its table, the request_user_input tool and the answers from the page.
#include "session/user_inputs.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <utility>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/request_context.hpp"
#include "core/same_origin.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "session/session_services.hpp"
#include "session/vault_seal.hpp"
#include "session/vault_store.hpp"

namespace kelto {
namespace {

// Lets an agent put question cards before the user and carries the replies back. The tool call
// validates a card and stores it as JSON in a table row, whose status, answer and decision columns
// then hold what changes. A reply from the page is decoded, checked against the stored card and
// applied in one transaction that also queues a message to the agent or, for a stop option, pauses
// the conversation's queue. A secret's value goes to the Vault and is left out of the message.
// Repeating an ask or a reply finds the earlier row and does not act twice.
constexpr int kPendingLimit = 12;
constexpr int kQueueLimit = 50;
constexpr std::size_t kReplyBodyLimit = 400000;
constexpr std::size_t kReplyTextLimit = 8000;

std::mutex& userInputsHooksMu() {
  static std::mutex mu;
  return mu;
}
UserInputHooks& userInputsHooksRef() {
  static UserInputHooks h;
  return h;
}
// Returns a copy, so a hook runs without the mutex held and may itself install hooks without a
// deadlock.
UserInputHooks userInputsHooks() {
  std::lock_guard lock(userInputsHooksMu());
  return userInputsHooksRef();
}

std::string nowLocal() { return formatRFC3339Local(std::chrono::system_clock::now()); }

// Keys matched without regard to case: the first spelling of each wins.
nlohmann::json foldKeys(const nlohmann::json& j) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : j.items()) {
    std::string low = toLowerASCII(k);
    // Only this level is folded, so askUserInput folds each option object separately. Keys come in
    // byte order: of "Action" and "action" the capitalised one is met first and kept.
    if (!out.contains(low)) out[low] = v;
  }
  return out;
}

// Reads an optional member. Absent or null returns true and leaves out at the caller's default; a
// value of the wrong type returns false and also leaves it unchanged, since the assignment comes
// after the conversion. Callers chain the results to reject a malformed object as a whole.
template <class T>
bool take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Fills in the Vault's present state, which may have changed since the card was asked. When the
// item's scope cannot be read, the card keeps the project list it had.
void setExists(UserInputRequest& r) {
  if (r.name.empty()) return;
  r.exists = vaultExists(r.name);
  if (!r.exists) return;
  auto db = agentDB();
  if (!db) return;
  auto scope = vaultItemScope(vaultReader(*db), r.name);
  if (scope && scope->exists && !scope->parseError) r.projectIDs = scope->ids;
}

// Rebuilds a card from its row. The columns override the status and answer in the JSON, which was
// written once while the card was pending and is not updated.
Result<UserInputRequest> scanUserInput(const std::string& spec, const std::string& status, const std::string& answer,
                                       const std::string& decision) {
  auto j = TRY(parseJSON(spec));
  UserInputRequest r = TRY(userInputFromJSON(j));
  r.status = status;
  r.answer = answer;
  // Selections are kept only in the decision: multi:{"option_ids":["a","b"]} loses its
  // six-character prefix and yields a and b.
  if (r.multiSelect && status == "answered" && decision.starts_with("multi:")) {
    auto sel = TRY(parseJSON(std::string_view(decision).substr(6)));
    if (!sel.is_object()) return fail("invalid selection");
    r.selectedOptions.clear();
    if (!take(sel, "option_ids", r.selectedOptions)) return fail("invalid selection");
  }
  if (r.kind == "secret") setExists(r);
  return r;
}

constexpr std::string_view kCardColumns = "spec,status,answer,decision";

Result<std::vector<UserInputRequest>> scanRows(DBRows& rows) {
  std::vector<UserInputRequest> out;
  while (rows.next()) {
    std::string spec, status, answer, decision;
    TRY(rows.scan(spec, status, answer, decision));
    out.push_back(TRY(scanUserInput(spec, status, answer, decision)));
  }
  // next() also returns false on an error, so the end of the loop alone does not mean that all
  // rows were read.
  TRY(rows.err());
  return out;
}

// Works on the database or on an open transaction; answerLocked uses the second form to read the
// card again under its write lock. No matching row is an error.
template <class Q>
Result<UserInputRequest> readCard(Q& q, const std::string& session, const std::string& id) {
  std::string spec, status, answer, decision;
  TRY(q.queryRow(Context::background(),
                 "SELECT spec,status,answer,decision FROM user_input_requests WHERE session_key=? AND id=?",
                 dbArgs(session, id), spec, status, answer, decision));
  return scanUserInput(spec, status, answer, decision);
}

bool validVaultName(std::string_view name) { return static_cast<bool>(checkVaultName(name)); }

// Trims IDs and labels in place before comparing, so " a" and "a" are duplicates. replyCount
// leaves stop options out: yes, no and a stop option give 2. IDs are limited in bytes, labels and
// descriptions in characters.
Status checkOptions(std::vector<UserInputOption>& options, int& replyCount) {
  if (options.size() > 6) return fail("at most six options are allowed");
  std::vector<std::string> seen;
  replyCount = 0;
  for (UserInputOption& o : options) {
    o.id = std::string(trimSpace(o.id));
    o.label = std::string(trimSpace(o.label));
    const bool ok = !o.id.empty() && o.id.size() <= 80 && std::find(seen.begin(), seen.end(), o.id) == seen.end() &&
                    !o.label.empty() && runeCount(o.label) <= 120 && runeCount(o.description) <= 300 &&
                    (o.effect.empty() || o.effect == "reply" || o.effect == "stop");
    if (!ok) return fail("options need unique IDs, short labels/descriptions and reply/stop effects");
    seen.push_back(o.id);
    if (o.effect != "stop") ++replyCount;
  }
  return {};
}

// Called once the change is committed, so the page is not shown a card that was never stored. The
// tool's result is the same JSON with or without a publisher.
Result<std::string> publishCard(const Context& ctx, const UserInputRequest& card) {
  CardJSON j = userInputJSON(card);
  if (CardPublisher publish = cardPublisherOf(ctx)) publish("user_request", j);
  return j.dump();
}

// Checks the request, then stores a new card or returns the one already stored under the same key.
// The request ID is the caller's own key here; the card gets a separate random ID, which the other
// actions use.
Result<std::string> askUserInput(const Context& ctx, const std::string& session, const nlohmann::json& in,
                                 std::string requestID) {
  std::string question, description, name, kind, scope;
  bool allowText = true, multi = false;
  nlohmann::json rawOptions = nlohmann::json::array();
  if (!take(in, "question", question) || !take(in, "description", description) || !take(in, "name", name) ||
      !take(in, "kind", kind) || !take(in, "scope", scope) || !take(in, "allow_text", allowText) ||
      !take(in, "multi_select", multi) || !take(in, "options", rawOptions) || !rawOptions.is_array())
    return fail("invalid request");
  question = std::string(trimSpace(question));
  description = std::string(trimSpace(description));
  name = std::string(trimSpace(name));
  if (requestID.empty() || requestID.size() > 80 || question.empty() || runeCount(question) > 300 ||
      runeCount(description) > 1000)
    return fail("provide a stable request_id (up to 80 bytes), question (1–300 characters), and optional "
                "description (up to 1000 characters)");
  if (kind.empty()) kind = "question";
  if (kind != "question" && kind != "action" && kind != "secret") return fail("invalid request kind");
  std::vector<UserInputOption> options;
  for (const auto& raw : rawOptions) {
    if (!raw.is_object()) return fail("invalid request");
    nlohmann::json o = foldKeys(raw);
    UserInputOption opt;
    if (!take(o, "id", opt.id) || !take(o, "label", opt.label) || !take(o, "description", opt.description) ||
        !take(o, "effect", opt.effect))
      return fail("invalid request");
    options.push_back(std::move(opt));
  }
  int replies = 0;
  TRY(checkOptions(options, replies));
  // A stop option cannot be ticked along with others, so one reply option plus a stop option is
  // too few.
  if (multi && (kind == "secret" || replies < 2))
    return fail("multi_select requires at least two reply options and cannot be used for secrets");
  std::vector<std::string> projects;
  if (kind == "secret") {
    if (!validVaultName(name) || !options.empty())
      return fail("secret requests require a valid Vault name and use built-in secure save/existing/skip controls");
    TRY(userInputVaultAllowed(session, name));
    // Applies even if allow_text was sent as true, so a secret card does not offer a free-text
    // reply.
    allowText = false;
    // The scope the agent asked for is settled now and stored with the card. The reply may bring
    // its own project list, and vaultCardScope is then given both.
    projects = TRY(vaultAgentScope(session, name, scope));
  } else {
    if (!name.empty()) return fail("Vault names are only accepted for secret requests");
    if (options.empty() && !allowText) return fail("provide options or enable free text");
    if (!scope.empty()) return fail("scope is only valid for secret requests");
  }

  // Held shared from the removal check until after the commit, so whoever takes the gate
  // exclusively cannot come in between the two.
  auto gate = sessionWriteGate().read();
  if (conversationRemovedByRetention(session)) return fail("conversation was removed");
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  DBTx tx = TRY(db->begin(ctx));
  // A write that changes nothing. It takes SQLite's write lock before the lookup, so of two calls
  // with the same key the second waits and then finds the first one's row. Without it both could
  // find none, and one would fail on the UNIQUE constraint.
  TRY(tx.exec(ctx, "UPDATE user_input_requests SET status=status WHERE session_key=? AND request_key=?",
              dbArgs(session, requestID)));
  {
    std::string spec, status, answer, decision;
    Status found = tx.queryRow(ctx,
                               "SELECT spec,status,answer,decision FROM user_input_requests "
                               "WHERE session_key=? AND request_key=?",
                               dbArgs(session, requestID), spec, status, answer, decision);
    // A retry gets the card as it now stands, with its status and answer, even if other fields of
    // the new call differ. It is not published again.
    if (found) {
      (void)tx.rollback();
      UserInputRequest existing = TRY(scanUserInput(spec, status, answer, decision));
      return userInputJSON(existing).dump();
    }
    // Only "no rows" means the key is new; any other failure must not lead on to an insert.
    if (!errorIs(found.error(), errNoRows())) return fail(found.error());
  }
  std::int64_t pending = 0;
  TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM user_input_requests WHERE session_key=? AND status='pending'",
                  dbArgs(session), pending));
  if (pending >= kPendingLimit) return fail("twelve questions are already waiting; cancel obsolete requests first");
  UserInputRequest card{.id = randomHex(16),
                        .session = session,
                        .kind = kind,
                        .question = question,
                        .description = description,
                        .name = name,
                        .options = std::move(options),
                        .allowText = allowText,
                        .multiSelect = multi,
                        .status = "pending",
                        .createdAt = nowLocal(),
                        .projectIDs = projects};
  TRY(tx.queryRow(ctx, "SELECT COALESCE(MAX(id),0) FROM conversations WHERE session_key=?", dbArgs(session),
                  card.afterMessageID));
  if (card.afterMessageID == 0) return fail("conversation has no messages");
  // A turn cancelled during the checks leaves no card behind.
  if (auto err = ctx.err()) return fail(*err);
  // The status column is not named and takes its default, pending. The JSON is written before
  // setExists runs, so its exists flag says nothing about the Vault.
  TRY(tx.exec(ctx,
              "INSERT INTO user_input_requests(id,session_key,request_key,message_id,spec,created_at) "
              "VALUES(?,?,?,?,?,?)",
              dbArgs(card.id, session, requestID, card.afterMessageID, userInputJSON(card).dump(), card.createdAt)));
  TRY(tx.commit());
  // Released before the Vault lookup and the publisher, so that neither runs with the gate held.
  gate.unlock();
  if (card.kind == "secret") setExists(card);
  return publishCard(ctx, card);
}

CardJSON listJSON(const std::vector<UserInputRequest>& cards) {
  CardJSON list = CardJSON::array();
  for (const auto& c : cards) list.push_back(userInputJSON(c));
  return list;
}

}  // namespace

// One form serves as the stored spec, the tool result and the page's data. A field that must
// survive storage has to be handled both here and in userInputFromJSON; those left out when empty
// are read back as defaults.
CardJSON userInputJSON(const UserInputRequest& r) {
  CardJSON j;
  j["id"] = r.id;
  j["session_key"] = r.session;
  j["after_message_id"] = r.afterMessageID;
  j["kind"] = r.kind;
  j["question"] = r.question;
  if (!r.description.empty()) j["description"] = r.description;
  if (!r.name.empty()) j["name"] = r.name;
  CardJSON opts = CardJSON::array();
  for (const auto& o : r.options) {
    CardJSON oj;
    oj["id"] = o.id;
    oj["label"] = o.label;
    if (!o.description.empty()) oj["description"] = o.description;
    if (!o.effect.empty()) oj["effect"] = o.effect;
    opts.push_back(std::move(oj));
  }
  j["options"] = std::move(opts);
  j["allow_text"] = r.allowText;
  if (r.multiSelect) j["multi_select"] = true;
  if (!r.selectedOptions.empty()) j["selected_option_ids"] = r.selectedOptions;
  j["status"] = r.status;
  if (!r.answer.empty()) j["answer"] = r.answer;
  j["created_at"] = r.createdAt;
  j["exists"] = r.exists;
  if (!r.projectIDs.empty()) j["project_ids"] = r.projectIDs;
  return j;
}

// Wrong types are refused, unknown members ignored and missing ones left at their defaults. exists
// and selected_option_ids are not read, because setExists and the decision column supply them.
Result<UserInputRequest> userInputFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail("invalid card");
  UserInputRequest r;
  nlohmann::json opts = nlohmann::json::array();
  const bool ok = take(j, "id", r.id) && take(j, "session_key", r.session) &&
                  take(j, "after_message_id", r.afterMessageID) && take(j, "kind", r.kind) &&
                  take(j, "question", r.question) && take(j, "description", r.description) && take(j, "name", r.name) &&
                  take(j, "options", opts) && take(j, "allow_text", r.allowText) &&
                  take(j, "multi_select", r.multiSelect) && take(j, "status", r.status) &&
                  take(j, "answer", r.answer) && take(j, "created_at", r.createdAt) &&
                  take(j, "project_ids", r.projectIDs) && opts.is_array();
  if (!ok) return fail("invalid card");
  for (const auto& o : opts) {
    UserInputOption opt;
    if (!o.is_object() || !take(o, "id", opt.id) || !take(o, "label", opt.label) ||
        !take(o, "description", opt.description) || !take(o, "effect", opt.effect))
      return fail("invalid card");
    r.options.push_back(std::move(opt));
  }
  return r;
}

void setUserInputHooks(UserInputHooks h) {
  std::lock_guard lock(userInputsHooksMu());
  userInputsHooksRef() = std::move(h);
}

// An empty publisher means that no page is attached to this context, and executeUserInput then
// refuses the tool.
CardPublisher cardPublisherOf(const Context& ctx) {
  auto h = userInputsHooks();
  return h.cardPublisher ? h.cardPublisher(ctx) : CardPublisher{};
}

// The UNIQUE constraint ties a request key to one card per conversation; the same key is free in
// another conversation. Running this again on an existing table changes nothing.
Status ensureUserInputTable(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS user_input_requests (id TEXT PRIMARY KEY, session_key TEXT NOT NULL, "
              "request_key TEXT NOT NULL, message_id INTEGER NOT NULL, spec TEXT NOT NULL, "
              "status TEXT NOT NULL DEFAULT 'pending', answer TEXT NOT NULL DEFAULT '', "
              "decision TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, UNIQUE(session_key, request_key)); "
              "CREATE INDEX IF NOT EXISTS user_input_pending ON user_input_requests(session_key, status)"));
  return {};
}

Status userInputVaultAllowed(const std::string& session, std::string_view name) {
  if (!isToolAllowed(Context::background(), "vault_request")) return fail("vault_request is disabled for this conversation");
  // With no hook installed this check is passed over, and the project check below still decides.
  if (auto h = userInputsHooks(); h.vaultToolAllowed) TRY(h.vaultToolAllowed(session, name));
  return checkVaultProjectAccess(session, name);
}

// Both keys must match, so a card ID from another conversation is reported as not found.
Result<UserInputRequest> getUserInputRequest(const std::string& session, const std::string& id) {
  auto db = agentDB();
  if (!db) return fail(errDBClosed());
  return readCard(*db, session, id);
}

// Having no database counts as having no cards, unlike in getUserInputRequest, where it is an
// error.
Result<std::vector<UserInputRequest>> listUserInputs(const std::string& session, bool pendingOnly) {
  auto db = agentDB();
  if (!db) return std::vector<UserInputRequest>{};
  // Every round's prompt asks after the pending cards, and most conversations have none.
  static auto* withoutCards = new AbsentRows(RowTable::userInputs);
  // The two questions need separate keys, because a conversation with only handled cards has no
  // pending ones but does have some.
  const std::string key = (pendingOnly ? "pending:" : "any:") + session;
  if (withoutCards->absent(*db, key)) return std::vector<UserInputRequest>{};
  // Drawn before the query: a ticket drawn afterwards would be newer than a card inserted while
  // the query ran, and the conversation could be noted as having none.
  const AbsentRows::Ticket ticket = withoutCards->ticket(*db);
  // In SQLite status='pending' is 1 or 0, so pending cards come first and the limit of 100 falls
  // on the handled ones. The random ID only keeps the order of equal times stable.
  DBRows rows = TRY(db->query(Context::background(),
                              std::string("SELECT ") + std::string(kCardColumns) +
                                  " FROM user_input_requests WHERE session_key=?" +
                                  (pendingOnly ? " AND status='pending'" : "") +
                                  " ORDER BY status='pending' DESC, created_at DESC, id DESC LIMIT 100",
                              dbArgs(session)));
  auto cards = TRY(scanRows(rows));
  if (cards.empty()) withoutCards->noteAbsent(ticket, key);
  return cards;
}

Result<std::vector<CardJSON>> listUserInputRequests(const std::string& session, bool pendingOnly) {
  std::vector<UserInputRequest> cards = TRY(listUserInputs(session, pendingOnly));
  std::vector<CardJSON> out;
  out.reserve(cards.size());
  for (const auto& c : cards) out.push_back(userInputJSON(c));
  return out;
}

// An empty session cancels the pending cards of all conversations, so callers must mean it when
// they pass one. The decision stays empty, and a late reply to such a card is therefore refused as
// already handled.
void cancelPendingUserInputs(const std::string& session) {
  auto db = agentDB();
  if (!db) return;
  if (session.empty()) {
    (void)db->exec(Context::background(), "UPDATE user_input_requests SET status='cancelled' WHERE status='pending'");
    return;
  }
  (void)db->exec(Context::background(),
                 "UPDATE user_input_requests SET status='cancelled' WHERE session_key=? AND status='pending'",
                 dbArgs(session));
}

std::string pendingUserInputPrompt(const std::string& session) {
  if (!agentDB() || !config()->standalone) return {};
  auto cards = listUserInputs(session, true);
  if (!cards || cards->empty()) return {};
  std::string out =
      "\n## Pending user input cards (server state)\nThese questions are already visible to the user. Continue "
      "only independent work; do not repeat or assume answers. Cancel obsolete requests. If blocked, "
      "finish_task(needs_input).\n";
  for (const auto& c : *cards) {
    CardJSON line;
    line["id"] = c.id;
    line["kind"] = c.kind;
    line["question"] = c.question;
    // dump() escapes line breaks in the question, so each card keeps to one line of the prompt.
    out += line.dump() + "\n";
  }
  return out;
}

// Member names match without regard to case, and empty input counts as an empty object. request_id
// has two meanings: for ask it is the caller's key, for status and cancel it is the card ID that
// ask returned.
Result<std::string> executeUserInput(const Context& ctx, std::string_view input) {
  const std::string session = sessionKeyFromCtx(ctx);
  if (session.empty() || !config()->standalone || !cardPublisherOf(ctx))
    return fail("user input cards require a standalone app/web conversation");
  auto parsed = parseJSON(input.empty() ? std::string_view("{}") : input);
  if (!parsed || !parsed->is_object()) return fail("invalid request");
  const nlohmann::json in = foldKeys(*parsed);
  std::string action, requestID;
  if (!take(in, "action", action) || !take(in, "request_id", requestID)) return fail("invalid request");
  requestID = std::string(trimSpace(requestID));
  if (action == "ask") return askUserInput(ctx, session, in, requestID);
  if (action == "status") {
    if (!requestID.empty()) return userInputJSON(TRY(getUserInputRequest(session, requestID))).dump();
    return listJSON(TRY(listUserInputs(session, true))).dump();
  }
  if (action == "cancel") {
    auto db = agentDB();
    if (!db) return fail(errDBClosed());
    // With the status in the condition, check and change are one step, so a cancel does not
    // overwrite a reply that got in first.
    auto r = TRY(db->exec(ctx,
                          "UPDATE user_input_requests SET status='cancelled' WHERE session_key=? AND id=? AND "
                          "status='pending'",
                          dbArgs(session, requestID)));
    if (r.rowsAffected == 0) return fail("pending request not found in this session");
    return publishCard(ctx, TRY(getUserInputRequest(session, requestID)));
  }
  return fail("action must be ask, status or cancel");
}

// Takes the selection in the card's order, not the reply's. For options a "Red" and b "Blue", the
// IDs b, a with the text "soon" give the IDs a, b and an answer of two bullet lines, Red then
// Blue, an empty line and "soon".
Result<MultiAnswer> multiUserInputAnswer(const UserInputRequest& card, const std::vector<std::string>& ids,
                                         std::string_view text) {
  if (ids.size() > card.options.size()) return fail("select only the offered options");
  if (ids.empty() && text.empty()) return fail("select at least one option or enter a reply");
  if (!text.empty() && (!card.allowText || runeCount(text) > kReplyTextLimit))
    return fail("free text must be enabled and no longer than 8000 characters");
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) != ids.end())
      return fail("select each option only once");
  MultiAnswer out;
  std::vector<std::string> lines;
  for (const auto& o : card.options) {
    if (std::find(ids.begin(), ids.end(), o.id) == ids.end()) continue;
    if (o.effect == "stop") return fail("Stop is a separate action and cannot be combined with selections");
    out.ids.push_back(o.id);
    lines.push_back("• " + o.label);
  }
  // Each offered ID was counted once, so a shorter result means an unknown ID: a and z on a card
  // without z give 1 against 2.
  if (out.ids.size() != ids.size()) return fail("select only the offered options");
  out.text = join(lines, "\n");
  if (!text.empty()) out.text += (lines.empty() ? "" : "\n\n") + std::string(text);
  return out;
}

namespace {

std::string replyMessage(const UserInputRequest& c, std::string_view state, std::string_view answer) {
  // Returns before the answer is used; of the Vault item only its name and the state reach the
  // conversation.
  if (c.kind == "secret")
    return "[Reply to user request " + c.id + "]\nSecret request: " + c.question + "\nVault name: " + c.name +
           "\nStatus: " + std::string(state) + ". No secret value is included in this message.";
  std::string base = "[Reply to user request " + c.id + "]\n" + c.question + "\n\n" + std::string(answer);
  if (state == "skipped") return base + "User skipped this request. Do not assume consent or an answer.";
  if (state == "stopped") return base + "\nUser selected Stop. Work has been stopped.";
  return base;
}

// Overwrites the value before its storage goes back, so no copy outlives its use.
void userInputsWipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// projects is set only when a Vault item backs the reply, and answerLocked takes its presence to
// mean that the item exists.
struct Outcome {
  std::string state, answer;
  std::vector<std::string> selected;
  std::optional<std::vector<std::string>> projects;
};

// Runs inside the caller's transaction, so the Vault item and the card's new status are stored
// together or not at all.
Status secretOutcome(const Context& ctx, DBTx& tx, const UserInputRequest& card, UserInputReply& reply,
                     const std::vector<std::string>& projects, Outcome& out) {
  if (!reply.text.empty() || !reply.option.empty()) return fail("use the secure secret controls");
  if (reply.action == "skip") {
    out.state = "skipped";
    return {};
  }
  if (reply.action != "save" && reply.action != "use_existing") return fail("invalid secret action");
  bool exists = false;
  // Asked again within the transaction, because the item may have been created or deleted since
  // the card was shown.
  TRY(tx.queryRow(ctx, "SELECT EXISTS(SELECT 1 FROM vault_items WHERE name=?)", dbArgs(card.name), exists));
  if (reply.action == "use_existing") {
    if (!exists) return fail("the Vault item no longer exists");
    out.state = "existing";
  } else {
    if (reply.value.empty() || reply.value.size() > kVaultValueLimit) return fail("enter a secret up to 65,000 bytes");
    if (exists && !reply.replace) return fail("explicitly allow replacement or use the existing secret");
    auto sealed = vaultEncrypt(reply.value);
    // The length is taken before the wipe, which empties the string. The wipe comes before the
    // result is looked at, so it also happens when encryption failed.
    const auto size = static_cast<std::int64_t>(reply.value.size());
    userInputsWipe(reply.value);
    if (!sealed) return fail("cannot encrypt secret");
    // For an existing name created_at is not in the update list and keeps its old value, while
    // ciphertext, size, description, scope and update time are replaced.
    TRY(tx.exec(ctx,
                "INSERT INTO vault_items(name,ciphertext,size,description,created_at,updated_at,project_ids) "
                "VALUES(?,?,?,?,?,?,?) ON CONFLICT(name) DO UPDATE SET ciphertext=excluded.ciphertext, "
                "size=excluded.size, description=excluded.description, updated_at=excluded.updated_at, "
                "project_ids=excluded.project_ids",
                dbArgs(card.name, *sealed, size, card.description, card.createdAt,
                       formatRFC3339(std::chrono::system_clock::now()), vaultScopeJSON(projects))));
    out.state = "saved";
  }
  // For use_existing the list goes only onto the returned card; the item's own scope is not
  // written here.
  out.projects = projects;
  return {};
}

Status plainOutcome(const UserInputRequest& card, const UserInputReply& reply, const std::optional<MultiAnswer>& multi,
                    Outcome& out) {
  if (!reply.value.empty()) return fail("secrets require a secret card");
  if (reply.action == "skip") {
    out.state = "skipped";
    return {};
  }
  if (reply.action != "reply") return fail("invalid action");
  if (multi) {
    out.state = "answered";
    out.selected = multi->ids;
    out.answer = multi->text;
    return {};
  }
  if (reply.option.empty()) {
    if (!card.allowText || reply.text.empty() || runeCount(reply.text) > kReplyTextLimit)
      return fail("enter a reply up to 8000 characters");
    out.state = "answered";
    out.answer = reply.text;
    return {};
  }
  auto it = std::find_if(card.options.begin(), card.options.end(),
                         [&](const UserInputOption& o) { return o.id == reply.option; });
  if (it == card.options.end() || !reply.text.empty()) return fail("select one of the offered options");
  // A stop option on a checkbox card arrives as a single option and is let through; a reply option
  // must come in option_ids.
  if (card.multiSelect && it->effect != "stop") return fail("submit checkbox selections together using option_ids");
  out.state = it->effect == "stop" ? "stopped" : "answered";
  out.answer = it->label;
  return {};
}

// The caller must hold the dispatch lock, the session gate and the Vault lock. The card is read
// twice: first to learn whether the Vault checks apply, then inside the transaction for the state
// the reply is judged by. A stop is only reported through the flag, since it has to wait for the
// locks.
Result<UserInputRequest> answerLocked(UserInputReply& reply, bool& stop) {
  const Context ctx = Context::background();
  UserInputRequest card = TRY(getUserInputRequest(reply.session, reply.id));
  const bool secretAct = card.kind == "secret" && reply.action != "skip" && reply.action != "dismiss";
  std::vector<std::string> projects;
  if (secretAct) {
    TRY(userInputVaultAllowed(reply.session, card.name));
    if (card.status == "pending") projects = TRY(vaultCardScope(reply.session, card.name, card.projectIDs, reply.projectIDs));
  }
  if (conversationRemovedByRetention(reply.session)) return fail("conversation was removed");
  auto db = agentDB();
  if (!db) return fail(errDBClosed());
  DBTx tx = TRY(db->begin(ctx));
  // As in askUserInput, a write without effect takes the write lock first, so a second reply to
  // the same card waits and then finds it handled.
  TRY(tx.exec(ctx, "UPDATE user_input_requests SET status=status WHERE id=? AND session_key=?",
              dbArgs(reply.id, reply.session)));
  card = TRY(readCard(tx, reply.session, reply.id));
  reply.text = std::string(trimSpace(reply.text));
  // Gives "reply:yes" for the option yes, "skip:" for a skip and "reply:" for free text, whose
  // wording is not part of it.
  std::string decision = reply.action + ":" + reply.option;
  const bool multiPath = card.multiSelect && card.kind != "secret" && reply.action == "reply" && reply.option.empty();
  // An empty list counts as given too, so a single-choice reply must leave option_ids out or send
  // null.
  if (reply.options && !multiPath)
    return fail("option_ids are only accepted for a multi-select reply; do not combine with option_id");
  std::optional<MultiAnswer> multi;
  if (multiPath) {
    multi = TRY(multiUserInputAnswer(card, reply.options.value_or(std::vector<std::string>{}), reply.text));
    // The IDs are in the card's order, so the same boxes ticked in another order give the same
    // decision and count as a repeat.
    decision = "multi:" + CardJSON(reply.text.empty() ? CardJSON{{"option_ids", multi->ids}}
                                                      : CardJSON{{"option_ids", multi->ids}, {"text", reply.text}})
                              .dump();
  }
  if (card.status != "pending") {
    std::string stored;
    TRY(tx.queryRow(ctx, "SELECT decision FROM user_input_requests WHERE id=?", dbArgs(reply.id), stored));
    const bool plainText = reply.action == "reply" && reply.option.empty() && !multiPath;
    // A resent reply gets the stored card instead of an error, and nothing is queued or stopped
    // again. Free text is compared with the stored answer, since its decision is only "reply:". A
    // repeated save returns the card without storing its value.
    if (stored == decision && (!plainText || card.answer == reply.text)) return card;
    return fail("this request has already been handled");
  }
  // Dismissing cancels the card without queueing a message, whereas a skip tells the agent.
  if (reply.action == "dismiss") {
    if (!reply.option.empty() || reply.options || !reply.text.empty() || !reply.value.empty())
      return fail("dismiss does not accept an answer");
    TRY(tx.exec(ctx, "UPDATE user_input_requests SET status='cancelled',decision=? WHERE id=? AND session_key=?",
                dbArgs(decision, reply.id, reply.session)));
    TRY(tx.commit());
    card.status = "cancelled";
    return card;
  }
  Outcome out;
  if (card.kind == "secret") {
    TRY(secretOutcome(ctx, tx, card, reply, projects, out));
  } else {
    TRY(plainOutcome(card, reply, multi, out));
  }
  const std::string message = replyMessage(card, out.state, out.answer);
  TRY(tx.exec(ctx, "UPDATE user_input_requests SET status=?,answer=?,decision=? WHERE id=?",
              dbArgs(out.state, out.answer, decision, reply.id)));
  // Makes sure the row exists, as the updates below would otherwise match nothing.
  TRY(tx.exec(ctx, "INSERT OR IGNORE INTO chat_queue_state(session_key) VALUES(?)", dbArgs(reply.session)));
  if (out.state == "stopped") {
    // Goes straight into the conversation and not into the queue, which is paused next.
    TRY(tx.exec(ctx, "INSERT INTO conversations(session_key,role,content) VALUES(?,'user',?)",
                dbArgs(reply.session, message)));
    TRY(tx.exec(ctx, "UPDATE chat_queue_state SET paused=1,reason='stopped' WHERE session_key=?",
                dbArgs(reply.session)));
    // The answered card already has the status stopped, so this reaches only the others.
    TRY(tx.exec(ctx, "UPDATE user_input_requests SET status='cancelled' WHERE session_key=? AND status='pending'",
                dbArgs(reply.session)));
    stop = true;
  } else {
    std::int64_t waiting = 0;
    TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state!='delivered'",
                    dbArgs(reply.session), waiting));
    // Returns before the commit, so the card stays pending and can be answered again, and a secret
    // written above is not kept.
    if (waiting >= kQueueLimit) return fail("the message queue is full; remove a waiting message and retry");
    TRY(tx.exec(ctx, "INSERT INTO chat_message_queue(id,session_key,body,mode) VALUES(?,?,?,'steer')",
                dbArgs("user-request:" + reply.id, reply.session, message)));
    // An answer also resumes a queue that an earlier stop had paused.
    TRY(tx.exec(ctx, "UPDATE chat_queue_state SET paused=0,reason='' WHERE session_key=?", dbArgs(reply.session)));
  }
  TRY(tx.commit());
  card.status = out.state;
  card.answer = out.answer;
  card.selectedOptions = out.selected;
  if (out.projects) {
    card.projectIDs = *out.projects;
    card.exists = true;
  }
  return card;
}

}  // namespace

// The lock order is dispatch, session gate, Vault; code that needs more than one of them must keep
// to it or risk a deadlock.
Result<UserInputRequest> answerUserInput(UserInputReply& reply) {
  auto h = userInputsHooks();
  bool stop = false;
  Result<UserInputRequest> out = fail("unreachable");
  {
    static std::mutex fallback;
    // Without the hook a local mutex still lets only one reply through at a time.
    std::unique_lock dispatch(h.dispatchLock ? h.dispatchLock() : fallback);
    auto gate = sessionWriteGate().read();
    std::unique_lock vault(vaultLock());
    out = answerLocked(reply, stop);
  }
  // Covers replies refused before secretOutcome reached its own wipe.
  userInputsWipe(reply.value);
  // Stopping takes the dispatch lock itself, so it waits until every lock above is released.
  if (stop && h.stopSession) h.stopSession(reply.session);
  return out;
}

namespace {

// A malformed body gives nullopt without a reason. Member names must match in case, unlike in the
// tool's input.
std::optional<UserInputReply> decodeReply(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  UserInputReply r;
  const bool ok = take(*j, "id", r.id) && take(*j, "session_key", r.session) && take(*j, "action", r.action) &&
                  take(*j, "option_id", r.option) && take(*j, "text", r.text) && take(*j, "value", r.value) &&
                  take(*j, "replace", r.replace);
  if (!ok) return std::nullopt;
  // Read apart from the rest because an absent list must stay unset: answerLocked treats an empty
  // option_ids differently from none.
  for (const char* key : {"option_ids", "project_ids"}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    std::vector<std::string> ids;
    if (!take(*j, key, ids)) return std::nullopt;
    (std::string_view(key) == "option_ids" ? r.options : r.projectIDs) = std::move(ids);
  }
  // The parsed tree holds the value too; blank it before it is freed.
  if (auto it = j->find("value"); it != j->end() && it->is_string()) userInputsWipe(it->get_ref<std::string&>());
  return r;
}

}  // namespace

// GET lists the cards and the other path answers one. Once a reply is decoded, each way out has to
// leave its value wiped: answerUserInput does so itself, and the returns before it do it here.
void uiHandleUserInputRequests(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (!config()->standalone) return jsonError(w, 403, "standalone mode required");
  if (r.method == "GET") {
    auto cards = listUserInputs(r.query("session"), false);
    if (!cards) return jsonError(w, 500, "cannot load questions");
    return jsonResponse(w, 200, CardJSON{{"requests", listJSON(*cards)}});
  }
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kReplyBodyLimit);
  std::optional<UserInputReply> reply = body ? decodeReply(*body) : std::nullopt;
  // Done whether or not decoding worked, as the body holds the value in plain text.
  if (body) userInputsWipe(*body);
  if (!reply) return jsonError(w, 400, "invalid request");
  auto card = getUserInputRequest(reply->session, reply->id);
  if (!card) {
    userInputsWipe(reply->value);
    return jsonError(w, 404, "question not found in this conversation");
  }
  // Gives refused Vault access its own status, 403, where failures in answerUserInput become 409.
  // answerLocked repeats the check under the locks, since access may change in between.
  if (card->kind == "secret" && reply->action != "skip" && reply->action != "dismiss") {
    if (auto st = userInputVaultAllowed(reply->session, card->name); !st) {
      userInputsWipe(reply->value);
      return jsonError(w, 403, st.error().text());
    }
  }
  auto answered = answerUserInput(*reply);
  if (!answered) return jsonError(w, 409, answered.error().text());
  CardJSON j = userInputJSON(*answered);
  // These run after the reply is stored and with the locks released; a repeated reply that is
  // accepted runs them again.
  const auto h = userInputsHooks();
  if (h.touchActivity) h.touchActivity(reply->session);
  if (h.publishLive) h.publishLive(reply->session, j);
  jsonResponse(w, 200, CardJSON{{"status", answered->status}, {"request", j}});
}

// Only action is required, because the other fields depend on it, and askUserInput checks them
// itself. The limits told to the model, such as six options and 300 or 1000 characters, repeat
// those in the checks, so both must be changed together.
ToolDefinition userInputTool() {
  using nlohmann::json;
  auto str = [](const char* d) { return json{{"type", "string"}, {"description", d}}; };
  json option = {{"type", "object"},
                 {"properties",
                  {{"id", {{"type", "string"}}},
                   {"label", {{"type", "string"}}},
                   {"description", {{"type", "string"}}},
                   {"effect", {{"type", "string"}, {"enum", {"reply", "stop"}}}}}},
                 {"required", {"id", "label"}}};
  json props = {
      {"action", {{"type", "string"}, {"enum", {"ask", "status", "cancel"}}}},
      {"request_id", str("For ask: a stable unique key for this question (retry the same key safely). For "
                         "status/cancel: returned card ID. Status without ID lists pending cards.")},
      {"scope",
       {{"type", "string"},
        {"enum", {"global", "project"}},
        {"description",
         "New secrets default to global (all projects and conversations). Use project to restrict to this "
         "conversation's current project. Existing items keep their access settings; only the user can change "
         "those in Vault."}}},
      {"kind", {{"type", "string"}, {"enum", {"question", "action", "secret"}}}},
      {"question", str("A concise self-contained question or action request, up to 300 characters. No secret values.")},
      {"description", str("Optional context/instructions, up to 1000 characters. No secret values.")},
      {"name", str("Required only for kind=secret: Vault item name. Uses the same access restrictions as vault_request.")},
      {"allow_text",
       {{"type", "boolean"}, {"description", "Allow a free-text reply (default true). Never enter passwords in free text."}}},
      {"multi_select",
       {{"type", "boolean"},
        {"description",
         "Default false: one choice sends immediately. Set true for checkboxes: the user can choose several options "
         "and submit them together, optionally with free text. Requires at least two reply options. Not for secret "
         "requests. Stop remains a separate immediate button."}}},
      {"options", {{"type", "array"}, {"maxItems", 6}, {"items", option}}},
  };
  return ToolDefinition{
      .name = "request_user_input",
      .description =
          "Ask the user a question or request an action/credential in a persistent chat card WITHOUT waiting. Returns "
          "a request ID immediately; keep doing independent authorized work. The user's reply is injected at the next "
          "tool boundary, or starts a continuation if this turn has ended. Use action=status to inspect requests, "
          "action=cancel to withdraw one. Do not poll in a loop. If blocked, save progress and "
          "finish_task(needs_input); the reply resumes this session. Use kind=secret and a Vault name for "
          "passwords/tokens: the value is encrypted in Vault, NEVER sent in chat or the reply. Choices may include "
          "effect=stop, which explicitly stops this session and its children when clicked. These questions do not "
          "bypass tool approvals or resource limits.",
      .inputSchema = {{"type", "object"}, {"properties", props}, {"required", {"action"}}}};
}

}  // namespace kelto

// Secret-entry cards: the table, the registry of waiting tool calls and the page's answers.
#include "session/secret_requests.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/request_context.hpp"
#include "core/same_origin.hpp"
#include "session/session_cards.hpp"
#include "session/user_inputs.hpp"
#include "session/vault_seal.hpp"
#include "session/vault_store.hpp"

namespace kelto {
namespace {

// Asks the user for a secret through a card and blocks the tool call until the card is settled.
// executeSecretRequest inserts a pending row, registers a Waiting record and sleeps;
// uiHandleSecretRequests decodes the page's answer, and answerLocked stores the sealed value,
// updates the row and wakes the sleeper. The table lets cards be listed later, while the registry
// ties a card to its live call. The registry mutex guards the waiting records, and the vault lock
// is taken inside it, not the other way round. The model receives only the vault name and a
// status.
constexpr std::size_t kBodyLimit = 400000;

// Carries no secret value, so it can be published as it is. anchor is the id of the conversation
// message the card belongs to, and exists tells whether the vault holds an item of that name.
struct SecretCard {
  std::string id, session;
  std::int64_t anchor = 0;
  std::string name, title, description, status, createdAt;
  bool exists = false;
  std::vector<std::string> projectIDs;
};

CardJSON cardJSON(const SecretCard& c) {
  CardJSON j;
  j["id"] = c.id;
  j["session_key"] = c.session;
  j["after_message_id"] = c.anchor;
  j["name"] = c.name;
  j["title"] = c.title;
  j["description"] = c.description;
  j["status"] = c.status;
  j["created_at"] = c.createdAt;
  j["exists"] = c.exists;
  j["project_ids"] = c.projectIDs;
  return j;
}

// Shared by the registry and the sleeping tool call, so forgetSecretCards can erase the entry
// while the call still reads its card. ctx lets an answer see that the turn has ended. done is set
// only once card.status has its final value.
struct Waiting {
  Context ctx;
  CardPublisher publish;
  SecretCard card;
  bool done = false;
};

struct RequestRegistry {
  std::mutex mu;
  // One condition variable serves the waiting calls together, so wake-ups use notify_all and each
  // call tests its own done. The _any kind is needed for waiting with a stop token.
  std::condition_variable_any cv;
  std::map<std::string, std::shared_ptr<Waiting>> waiting;
};
RequestRegistry& requestRegistry() {
  static RequestRegistry r;
  return r;
}

// Line feeds pass, so a purpose may span lines.
bool badText(std::string_view s) { return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos; }

// Unknown keys are refused, so a value can never ride in on the tool's input.
Status decodeInput(std::string_view input, std::string& name, std::string& title, std::string& description,
                   std::string& scope) {
  // Missing fields stay empty: title and description then fail the length checks, while scope is
  // optional and goes on to vaultAgentScope empty.
  auto j = parseJSON(input);
  if (!j || !j->is_object()) return fail("bad input");
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return fail("bad input");
    if (k == "name") name = v.get<std::string>();
    else if (k == "title") title = v.get<std::string>();
    else if (k == "description") description = v.get<std::string>();
    else if (k == "scope") scope = v.get<std::string>();
    else return fail("bad input");
  }
  return {};
}

// Leaves the string empty, so wiping twice does no harm; the page's handler relies on that after
// answerLocked has wiped the value.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

// Can be run again on an existing table. It must run before any tool call starts waiting, because
// it marks the pending rows as interrupted. The trigger removes a card together with the message
// it is attached to.
Status ensureSecretRequestTable(Database& db) {
  const Context ctx = Context::background();
  TRY(db.exec(ctx,
              "CREATE TABLE IF NOT EXISTS secret_requests (id TEXT PRIMARY KEY, session_key TEXT NOT NULL, "
              "message_id INTEGER NOT NULL, name TEXT NOT NULL, title TEXT NOT NULL, description TEXT NOT NULL, "
              "status TEXT NOT NULL, created_at TEXT NOT NULL, project_ids TEXT NOT NULL DEFAULT '[]'); "
              "CREATE INDEX IF NOT EXISTS secret_requests_session ON secret_requests(session_key, message_id); "
              "CREATE TRIGGER IF NOT EXISTS secret_request_delete_message AFTER DELETE ON conversations "
              "BEGIN DELETE FROM secret_requests WHERE message_id=OLD.id; END"));
  // Brings a table without project_ids up to date. If the column lookup itself fails, the ALTER is
  // tried anyway.
  if (auto has = tableHasColumn(db, "secret_requests", "project_ids"); !has || !*has) {
    auto r = db.exec(ctx, "ALTER TABLE secret_requests ADD COLUMN project_ids TEXT NOT NULL DEFAULT '[]'");
    if (!r) {
      const std::string text = toLowerASCII(r.error().text());
      // These two messages mean the column is already there, which is the wanted state; other
      // errors are passed on.
      if (text.find("duplicate column") == std::string::npos && text.find("already exists") == std::string::npos)
        return fail(r.error());
    }
  }
  // No tool call survives a restart, so nobody waits on these any more.
  TRY(db.exec(ctx, "UPDATE secret_requests SET status='interrupted' WHERE status='pending'"));
  return {};
}

// The join leaves out cards whose message is gone or now belongs to another conversation. Without
// a database the list is empty rather than an error.
Result<std::vector<CardJSON>> listSecretRequests(const std::string& sessionKey) {
  auto db = agentDB();
  if (!db) return std::vector<CardJSON>{};
  DBRows rows = TRY(db->query(Context::background(),
                              "SELECT s.id,s.session_key,s.message_id,s.name,s.title,s.description,s.status,"
                              "s.created_at,s.project_ids FROM secret_requests s JOIN conversations c ON "
                              "c.id=s.message_id AND c.session_key=s.session_key WHERE s.session_key=? "
                              "ORDER BY s.message_id, s.created_at, s.id",
                              dbArgs(sessionKey)));
  std::vector<CardJSON> out;
  while (rows.next()) {
    SecretCard c;
    std::string projects;
    TRY(rows.scan(c.id, c.session, c.anchor, c.name, c.title, c.description, c.status, c.createdAt, projects));
    // A stored scope that does not parse is shown as an empty list instead of failing the whole
    // listing.
    c.projectIDs = parseVaultScope(projects).value_or(std::vector<std::string>{});
    c.exists = vaultExists(c.name);
    if (c.exists) {
      auto scope = vaultItemScope(vaultReader(*db), c.name);
      // For an item already in the vault, its current scope replaces the one saved with the card.
      // If that cannot be read, the saved one stays.
      if (scope && scope->exists && !scope->parseError) c.projectIDs = scope->ids;
    }
    out.push_back(cardJSON(c));
  }
  // Tells a failed read from the end of the rows, so a list cut short is not returned as complete.
  if (auto st = rows.err(); !st) return fail(st.error());
  return out;
}

// Blocks its thread until the page answers, the conversation is forgotten or the context is
// stopped. The first two return a status, "cancelled" included; a stop returns an error.
Result<std::string> executeSecretRequest(const Context& ctx, std::string_view input) {
  const std::string session = sessionKeyFromCtx(ctx);
  CardPublisher publish = cardPublisherOf(ctx);
  if (!config()->standalone || !publish || session.empty())
    return fail("secret cards require the standalone app/web chat. Ask the user to add the named secret in the "
                "agent's Vault UI, never in a chat message");
  SecretCard card;
  std::string scope;
  if (!decodeInput(input, card.name, card.title, card.description, scope))
    return fail("expected name, title, description and optional scope");
  card.name = std::string(trimSpace(card.name));
  card.title = std::string(trimSpace(card.title));
  card.description = std::string(trimSpace(card.description));
  // Lengths are in characters after trimming. The limits of 120 and 200 are also told to the model
  // in secretRequestTool, so change them together.
  const std::size_t titleLen = runeCount(card.title), purposeLen = runeCount(card.description);
  if (!checkVaultName(card.name) || titleLen < 1 || titleLen > 120 || purposeLen < 1 || purposeLen > 200 ||
      badText(card.title) || badText(card.description))
    return fail("provide a valid vault name, title (1-120 characters) and purpose (1-200 characters)");
  // Stored with the row, and later given to vaultCardScope when the page answers.
  card.projectIDs = TRY(vaultAgentScope(session, card.name, scope));
  // Checked again in answerLocked, since permission may change while the card waits.
  TRY(userInputVaultAllowed(session, card.name));
  card.id = randomHex(16);
  card.session = session;
  card.status = "pending";
  card.createdAt = formatRFC3339(std::chrono::system_clock::now());

  RequestRegistry& reg = requestRegistry();
  // card is copied here. From now on waiting->card is the live one: the anchor, exists and the
  // final status are set only there.
  auto waiting = std::make_shared<Waiting>(Waiting{.ctx = ctx, .publish = publish, .card = card});
  {
    // Held from the insert to the publish. An answer needs the same mutex, so it cannot find the
    // row before the call is registered, and its event cannot overtake the "pending" one.
    std::lock_guard lock(reg.mu);
    if (auto err = ctx.err()) return fail(*err);
    auto db = agentDB();
    if (!db) return fail("cannot create secret card");
    auto anchor = db->queryRow(ctx, "SELECT MAX(id) FROM conversations WHERE session_key=?", dbArgs(session),
                               waiting->card.anchor);
    // With no messages MAX(id) is NULL; whether that fails the read or leaves the anchor at 0, no
    // card is made.
    if (!anchor || waiting->card.anchor == 0) return fail("cannot create secret card");
    auto inserted = db->exec(ctx,
                             "INSERT INTO secret_requests(id,session_key,message_id,name,title,description,status,"
                             "created_at,project_ids) VALUES(?,?,?,?,?,?,'pending',?,?)",
                             dbArgs(card.id, session, waiting->card.anchor, card.name, card.title, card.description,
                                    card.createdAt, vaultScopeJSON(card.projectIDs)));
    if (!inserted) return fail("cannot create secret card");
    waiting->card.exists = vaultExists(card.name);
    reg.waiting[card.id] = waiting;
    publish("secret_request", cardJSON(waiting->card));
  }
  // An answer may slip in between the two locks. It is not lost, because done stays set in the
  // record and the wait tests it before sleeping.
  std::unique_lock lock(reg.mu);
  // The clean-up runs on every way out once the record is registered.
  struct CleanUp {
    RequestRegistry& reg;
    std::shared_ptr<Waiting> w;
    ~CleanUp() {
      // Still pending means no answer came. The destructor runs with the mutex held, because
      // cleanUp is declared after lock and so is destroyed before it.
      if (w->card.status == "pending") {
        if (auto db = agentDB())
          (void)db->exec(Context::background(),
                         "UPDATE secret_requests SET status='cancelled' WHERE id=? AND status='pending'",
                         dbArgs(w->card.id));
        w->card.status = "cancelled";
        w->publish("secret_request", cardJSON(w->card));
      }
      // Erasing by id does nothing if forgetSecretCards has already removed the entry.
      reg.waiting.erase(w->card.id);
    }
  } cleanUp{reg, waiting};
  reg.cv.wait(lock, ctx.stopToken(), [&] { return waiting->done; });
  // done is tested before the context, so an answer that was saved is reported even if the turn
  // was stopped at the same moment.
  if (!waiting->done) return fail(ctx.err().value_or(errCanceled()));
  return nlohmann::ordered_json{{"name", waiting->card.name}, {"status", waiting->card.status}}.dump();
}

void forgetSecretCards(const std::string& sessionKey) {
  RequestRegistry& reg = requestRegistry();
  std::unique_lock lock(reg.mu);
  for (auto it = reg.waiting.begin(); it != reg.waiting.end();) {
    if (it->second->card.session != sessionKey) {
      ++it;
      continue;
    }
    // With the status no longer "pending", the woken call's clean-up neither updates the row nor
    // publishes an event; the row is updated below.
    it->second->card.status = "cancelled";
    it->second->done = true;
    // The record itself lives on through the tool call's own pointer.
    it = reg.waiting.erase(it);
  }
  reg.cv.notify_all();
  // The database update does not need the registry, so the woken calls can go on meanwhile.
  lock.unlock();
  // A purge has deleted the rows already; after a delete they no longer wait either.
  if (auto db = agentDB())
    (void)db->exec(Context::background(),
                   "UPDATE secret_requests SET status='cancelled' WHERE session_key=? AND status='pending'",
                   dbArgs(sessionKey));
}

namespace {

// projectIDs without a value means the page made no choice; an empty list is a choice and is
// passed on as one.
struct SecretAnswer {
  std::string id, session, action, value;
  bool replace = false;
  std::optional<std::vector<std::string>> projectIDs;
};

std::optional<SecretAnswer> decodeAnswer(std::string& body) {
  auto j = parseJSON(body);
  // The raw body may contain the secret, so it is wiped right after parsing, whether or not that
  // succeeded.
  wipe(body);
  if (!j || !j->is_object()) return std::nullopt;
  SecretAnswer a;
  bool ok = static_cast<bool>(readField(*j, "id", a.id, KeyMatch::kExact)) &&
            readField(*j, "session_key", a.session, KeyMatch::kExact) &&
            readField(*j, "action", a.action, KeyMatch::kExact) && readField(*j, "value", a.value, KeyMatch::kExact) &&
            readField(*j, "replace", a.replace, KeyMatch::kExact);
  // A null project_ids is treated like an absent one.
  if (auto it = j->find("project_ids"); ok && it != j->end() && !it->is_null()) {
    std::vector<std::string> ids;
    ok = static_cast<bool>(readField(*j, "project_ids", ids, KeyMatch::kExact));
    a.projectIDs = std::move(ids);
  }
  // a.value now has its own copy, so the one inside the parsed JSON is wiped. This also happens
  // when another field was bad.
  if (auto it = j->find("value"); it != j->end() && it->is_string()) wipe(it->get_ref<std::string&>());
  if (!ok) {
    wipe(a.value);
    return std::nullopt;
  }
  return a;
}

// The answer under the registry mutex; the status and the error or the new state.
std::pair<int, std::string> answerLocked(RequestRegistry& reg, SecretAnswer& a) {
  auto db = agentDB();
  if (!db) return {500, "Cannot save secret card"};
  const Context ctx = Context::background();
  // A card whose message is gone, or which belongs to another conversation, is reported as not
  // found.
  std::string status, name;
  if (!db->queryRow(ctx,
                    "SELECT s.status,s.name FROM secret_requests s JOIN conversations c ON c.id=s.message_id AND "
                    "c.session_key=s.session_key WHERE s.id=? AND s.session_key=?",
                    dbArgs(a.id, a.session), status, name))
    return {404, "Secret card not found"};
  // The handler has already refused other actions, so what remains here is "skip".
  const std::string target = a.action == "save" ? "saved" : a.action == "use_existing" ? "existing" : "cancelled";
  if (status != "pending") {
    // Repeating an answer succeeds without doing the work twice: a second "save" on a saved card
    // returns 200 and its value is not stored. A "skip" on that card gets 409.
    if (status == target) return {200, status};
    return {409, "This secret card is no longer waiting"};
  }
  auto it = reg.waiting.find(a.id);
  // A pending row alone is not enough: without a live call nobody would receive the answer.
  if (it == reg.waiting.end() || it->second->ctx.done()) return {409, "The turn has stopped. Ask the agent for a new secret card."};
  Waiting& w = *it->second;
  // Exclusive until the function returns, so the access check, the chosen scope and the write see
  // the same vault state.
  std::unique_lock vault(vaultLock());
  std::vector<std::string> projects;
  // Skipping does not touch the vault item, so it needs no access check and no scope.
  if (a.action != "skip") {
    if (auto st = userInputVaultAllowed(a.session, name); !st) return {403, st.error().text()};
    auto chosen = vaultCardScope(a.session, name, w.card.projectIDs, a.projectIDs);
    if (!chosen) return {403, chosen.error().text()};
    projects = std::move(*chosen);
  }
  std::optional<std::string> sealed;
  std::int64_t size = 0;
  if (a.action == "save") {
    // The limit is in bytes, so text outside ASCII reaches it with fewer characters.
    if (a.value.empty() || a.value.size() > kVaultValueLimit) return {400, "Enter a secret up to 65,000 bytes"};
    size = static_cast<std::int64_t>(a.value.size());
    auto s = vaultEncrypt(a.value);
    // The plaintext is gone before the transaction starts; from here only the sealed form is used.
    // Returns before this point leave the wiping to the handler.
    wipe(a.value);
    if (!s) return {500, "Cannot encrypt the secret"};
    sealed = std::move(*s);
  }
  auto tx = db->begin(ctx);
  if (!tx) return {500, "Cannot save secret card"};
  // Read again inside the transaction, because the first read was outside it: the row may have
  // gone with its message, or been cancelled by forgetSecretCards, whose update runs without the
  // registry mutex.
  std::string still;
  if (!tx->queryRow(ctx,
                    "SELECT s.status FROM secret_requests s JOIN conversations c ON c.id=s.message_id AND "
                    "c.session_key=s.session_key WHERE s.id=?",
                    dbArgs(a.id), still) ||
      still != "pending" || w.ctx.done())
    return {409, "This secret card is no longer waiting"};
  bool exists = false;
  if (!tx->queryRow(ctx, "SELECT EXISTS(SELECT 1 FROM vault_items WHERE name=?)", dbArgs(name), exists))
    return {500, "Cannot read vault metadata"};
  // Overwriting needs an explicit replace. The refusal leaves the row pending and the call
  // waiting, so the page can answer again with replace set or with "use_existing".
  if (a.action == "save" && exists && !a.replace)
    return {409, "A secret with this name already exists. Select it or explicitly allow replacement."};
  if (a.action == "use_existing" && !exists) return {409, "This secret is no longer in Vault. Enter a new value."};
  const std::string now = formatRFC3339(std::chrono::system_clock::now());
  Status written;
  // Only "save" has a sealed value; "use_existing" leaves the vault row as it is. On a name
  // conflict created_at is not in the update list, so a replaced item keeps its first date.
  if (sealed) {
    auto r = tx->exec(ctx,
                      "INSERT INTO vault_items(name,ciphertext,size,description,created_at,updated_at,project_ids) "
                      "VALUES(?,?,?,?,?,?,?) ON CONFLICT(name) DO UPDATE SET ciphertext=excluded.ciphertext, "
                      "size=excluded.size, description=excluded.description, updated_at=excluded.updated_at, "
                      "project_ids=excluded.project_ids",
                      dbArgs(name, *sealed, size, w.card.description, now, now, vaultScopeJSON(projects)));
    if (!r) written = fail(r.error());
  }
  // The card's status is written in the same transaction as the item, so a stored secret cannot be
  // left beside a card that still says pending.
  if (written) {
    auto r = tx->exec(ctx, "UPDATE secret_requests SET status=? WHERE id=? AND status='pending'", dbArgs(target, a.id));
    if (!r) written = fail(r.error());
  }
  if (written) written = tx->commit();
  // The record in memory is still unchanged, so the call goes on waiting and the page can try
  // again.
  if (!written) return {500, "The secret could not be saved. Please retry."};
  // Memory changes only after the commit, so the event and the tool result report what was really
  // stored.
  w.card.projectIDs = a.action == "skip" ? std::vector<std::string>{} : projects;
  w.card.status = target;
  w.card.exists = exists || a.action == "save";
  w.publish("secret_request", cardJSON(w.card));
  // Set last, with the status already final; the woken call continues only when the caller
  // releases the registry mutex.
  w.done = true;
  reg.cv.notify_all();
  return {200, target};
}

}  // namespace

void uiHandleSecretRequests(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (!config()->standalone) return jsonError(w, 403, "standalone mode required");
  if (r.method == "GET") {
    auto list = listSecretRequests(r.query("session"));
    if (!list) return jsonError(w, 500, "Cannot load secret cards");
    CardJSON cards = CardJSON::array();
    for (auto& c : *list) cards.push_back(std::move(c));
    return jsonResponse(w, 200, CardJSON{{"requests", std::move(cards)}});
  }
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kBodyLimit);
  std::optional<SecretAnswer> a = body ? decodeAnswer(*body) : std::nullopt;
  if (!a) return jsonError(w, 400, "Invalid request");
  // answerLocked would take an unknown action for "skip", so it has to be refused here.
  if (a->action != "save" && a->action != "use_existing" && a->action != "skip") {
    wipe(a->value);
    return jsonError(w, 400, "Unknown action");
  }
  RequestRegistry& reg = requestRegistry();
  std::pair<int, std::string> out;
  {
    // Scoped so that the reply is written after the mutex is released.
    std::lock_guard lock(reg.mu);
    out = answerLocked(reg, *a);
  }
  // Covers the outcomes where answerLocked returned before sealing the value.
  wipe(a->value);
  // The text is an error message unless the code is 200; then it is the card's status.
  if (out.first != 200) return jsonError(w, out.first, out.second);
  jsonResponse(w, 200, CardJSON{{"status", out.second}});
}

// The schema only informs the model: decodeInput and executeSecretRequest check the input
// themselves. A new property must be added to decodeInput too, which refuses keys it does not
// know.
ToolDefinition secretRequestTool() {
  using nlohmann::json;
  auto str = [](const char* d) { return json{{"type", "string"}, {"description", d}}; };
  return ToolDefinition{
      .name = "vault_request",
      .description =
          "Request a credential using a secure, masked card in the standalone web/app chat. Call this when you need "
          "the user to supply an API key, token, password or private key; NEVER ask them to paste secrets into a "
          "chat message. Provide only a stable vault name, a short title, and a clear purpose (no secret values). "
          "This tool waits for the user to save, select an existing vault entry, or skip. It returns only status "
          "and vault name. On saved/existing, continue the authorized task and retrieve the value with vault_get "
          "only when needed. On cancelled, do not request it again or ask for plaintext in chat. Other channels "
          "must direct the user to Vault in the agent UI.",
      .inputSchema = {
          {"type", "object"},
          {"additionalProperties", false},
          {"required", {"name", "title", "description"}},
          {"properties",
           {{"name", str("Stable vault name, 1-128 characters: letters, digits, _ . / -")},
            {"title", str("Short user-facing label, e.g. Telegram bot token (max 120 characters).")},
            {"description", str("Why the credential is needed and what it will be used for (max 200 characters).")},
            {"scope",
             {{"type", "string"},
              {"enum", {"global", "project"}},
              {"description",
               "New secrets default to global (all projects and conversations). Use project to restrict to this "
               "conversation's current project. Existing items keep their access settings; only the user can "
               "change those in Vault."}}}}}}};
}

}  // namespace kelto

// The SDK runtime's seven operations: the gate, strict parameters, receipts written with their
// effect, the ownership check of every conversation, and the public event log.
#include "manager/sdk_runtime.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "session/session_prefs.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Answers the commands that an SDK client sends over a Mesh connection and keeps the event log
// that the client polls. handleSDKCommand checks grant, lock state, project, parameters and
// operation, answers capabilities at once and runs the other operations one at a time through
// SDKRequestRun. Operations that write look for a stored receipt first and save their own in the
// same transaction as their rows, so a repeated request ID gets the first answer back.
// sdkRecordEvent is the other direction: it filters the turn events of SDK conversations and
// stores them sealed, for events.list to open again. Hooks connect both to the rest of the agent.
constexpr std::size_t kMaxMessageBytes = 32768;
constexpr std::int64_t kMaxPage = 50;
constexpr std::int64_t kDefaultPage = 20;
// Measured on the encoded JSON. A full page of 50 texts cut at 4096 bytes is 204800 bytes and
// fits, but JSON escaping can push it over, and sdkData then refuses it.
constexpr std::size_t kMaxResponseBytes = 245760;
constexpr std::size_t kTextLimit = 4096;
// Serves both as the list of admitted operations and as the answer to capabilities, so the two
// agree.
constexpr std::array<std::string_view, 7> kOperations = {
    "capabilities",  "sessions.create", "sessions.get",        "messages.send",
    "messages.list", "events.list",     "work.results.publish"};
// Repeats kMaxPage and kMaxMessageBytes as text, so a change of either has to be made here as
// well.
constexpr std::string_view kInvalidParams =
    "Invalid parameters; pages allow up to 50 items and messages up to 32768 bytes";
constexpr std::string_view kNotAvailable = "Conversation is not available to this integration";
// After a failed commit the caller cannot tell whether the rows were written. A retry with the
// same ID settles it: it finds the receipt, or it runs the operation anew.
constexpr std::string_view kCommitUnknown = "Commit unknown; retry the same request ID";

// Allocated once and not destroyed, so a turn that records an event during process exit still
// finds it.
std::mutex& sdkHooksMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
SDKRuntimeHooks& sdkRuntimeHooksRef() {
  static auto* h = new SDKRuntimeHooks();
  return *h;
}
// Returns a copy, so hooks are called without this lock held and a slow hook does not block
// setSDKRuntimeHooks.
SDKRuntimeHooks sdkHooks() {
  std::lock_guard lk(sdkHooksMu());
  return sdkRuntimeHooksRef();
}

// Every SDK request but capabilities, of every server, one at a time.
std::mutex& sdkRequestLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Carries the command's ID, so the client can match the refusal to its request.
mesh::Result refuse(const mesh::Command& cmd, std::string_view code, std::string_view message) {
  return mesh::Result{
      .code = std::string(code), .id = cmd.id, .status = "rejected", .message = std::string(message)};
}

// Masks before it shortens: a cut made first could leave half of a secret that the mask no longer
// recognises. A text of exactly 4096 bytes after masking stays whole.
std::string outwardText(const SDKRuntimeHooks& h, std::string_view key, std::string_view text) {
  std::string masked = h.redact ? h.redact(key, text) : std::string(text);
  if (masked.size() <= kTextLimit) return masked;
  return h.bound ? h.bound(masked, kTextLimit) : std::string(cutBytes(masked, kTextLimit));
}

// Absent, null and "" give the same result, so callers cannot tell an omitted text from an empty
// one.
Result<std::string> textParam(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return failf("{} must be text", key);
  return it->get<std::string>();
}

Result<std::int64_t> intParam(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  // A number such as 2.0 is a float and is refused. An unsigned value above the int64 range turns
  // negative in the conversion, and sdkDecode then refuses it.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return failf("{} must be an integer", key);
}

// A stored answer read back.
Result<mesh::Result> decodeReceipt(std::string_view text) {
  const nlohmann::json j = TRY(parseJSON(text));
  if (!j.is_object()) return fail("receipt is not an object");
  mesh::Result r;
  // The result keeps its data as JSON text, so the member is encoded again. Its values are those
  // of the first answer, though the keys come out sorted.
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) r.data = dumpJSON(*it);
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"code", &r.code}, {"id", &r.id}, {"status", &r.status}, {"message", &r.message}}) {
    *out = TRY(textParam(j, key));
  }
  return r;
}

// Writes within the caller's transaction and leaves the commit to it, so the receipt takes effect
// together with the rows it vouches for.
Status sdkSaveReceipt(const Context& ctx, DBTx& tx, const std::string& ns, const std::string& requestID,
                      const std::string& fingerprint, const mesh::Result& r) {
  TRY(tx.exec(ctx,
              "INSERT INTO sdk_receipts (namespace, request_id, fingerprint, response) VALUES (?, ?, ?, ?)",
              dbArgs(ns, requestID, fingerprint, mesh::encodeResult(r))));
  return {};
}

// One request past the gate, under the SDK request lock.
class SDKRequestRun {
 public:
  // ctx, server and cmd are kept by reference and must outlive the run. cmd.sdk must be set, as
  // req_ dereferences it; handleSDKCommand checks that before it gets here.
  SDKRequestRun(const Context& ctx, const mesh::Config& server, const mesh::Command& cmd, SDKParams params,
                SDKRuntimeHooks h, std::shared_ptr<Database> db)
      : ctx_(ctx),
        server_(server),
        cmd_(cmd),
        req_(*cmd.sdk),
        p_(std::move(params)),
        h_(std::move(h)),
        db_(std::move(db)),
        ns_(sdkNamespace(req_.clientID, server)),
        fingerprint_(sdkFingerprint(req_.operation, p_)) {}

  mesh::Result run() {
    // The three operations that write. The others change nothing, so they can simply run again and
    // need no receipt.
    if (req_.operation == "sessions.create" || req_.operation == "messages.send" ||
        req_.operation == "work.results.publish") {
      std::string stored, response;
      auto found = db_->queryRow(
          ctx_, "SELECT fingerprint, response FROM sdk_receipts WHERE namespace=? AND request_id=?",
          dbArgs(ns_, req_.requestID), stored, response);
      if (found) {
        // The same ID with the same payload is a retry; with another payload it is a conflict. If
        // an ID was first used with the text "a", sending "b" under it is refused, while "a" gets
        // the stored answer.
        if (stored != fingerprint_)
          return refuse(cmd_, "idempotency_conflict",
                        "This request ID already belongs to a different operation or payload");
        auto replay = decodeReceipt(response);
        if (!replay) return refuse(cmd_, "storage_error", "Invalid receipt");
        // The receipt holds the ID of the first command. The retry arrived as a command of its own
        // and has to be answered under its own ID.
        replay->id = cmd_.id;
        return *replay;
      }
      // A missing row is the one outcome that lets the operation run. After another read error the
      // effect may already exist, and going on could repeat it.
      if (!errorIs(found.error(), errNoRows()))
        return refuse(cmd_, "storage_error", "Could not read request receipt");
    }
    // Dispatched before the locks and the ownership check: there is no conversation to own yet,
    // and createSession takes the same two locks itself once its hook has returned.
    if (req_.operation == "sessions.create") return createSession();
    // Both locks are held from the ownership check to the end of the operation, so the answer
    // rests on a check that still holds against code using the same locks. The order, metadata
    // first and then the gate, is the same in createSession; reversing it in one place could
    // deadlock.
    auto meta = std::unique_lock(sessionMetaLock());
    auto gate = sessionWriteGate().read();
    // One refusal covers each reason for failing, so a client cannot learn from it whether a
    // foreign conversation exists.
    if (!ownsConversation()) return refuse(cmd_, "session_not_found", kNotAvailable);
    if (req_.operation == "sessions.get") return getSession();
    if (req_.operation == "messages.list") return listMessages();
    if (req_.operation == "events.list") return listEvents();
    if (req_.operation == "messages.send") return sendMessage();
    // What is left is work.results.publish: the gate admits just the names in kOperations and has
    // already answered capabilities.
    return publishResult();
  }

 private:
  // The granted project of the conversation, as long as that project exists.
  std::string existingProject(const std::string& key) {
    // An empty result stands for several cases: no row, a failed read, no project, or a project
    // that is gone. The caller compares it with a granted project, which the gate requires to be
    // non-empty, so each of them fails.
    std::string project;
    if (!db_->queryRow(ctx_, "SELECT COALESCE(project_id, '') FROM session_meta WHERE session_key=?",
                       dbArgs(key), project))
      return {};
    if (project.empty() || !h_.projectExists || !h_.projectExists(project)) return {};
    return project;
  }

  // Created by this client on this connection for this project, still in it, not archived and
  // not removed by retention.
  bool ownsConversation() {
    std::string project;
    std::int64_t archived = 0;
    // The project is checked twice: s.project_id is the one recorded at creation, and
    // m.project_id, compared below, is the current one. A conversation moved to another project
    // passes the query but fails the comparison.
    auto st = db_->queryRow(ctx_,
                            "SELECT COALESCE(m.project_id, ''), COALESCE(m.archived, 0) FROM sdk_sessions s "
                            "JOIN session_meta m ON m.session_key = s.session_key "
                            "WHERE s.session_key=? AND s.namespace=? AND s.project_id=?",
                            dbArgs(p_.sessionID, ns_, server_.sdkProjectID), project, archived);
    return st && project == server_.sdkProjectID && archived == 0 &&
           !conversationRemovedByRetention(p_.sessionID);
  }

  mesh::Result createSession() {
    // limit is not tested, because sdkDecode has already turned an omitted one into 20 and the two
    // cannot be told apart.
    if (!p_.sessionID.empty() || !p_.text.empty() || p_.after != 0)
      return refuse(cmd_, "invalid_request",
                    "Session creation does not accept message or session parameters");
    // Derived from the namespace and the request ID, so a retry arrives at the same conversation
    // instead of making a second one. The prefix is the one sdkRecordEvent looks for.
    const std::string key = "webui:sdk_" + sha256Hex(ns_ + '\0' + req_.requestID);
    // Already there is a repeat whose receipt was never stored.
    const Result<bool> made = h_.createSession ? h_.createSession(key, server_.sdkProjectID)
                                               : Result<bool>(fail("conversations unavailable"));
    if (!made) return refuse(cmd_, "storage_error", "Could not create conversation");
    auto meta = std::unique_lock(sessionMetaLock());
    auto gate = sessionWriteGate().read();
    // The hook ran before the locks were taken, so the project and the retention state are checked
    // under them before the conversation is recorded as this client's.
    if (existingProject(key) != server_.sdkProjectID || conversationRemovedByRetention(key))
      return refuse(cmd_, "session_unavailable", "Conversation no longer belongs to the authorized project");
    // Built before the transaction, because the receipt stores the very answer that is returned.
    const mesh::Result answer =
        sdkData(cmd_.id, OJson{{"session_id", key}, {"project_id", server_.sdkProjectID}});
    auto tx = db_->begin(ctx_);
    if (!tx) return refuse(cmd_, "storage_error", "Could not save conversation");
    // The lambda gives TRY a Status to return, so a failure in the insert, the receipt or the
    // commit ends in the one refusal below. ON CONFLICT lets a retry pass when the row is already
    // there.
    auto saved = [&]() -> Status {
      TRY(tx->exec(ctx_,
                   "INSERT INTO sdk_sessions (session_key, namespace, project_id) VALUES (?, ?, ?) "
                   "ON CONFLICT(session_key) DO NOTHING",
                   dbArgs(key, ns_, server_.sdkProjectID)));
      TRY(sdkSaveReceipt(ctx_, *tx, ns_, req_.requestID, fingerprint_, answer));
      return tx->commit();
    }();
    // The conversation itself may exist by now; the same request ID leads back to its key.
    if (!saved)
      return refuse(cmd_, "storage_error", "Could not save conversation receipt; retry the same ID");
    return answer;
  }

  mesh::Result getSession() {
    std::int64_t paused = 0, queued = 0;
    std::string reason;
    auto st = db_->queryRow(
        ctx_, "SELECT COALESCE(paused, 0), COALESCE(reason, '') FROM chat_queue_state WHERE session_key=?",
        dbArgs(p_.sessionID), paused, reason);
    // No row means the queue has no stored state: paused stays 0 and reason stays empty. Other
    // errors are refused instead of being reported as a running queue.
    if (!st && !errorIs(st.error(), errNoRows()))
      return refuse(cmd_, "storage_error", "Could not read queue");
    // COUNT yields a row even for an empty queue, so a failure here is a real error and needs no
    // test for missing rows.
    if (!db_->queryRow(ctx_,
                       "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state <> 'delivered'",
                       dbArgs(p_.sessionID), queued))
      return refuse(cmd_, "storage_error", "Could not read queue");
    return sdkData(cmd_.id, OJson{{"session_id", p_.sessionID},
                                  {"project_id", server_.sdkProjectID},
                                  {"running", h_.turnRunning && h_.turnRunning(p_.sessionID)},
                                  {"queue_paused", paused != 0},
                                  {"queue_reason", reason},
                                  {"queued_messages", queued}});
  }

  // next_cursor is the ID of the last item; the client sends it back as after to get the next
  // page.
  mesh::Result page(OJson items, std::int64_t last) {
    return sdkData(cmd_.id, OJson{{"items", std::move(items)}, {"next_cursor", last}});
  }

  // Pages by ID and not by offset, so rows added between two calls do not shift the pages. With
  // after 0 and the IDs 3, 5 and 9 the cursor becomes 9, and the next call asks for IDs above 9.
  mesh::Result listMessages() {
    auto rows =
        db_->query(ctx_,
                   "SELECT id, role, content, COALESCE(created_at, '') FROM conversations "
                   "WHERE session_key=? AND role IN ('user', 'assistant') AND id > ? ORDER BY id LIMIT ?",
                   dbArgs(p_.sessionID, p_.after, p_.limit));
    if (!rows) return refuse(cmd_, "storage_error", "Could not read messages");
    OJson items = OJson::array();
    // Starts at after, so an empty page returns the cursor it was given and the client can keep
    // polling with it.
    std::int64_t last = p_.after;
    while (rows->next()) {
      std::int64_t id = 0;
      std::string role, content, created;
      if (!rows->scan(id, role, content, created))
        return refuse(cmd_, "storage_error", "Could not read message");
      items.push_back(OJson{{"id", id},
                            {"role", role},
                            {"text", outwardText(h_, p_.sessionID, content)},
                            {"truncated", content.size() > kTextLimit},
                            {"created_at", created}});
      last = id;
    }
    // next() also ends on an error. Without this test a list that broke off would pass for a
    // complete page.
    if (!rows->err()) return refuse(cmd_, "storage_error", "Could not read messages");
    return page(std::move(items), last);
  }

  // Pages like listMessages, but an event has to be opened and parsed before it is listed. One
  // that fails refuses the whole page, so the cursor does not move past an event the client has
  // not seen.
  mesh::Result listEvents() {
    auto rows = db_->query(ctx_,
                           "SELECT id, payload, created_at FROM sdk_events WHERE session_key=? AND id > ? "
                           "ORDER BY id LIMIT ?",
                           dbArgs(p_.sessionID, p_.after, p_.limit));
    if (!rows) return refuse(cmd_, "storage_error", "Could not read events");
    OJson items = OJson::array();
    std::int64_t last = p_.after;
    while (rows->next()) {
      std::int64_t id = 0;
      std::string payload, created;
      if (!rows->scan(id, payload, created)) return refuse(cmd_, "storage_error", "Could not read event");
      // Without the hook there is no way to open the payload, and the request is refused like one
      // with an unreadable event.
      auto opened = h_.open ? h_.open(payload) : Result<std::string>(fail("no key"));
      if (!opened) return refuse(cmd_, "storage_error", "Could not decrypt event");
      auto event = parseOrderedJSON(*opened);
      if (!event || !event->is_object()) return refuse(cmd_, "storage_error", "Invalid event");
      // Masked again on the way out: a Vault value saved after the event was recorded.
      if (auto text = event->find("text"); text != event->end() && text->is_string())
        *text = outwardText(h_, p_.sessionID, text->get<std::string>());
      items.push_back(OJson{{"id", id}, {"event", std::move(*event)}, {"created_at", created}});
      last = id;
    }
    if (!rows->err()) return refuse(cmd_, "storage_error", "Could not read events");
    return page(std::move(items), last);
  }

  mesh::Result sendMessage() {
    // Trimming serves this test alone; the text is queued as it was sent.
    if (trimSpace(p_.text).empty()) return refuse(cmd_, "invalid_request", "Message text is required");
    // Derived like the key in createSession, so the same request ID names the same message.
    const std::string id = "sdk-" + sha256Hex(ns_ + '\0' + req_.requestID);
    const mesh::Result answer =
        sdkData(cmd_.id, OJson{{"status", "queued"}, {"message_id", id}, {"session_id", p_.sessionID}});
    if (conversationRemovedByRetention(p_.sessionID))
      return refuse(cmd_, "session_not_found", "Conversation was removed");
    // Message and receipt share one transaction. Apart, a crash between them could leave a queued
    // message without a receipt, and a retry would run the enqueue again.
    auto tx = db_->begin(ctx_);
    if (!tx) return refuse(cmd_, "storage_error", "Could not enqueue message");
    const Status added = h_.enqueueTx ? h_.enqueueTx(ctx_, *tx, p_.sessionID, id, p_.text, "next")
                                      : Status(fail("queue unavailable"));
    // The receipt is written just after a successful enqueue, because || stops at the first
    // failure.
    if (!added || !sdkSaveReceipt(ctx_, *tx, ns_, req_.requestID, fingerprint_, answer))
      return refuse(cmd_, "queue_unavailable", "Could not enqueue message; check queue capacity");
    if (!tx->commit()) return refuse(cmd_, "storage_error", kCommitUnknown);
    // Runs after the commit, so a message that was not queued leaves no trace of activity.
    if (h_.touchActivity) h_.touchActivity(p_.sessionID);
    return answer;
  }

  mesh::Result publishResult() {
    const SDKWorkResult fields{.operationID = p_.operationID,
                               .eventID = p_.eventID,
                               .status = p_.status,
                               .summary = p_.summary,
                               .resultRef = p_.resultRef};
    if (!h_.validateResult || !h_.prepareResult)
      return refuse(cmd_, "storage_error", "Could not prepare result");
    // The validator's own text goes to the client, since it describes fields that the client sent.
    if (auto valid = h_.validateResult(fields); !valid)
      return refuse(cmd_, "invalid_request", valid.error().text());
    // Preparing yields a callable that does the writing later. It runs before begin, so the
    // transaction is not kept open during that work. Both a failed result and an empty callable
    // are refused.
    auto publisher = h_.prepareResult(p_.sessionID, fields);
    if (!publisher || !*publisher) return refuse(cmd_, "storage_error", "Could not prepare result");
    const mesh::Result answer = sdkData(cmd_.id, OJson{{"accepted", true}, {"operation_id", p_.operationID}});
    auto tx = db_->begin(ctx_);
    if (!tx) return refuse(cmd_, "storage_error", "Could not save result");
    // The publisher writes inside this transaction, so the result and its receipt are committed
    // together. On a refusal the function returns without a commit.
    const SDKInboxOutcome stored = (*publisher)(ctx_, *tx);
    // Conflict and refused pass on the message from the store, while a storage failure gets a
    // fixed text.
    switch (stored.refusal) {
      case SDKInboxRefusal::kNone: break;
      case SDKInboxRefusal::kConflict: return refuse(cmd_, "idempotency_conflict", stored.message);
      case SDKInboxRefusal::kRefused: return refuse(cmd_, "result_unavailable", stored.message);
      case SDKInboxRefusal::kStorage: return refuse(cmd_, "storage_error", "Could not save result");
    }
    if (!sdkSaveReceipt(ctx_, *tx, ns_, req_.requestID, fingerprint_, answer))
      return refuse(cmd_, "storage_error", "Could not save result receipt");
    if (!tx->commit()) return refuse(cmd_, "storage_error", kCommitUnknown);
    return answer;
  }

  const Context& ctx_;
  const mesh::Config& server_;
  const mesh::Command& cmd_;
  const mesh::SDKRequest& req_;
  const SDKParams p_;
  const SDKRuntimeHooks h_;
  const std::shared_ptr<Database> db_;
  // Declared after req_ and p_: members are initialised in declaration order, and the two hashes
  // are computed from those.
  const std::string ns_;
  const std::string fingerprint_;
};

}  // namespace

// Replaces the whole set at once. A request already running keeps the copy it took at the gate.
void setSDKRuntimeHooks(SDKRuntimeHooks h) {
  std::lock_guard lk(sdkHooksMu());
  sdkRuntimeHooksRef() = std::move(h);
}

// Ties receipts and conversations to one client on one connection. A change of url, workspace,
// agent or project gives another namespace, under which earlier receipts and conversations no
// longer match. The zero byte after each part keeps the borders: without it "ab" and "c" would
// hash like "a" and "bc".
std::string sdkNamespace(std::string_view clientID, const mesh::Config& server) {
  std::string identity;
  for (const std::string* part :
       {&server.id, &server.url, &server.workspaceID, &server.agentID, &server.sdkProjectID}) {
    identity += *part;
    identity += '\0';
  }
  identity += clientID;
  return sha256Hex(identity);
}

Result<SDKParams> sdkDecode(std::string_view raw) {
  SDKParams p;
  // Blank parameters and a JSON null both give the defaults, so an operation without arguments
  // needs no empty object.
  if (!trimSpace(raw).empty()) {
    const nlohmann::json j =
        TRY(mesh::decodeStrictObject(raw, {"session_id", "text", "after", "limit", "operation_id", "event_id",
                                           "status", "summary", "result_ref"}));
    if (!j.is_null()) {
      p.sessionID = TRY(textParam(j, "session_id"));
      p.text = TRY(textParam(j, "text"));
      p.after = TRY(intParam(j, "after"));
      p.limit = TRY(intParam(j, "limit"));
      p.operationID = TRY(textParam(j, "operation_id"));
      p.eventID = TRY(textParam(j, "event_id"));
      p.status = TRY(textParam(j, "status"));
      p.summary = TRY(textParam(j, "summary"));
      p.resultRef = TRY(textParam(j, "result_ref"));
    }
  }
  if (p.after < 0) return fail("after must not be negative");
  // 0 is allowed and means the default: 0 becomes 20 below, 50 stays 50 and 51 is refused.
  if (p.limit < 0 || p.limit > kMaxPage) return fail("limit must be 0 to 50");
  if (p.text.size() > kMaxMessageBytes) return fail("text is too long");
  // Set before the fingerprint is taken, so leaving limit out and sending 20 count as the same
  // payload.
  if (p.limit == 0) p.limit = kDefaultPage;
  return p;
}

// Hashes the operation and its decoded parameters, so spacing and member order in the request do
// not matter. The order and names used here do: changing them changes the hash, and a retry of a
// request with a stored receipt would then be refused as a conflict.
std::string sdkFingerprint(std::string_view operation, const SDKParams& p) {
  OJson params{
      {"operation_id", p.operationID}, {"event_id", p.eventID}, {"status", p.status}, {"summary", p.summary}};
  // Enters the hash just when it is set, so a request without it hashes as if the member did not
  // exist.
  if (!p.resultRef.empty()) params["result_ref"] = p.resultRef;
  params["session_id"] = p.sessionID;
  params["text"] = p.text;
  params["after"] = p.after;
  params["limit"] = p.limit;
  return sha256Hex(
      marshalGoCompact(OJson{{"Operation", std::string(operation)}, {"Params", std::move(params)}}));
}

mesh::Result sdkData(std::string_view commandID, const nlohmann::ordered_json& value) {
  std::string data = dumpJSON(value);
  // Too large an answer is refused and not cut, since cut JSON could not be parsed.
  if (data.size() > kMaxResponseBytes) {
    return mesh::Result{.code = "response_too_large",
                        .id = std::string(commandID),
                        .status = "rejected",
                        .message = "Response is too large; request a smaller page"};
  }
  return mesh::Result{.data = std::move(data), .id = std::string(commandID), .status = "ok"};
}

mesh::Result handleSDKCommand(const Context& ctx, const mesh::Config& server, const mesh::Command& cmd) {
  // With the database closed db is null, and the request is refused below like one without a
  // grant.
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db || ctx.done() || server.permission != "manage" || server.sdkProjectID.empty() || !cmd.sdk ||
      cmd.sdk->clientID.empty())
    return refuse(cmd, "sdk_access_denied", "SDK access requires an explicit local project grant");
  const SDKRuntimeHooks h = sdkHooks();
  // An unset hook or a failed query counts as locked, so doubt about the lock state refuses the
  // request.
  const Result<bool> locked = h.agentLocked ? h.agentLocked() : Result<bool>(fail("lock state unavailable"));
  if (!locked || *locked) return refuse(cmd, "agent_locked", "Agent is locked or unavailable");
  if (!h.projectExists || !h.projectExists(server.sdkProjectID))
    return refuse(cmd, "project_unavailable", "The authorized project no longer exists");
  // Decoded before the operation is checked, so bad parameters of an unknown operation are
  // reported as invalid parameters.
  auto params = sdkDecode(cmd.sdk->params);
  if (!params) return refuse(cmd, "invalid_request", kInvalidParams);
  const std::string& op = cmd.sdk->operation;
  if (std::ranges::find(kOperations, op) == kOperations.end())
    return refuse(cmd, "unsupported_operation", "Operation is not supported by this agent");
  const SDKParams& p = *params;
  const bool resultFields = !p.operationID.empty() || !p.eventID.empty() || !p.status.empty() ||
                            !p.summary.empty() || !p.resultRef.empty();
  // Refused instead of ignored, so a client that sends result fields to the wrong operation hears
  // about it.
  if (resultFields && op != "work.results.publish")
    return refuse(cmd, "invalid_request", "Result fields are only accepted by work.results.publish");
  // Reads no conversation and writes no receipt, so it does not wait for the request lock.
  if (op == "capabilities") {
    const auto cfg = config();
    return sdkData(
        cmd.id, OJson{{"protocol_version", 1},
                      {"agent_version", cfg->version.empty() ? std::string(kBuildVersion) : cfg->version},
                      {"operations", OJson(std::vector<std::string>(kOperations.begin(), kOperations.end()))},
                      {"project_id", server.sdkProjectID},
                      {"event_delivery", "cursor_poll"},
                      {"max_message_bytes", kMaxMessageBytes}});
  }
  // Closes the gap between looking up a receipt and storing one: two copies of a request cannot
  // both find none and both run.
  std::lock_guard serial(sdkRequestLock());
  // Tested again, because the connection may have closed during the wait for the lock.
  if (ctx.done()) return refuse(cmd, "connection_closed", "Connection closed");
  // The parameters are moved out here, so p must not be read after this call.
  return SDKRequestRun(ctx, server, cmd, std::move(*params), h, std::move(db)).run();
}

void sdkRecordEvent(const std::string& key, const SDKTurnEvent& event) {
  // A prefix test first: every event of every turn passes here.
  if (!key.starts_with("webui:sdk_")) return;
  static constexpr std::array<std::string_view, 7> kPublic = {
      "start", "tool_use", "tool_result", "user_request", "compaction", "done", "error"};
  // An event of another type is dropped, so a new type stays private until it is added to kPublic.
  if (std::ranges::find(kPublic, event.type) == kPublic.end()) return;
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) return;
  const Context ctx = Context::background();
  // The prefix alone does not make it an SDK conversation; a row in sdk_sessions is needed too. If
  // the read fails, the event is dropped.
  std::int64_t known = 0;
  if (!db->queryRow(ctx, "SELECT COUNT(*) FROM sdk_sessions WHERE session_key=?", dbArgs(key), known) ||
      known == 0)
    return;
  const SDKRuntimeHooks h = sdkHooks();
  OJson pub{{"type", event.type}, {"status", event.status}};
  if (!event.tool.empty()) pub["tool"] = event.tool;
  // Text and token counts go out with the end of a turn alone. Events such as tool_use and
  // tool_result show type, status and tool name, and their content is left out.
  if (event.type == "done" || event.type == "error") {
    pub["text"] = outwardText(h, key, event.content);
    pub["truncated"] = event.content.size() > kTextLimit;
    pub["input_tokens"] = event.inputTokens;
    pub["output_tokens"] = event.outputTokens;
  }
  if (event.type == "user_request") pub["requires_local_ui"] = true;
  // Without a sealing key the event is not stored at all, rather than stored in plain text.
  const Result<std::string> sealed =
      h.seal ? h.seal(dumpJSON(pub)) : Result<std::string>(fail("no sealing key"));
  Status stored = sealed ? Status() : Status(fail(sealed.error()));
  if (sealed) {
    auto inserted =
        db->exec(ctx, "INSERT INTO sdk_events (session_key, payload) VALUES (?, ?)", dbArgs(key, *sealed));
    if (!inserted) stored = fail(inserted.error());
  }
  // A failure is logged and not returned, so the turn goes on without the event.
  if (!stored) KLOG("[sdk] could not persist public event for {}: {}", key, stored.error().text());
}

}  // namespace kelto

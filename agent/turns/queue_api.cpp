// The queue routes of the web UI. Every POST action runs under the dispatch lock and is one
// statement or one transaction, so a refused action leaves the queue as it was.
#include "turns/queue_api.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "session/session_prefs.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/model_history.hpp"
#include "turns/model_retry.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

// Serves the web UI's message queue: a GET lists one conversation's queue, and a POST applies one
// action and then answers with the same listing. A POST body is decoded into one request struct,
// passes the gates that may answer it early, and is then dispatched on its action name; a fork is
// handled apart, because it answers with a new conversation key. The row edits repeat the expected
// row state in their WHERE clause, so a message a turn has taken meanwhile is refused and not
// overwritten. The optional hooks sit in one shared snapshot that requests load and a setter
// replaces. A second route sends the bytes of a single queued image.
constexpr std::string_view kDefaultSession = "webui:local";
constexpr std::string_view kQueueApiSessionMessagePrefix = "session-message:";
constexpr std::string_view kBusyText = "message is already being processed; refresh the queue";

// Starts with an empty hook set, so a load before any setter call gives a valid pointer whose
// functions must still be tested. The object is never destroyed, which keeps it usable while other
// statics are torn down at exit.
std::atomic<std::shared_ptr<const QueueAPIHooks>>& apiHooks() {
  static auto* hooks =
      new std::atomic<std::shared_ptr<const QueueAPIHooks>>(std::make_shared<const QueueAPIHooks>());
  return *hooks;
}

// Such ids can be removed, held or released, but edit, steer and fork refuse them through this
// test. Merging refuses them too, by its own test for a colon in the id.
bool isSessionMessageID(std::string_view id) {
  return id.size() >= kQueueApiSessionMessagePrefix.size() && id.starts_with(kQueueApiSessionMessagePrefix);
}

Result<std::shared_ptr<Database>> queueDB() {
  auto db = agentDB();
  if (!db) return fail("database not ready");
  return db;
}

// One UPDATE that must change exactly one row.
Status updateOne(std::string_view sql, const DBArgs& args) {
  auto db = TRY(queueDB());
  auto res = TRY(db->exec(Context::background(), sql, args));
  // Zero rows covers an unknown id, an id of another conversation and a row whose state has moved
  // on. The caller cannot tell these apart and gets the same text for each.
  if (res.rowsAffected != 1) return fail(std::string(kBusyText));
  return {};
}

// One struct for all actions; a field missing from the body keeps its default. Only retry reads
// messageID, only merge reads ids, and only add reads image, images and mode.
struct QueueRequest {
  std::int64_t messageID = 0;
  std::string session;
  std::string action;
  std::string id;
  std::vector<std::string> ids;
  std::string text;
  std::optional<ImageData> image;
  ImageAttachments images;
  std::string mode;
  // Unset leaves the stored setting alone, while false is a request to switch it off.
  std::optional<bool> verbose;
};

Result<QueueRequest> decodeQueueRequest(http::Request& r) {
  auto body = TRY(r.readBody(kQueueRequestLimit));
  auto first = TRY(parseFirstJSONValue(body));
  const nlohmann::json& j = first.value;
  QueueRequest req;
  // A body of JSON null is an empty request, which later counts as an add with no text for the
  // default conversation.
  if (j.is_null()) return req;
  if (!j.is_object()) return fail("not an object");
  constexpr KeyMatch fold = KeyMatch::kFoldCase;
  TRY(readField(j, "message_id", req.messageID, fold));
  TRY(readField(j, "session_key", req.session, fold));
  TRY(readField(j, "action", req.action, fold));
  TRY(readField(j, "id", req.id, fold));
  TRY(readField(j, "ids", req.ids, fold));
  TRY(readField(j, "text", req.text, fold));
  TRY(readField(j, "mode", req.mode, fold));
  // These keys are looked up by their exact name. A null image counts as absent, while a null
  // under images is handed to its parser.
  if (auto it = j.find("image"); it != j.end() && !it->is_null()) req.image = TRY(imageDataFromJSON(*it));
  if (auto it = j.find("images"); it != j.end()) req.images = TRY(imageAttachmentsFromJSON(*it));
  if (auto it = j.find("verbose"); it != j.end() && !it->is_null()) {
    bool verbose = false;
    TRY(readField(j, "verbose", verbose, fold));
    req.verbose = verbose;
  }
  return req;
}

// Collects what the chat lock's gate would have streamed, to answer it as one notice.
class QueueLockResponse final : public http::ResponseWriter {
 public:
  // Cleared on each call, so headers the gate sets are dropped; only the body it writes is kept.
  http::Headers& header() override {
    hdr_ = {};
    return hdr_;
  }
  void writeHeader(int) override {}
  Status write(std::string_view data) override {
    buf_.append(data);
    return {};
  }
  Status flush() override { return {}; }
  bool headerWritten() const override { return false; }
  int status() const override { return 0; }
  Result<http::Hijacked> hijack() override { return fail("not a connection"); }

  // The text of the first event line that carries one.
  std::string message() const {
    // Lines that are not JSON objects, or whose text is missing or empty, are passed over. With
    // the lines 'data: {"text":""}' and 'data: {"text":"Locked"}' the result is "Locked"; with no
    // usable line it is empty.
    for (std::string_view line : splitLines(buf_)) {
      if (!line.starts_with("data: ")) continue;
      auto j = parseJSON(line.substr(6));
      if (!j || !j->is_object()) continue;
      auto it = j->find("text");
      if (it != j->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return {};
  }

 private:
  // The pieces are views into s and stay valid only as long as its buffer is unchanged. "a\nb"
  // gives "a" and "b"; "a\n" gives just "a", with no empty last piece.
  static std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
      const auto nl = s.find('\n');
      out.push_back(s.substr(0, nl));
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
    return out;
  }

  http::Headers hdr_;
  std::string buf_;
};

// An upsert, since a conversation may have no state row yet. manual_paused marks the pause as the
// user's own, which is what makes a later steer refuse to lift it.
Status pauseByUser(const std::string& session) {
  auto db = TRY(queueDB());
  TRY(db->exec(
      Context::background(),
      "INSERT INTO chat_queue_state (session_key, manual_paused, paused, reason) VALUES (?, 1, 1, 'user') "
      "ON CONFLICT(session_key) DO UPDATE SET manual_paused=1, paused=1, reason='user'",
      dbArgs(session)));
  return {};
}

// Matching no row is a success here: a conversation without a state row has no pause recorded.
// That is why this does not go through updateOne.
Status resumeByUser(const std::string& session) {
  auto db = TRY(queueDB());
  TRY(db->exec(Context::background(),
               "UPDATE chat_queue_state SET manual_paused=0, paused=0, reason='' WHERE session_key=?",
               dbArgs(session)));
  return {};
}

Status editSteerOrRemove(const std::string& session, const QueueRequest& req) {
  if (isSessionMessageID(req.id) && req.action != "remove")
    return fail(
        "Messages from other conversations keep their original sender and run as a new turn; they cannot be "
        "edited or steered");
  if (req.action == "steer") {
    auto state = TRY(readQueueState(session));
    if (state.manualPaused) return fail(errQueuePaused());
  }
  if (req.action == "edit") {
    auto row = TRY(readQueuedMessage(session, req.id));
    // The edit replaces only the text, so the new text is checked together with the images the row
    // keeps.
    TRY(validateQueueInput(req.text, row.images));
    return updateOne("UPDATE chat_message_queue SET body=? WHERE session_key=? AND id=? AND state='pending'",
                     dbArgs(req.text, session, req.id));
  }
  if (req.action == "remove") {
    // The row stays in the table as delivered with its content emptied. Unlike edit and steer,
    // remove also accepts an uncertain row.
    return updateOne(
        "UPDATE chat_message_queue SET state='delivered', body='', image='' "
        "WHERE session_key=? AND id=? AND state IN ('pending','uncertain')",
        dbArgs(session, req.id));
  }
  // Only steer is left here, since the caller passes just edit, steer and remove. A held message
  // does not match and has to be released first.
  TRY(
      updateOne("UPDATE chat_message_queue SET mode='steer' WHERE session_key=? AND id=? AND state='pending' "
                "AND held=0",
                dbArgs(session, req.id)));
  // A steer message re-opens a queue the system paused; a user's pause was refused above.
  auto db = TRY(queueDB());
  TRY(db->exec(Context::background(), "UPDATE chat_queue_state SET paused=0, reason='' WHERE session_key=?",
               dbArgs(session)));
  return {};
}

// An empty action name means add. A name matched by no branch is an error, and nothing has been
// written by then.
Status performAction(const std::string& session, const QueueRequest& req) {
  const std::string& a = req.action;
  if (a.empty() || a == "add") {
    auto images = TRY(combineChatImages(req.image, req.images));
    return enqueueMessage(session, req.id, req.text, images, req.mode, std::string(kQueueOriginWebUI));
  }
  if (a == "retry") return retryModelMessage(session, req.messageID);
  if (a == "merge") return mergeQueuedMessages(session, req.ids);
  if (a == "pause") return pauseByUser(session);
  if (a == "resume") return resumeByUser(session);
  if (a == "hold" || a == "release") return holdQueuedMessage(session, req.id, a == "hold");
  if (a == "edit" || a == "steer" || a == "remove") return editSteerOrRemove(session, req);
  return fail("unknown queue action");
}

Status setQueueVerbose(const std::string& session, bool verbose) {
  auto db = TRY(queueDB());
  TRY(db->exec(Context::background(), "UPDATE chat_queue_state SET verbose=? WHERE session_key=?",
               dbArgs(verbose ? 1 : 0, session)));
  return {};
}

// An unset hook gives JSON null, so the listing carries the cycle and goal keys either way.
nlohmann::ordered_json hookView(const std::function<nlohmann::ordered_json(const std::string&)>& fn,
                                const std::string& key) {
  return fn ? fn(key) : nlohmann::ordered_json();
}

// Only a failure to read the messages ends in an error. If the state or the revision cannot be
// read, the listing still goes out with default values for them.
void respondListing(http::ResponseWriter& w, const std::string& session) {
  auto items = queueMessages(session);
  if (!items) return jsonError(w, 500, "queue unavailable");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const QueuedMessage& m : *items) list.push_back(toJSON(m));

  QueueState state;
  if (auto read = readQueueState(session)) state = *read;
  std::int64_t revision = 0;
  if (auto db = agentDB()) {
    // Read into its own variable, so the revision stays 0 unless the query succeeded.
    std::int64_t newest = 0;
    if (db->queryRow(Context::background(),
                     "SELECT COALESCE(MAX(id),0) FROM conversations WHERE session_key=?", dbArgs(session),
                     newest))
      revision = newest;
  }
  std::string turnID;
  if (auto turn = liveTurnFor(session)) {
    // Sent as a string because a JavaScript number is exact only up to 2^53, about 9.0e15; a
    // nanosecond count passes that after some 104 days. It stays empty when no turn is live.
    turnID = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(turn->Started.time_since_epoch()).count());
  }
  const std::string engine = sessionCLIEngine(session);
  const auto hooks = apiHooks().load();
  nlohmann::ordered_json out;
  out["items"] = std::move(list);
  out["paused"] = state.paused;
  out["reason"] = state.reason;
  out["busy"] = liveTurnRunning(session);
  out["steering"] = engine == "kimi-cli" || engine == "gemini-cli" ? "tool_boundary" : "native";
  out["turn_id"] = turnID;
  out["revision"] = revision;
  out["cycle"] = hookView(hooks->cycleLoopUI, session);
  out["goal"] = hookView(hooks->goalModeUI, session);
  jsonResponse(w, 200, out);
}

void handleQueuePOST(http::ResponseWriter& w, http::Request& r) {
  auto req = decodeQueueRequest(r);
  if (!req) return jsonError(w, 400, "invalid queue request");
  // On false nothing more is written here, so the answer is left to that call.
  if (!geminiLivePOST(w, r)) return;
  const std::string session = req->session.empty() ? std::string(kDefaultSession) : req->session;

  // Only an add carries new chat text, so only an add is shown to the chat lock's gate. This comes
  // before the dispatch lock and the insert: a text the gate handles never becomes a queue row. An
  // empty notice still counts as handled.
  if (req->action.empty() || req->action == "add") {
    if (auto notice = lockGateNotice(session, req->text))
      return jsonResponse(w, 200, nlohmann::ordered_json{{"handled", true}, {"notice", *notice}});
  }

  std::unique_lock lk(dispatchLock());
  if (req->action == "fork") {
    auto forked = forkQueuedMessage(session, req->id);
    // Released before the answer is written, so a slow client does not hold up the queue. The same
    // goes for the unlock below.
    lk.unlock();
    if (!forked) return jsonError(w, 409, forked.error().text());
    return jsonResponse(w, 200, nlohmann::ordered_json{{"session", *forked}});
  }
  Status st = performAction(session, *req);
  // Runs only after the action succeeded and under the same lock, so a refused action leaves the
  // verbose setting alone as well.
  if (st && req->verbose) st = setQueueVerbose(session, *req->verbose);
  lk.unlock();
  if (!st) return jsonError(w, 409, st.error().text());
  // A resume, release or steer may have made a row startable.
  wakeMessageQueue();
  // Read after the lock is released and the queue woken, so the listing may already show a message
  // as taken by a turn.
  respondListing(w, session);
}

void plainText(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(text);  // the status is out; a client that left gets nothing more
}

}  // namespace

// No value means there is no gate or it let the message through. A string, even an empty one,
// means the gate dealt with the message and it must not be queued.
std::optional<std::string> lockGateNotice(const std::string& session, const std::string& text) {
  const auto hooks = turnLoopHooks();
  QueueLockResponse gate;
  if (!hooks->lockChatGateBeforeAI || !hooks->lockChatGateBeforeAI(gate, session, text)) return std::nullopt;
  return gate.message();
}

// Replaces the whole set, so hooks left empty in the argument are switched off. A request that
// already loaded the old set keeps it alive until it is done.
void setQueueAPIHooks(QueueAPIHooks hooks) {
  apiHooks().store(std::make_shared<const QueueAPIHooks>(std::move(hooks)));
}

// Both directions set the mode to next: a steer message that is held and then released waits for
// its own turn and has to be steered again.
Status holdQueuedMessage(const std::string& session, const std::string& id, bool hold) {
  return updateOne(
      "UPDATE chat_message_queue SET held=?, mode='next' WHERE session_key=? AND id=? AND state='pending'",
      dbArgs(hold ? 1 : 0, session, id));
}

// Folds the chosen messages into the earliest one, in queue order whatever the order of ids. The
// checks on the chosen rows come before the first UPDATE that changes a value.
Status mergeQueuedMessages(const std::string& session, const std::vector<std::string>& ids) {
  if (ids.size() < 2 || ids.size() > static_cast<std::size_t>(kQueueRowLimit))
    return fail("choose 2\u201350 adjacent messages");
  std::set<std::string> wanted;
  for (const std::string& id : ids) {
    // A repeated id is caught here; otherwise {a, a} would select one row for two ids and be
    // reported further down as a changed queue.
    if (id.empty() || !wanted.insert(id).second) return fail("choose distinct messages");
  }
  const Context ctx = Context::background();
  auto db = TRY(queueDB());
  auto tx = TRY(db->begin(ctx));
  // A write first, so the transaction holds the write lock before it reads.
  TRY(tx.exec(ctx, "UPDATE chat_message_queue SET held=held WHERE session_key=? AND state='pending'",
              dbArgs(session)));
  struct Row {
    std::string id, body, image, state;
    bool held = false;
  };
  std::vector<Row> selected;
  {
    auto rows = TRY(tx.query(ctx,
                             "SELECT id, body, image, state, held FROM chat_message_queue "
                             "WHERE session_key=? AND state!='delivered' ORDER BY seq",
                             dbArgs(session)));
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; rows.next(); ++i) {
      Row row;
      TRY(rows.scan(row.id, row.body, row.image, row.state, row.held));
      // Rows that were not chosen still advance i, which is what makes the adjacency test work.
      // With A, B, C queued and A and C chosen, previous is 0 when i is 2, and 2 is not 0 + 1, so
      // the merge is refused.
      if (!wanted.contains(row.id)) continue;
      if (row.state != "pending") return fail(std::string(kBusyText));
      if (previous && i != *previous + 1) return fail("only adjacent messages can be merged");
      previous = i;
      selected.push_back(std::move(row));
    }
    TRY(rows.err());
    TRY(rows.close());
  }
  // A chosen id that was delivered meanwhile, or that is not in this conversation, never shows up
  // in the query and is noticed only by this count.
  if (selected.size() != ids.size()) return fail("queue changed; refresh before merging");

  std::string merged, image;
  bool held = false;
  for (const Row& row : selected) {
    if (row.id.starts_with("schedule-") || row.id.find(':') != std::string::npos)
      return fail("scheduled and system messages cannot be merged");
    // At most one of the rows may carry attachments, because the image column is taken over as it
    // stands and two values are not combined.
    if (!row.image.empty()) {
      if (!image.empty())
        return fail("messages with two image attachments cannot be merged; no messages were changed");
      image = row.image;
    }
    // Decided by position and not by whether merged is empty, so an empty first body still gets
    // its separator: "" and "b" give "\n\nb".
    if (&row != &selected.front()) merged += "\n\n";
    merged += row.body;
    // One held message is enough to hold the merged one, so text the user held back does not start
    // because of a merge.
    held = held || row.held;
  }
  // The separators count too: bodies of 10 and 20 bytes make 32.
  if (merged.size() > kQueueBodyLimit) return fail("merged message is too large");

  TRY(tx.exec(ctx,
              "UPDATE chat_message_queue SET body=?, image=?, held=?, mode='next' "
              "WHERE session_key=? AND id=? AND state='pending'",
              dbArgs(merged, image, held ? 1 : 0, session, selected.front().id)));
  for (std::size_t i = 1; i < selected.size(); ++i) {
    // The text now lives in the first row, so the others are emptied and marked delivered in the
    // same transaction; a crash between the steps cannot leave the text queued twice.
    TRY(tx.exec(ctx,
                "UPDATE chat_message_queue SET state='delivered', body='', image='' "
                "WHERE session_key=? AND id=? AND state='pending'",
                dbArgs(session, selected[i].id)));
  }
  return tx.commit();
}

// Copies the conversation's preferences and history to a new key, then moves the queued message
// there. The message leaves the source queue and keeps its id.
Result<std::string> forkQueuedMessage(const std::string& session, const std::string& id) {
  if (isSessionMessageID(id))
    return fail("Messages from other conversations cannot be forked from the queue");
  auto row = TRY(readQueuedMessage(session, id));
  // An early refusal before anything is copied. The move below tests the state again, since it can
  // change in between.
  if (row.state != "pending") return fail("message is already being processed");
  const std::string forkKey = "webui:fork-" + queueID();
  const Context ctx = Context::background();
  TRY(copySessionPrefs(session, forkKey));
  TRY(forkConversationRows(ctx, session, forkKey, 0));
  if (const auto hooks = apiHooks().load(); hooks->titleFork) hooks->titleFork(session, forkKey);

  auto db = TRY(queueDB());
  auto tx = TRY(db->begin(ctx));
  // Only the verbose setting is carried over, or 0 when the source has no state row. A pause of
  // the source conversation is not copied to the fork.
  TRY(tx.exec(ctx,
              "INSERT INTO chat_queue_state (session_key, verbose) "
              "VALUES (?, COALESCE((SELECT verbose FROM chat_queue_state WHERE session_key=?), 0))",
              dbArgs(forkKey, session)));
  // The mode goes back to next, so a message marked as steer starts as an ordinary message in the
  // fork. Its held flag is not touched.
  auto moved = TRY(tx.exec(ctx,
                           "UPDATE chat_message_queue SET session_key=?, mode='next' "
                           "WHERE session_key=? AND id=? AND state='pending'",
                           dbArgs(forkKey, session, id)));
  // Taken by a turn since the read: the fork would start empty-handed.
  if (moved.rowsAffected != 1) return fail("message is already being processed");
  TRY(tx.commit());
  return forkKey;
}

void uiHandleMessageQueue(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") return handleQueuePOST(w, r);
  if (r.method != "GET") return jsonError(w, 405, "method not allowed");
  std::string session = r.query("session_key");
  if (session.empty()) session = kDefaultSession;
  respondListing(w, session);
}

void uiHandleMessageQueueImage(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return plainText(w, 405, "method not allowed\n");
  auto index = chatImageIndex(r);
  auto row = readQueuedMessage(r.query("session_key"), r.query("id"));
  // Why an image is missing is never told.
  if (!index || !row || *index >= static_cast<std::int64_t>(row->images.size()))
    return plainText(w, 404, "404 page not found\n");
  const ImageData& image = row->images[static_cast<std::size_t>(*index)];
  // Decoded before any header is set, so data that does not decode can still be answered with a
  // 404.
  auto bytes = base64Decode(image.data);
  if (!bytes) return plainText(w, 404, "404 page not found\n");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Type", image.mediaType);
  w.writeHeader(200);
  (void)w.write(*bytes);  // the status is out; nothing to add if the client left
}

// Both handlers are registered through the guard; a new queue route has to be wrapped in the same
// way to get its checks.
void registerQueueWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/message-queue", wrap(uiHandleMessageQueue));
  mux.handle("/ui/api/message-queue-image", wrap(uiHandleMessageQueueImage));
}

}  // namespace kelto

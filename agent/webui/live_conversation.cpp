// Steering a running turn, forking a conversation and the context meter.
#include "webui/live_conversation.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/codex_levels.hpp"
#include "cli_engines/engine_choice.hpp"
#include "cli_engines/engine_labels.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/store.hpp"
#include "models/model_catalog.hpp"
#include "projects/project_store.hpp"
#include "session/chat_images.hpp"
#include "session/session_prefs.hpp"
#include "turns/compaction_status.hpp"
#include "turns/ids.hpp"
#include "turns/message_queue.hpp"
#include "turns/model_history.hpp"
#include "turns/queue_api.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_control.hpp"
#include "voice/title_text.hpp"
#include "webui/history_archive.hpp"
#include "webui/webui_guard.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

constexpr std::string_view kDefaultSession = "webui:local";
// This is 30 MiB (30 × 1024 × 1024), because an inject body can carry images inside its JSON; a
// fork body holds just a key and a row id.
constexpr size_t kInjectBodyLimit = 31457280;
constexpr size_t kForkBodyLimit = 4096;
constexpr size_t kMaxQueueIDBytes = 128;
// Caps the title before its suffix is added, so a finished title can be longer: 60 runes plus "
// Fork (2)" make 69.
constexpr size_t kMaxForkTitleRunes = 60;

// What a client posts to steer a turn. A lone image and a list of images are both accepted, and
// uiHandleInject merges them into one set before anything is queued.
struct InjectRequest {
  std::string session;
  std::string message;
  std::string id;
  std::optional<ImageData> image;
  ImageAttachments images;
};

Result<InjectRequest> decodeInjectRequest(http::Request& r) {
  auto body = TRY(r.readBody(kInjectBodyLimit));
  auto first = TRY(parseFirstJSONValue(body));
  const json& j = first.value;
  InjectRequest req;
  // A body of literal null counts as a request with no fields set. The handler then refuses it for
  // having neither text nor images.
  if (j.is_null()) return req;
  if (!j.is_object()) return fail("not an object");
  constexpr KeyMatch fold = KeyMatch::kFoldCase;
  TRY(readField(j, "session_key", req.session, fold));
  TRY(readField(j, "message", req.message, fold));
  TRY(readField(j, "id", req.id, fold));
  // Unlike the text fields above, the two image keys must match in exact case. A null "image"
  // counts as absent, while "images" goes to its decoder even when it is null.
  if (auto it = j.find("image"); it != j.end() && !it->is_null()) req.image = TRY(imageDataFromJSON(*it));
  if (auto it = j.find("images"); it != j.end()) req.images = TRY(imageAttachmentsFromJSON(*it));
  return req;
}

// Keys of forks being written; their rows may not exist yet.
struct ForkKeys {
  std::mutex mu;
  // reserveForkKey adds a key here and the ForkKey destructor takes it out, both under mu.
  std::unordered_set<std::string> held;
};

ForkKeys& forkKeys() {
  static auto* k = new ForkKeys();  // never destroyed: request threads may outlive main
  return *k;
}

// Digits come out lowest first, so each goes to the front: 36 gives "0" and then "1", which reads
// "10", and 1295 gives "zz". Zero and negative values all become "0".
std::string base36(std::int64_t v) {
  if (v <= 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

// Looks in both tables, since a fork's title is written to session_meta before its conversation
// rows are copied. A failed query is returned as an error and is not taken to mean that the key is
// free.
Result<bool> sessionKeyStored(const Context& ctx, Database& db, const std::string& key) {
  std::int64_t found = 0;
  TRY(db.queryRow(ctx,
                  "SELECT EXISTS(SELECT 1 FROM conversations WHERE session_key=?) OR "
                  "EXISTS(SELECT 1 FROM session_meta WHERE session_key=?)",
                  dbArgs(key, key), found));
  return found != 0;
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Takes the oldest user row that has no tool_use_id; user rows that carry one are passed over. No
// such row and a failed query both give an empty text, which leaves forkTitle without a title.
std::string firstUserText(const Context& ctx, Database& db, const std::string& source) {
  std::string content;
  if (!db.queryRow(ctx,
                   "SELECT content FROM conversations WHERE session_key=? AND role='user' AND "
                   "COALESCE(tool_use_id,'')='' ORDER BY id LIMIT 1",
                   dbArgs(source), content))
    return "";
  return content;
}

// The prefix is escaped so that a % or _ in a title matches only itself. If the query fails the
// set is empty, and forkTitle settles for the plain " Fork" name.
std::set<std::string> titlesLike(const Context& ctx, Database& db, const std::string& prefix) {
  std::set<std::string> out;
  auto rows = db.query(ctx, "SELECT title FROM session_meta WHERE title LIKE ? ESCAPE '\\'",
                       dbArgs(escapeLike(prefix) + "%"));
  if (!rows) return out;
  while (rows->next()) {
    std::optional<std::string> title;
    if (rows->scan(title) && title) out.insert(*title);
  }
  return out;
}

// The fork's title; failure is ignored, as a fork without a title is still a fork.
void storeForkTitle(const Context& ctx, Database& db, const std::string& key, const std::string& title) {
  // On a row that already exists only the title changes; the archived value of 0 applies to a
  // newly inserted row.
  auto r = db.exec(ctx,
                   "INSERT INTO session_meta(session_key, archived, title) VALUES(?,0,?) "
                   "ON CONFLICT(session_key) DO UPDATE SET title=excluded.title",
                   dbArgs(key, title));
  if (!r) KLOG("[webui] fork title of {} not saved: {}", key, r.error());
}

}  // namespace

ForkKey::~ForkKey() {
  // A moved-from ForkKey has an empty key, so just the last owner releases the hold. Returning
  // before the lock also matters to reserveForkKey, which destroys such an emptied object while it
  // holds the same mutex.
  if (key_.empty()) return;
  std::lock_guard lk(forkKeys().mu);
  forkKeys().held.erase(key_);
}

Result<ForkKey> reserveForkKey(const Context& ctx, std::int64_t millis) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  auto& keys = forkKeys();
  // The check and the hold happen under one lock, so a second fork sees the first one's key.
  std::lock_guard lk(keys.mu);
  // Steps one millisecond at a time until a key is free: if "webui:fork-10" (36) is taken,
  // "webui:fork-11" (37) is tried next. A database error ends the search.
  for (;; ++millis) {
    std::string key = "webui:fork-" + base36(millis);
    if (keys.held.contains(key)) continue;
    if (TRY(sessionKeyStored(ctx, *db, key))) continue;
    // The set gets its own copy because the string is moved into the ForkKey on the next line.
    // From here until that ForkKey is destroyed, no other call can pick this key.
    keys.held.insert(key);
    return ForkKey(std::move(key));
  }
}

std::string forkTitle(const Context& ctx, const std::string& source) {
  auto db = agentDB();
  if (!db) return "";
  std::optional<std::string> stored;
  (void)db->queryRow(ctx, "SELECT title FROM session_meta WHERE session_key=?", dbArgs(source), stored);
  std::string base(trimSpace(stored.value_or("")));
  if (base.empty()) base = titleFromText(firstUserText(ctx, *db, source));
  // A fork of a fork is named after the original, not "T Fork Fork".
  static const RE2 kForkSuffix(R"(\s+Fork(\s+\(\d+\))?$)");
  // Strips one trailing suffix, numbered or not, so "Plan Fork (2)" becomes "Plan". A title that
  // is just "Fork" stays, as the pattern needs whitespace before the word.
  RE2::Replace(&base, kForkSuffix, "");
  base = std::string(trimSpace(base));
  if (base.empty()) return "";
  // The cut comes before the lookup below, so that the names compared are the ones that would
  // really be stored.
  if (runeCount(base) > kMaxForkTitleRunes)
    base = std::string(trimSpace(truncateRunes(base, kMaxForkTitleRunes)));
  // One prefix query brings back the plain and the numbered forks together, so the loop needs no
  // further database calls. With "Plan Fork" and "Plan Fork (1)" taken, the result is "Plan Fork
  // (2)".
  const auto taken = titlesLike(ctx, *db, base + " Fork");
  std::string candidate = base + " Fork";
  for (int n = 1; taken.contains(candidate); ++n) candidate = fmt::format("{} Fork ({})", base, n);
  return candidate;
}

void uiHandleInject(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  if (!geminiLivePOST(w, r)) return;
  auto req = decodeInjectRequest(r);
  // The id is measured in bytes, and one that is too long gets the same answer as a body that
  // can't be decoded.
  if (!req || req->id.size() > kMaxQueueIDBytes) return jsonError(w, 400, "invalid injection request");
  if (req->session.empty()) req->session = kDefaultSession;
  auto images = combineChatImages(req->image, req->images);
  if (!images) return jsonError(w, 400, images.error().text());
  const std::string message(trimSpace(req->message));
  if (message.empty() && images->empty()) return jsonError(w, 400, "message is required");
  // Steering reaches the model as a chat message does, so it passes the same lock.
  if (auto notice = lockGateNotice(req->session, message))
    return jsonResponse(w, 200, json{{"handled", true}, {"notice", *notice}});
  // With no running turn nothing is queued, and the client learns this from a 200 with active
  // false, not from an error status. The lock gate has already run, so a message it handles is
  // answered even when the conversation is idle.
  if (!isTurnActive(req->session)) return jsonResponse(w, 200, json{{"active", false}, {"queued", 0}});
  // The id is sent back in the answer, so a client that gave none still learns which queue entry
  // is its own.
  const std::string id = req->id.empty() ? queueID() : req->id;
  if (auto st = enqueueMessage(req->session, id, message, *images, "steer", std::string(kQueueOriginWebUI));
      !st)
    return jsonError(w, 400, st.error().text());
  jsonResponse(w, 200, json{{"active", true}, {"id", id}});
}

void uiHandleFork(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  if (!geminiLivePOST(w, r)) return;
  std::string source;
  std::int64_t upTo = 0;
  // Undecodable bodies and fields fork what they can: the whole default conversation at worst.
  if (auto body = r.readBody(kForkBodyLimit)) {
    if (auto first = parseFirstJSONValue(*body); first && first->value.is_object()) {
      // A field that fails to decode is reset, so that nothing half-read is used. An upTo of 0
      // sets no row limit.
      if (!readField(first->value, "session_key", source, KeyMatch::kFoldCase)) source.clear();
      if (!readField(first->value, "up_to_id", upTo, KeyMatch::kFoldCase)) upTo = 0;
    }
  }
  if (source.empty()) source = kDefaultSession;
  if (!agentDB()) return jsonError(w, 500, "history database unavailable");
  const Context& ctx = r.ctx();
  // The reservation lives until the handler returns, which covers the writes of prefs, title and
  // rows, and it is also released on each error return.
  auto key = reserveForkKey(ctx, nowMillis());
  if (!key) return jsonError(w, 500, key.error().text());
  // This refers to the string inside key, so key must not be moved from while target is in use.
  const std::string& target = key->key();
  if (auto st = copySessionPrefs(source, target); !st) return jsonError(w, 500, st.error().text());
  const std::string title = forkTitle(ctx, source);
  if (!title.empty()) {
    if (auto db = agentDB()) storeForkTitle(ctx, *db, target, title);
  }
  auto copied = forkConversationRows(ctx, source, target, upTo);
  if (!copied) return jsonError(w, 500, copied.error().text());
  KLOG("[webui] forked {} → {} {} ({} rows{})", source, target, quote(title), *copied,
       upTo > 0 ? fmt::format(", up to id {}", upTo) : std::string());
  jsonResponse(
      w, 200,
      json{{"ok", true}, {"session", target}, {"copied", *copied}, {"from", source}, {"title", title}});
}

void uiHandleContext(http::ResponseWriter& w, http::Request& r) {
  std::string key = r.query("session");
  if (key.empty()) key = kDefaultSession;
  const Context& ctx = r.ctx();
  auto [lastIn, lastOut] = lastTurnUsage(key);
  const int window = sessionContextWindow(key);
  // Usage beyond the window belongs to an earlier, larger model.
  if (window > 0 && window < lastIn) lastIn = lastOut = 0;
  std::string model = sessionCLIModel(key);
  CatalogLevels levels = catalogLevelsFor(model);
  // A session on the codex engine whose model maps to no CLI engine is shown as "codex-cli", with
  // that engine's levels. This must happen before the answer is built, because the window source,
  // the effective model and the engine label all use the replaced name.
  if (sessionCLIEngine(key) == "codex-cli" && cliEngineForModel(model).empty()) {
    levels = codexReasoningLevels("codex-cli");
    model = "codex-cli";
  }
  const ContextUsage usage = contextUsageEstimate(ctx, key);
  const CompactionStatus c = compactionStatusWith(ctx, key);
  const PromptInfo prompt = effectivePromptInfo(key);
  json levelList = reasoningLevelsJSON(levels.levels);
  // Clients get an empty array, not null, when the model has no reasoning levels.
  if (levelList.is_null()) levelList = json::array();
  json out{
      {"session", key},
      {"model", model},
      {"window", window},
      {"window_source", contextWindowSource(model)},
      {"used_estimate", usage.tokens},
      {"usage_source", usage.source},
      {"calibration", tokenCalibrationFor(key)},
      {"history_estimate", estimateHistoryTokens(ctx, key)},
      {"compaction", json(toJSON(c))},
      {"overhead_estimate", sessionSystemOverhead(key)},
      {"messages", countMessages(ctx, key)},
      {"last_in", lastIn},
      {"last_out", lastOut},
      {"prefs", sessionPrefsJSON(getSessionPrefs(key))},
      {"prompt", {{"id", prompt.id}, {"name", prompt.name}}},
      {"effective",
       {{"model", model},
        {"effort", effectiveEffort(key)},
        {"permission_gate", effectivePermissionGate(key)}}},
      {"levels", std::move(levelList)},
      {"reasoning_default", levels.defaultLevel},
      {"engine", modelLabelFor(model)},
  };
  jsonResponse(w, 200, out);
}

void registerLiveConversationRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/inject", wrap(uiHandleInject));
  mux.handle("/ui/api/fork", wrap(uiHandleFork));
  mux.handle("/ui/api/context", wrap(uiHandleContext));
}

}  // namespace kelto

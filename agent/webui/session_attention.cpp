// Attention states, read receipts and the sidebar view.
#include "webui/session_attention.hpp"

#include <set>
#include <utility>

#include "base/http_common.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "models/content_text.hpp"
#include "session/ask_user.hpp"
#include "turns/permission_gate.hpp"
#include "webui/history_view.hpp"
#include "webui/internal/history_rows.hpp"
#include "webui/internal/session_stamps.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

constexpr size_t kMaxAttentionKeys = 128;
constexpr size_t kSidebarBodyLimit = 1024;
constexpr std::string_view kSidebarSetting = "webui_sidebar_view";
constexpr std::string_view kInvalidView = "Invalid sidebar grouping, sort or direction";

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

DBArgs keyArgs(const std::vector<std::string>& keys) {
  DBArgs args;
  args.reserve(keys.size());
  for (const auto& k : keys) args.emplace_back(k);
  return args;
}

struct Candidate {
  std::int64_t id = 0;
  std::string content{};
  bool dismissed = false;
  std::string imagePath{};
};

struct ConversationRead {
  Candidate newest{};
  std::int64_t readMark = 0;
  std::int64_t newestUser = 0;
};

// The newest visible answer older than `before`, its content flattened; none when nothing older
// is visible.
Result<std::optional<Candidate>> olderVisibleAnswer(const Context& ctx, Database& db, const std::string& key,
                                                    std::int64_t before) {
  DBRows rows = TRY(db.query(ctx,
                             "SELECT id, content, COALESCE(question_dismissed,0), COALESCE(image_path,'') "
                             "FROM conversations WHERE session_key=? AND id<? AND " +
                                 std::string(kAttentionCandidateSQL) + " ORDER BY id DESC",
                             dbArgs(key, before)));
  while (rows.next()) {
    Candidate c;
    TRY(rows.scan(c.id, c.content, c.dismissed, c.imagePath));
    if (auto v = visibleAttentionMessage(c.content, c.imagePath); v.visible) {
      (void)rows.close();  // the answer is found; closing early only returns the connection
      c.content = std::move(v.text);
      return std::optional<Candidate>(std::move(c));
    }
  }
  TRY(rows.err());
  return std::optional<Candidate>();
}

// `answer.content` is the flattened text.
bool asksUser(const Context& ctx, const std::string& key, const Candidate& answer) {
  std::string text = answer.content;
  restorePermissionQuestion(ctx, key, answer.id, "assistant", text);
  return pwParseAskUser(text).has_value();
}

bool allowedView(const SidebarView& v) {
  auto in = [](const std::string& s, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
      if (s == a) return true;
    return false;
  };
  return in(v.grouping, {"project", "day", "none"}) && in(v.sort, {"updated", "created", "name"}) &&
         in(v.direction, {"asc", "desc"});
}

}  // namespace

OJson sessionAttentionJSON(const SessionAttention& a) {
  return OJson{{"latest_message_id", a.messageID},
               {"read_message_id", a.readID},
               {"unread", a.unread},
               {"waiting_for_input", a.waiting}};
}

VisibleAnswer visibleAttentionMessage(std::string_view content, std::string_view imagePath) {
  VisibleAnswer out;
  out.text = uiFlatten(content).text;
  out.visible = !trimSpace(out.text).empty() || !imagePath.empty();
  return out;
}

Result<std::map<std::string, SessionAttention>> sessionAttentionStates(const Context& ctx,
                                                                       const std::vector<std::string>& keys) {
  std::map<std::string, SessionAttention> out;
  for (const auto& k : keys) out.try_emplace(k);
  auto db = agentDB();
  if (!db || out.empty()) return out;

  std::vector<std::string> distinct;
  distinct.reserve(out.size());
  for (const auto& [k, _] : out) distinct.push_back(k);
  const std::string in = placeholders(distinct.size());
  const DBArgs args = keyArgs(distinct);

  // Each conversation's newest answer and user row are found walking its index back from the
  // newest row, which stops after a row or two; a grouped MAX would visit every row.
  std::string values;
  for (size_t i = 0; i < distinct.size(); ++i) values += i ? ",(?)" : "(?)";
  std::map<std::string, ConversationRead> reads;
  {
    DBRows rows = TRY(db->query(
        ctx,
        "WITH keys(k) AS (VALUES " + values +
            "), heads AS (SELECT k, "
            "(SELECT id FROM conversations WHERE session_key=keys.k AND " +
            std::string(kAttentionCandidateSQL) +
            " ORDER BY id DESC LIMIT 1) AS answer, "
            "(SELECT id FROM conversations WHERE session_key=keys.k AND role='user' ORDER BY id DESC LIMIT "
            "1) "
            "AS asked FROM keys) "
            "SELECT h.k, c.id, c.content, COALESCE(c.question_dismissed,0), COALESCE(c.image_path,''), "
            "COALESCE(h.asked,0), COALESCE(m.last_read_message_id,0) FROM heads h "
            "JOIN conversations c ON c.id=h.answer LEFT JOIN session_meta m ON m.session_key=h.k",
        args));
    while (rows.next()) {
      std::string key;
      ConversationRead read;
      Candidate& c = read.newest;
      TRY(rows.scan(key, c.id, c.content, c.dismissed, c.imagePath, read.newestUser, read.readMark));
      reads[key] = std::move(read);
    }
    TRY(rows.err());
  }

  for (auto& [key, read] : reads) {
    SessionAttention& a = out[key];
    std::optional<Candidate> answer;
    if (auto v = visibleAttentionMessage(read.newest.content, read.newest.imagePath); v.visible) {
      read.newest.content = std::move(v.text);
      answer = std::move(read.newest);
    } else {
      answer = TRY(olderVisibleAnswer(ctx, *db, key, read.newest.id));
    }
    a.readID = read.readMark;
    if (!answer) continue;
    a.messageID = answer->id;
    a.unread = read.readMark < answer->id;
    a.waiting = read.newestUser < answer->id && !answer->dismissed && asksUser(ctx, key, *answer);
  }

  // A pending card waits for the user whatever the transcript says.
  DBRows rows =
      TRY(db->query(ctx,
                    "SELECT DISTINCT session_key FROM tool_round_requests WHERE status='pending' AND "
                    "session_key IN (" +
                        in + ")",
                    args));
  while (rows.next()) {
    std::string key;
    TRY(rows.scan(key));
    out[key].waiting = true;
  }
  TRY(rows.err());
  return out;
}

Status markSessionMessageRead(const Context& ctx, const std::string& sessionKey, std::int64_t messageID) {
  // Never while the conversation is being removed.
  auto gate = sessionWriteGate().read();
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  // One statement: the row must qualify, and the stored mark only grows.
  auto done = TRY(db->exec(ctx,
                           "INSERT INTO session_meta (session_key, last_read_message_id, created_at) "
                           "SELECT c.session_key, c.id, " +
                               earliestSessionStampSQL("c.session_key") +
                               " FROM conversations c WHERE c.id=? AND c.session_key=? AND " +
                               std::string(kAttentionCandidateSQL) +
                               " ON CONFLICT(session_key) DO UPDATE SET last_read_message_id="
                               "MAX(session_meta.last_read_message_id, excluded.last_read_message_id)",
                           dbArgs(messageID, sessionKey)));
  if (done.rowsAffected == 0) return fail(errNoRows());
  return {};
}

OJson sidebarViewJSON(const SidebarView& v) {
  return OJson{{"grouping", v.grouping}, {"sort", v.sort}, {"direction", v.direction}};
}

Result<SidebarView> parseSidebarView(std::string_view text, bool strict) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return fail(std::string(kInvalidView));
  if (strict) TRY(rejectUnknownKeys(*j, {"grouping", "sort", "direction"}));
  SidebarView v{.grouping = "", .sort = "", .direction = ""};
  TRY(readField(*j, "grouping", v.grouping, KeyMatch::kFoldCase));
  TRY(readField(*j, "sort", v.sort, KeyMatch::kFoldCase));
  TRY(readField(*j, "direction", v.direction, KeyMatch::kFoldCase));
  if (!allowedView(v)) return fail(std::string(kInvalidView));
  return v;
}

SidebarView uiSidebarView() {
  auto v = parseSidebarView(getSetting(Context::background(), kSidebarSetting), false);
  return v ? *v : SidebarView{};
}

void uiHandleSessionAttention(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.method != "GET") {
    w.header().set("Allow", "GET");
    return jsonError(w, 405, "Method not allowed");
  }
  std::vector<std::string> keys;
  for (auto& [name, value] : http::parseQuery(r.rawQuery)) {
    if (name != "session") continue;
    if (keys.size() == kMaxAttentionKeys) return jsonError(w, 400, "Too many conversations");
    keys.push_back(std::move(value));
  }
  auto states = sessionAttentionStates(r.ctx(), keys);
  if (!states) return jsonError(w, 500, "Could not load conversation attention");
  OJson sessions = OJson::object();
  for (const auto& [key, a] : *states) sessions[key] = sessionAttentionJSON(a);
  jsonResponse(w, 200, OJson{{"sessions", std::move(sessions)}});
}

void uiHandleSessionRead(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    return jsonError(w, 405, "Method not allowed");
  }
  if (!geminiLivePOST(w, r)) return;
  constexpr std::string_view kRequired = "A conversation and displayed message ID are required";
  auto ref = readSessionMessageRef(r);
  if (!ref) return jsonError(w, 400, kRequired);
  if (auto st = markSessionMessageRead(r.ctx(), ref->sessionKey, ref->messageID); !st) {
    if (errorIs(st.error(), errNoRows())) return jsonError(w, 404, "Message not found in this conversation");
    return jsonError(w, 500, "Could not save read state");
  }
  jsonResponse(w, 200, OJson{{"read_message_id", ref->messageID}});
}

void uiHandleSidebarView(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return jsonResponse(w, 200, sidebarViewJSON(uiSidebarView()));
  if (r.method != "POST") {
    w.header().set("Allow", "GET, POST");
    return jsonError(w, 405, "Method not allowed");
  }
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kSidebarBodyLimit);
  if (!body) return jsonError(w, 400, kInvalidView);
  auto view = parseSidebarView(*body, true);
  if (!view) return jsonError(w, 400, kInvalidView);
  auto db = agentDB();
  if (!db) return jsonError(w, 503, "Database unavailable");
  if (!db->exec(r.ctx(),
                "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
                "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at",
                dbArgs(kSidebarSetting, sidebarViewJSON(*view).dump())))
    return jsonError(w, 500, "Could not save sidebar preferences");
  jsonResponse(w, 200, sidebarViewJSON(uiSidebarView()));
}

void registerAttentionWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/session-attention", wrap(uiHandleSessionAttention));
  mux.handle("/ui/api/session-read", wrap(uiHandleSessionRead));
  mux.handle("/ui/api/sidebar-view", wrap(uiHandleSidebarView));
}

}  // namespace kelto

// The plain text search over live and archived messages, its excerpts, and the archive's
// statistics and purge on the same route.
#include <cstdint>
#include <map>
#include <span>
#include <utf8proc.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "projects/project_store.hpp"
#include "webui/history_archive.hpp"
#include "webui/smart_search.hpp"
#include "webui/webui_guard.hpp"
#include "webui/webui_schema.hpp"

namespace kelto {
namespace {

using Json = nlohmann::json;

constexpr size_t kActionBodyLimit = 4096;
constexpr std::int64_t kDefaultLimit = 60;
constexpr std::int64_t kMaxLimit = 200;
constexpr size_t kHitTextRunes = 4000;
constexpr int kRunesBefore = 90;
constexpr int kRunesAfter = 130;

bool continuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t runeStartAtOrBefore(std::string_view s, size_t pos) {
  while (pos > 0 && pos < s.size() && continuationByte(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

size_t previousRuneStart(std::string_view s, size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && continuationByte(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

std::string cutHitText(const std::string& content) {
  if (content.size() <= kHitTextRunes) return content;  // bytes bound runes
  std::string cut = truncateRunes(content, kHitTextRunes);
  return cut.size() == content.size() ? content : cut + "…";
}

void handlePurge(http::ResponseWriter& w, http::Request& r) {
  std::string action;
  auto decoded = parseFirstJSONValue(readBodyPrefix(r, kActionBodyLimit));
  if (!decoded || !decoded->value.is_object() ||
      !readField(decoded->value, "action", action, KeyMatch::kFoldCase) || action != "purge") {
    return jsonError(w, 400, "action must be purge");
  }
  auto purged = purgeArchive();
  if (!purged) return jsonError(w, 500, purged.error().text());
  jsonResponse(w, 200,
               Json{{"purged", *purged},
                    {"deleted_count", 0},
                    {"retention_days", effectiveArchiveRetention(config()->archiveRetentionDays)}});
}

std::int64_t searchLimit(const std::string& text) {
  auto n = parseInt(text);
  return n && *n >= 1 && *n <= kMaxLimit ? *n : kDefaultLimit;
}

struct SearchScope {
  std::string condition;  // "" or " AND ..."
  DBArgs args;
};

SearchScope searchScope(const std::string& scope, const std::string& session, const std::string& projectID) {
  if (scope == "project")
    return {" AND session_key IN (SELECT session_key FROM session_meta WHERE project_id=?)",
            dbArgs(projectID)};
  if (scope == "all" || session.empty()) return {};
  return {" AND session_key=?", dbArgs(session)};
}

struct SearchRow {
  std::int64_t id = 0;
  std::string session, title, role, deletedAt, reason, content;
  std::optional<std::string> createdAt;
};

// The stored titles of the conversations of untitled hits, read in one query; a conversation
// whose title cannot be read stays untitled.
std::map<std::string, std::string> liveTitles(const Context& ctx, Database& db,
                                              const std::vector<SearchRow>& hits) {
  std::map<std::string, std::string> titles;
  DBArgs keys;
  std::string marks;
  for (const SearchRow& row : hits) {
    if (!row.title.empty() || !titles.try_emplace(row.session).second) continue;
    keys.push_back(row.session);
    marks += marks.empty() ? "?" : ",?";
  }
  if (keys.empty()) return titles;
  auto rows = db.query(
      ctx, "SELECT session_key, COALESCE(title, '') FROM session_meta WHERE session_key IN (" + marks + ")",
      keys);
  if (!rows) return titles;
  while (rows->next()) {
    std::string key, title;
    if (rows->scan(key, title)) titles[key] = std::move(title);
  }
  return titles;
}

void handleSearch(http::ResponseWriter& w, http::Request& r) {
  const std::string query(trimSpace(r.query("q")));
  const std::string scope = r.query("scope");
  const std::string session = r.query("session");
  const std::string projectID(trimSpace(r.query("project_id")));
  if (scope == "project") {
    if (projectID.empty()) return jsonError(w, 400, "project_id is required for project search");
    if (!getProject(projectID)) return jsonError(w, 404, "project not found");
  }
  const std::int64_t limit = searchLimit(r.query("limit"));
  auto db = agentDB();
  if (!db || runeCount(query) < 2)
    return jsonResponse(w, 200, Json{{"results", Json::array()}, {"query", query}});

  ensureArchiveTable(*db);
  // GCC 12 bug 105329: a false -Wrestrict on a one-character literal + a string temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const std::string pattern = "%" + escapeLike(query) + "%";
#pragma GCC diagnostic pop
  const SearchScope where = searchScope(scope, session, projectID);
  // SQLite's LIKE already ignores ASCII case, as its lower() does, at half the cost; PostgreSQL's
  // LIKE does not.
  const std::string match = std::string(" WHERE role IN ('user','assistant') AND ") +
                            (db->isPostgres() ? "lower(content) LIKE lower(?)" : "content LIKE ?") +
                            " ESCAPE '\\'" + where.condition;
  DBArgs args = dbArgs(pattern);
  args.insert(args.end(), where.args.begin(), where.args.end());
  args.push_back(pattern);
  args.insert(args.end(), where.args.begin(), where.args.end());
  args.push_back(limit);

  const Context& ctx = r.ctx();
  auto rows = db->query(
      ctx,
      "SELECT id, session_key, '' AS title, role, created_at, '' AS deleted_at, '' AS reason, content "
      "FROM conversations" +
          match +
          " UNION ALL "
          "SELECT id, session_key, session_title, role, created_at, deleted_at, reason, content "
          "FROM conversations_deleted" +
          match + " ORDER BY id DESC LIMIT ?",
      args);
  if (!rows) return jsonError(w, 500, rows.error().text());

  std::vector<SearchRow> found;
  while (rows->next()) {
    SearchRow row;
    if (!rows->scan(row.id, row.session, row.title, row.role, row.createdAt, row.deletedAt, row.reason,
                    row.content))
      continue;
    found.push_back(std::move(row));
  }
  if (auto st = rows->err(); !st) return jsonError(w, 500, st.error().text());

  const std::map<std::string, std::string> titles = liveTitles(ctx, *db, found);
  Json results = Json::array();
  for (SearchRow& row : found) {
    if (row.title.empty()) {
      if (auto it = titles.find(row.session); it != titles.end()) row.title = it->second;
    }
    Json hit = {{"id", row.id},
                {"session", row.session},
                {"title", row.title},
                {"role", row.role},
                {"created_at", row.createdAt.value_or("")},
                {"snippet", snippetAround(row.content, query)},
                {"text", cutHitText(row.content)}};
    if (!row.deletedAt.empty()) hit["deleted_at"] = row.deletedAt;
    if (!row.reason.empty()) hit["reason"] = row.reason;
    results.push_back(std::move(hit));
  }
  jsonResponse(w, 200, Json{{"results", std::move(results)}, {"query", query}, {"scope", scope}});
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    i += d.size;
  }
  return out;
}

std::string snippetAround(std::string_view text, std::string_view query) {
  size_t pos = lowerText(text).find(lowerText(query));
  if (pos == std::string::npos) pos = 0;
  pos = std::min(pos, text.size());

  size_t start = runeStartAtOrBefore(text, pos);
  for (int i = 0; i < kRunesBefore && start > 0; ++i) start = previousRuneStart(text, start);

  size_t end = std::min(pos + query.size(), text.size());
  for (int i = 0; i < kRunesAfter && end < text.size(); ++i) end += decodeRune(text, end).size;
  while (end < text.size() && continuationByte(static_cast<unsigned char>(text[end]))) ++end;

  std::string out = join(fields(text.substr(start, end - start)), " ");
  if (start > 0) out = "…" + out;
  if (end < text.size()) out += "…";
  return out;
}

void uiHandleSearch(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") {
    if (!geminiLivePOST(w, r)) return;
    return handlePurge(w, r);
  }
  if (r.query("stats") == "1") {
    const ArchiveStats stats = archiveStats();
    return jsonResponse(w, 200,
                        Json{{"deleted_count", stats.count},
                             {"oldest", stats.oldest},
                             {"retention_days", effectiveArchiveRetention(config()->archiveRetentionDays)}});
  }
  handleSearch(w, r);
}

void registerArchiveWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/search", wrap(uiHandleSearch));
  mux.handle("/ui/api/search/smart", wrap(uiHandleSmartSearch));
}

}  // namespace kelto

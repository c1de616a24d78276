// Input history: the live user rows and the user records of the checkpoints, one query each,
// merged newest first with the live row deciding for an id both hold.
#include "webui/input_history.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "models/content_text.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;
using json = nlohmann::json;

// Counted in bytes, not characters, after the key has been trimmed.
constexpr size_t kMaxSessionBytes = 512;
constexpr std::int64_t kHistoryPage = 30;
constexpr std::string_view kBadPosition = "session and valid history position are required";
constexpr std::string_view kReadFailed = "Could not read input history";

// The common form of a live row and a checkpoint record. For an image it keeps just the fact that
// there is one.
struct HistoryCandidate {
  std::int64_t id = 0;
  std::string text{};
  bool image = false;
};

// A query parameter that, when given, must be a decimal integer of at least 0.
bool position(const http::Request& r, std::string_view name, std::int64_t& out) {
  // An absent or empty parameter leaves out untouched, so the caller's initial 0 stands.
  const std::string v = r.query(name);
  if (v.empty()) return true;
  auto n = parseInt(v);
  if (!n || *n < 0) return false;
  out = *n;
  return true;
}

// Rows with a message kind or a tool use id are excluded, which leaves the plain user messages. A
// row that does not scan fails the whole read.
Status readLive(const Context& ctx, Database& db, const std::string& key, std::int64_t before,
                std::vector<HistoryCandidate>& out) {
  std::string sql =
      "SELECT id, content, image_path FROM conversations WHERE session_key=? AND role='user' "
      "AND (message_kind IS NULL OR message_kind='') AND (tool_use_id IS NULL OR tool_use_id='')";
  DBArgs args = dbArgs(key);
  // Zero means no anchor. The bound is inclusive, so the anchor message itself stays in the list.
  if (before > 0) {
    sql += " AND id<=?";
    args.emplace_back(before);
  }
  sql += " ORDER BY id DESC";
  DBRows rows = TRY(db.query(ctx, sql, args));
  while (rows.next()) {
    HistoryCandidate c;
    std::string content;
    std::optional<std::string> image;
    TRY(rows.scan(c.id, content, image));
    c.text = uiFlatten(content).text;
    c.image = image && !image->empty();
    out.push_back(std::move(c));
  }
  return rows.err();
}

// A missing member and one that is not a string both read as "".
std::string textMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A snapshot that does not parse or is not a list fails the request, but single records of another
// role, with a kind or without an integer id are skipped. Newer checkpoints are read first, so
// after the stable sort their copy of an id precedes an older one.
Status readCheckpoints(const Context& ctx, Database& db, const std::string& key, std::int64_t before,
                       std::vector<HistoryCandidate>& out) {
  DBRows rows =
      TRY(db.query(ctx, "SELECT snapshot FROM conversation_compactions WHERE session_key=? ORDER BY id DESC",
                   dbArgs(key)));
  while (rows.next()) {
    std::string snapshot;
    TRY(rows.scan(snapshot));
    const json records = TRY(parseJSON(snapshot));
    if (!records.is_array()) return fail("checkpoint snapshot is not a list");
    for (const json& rec : records) {
      if (!rec.is_object() || textMember(rec, "role") != "user" || !textMember(rec, "kind").empty()) continue;
      auto id = rec.find("id");
      if (id == rec.end() || !id->is_number_integer()) continue;
      HistoryCandidate c{.id = id->get<std::int64_t>()};
      // The ids sit inside the JSON, so the anchor is applied here and not in the query.
      if (before > 0 && c.id > before) continue;
      c.text = textMember(rec, "text");
      c.image = !textMember(rec, "image").empty();
      out.push_back(std::move(c));
    }
  }
  return rows.err();
}

OJson historyEntryJSON(const HistoryCandidate& c) {
  OJson e{{"id", c.id}, {"text", c.text}};
  if (c.image) e["image"] = true;
  return e;
}

}  // namespace

void uiHandleInputHistory(http::ResponseWriter& w, http::Request& r) {
  // Set before the checks, so error replies carry it too.
  w.header().set("Cache-Control", "no-store");
  if (r.method != "GET") return jsonError(w, 405, "GET required");
  const std::string key(trimSpace(r.query("session")));
  std::int64_t offset = 0;
  std::int64_t before = 0;
  if (key.empty() || key.size() > kMaxSessionBytes || !position(r, "offset", offset) ||
      !position(r, "before", before))
    return jsonError(w, 400, kBadPosition);
  auto db = agentDB();
  if (!db) return jsonError(w, 503, "history database unavailable");

  std::vector<HistoryCandidate> candidates;
  if (!readLive(r.ctx(), *db, key, before, candidates) ||
      !readCheckpoints(r.ctx(), *db, key, before, candidates))
    return jsonError(w, 500, kReadFailed);
  // Newest first; the live rows were read first, so a stable sort keeps them ahead on equal ids.
  std::ranges::stable_sort(candidates,
                           [](const HistoryCandidate& a, const HistoryCandidate& b) { return a.id > b.id; });

  OJson entries = OJson::array();
  std::int64_t total = 0;
  std::int64_t anchor = before;
  std::optional<std::int64_t> lastID;
  // Sorting has put equal ids next to each other, so remembering the last id is enough to drop
  // duplicates. A blank live row therefore also hides a checkpoint copy that has text.
  for (const HistoryCandidate& c : candidates) {
    if (lastID == c.id) continue;  // the first row of an id decides, counted or not
    lastID = c.id;
    if (trimSpace(c.text).empty()) continue;
    // Without a given anchor, the newest counted message becomes it and is returned as "before".
    // If that is 50 and message 60 arrives later, a request with before=50 and offset=30 still
    // continues the same list.
    if (anchor == 0) anchor = c.id;
    // An offset of 30 takes the entries counted 30 to 59. The loop runs on past the page because
    // total must cover the whole list.
    if (total >= offset && total < offset + kHistoryPage) entries.push_back(historyEntryJSON(c));
    ++total;
  }
  jsonResponse(w, 200,
               OJson{{"session", key},
                     {"entries", std::move(entries)},
                     {"offset", offset},
                     {"total", total},
                     {"before", anchor}});
}

}  // namespace kelto

// Compaction checkpoints: the writer inside the compaction's transaction, and the reader route.
#include "webui/compaction_history.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "turns/fenced_code.hpp"
#include "webui/internal/history_rows.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

constexpr size_t kTitleChars = 110;
constexpr size_t kExcerptChars = 280;
constexpr size_t kSummaryExcerpts = 4;
// One page of a checkpoint's transcript; the page fetches the rest by sending next_offset back as
// offset.
constexpr size_t kPageMessages = 100;
constexpr int kPageEntries = 100;
constexpr size_t kMaxKeyBytes = 512;

// One checkpoint without its snapshot column, so the list route never loads transcripts.
struct Entry {
  std::int64_t id = 0;
  std::string createdAt{};
  std::string title{};
  std::string summary{};
  std::int64_t compacted = 0;
  std::int64_t messageCount = 0;
};

OJson entryJSON(const Entry& e) {
  return OJson{{"id", e.id},           {"created_at", e.createdAt}, {"title", e.title},
               {"summary", e.summary}, {"compacted", e.compacted},  {"message_count", e.messageCount}};
}

// One record that fails to decode fails the whole snapshot. Skipping it instead would shift the
// offsets by which serveCheckpoint pages.
Result<std::vector<UIMessage>> decodeSnapshot(std::string_view text) {
  nlohmann::json j = TRY(parseJSON(text));
  if (!j.is_array()) return failf("json: cannot unmarshal {} into a transcript", jsonKind(j));
  std::vector<UIMessage> out;
  out.reserve(j.size());
  for (const auto& item : j) out.push_back(TRY(uiMessageFromJSON(item)));
  return out;
}

// The query parameter as a 64-bit decimal integer; none when missing or unreadable.
std::optional<std::int64_t> intParam(const http::Request& r, std::string_view name) {
  return parseInt(r.query(name));
}

// Answers one page of a single checkpoint. The snapshot is one stored text, so each page request
// reads and decodes all of it and cuts the slice in memory.
void serveCheckpoint(http::ResponseWriter& w, http::Request& r, Database& db, const std::string& key,
                     std::string_view idText) {
  const auto id = parseInt(idText);
  if (!id || *id <= 0) return jsonError(w, 400, "invalid checkpoint");
  Entry e;
  std::string snapshot;
  // Matching session_key as well as id makes an id from another conversation answer 404, just like
  // a deleted one. The targets after dbArgs follow the column order of the SELECT.
  auto st = db.queryRow(r.ctx(),
                        "SELECT id, created_at, title, summary, compacted, message_count, snapshot "
                        "FROM conversation_compactions WHERE id=? AND session_key=?",
                        dbArgs(*id, key), e.id, e.createdAt, e.title, e.summary, e.compacted, e.messageCount,
                        snapshot);
  if (!st) {
    if (errorIs(st.error(), errNoRows())) return jsonError(w, 404, "Checkpoint is no longer available");
    return jsonError(w, 500, "Could not read saved history");
  }
  auto records = decodeSnapshot(snapshot);
  if (!records) return jsonError(w, 500, "Could not read saved history");
  const std::int64_t total = static_cast<std::int64_t>(records->size());
  // With 250 records, offset 100 sends records 100 to 199 and next_offset 200, while offset 200
  // sends the last 50 and next_offset -1. An offset of 900 is clamped to 250 and gives an empty
  // page, not an error.
  const std::int64_t offset = std::clamp<std::int64_t>(intParam(r, "offset").value_or(0), 0, total);
  const std::int64_t end = std::min<std::int64_t>(offset + kPageMessages, total);
  OJson page = OJson::array();
  for (std::int64_t i = offset; i < end; ++i) page.push_back(uiMessageJSON((*records)[i]));
  jsonResponse(
      w, 200,
      OJson{{"entry", entryJSON(e)}, {"messages", std::move(page)}, {"next_offset", end < total ? end : -1}});
}

// Lists checkpoints newest first. Pages are bounded by id rather than by a row offset, so a
// checkpoint saved between two requests does not shift the following page.
void serveList(http::ResponseWriter& w, http::Request& r, Database& db, const std::string& key) {
  const std::int64_t before = intParam(r, "before").value_or(0);
  std::string sql =
      "SELECT id, created_at, title, summary, compacted, message_count FROM conversation_compactions "
      "WHERE session_key=?";
  // Arguments are appended in the order in which their placeholders join the SQL: key, then the
  // optional before, then the limit.
  DBArgs args = dbArgs(key);
  if (before > 0) {
    sql += " AND id<?";
    args.emplace_back(before);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  // The one extra row only tells whether an older page exists; it is dropped below.
  args.emplace_back(static_cast<std::int64_t>(kPageEntries + 1));
  std::vector<Entry> entries;
  // The lambda gives TRY a Status to return into, so a failed query, scan or iteration ends in the
  // same 500.
  auto read = [&]() -> Status {
    DBRows rows = TRY(db.query(r.ctx(), sql, args));
    while (rows.next()) {
      Entry e;
      TRY(rows.scan(e.id, e.createdAt, e.title, e.summary, e.compacted, e.messageCount));
      entries.push_back(std::move(e));
    }
    return rows.err();
  };
  if (!read()) return jsonError(w, 500, "Could not read compaction history");
  std::int64_t nextBefore = 0;
  if (entries.size() > static_cast<size_t>(kPageEntries)) {
    // If 101 rows come back with ids 300 down to 200, row 200 is dropped and nextBefore becomes
    // 201, so the next page (id<201) starts at 200. On the last page it stays 0, which as a before
    // value means no bound.
    entries.resize(kPageEntries);
    nextBefore = entries.back().id;
  }
  OJson list = OJson::array();
  for (const Entry& e : entries) list.push_back(entryJSON(e));
  jsonResponse(w, 200, OJson{{"entries", std::move(list)}, {"next_before", nextBefore}});
}

}  // namespace

std::string compactionExcerpt(std::string_view text, size_t n) {
  const std::string collapsed = join(fields(stripFencedCode(text).prose), " ");
  // The limit applies to the collapsed text, so code blocks and runs of white space do not use it
  // up. The ellipsis comes on top of the n code points.
  if (runeCount(collapsed) <= n) return collapsed;
  return truncateRunes(collapsed, n) + "…";
}

Status saveCompactionHistoryTx(const Context& ctx, DBTx& tx, const std::string& sessionKey,
                               std::int64_t lastCompactedID, std::int64_t compacted) {
  std::vector<UIMessage> records;
  {
    // The enclosing block ends the row cursor's life before the INSERT runs on the same
    // transaction.
    DBRows rows = TRY(tx.query(
        ctx,
        "SELECT " + std::string(kStoredRowColumns) + " FROM conversations WHERE session_key=? ORDER BY id",
        dbArgs(sessionKey)));
    while (rows.next()) {
      StoredRow row = TRY(scanStoredRow(rows));
      // Rows for which snapshotRecord gives nothing are left out, so message_count counts the
      // saved records and not the table's rows.
      if (auto m = snapshotRecord(row)) records.push_back(std::move(*m));
    }
    TRY(rows.err());
  }

  // The loop overwrites the title at each user message, so the last one up to lastCompactedID
  // wins. Records after that id are still in the snapshot but shape neither title nor summary.
  std::string title;
  std::vector<std::string> excerpts;
  for (const UIMessage& m : records) {
    if (m.id > lastCompactedID || (m.role != "user" && m.role != "assistant")) continue;
    if (std::string e = compactionExcerpt(m.text, kExcerptChars); !e.empty())
      excerpts.push_back(std::move(e));
    // An image-only message gives an empty title; the page then shows a generic label.
    if (m.role == "user") title = compactionExcerpt(m.text, kTitleChars);
  }
  // Keeps the latest excerpts: with 7 of them first is 3 and excerpts 3 to 6 are joined. The size
  // test also prevents the unsigned subtraction from wrapping when there are fewer than four.
  const size_t first = excerpts.size() > kSummaryExcerpts ? excerpts.size() - kSummaryExcerpts : 0;
  const std::string summary =
      join({excerpts.begin() + static_cast<std::ptrdiff_t>(first), excerpts.end()}, "\n\n");

  OJson snapshot = OJson::array();
  for (const UIMessage& m : records) snapshot.push_back(uiMessageJSON(m));
  TRY(tx.exec(ctx,
              "INSERT INTO conversation_compactions "
              "(session_key, created_at, title, summary, compacted, message_count, snapshot) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              dbArgs(sessionKey, formatRFC3339(std::chrono::system_clock::now()), title, summary, compacted,
                     static_cast<std::int64_t>(records.size()), dumpJSON(snapshot))));
  return {};
}

void uiHandleCompactionHistory(http::ResponseWriter& w, http::Request& r) {
  // Set before the first return, so error answers carry it too.
  w.header().set("Cache-Control", "no-store");
  if (r.method != "GET") return jsonError(w, 405, "method not allowed");
  const std::string key(trimSpace(r.query("session_key")));
  auto db = agentDB();
  if (key.empty() || key.size() > kMaxKeyBytes || !db) return jsonError(w, 400, "session_key is required");
  // A non-empty id selects the single checkpoint, where only offset is read; without it the list
  // is served, where only before is read.
  if (const std::string id = r.query("id"); !id.empty()) return serveCheckpoint(w, r, *db, key, id);
  serveList(w, r, *db, key);
}

}  // namespace kelto

// Kept conversation rows and the published row changes that void them.
#include "core/kept_history.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/db/database.hpp"
#include "core/db/sql_tokens.hpp"
#include "core/statement_answers.hpp"

namespace kelto {
namespace {

constexpr std::size_t kLoggedChanges = 4096;
// The rows a plain turn adds to its copy of the history: the last answer, its user row, its answer.
constexpr std::size_t kTurnRowsRoom = 4;

struct Entry {
  const Database* db = nullptr;
  std::string session;
  std::int64_t lowest = 0;
  std::int64_t maxID = 0;
  std::uint64_t generation = 0;
  std::vector<Message> rows;
  std::size_t bytes = 0;
  std::uint64_t lastUse = 0;
};

struct State {
  std::mutex mu;
  std::uint64_t generation = 0;
  // Published changes, oldest first: (generation, rowid).
  std::deque<std::pair<std::uint64_t, std::int64_t>> log;
  std::uint64_t dropped = 0;  // the newest generation gone from the log
  std::unordered_map<std::int64_t, int> unpublished;
  std::vector<Entry> entries;
  std::size_t bytes = 0;
  std::uint64_t uses = 0;
  std::uint64_t hits = 0;
};

State& state() {
  static auto* s = new State;  // never destroyed: connections may close during exit
  return *s;
}

void publishLocked(State& s, const std::vector<std::int64_t>& rows) {
  ++s.generation;
  for (std::int64_t row : rows) {
    if (auto it = s.unpublished.find(row); it != s.unpublished.end() && --it->second == 0) s.unpublished.erase(it);
    if (s.log.size() == kLoggedChanges) {
      s.dropped = s.log.front().first;
      s.log.pop_front();
    }
    s.log.emplace_back(s.generation, row);
  }
}

std::size_t messageBytes(const Message& m) {
  constexpr std::size_t kInline = 15;  // what a std::string holds without an allocation
  std::size_t b = sizeof(Message);
  if (m.role.capacity() > kInline) b += m.role.capacity() + 1;
  if (const auto* text = std::get_if<std::string>(&m.content)) {
    if (text->capacity() > kInline) b += text->capacity() + 1;
  } else {
    b += 1024;  // blocks are not read from rows; counted high should one be kept
  }
  return b;
}

bool isOneOf(const SQLTokenView& t, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return isKeyword(t, w); });
}

bool isOneOf(const SQLTokenView& t, std::initializer_list<std::string_view> words) {
  return isOneOf(t, std::span<const std::string_view>(words.begin(), words.size()));
}

// The names of the row id, and the columns the history reads besides it.
constexpr std::array<std::string_view, 4> kRowIDNames = {"id", "rowid", "_rowid_", "oid"};
constexpr std::array<std::string_view, 5> kReadColumns = {"session_key", "role", "content", "message_kind",
                                                          "template_input_id"};

std::vector<SQLTokenView> tokensOf(std::string_view sql) {
  std::vector<SQLTokenView> tokens;
  SQLScanner scanner(sql);
  for (SQLTokenView t; scanner.next(t);) tokens.push_back(t);
  return tokens;
}

// A script's later statements are not looked at apart.
bool script(const std::vector<SQLTokenView>& tokens) {
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
    if (!tokens[k].quoted && tokens[k].text == ";") return true;
  }
  return false;
}

// What a lone UPDATE of conversations assigns:
// UPDATE [OR action] conversations SET column = expression, ... [FROM|WHERE|RETURNING|...]
struct ConversationUpdate {
  bool update = false;      // the statement is one
  bool readColumn = false;  // it sets a column the history reads, or a row value (read as such)
  bool moves = false;       // it sets session_key or the row id
  bool newID = false;       // it sets the row id
};

ConversationUpdate conversationUpdate(const std::vector<SQLTokenView>& tokens) {
  ConversationUpdate u;
  std::size_t i = 0;
  if (tokens.empty() || !isKeyword(tokens[i++], "UPDATE")) return u;
  if (i + 1 < tokens.size() && isKeyword(tokens[i], "OR")) i += 2;
  if (i + 1 >= tokens.size() || !isKeyword(tokens[i], "conversations") || !isKeyword(tokens[i + 1], "SET"))
    return u;
  u.update = true;
  bool expectColumn = true;
  int depth = 0;
  for (i += 2; i < tokens.size(); ++i) {
    const SQLTokenView& t = tokens[i];
    if (expectColumn) {
      if (t.quoted || t.text == "(") {
        u.readColumn = u.moves = u.newID = true;
        return u;
      }
      u.newID = u.newID || isOneOf(t, kRowIDNames);
      u.readColumn = u.readColumn || u.newID || isOneOf(t, kReadColumns);
      u.moves = u.moves || u.newID || isKeyword(t, "session_key");
      expectColumn = false;
      continue;
    }
    if (!t.quoted && t.text == "(") ++depth;
    if (!t.quoted && t.text == ")") --depth;
    if (depth != 0) continue;
    if (!t.quoted && t.text == ",") expectColumn = true;
    if (isOneOf(t, {"FROM", "WHERE", "RETURNING", "ORDER", "LIMIT"})) break;
  }
  return u;
}

HistoryWrites scanHistoryWrites(std::string_view sql) {
  HistoryWrites w;
  if (readOnlySQL(sql)) return w;
  const std::vector<SQLTokenView> tokens = tokensOf(sql);
  if (tokens.empty()) return w;
  const bool schema = isOneOf(tokens[0], {"CREATE", "DROP", "ALTER"});
  for (const SQLTokenView& t : tokens) {
    // Their rows come into the history through subqueries, and a DELETE without WHERE empties a
    // table without row changes to report.
    if (isOneOf(t, {"conversation_summaries", "session_template_runs"}) ||
        (schema && isKeyword(t, "conversations"))) {
      w.all = true;
      return w;
    }
  }
  if (script(tokens)) return w;
  const ConversationUpdate u = conversationUpdate(tokens);
  // A new row id moves the row, and its old id may not be reported.
  w.all = u.newID;
  w.updatesUnread = u.update && !u.readColumn;
  return w;
}

}  // namespace

HistoryWrites historyWritesOf(std::string_view sql) { return keptStatementAnswer<scanHistoryWrites>(sql); }

// Asked through rowTablesWritten, which keeps its answers per text.
bool movesConversationRows(std::string_view sql) {
  if (readOnlySQL(sql)) return false;
  const std::vector<SQLTokenView> tokens = tokensOf(sql);
  if (script(tokens)) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [](const SQLTokenView& t) { return isKeyword(t, "UPDATE"); }) &&
           std::any_of(tokens.begin(), tokens.end(),
                       [](const SQLTokenView& t) { return isKeyword(t, "conversations"); });
  }
  return conversationUpdate(tokens).moves;
}

void HistoryRowWatch::changed(std::int64_t rowid) {
  State& s = state();
  std::lock_guard lk(s.mu);
  ++s.unpublished[rowid];
  pending_.push_back(rowid);
}

void HistoryRowWatch::ended() {
  if (pending_.empty()) return;
  State& s = state();
  {
    std::lock_guard lk(s.mu);
    publishLocked(s, pending_);
  }
  pending_.clear();
}

void historyRowsChangedAll() {
  State& s = state();
  std::lock_guard lk(s.mu);
  publishLocked(s, {kAllHistoryRows});
}

std::uint64_t KeptHistory::generation() const {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.generation;
}

bool KeptHistory::find(const Database& db, std::string_view session, std::int64_t lowest, Copy& out) {
  State& s = state();
  std::lock_guard lk(s.mu);
  for (Entry& e : s.entries) {
    if (e.db != &db || e.session != session) continue;
    if (e.lowest != lowest) return false;
    e.lastUse = ++s.uses;
    // Room for the rows a turn adds (those written since, its answer), so that they do not move
    // a long conversation's every row to a new buffer.
    out.rows.clear();
    out.rows.reserve(e.rows.size() + kTurnRowsRoom);
    out.rows.insert(out.rows.end(), e.rows.begin(), e.rows.end());
    out.maxID = e.maxID;
    out.generation = e.generation;
    return true;
  }
  return false;
}

bool KeptHistory::unchanged(std::uint64_t since, std::int64_t lowest, std::int64_t maxID) const {
  const auto touches = [&](std::int64_t row) { return row == kAllHistoryRows || (row >= lowest && row <= maxID); };
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.dropped > since) return false;  // changes after `since` may have left the log
  for (auto it = s.log.rbegin(); it != s.log.rend() && it->first > since; ++it) {
    if (touches(it->second)) return false;
  }
  return std::none_of(s.unpublished.begin(), s.unpublished.end(), [&](const auto& p) { return touches(p.first); });
}

void KeptHistory::keep(const Database& db, const std::string& session, std::int64_t lowest,
                       const std::vector<Message>& rows, std::int64_t maxID, std::uint64_t generation) {
  std::size_t bytes = sizeof(Entry) + session.size();
  for (const Message& m : rows) bytes += messageBytes(m);
  State& s = state();
  std::lock_guard lk(s.mu);
  auto it = std::find_if(s.entries.begin(), s.entries.end(),
                         [&](const Entry& e) { return e.db == &db && e.session == session; });
  if (it != s.entries.end()) {
    s.bytes -= it->bytes;
    s.entries.erase(it);
  }
  if (bytes > kKeptHistoryBytes) return;
  while (!s.entries.empty() &&
         (s.entries.size() >= kKeptHistoryConversations || s.bytes + bytes > kKeptHistoryBytes)) {
    auto oldest = std::min_element(s.entries.begin(), s.entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
    s.bytes -= oldest->bytes;
    s.entries.erase(oldest);
  }
  s.entries.push_back(
      Entry{&db, session, lowest, maxID, generation, rows, bytes, ++s.uses});
  s.bytes += bytes;
}

std::uint64_t KeptHistory::hitsForTesting() const {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.hits;
}

void KeptHistory::extend(const Database& db, std::string_view session, std::int64_t fromMaxID,
                         const std::vector<Message>& rows, std::int64_t maxID, std::uint64_t generation) {
  std::size_t bytes = 0;
  for (const Message& m : rows) bytes += messageBytes(m);
  State& s = state();
  std::lock_guard lk(s.mu);
  ++s.hits;
  auto it = std::find_if(s.entries.begin(), s.entries.end(),
                         [&](const Entry& e) { return e.db == &db && e.session == session; });
  if (it == s.entries.end() || it->maxID != fromMaxID) return;  // replaced meanwhile
  if (s.bytes + bytes > kKeptHistoryBytes) {
    s.bytes -= it->bytes;
    s.entries.erase(it);
    return;
  }
  it->rows.insert(it->rows.end(), rows.begin(), rows.end());
  it->maxID = maxID;
  it->generation = generation;
  it->bytes += bytes;
  s.bytes += bytes;
}

KeptHistory& keptHistory() {
  static KeptHistory kept;
  return kept;
}

}  // namespace kelto

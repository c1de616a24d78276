// Settings, tool permissions and conversation rows on the agent database.
#include "core/store.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/kept_history.hpp"
#include "core/permission_snapshot.hpp"
#include "core/semantic_wake.hpp"
#include "core/session_write_gate.hpp"
#include "core/tool_catalog_generation.hpp"

namespace kelto {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;

// "YYYY-MM-DD HH:MM:SS", the form of datetime('now'), read as UTC. As Go's time.Parse, a
// fraction of a second may follow the seconds although the layout has none.
std::optional<SysTime> parseSQLiteDateTime(std::string_view s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) {
    return std::nullopt;
  }
  std::chrono::nanoseconds fraction{0};
  if (s.size() > 19) {
    const size_t digits = s.size() - 20;
    if ((s[19] != '.' && s[19] != ',') || digits < 1 || digits > 9 || num(20, digits) < 0)
      return std::nullopt;
    long long ns = num(20, digits);
    for (size_t i = digits; i < 9; ++i) ns *= 10;
    fraction = std::chrono::nanoseconds{ns};
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                        std::chrono::day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + seconds{sec} +
         fraction;
}

// The template run is looked up only for its own rows: as a join it was sought for every row
// (request_id is the run's key, so the two forms read the same).
constexpr std::string_view kHistorySQL =
    "SELECT c.id, c.role, "
    "CASE WHEN c.message_kind = 'template_start' THEN "
    "(SELECT r.initial_message FROM session_template_runs r WHERE r.request_id = c.template_input_id) "
    "WHEN c.message_kind = 'context_summary' THEN "
    "(SELECT s.content FROM conversation_summaries s WHERE s.id = c.template_input_id) "
    "ELSE c.content END "
    "FROM conversations c "
    "WHERE c.session_key = ? AND c.id >= ? "
    "ORDER BY c.id DESC LIMIT ?";

// Reads into out, newest first; on an iteration error out keeps the rows read before it.
Status readHistory(const Context& ctx, Database& db, const std::string& sessionKey, int limit,
                   std::int64_t lowestID, std::vector<Message>& out) {
  DBRows rows = TRY(db.query(ctx, kHistorySQL, dbArgs(sessionKey, lowestID, limit)));
  while (rows.next()) {
    Message m;
    std::optional<std::string> content;
    if (auto st = rows.scan(m.localID, m.role, content); !st) {
      out.clear();
      return st;
    }
    if (content) m.content = std::move(*content);
    out.push_back(std::move(m));
  }
  return rows.err();
}

std::atomic<std::shared_ptr<const ConversationWriteHooks>>& writeHooks() {
  static auto* hooks = new std::atomic<std::shared_ptr<const ConversationWriteHooks>>(
      std::make_shared<const ConversationWriteHooks>());
  return *hooks;
}

}  // namespace

std::string gmailAlias(std::string_view name) {
  if (name == "email_delete") return "gmail_trash";
  if (name == "email_mark_read") return "gmail_modify";
  if (name.starts_with("email_")) return "gmail_" + std::string(name.substr(6));
  return std::string(name);
}

std::string mailAlias(std::string_view name) {
  if (name == "gmail_trash") return "email_delete";
  if (name.starts_with("gmail_")) return "email_" + std::string(name.substr(6));
  return std::string(name);
}

void setConversationWriteHooks(ConversationWriteHooks hooks) {
  writeHooks().store(std::make_shared<const ConversationWriteHooks>(std::move(hooks)));
}

bool conversationRemovedByRetention(std::string_view sessionKey) {
  const auto hooks = writeHooks().load();
  return hooks->removedByRetention && hooks->removedByRetention(sessionKey);
}

bool semanticIndexOn() {
  const auto hooks = writeHooks().load();
  return hooks->semanticIndexOn && hooks->semanticIndexOn();
}

std::string formatSQLiteDateTime(SysTime tp) {
  const auto secs = floor<seconds>(tp);
  const auto day = floor<days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string getSetting(const Context& ctx, std::string_view key) {
  auto db = agentDB();
  if (!db) return "";
  std::string value;
  if (!db->queryRow(ctx, "SELECT value FROM settings WHERE key=?", dbArgs(key), value)) {
    return "";
  }
  return value;
}

void setSetting(const Context& ctx, std::string_view key, std::string_view value) {
  auto db = agentDB();
  if (!db) return;
  // Settings writes are best effort by contract; callers have no failure path.
  (void)db->exec(ctx,
                 "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))",
                 dbArgs(key, value));
}

const std::string_view kWritePermissionSQL =
    "INSERT OR REPLACE INTO permissions (tool_name, allowed, updated_at) VALUES (?, ?, datetime('now'))";

std::size_t writePermissions(const Context& ctx, const std::map<std::string, bool>& permissions) {
  auto db = agentDB();
  if (!db) return 0;
  std::size_t written = 0;
  for (const auto& [tool, allowed] : permissions) {
    auto res = db->exec(ctx, std::string(kWritePermissionSQL), dbArgs(tool, allowed ? 1 : 0));
    // One refused row must not keep the others from being stored.
    if (res) ++written;
  }
  return written;
}

namespace {

// The table as one read found it; nullopt when that read failed, which denies every tool.
struct PermissionTable {
  std::optional<std::map<std::string, bool, std::less<>>> rows;
};

thread_local const PermissionTable* tPermissionSnapshot = nullptr;

Status scanPermissions(const Context& ctx, Database& db, std::map<std::string, bool, std::less<>>& out) {
  DBRows rows = TRY(db.query(ctx, "SELECT tool_name, allowed FROM permissions"));
  while (rows.next()) {
    std::string name;
    bool allowed = true;
    TRY(rows.scan(name, allowed));
    out.emplace(std::move(name), allowed);
  }
  return rows.err();
}

PermissionTable readPermissionTable(const Context& ctx, Database& db) {
  PermissionTable t;
  std::map<std::string, bool, std::less<>> rows;
  if (auto st = scanPermissions(ctx, db, rows); !st) {
    KLOG("[permissions] read failed: {}; denying", st.error());
    bumpToolCatalogGeneration();  // a tool list built on this denial is not kept
    return t;
  }
  t.rows = std::move(rows);
  return t;
}

bool snapshotAllows(const PermissionTable& t, const std::string& name) {
  if (!t.rows) return false;
  auto deniedName = [&](const std::string& n) {
    auto it = t.rows->find(n);
    return it != t.rows->end() && !it->second;
  };
  const std::string gmail = gmailAlias(name);
  const std::string mail = mailAlias(name);
  return !deniedName(name) && !(gmail != name && deniedName(gmail)) && !(mail != name && deniedName(mail));
}

}  // namespace

struct PermissionSnapshot::Table : PermissionTable {};

PermissionSnapshot::PermissionSnapshot(const Context& ctx) : previous_(tPermissionSnapshot) {
  if (tPermissionSnapshot != nullptr) return;  // the outer snapshot's read serves
  if (auto db = agentDB()) {
    table_ = std::make_unique<Table>(Table{readPermissionTable(ctx, *db)});
    tPermissionSnapshot = table_.get();
  }
}

PermissionSnapshot::~PermissionSnapshot() {
  if (table_) tPermissionSnapshot = static_cast<const PermissionTable*>(previous_);
}

std::string PermissionSnapshot::rowsKey() const {
  const PermissionTable* t = table_ ? table_.get() : static_cast<const PermissionTable*>(previous_);
  if (t == nullptr || !t->rows) return {};
  std::string key = "+";  // never empty once read, even for an empty table
  for (const auto& [name, allowed] : *t->rows) {
    key += std::to_string(name.size());  // length first, so no two tables share a key
    key += ':';
    key += name;
    key += allowed ? '1' : '0';
  }
  return key;
}

bool isToolAllowed(const Context& ctx, std::string_view toolName) {
  if (tPermissionSnapshot != nullptr) return snapshotAllows(*tPermissionSnapshot, std::string(toolName));
  auto db = agentDB();
  if (!db) return true;
  const std::string name(toolName);
  const std::string gmail = gmailAlias(name);
  const std::string mail = mailAlias(name);
  // No row allows; a read that fails denies, since a denial that cannot be read still holds.
  auto denied = [&](const std::string& n) {
    bool allowed = true;
    auto st = db->queryRow(ctx, "SELECT allowed FROM permissions WHERE tool_name=?", dbArgs(n), allowed);
    if (st) return !allowed;
    if (errorIs(st.error(), errNoRows())) return false;
    KLOG("[permissions] read failed for {}: {}; denying", n, st.error());
    bumpToolCatalogGeneration();
    return true;
  };
  if (denied(name)) return false;
  if (gmail != name && denied(gmail)) return false;
  if (mail != name && denied(mail)) return false;
  return true;
}

const std::string_view kInsertMessageSQL =
    "INSERT INTO conversations (session_key, role, content, image_path) VALUES (?, ?, ?, NULLIF(?, ''))";

Result<std::int64_t> insertMessageWithImage(const Context& ctx, const std::string& sessionKey,
                                            const std::string& role, const std::string& content,
                                            const std::string& imagePath) {
  // Held across the checks and the insert, so the conversation cannot be removed in between.
  auto gate = sessionWriteGate().read();
  auto db = agentDB();
  if (!db) return fail("conversation database unavailable");
  const auto hooks = writeHooks().load();
  if (hooks->removedByRetention && hooks->removedByRetention(sessionKey)) {
    return fail("conversation removed by project retention");
  }
  auto res = db->exec(ctx, kInsertMessageSQL, dbArgs(sessionKey, role, content, imagePath));
  if (!res) {
    KLOG("[history] write failed session={} role={}: {}", quote(sessionKey), role, res.error());
    return fail(res.error());
  }
  if (hooks->semanticIndexOn && hooks->semanticIndexOn()) semanticIndexWake().notify();
  return res->lastInsertID;
}

Status saveMessage(const Context& ctx, const std::string& sessionKey, const std::string& role,
                   const std::string& content) {
  TRY(insertMessageWithImage(ctx, sessionKey, role, content, ""));
  return {};
}

namespace {

// This thread's last whole read of a conversation on SQLite: its rows up to kept.maxID as they
// were kept, unchanged since kept.since, and the rows after them read at read.since.
struct ReadPart {
  std::int64_t maxID = 0;
  std::uint64_t since = 0;
};
struct LastHistoryRead {
  const Database* db = nullptr;
  std::string session;
  ReadPart kept, read;
  std::size_t rows = 0;
};
thread_local LastHistoryRead tLastHistoryRead;

void noteHistoryRead(const Database& db, const std::string& session, ReadPart kept, ReadPart read,
                     std::size_t rows) {
  tLastHistoryRead.db = &db;
  tLastHistoryRead.session = session;
  tLastHistoryRead.kept = kept;
  tLastHistoryRead.read = read;
  tLastHistoryRead.rows = rows;
}

}  // namespace

bool historyUnchangedSinceRead(const std::string& sessionKey, std::int64_t firstID, std::int64_t lastID,
                               std::size_t rows) {
  auto db = agentDB();
  const LastHistoryRead& last = tLastHistoryRead;
  if (!db || last.db != db.get() || last.session != sessionKey || last.read.maxID != lastID ||
      last.rows != rows) {
    return false;
  }
  // Other conversations' rows lie among this one's: each part is asked about since its own read.
  return keptHistory().unchanged(last.kept.since, firstID, std::min(last.kept.maxID, lastID)) &&
         keptHistory().unchanged(last.read.since, std::max(firstID, last.kept.maxID + 1), lastID);
}

Result<std::vector<Message>> getConversationHistorySince(const Context& ctx, const std::string& sessionKey,
                                                         int limit, std::int64_t lowestID) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  // Only this process's SQLite connections report their changes; another process may write a
  // PostgreSQL database.
  const bool keeps = limit < 0 && !db->isPostgres();
  KeptHistory& kept = keptHistory();
  if (KeptHistory::Copy copy; keeps && kept.find(*db, sessionKey, lowestID, copy)) {
    const std::uint64_t generation = kept.generation();
    std::vector<Message> newer;
    TRY(readHistory(ctx, *db, sessionKey, -1, copy.maxID + 1, newer));
    // After the read: a change published since the copy, or one its statement has not yet
    // published, may be in what the read saw.
    if (kept.unchanged(copy.generation, lowestID, copy.maxID)) {
      std::reverse(newer.begin(), newer.end());
      const std::int64_t maxID = newer.empty() ? copy.maxID : newer.back().localID;
      kept.extend(*db, sessionKey, copy.maxID, newer, maxID, generation);
      copy.rows.insert(copy.rows.end(), std::make_move_iterator(newer.begin()),
                       std::make_move_iterator(newer.end()));
      noteHistoryRead(*db, sessionKey, {copy.maxID, copy.generation}, {maxID, generation}, copy.rows.size());
      return std::move(copy.rows);
    }
  }
  const std::uint64_t generation = kept.generation();
  std::vector<Message> out;
  TRY(readHistory(ctx, *db, sessionKey, limit, lowestID, out));
  std::reverse(out.begin(), out.end());
  if (keeps) {
    const std::int64_t maxID = out.empty() ? lowestID - 1 : out.back().localID;
    kept.keep(*db, sessionKey, lowestID, out, maxID, generation);
    noteHistoryRead(*db, sessionKey, {maxID, generation}, {maxID, generation}, out.size());
  }
  return out;
}

std::vector<Message> getConversationHistory(const Context& ctx, const std::string& sessionKey, int limit) {
  auto db = agentDB();
  if (!db) return {};
  std::vector<Message> out;
  // The error is dropped by contract: the history builder works with what could be read.
  (void)readHistory(ctx, *db, sessionKey, limit, 0, out);
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t countMessages(const Context& ctx, const std::string& sessionKey) {
  auto db = agentDB();
  if (!db) return 0;
  std::int64_t n = 0;
  if (!db->queryRow(ctx, "SELECT COUNT(*) FROM conversations WHERE session_key=?", dbArgs(sessionKey), n)) {
    return 0;
  }
  return n;
}

SysTime getLastMessageTime(const Context& ctx, const std::string& sessionKey) {
  auto db = agentDB();
  if (!db) return {};
  std::optional<std::string> text;
  if (!db->queryRow(ctx, "SELECT created_at FROM conversations WHERE session_key=? ORDER BY id DESC LIMIT 1",
                    dbArgs(sessionKey), text) ||
      !text) {
    return {};
  }
  if (auto t = parseSQLiteDateTime(*text)) return *t;
  // "T ... Z", RFC 3339 with an offset, and with fractions of up to nine digits.
  if (auto t = parseRFC3339(*text)) return *t;
  return {};
}

std::int64_t highestLocalManagerID(const Context& ctx, const std::string& sessionKey) {
  auto db = agentDB();
  if (!db) return 0;
  std::int64_t id = 0;
  if (!db->queryRow(ctx,
                    "SELECT COALESCE(MAX(manager_id), 0) FROM conversations "
                    "WHERE session_key=? AND manager_id IS NOT NULL",
                    dbArgs(sessionKey), id)) {
    return 0;
  }
  return id;
}

}  // namespace kelto

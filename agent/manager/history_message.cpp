// A manager history message: its JSON form and its row in the conversation table.
#include "manager/history_message.hpp"

#include <cstdlib>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"

namespace kelto {

namespace {

// The zone offset of RFC 3339 text that already parsed: "Z" or a trailing ±hh:mm.
int rfc3339Offset(std::string_view s) {
  if (s.size() < 6 || s.back() == 'Z' || s.back() == 'z') return 0;
  std::string_view tail = s.substr(s.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0;
  int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
  int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
  int offset = hours * 3600 + minutes * 60;
  return tail[0] == '-' ? -offset : offset;
}

}  // namespace

nlohmann::json historyMessageToJSON(const HistoryMessage& m) {
  // The wall time of the message's zone, written with that zone's offset instead of "Z".
  std::string when = formatRFC3339Nano(m.createdAt + std::chrono::seconds(m.createdAtOffsetSeconds));
  if (m.createdAtOffsetSeconds != 0 && !when.empty() && when.back() == 'Z') {
    int off = std::abs(m.createdAtOffsetSeconds);
    when.pop_back();
    when +=
        fmt::format("{}{:02}:{:02}", m.createdAtOffsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  nlohmann::json j;
  j["id"] = m.id;
  j["session_key"] = m.sessionKey;
  j["role"] = m.role;
  j["content"] = m.content;
  j["created_at"] = when;
  return j;
}

Result<HistoryMessage> historyMessageFromJSON(const nlohmann::json& j) {
  if (!j.is_object() && !j.is_null()) {
    return failf("json: cannot unmarshal {} into history message", jsonKind(j));
  }
  HistoryMessage m;
  TRY(readField(j, "id", m.id));
  TRY(readField(j, "session_key", m.sessionKey));
  TRY(readField(j, "role", m.role));
  TRY(readField(j, "content", m.content));
  if (j.is_object()) {
    auto it = j.find("created_at");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_string()) return failf("json: cannot unmarshal {} into created_at", jsonKind(*it));
      const std::string& when = it->get_ref<const std::string&>();
      m.createdAt = TRY_CTX(parseRFC3339(when), "created_at");
      m.createdAtOffsetSeconds = rfc3339Offset(when);
    }
  }
  return m;
}

namespace {

// The unique index on (session_key, manager_id) keeps a manager row from coming in twice.
constexpr std::string_view kInsertHistoryRow =
    "INSERT OR IGNORE INTO conversations (session_key, role, content, created_at, manager_id) "
    "VALUES (?, ?, ?, ?, ?)";

// Stored as UTC wall time: every reader of created_at takes the zoneless text as UTC.
DBArgs historyRowArgs(const HistoryMessage& m) {
  return dbArgs(m.sessionKey, m.role, m.content, formatSQLiteDateTime(m.createdAt), m.id);
}

}  // namespace

Result<bool> insertHistoryRowTx(const Context& ctx, DBTx& tx, const HistoryMessage& m) {
  DBExecResult res = TRY(tx.exec(ctx, kInsertHistoryRow, historyRowArgs(m)));
  return res.rowsAffected > 0;
}

bool insertHistoryRow(const Context& ctx, const HistoryMessage& m) {
  auto db = agentDB();
  if (!db) return false;
  auto res = db->exec(ctx, kInsertHistoryRow, historyRowArgs(m));
  if (!res) {
    KLOG("[db] insertHistoryRow failed: {}", res.error());
    return false;
  }
  return res->rowsAffected > 0;
}

}  // namespace kelto

// The snapshot of the conversations active in the last hour that the mesh workers report: one
// query over both back ends, the status of each conversation, and a short cache shared by all
// workers behind a mutex that is only ever tried.
#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "manager/mesh_link.hpp"

namespace kelto {
namespace {

constexpr std::size_t kMeshTitleMax = 240;
constexpr std::size_t kMeshKeyMax = 512;

// The activity window's rows: conversation rows of the user and the model, and undelivered queue
// rows, each stamped in Unix seconds. Every time is compared as stored text against the start
// (cheap, and the text of the default stamps) and as Unix seconds (exact for any stored form).
// A key's length is counted in characters here; longer keys in bytes are dropped after reading.
constexpr const char* kSnapshotQuery = R"SQL(
WITH recent AS (
  SELECT session_key, unixepoch(created_at) AS at FROM conversations
   WHERE role IN ('user', 'assistant') AND created_at > ? AND unixepoch(created_at) > ? AND unixepoch(created_at) <= ?
  UNION ALL
  SELECT session_key, unixepoch(created_at) AS at FROM chat_message_queue
   WHERE state <> 'delivered' AND created_at > ? AND unixepoch(created_at) > ? AND unixepoch(created_at) <= ?
), stamped AS (
  SELECT r.session_key AS session_key, MAX(r.at) AS stamp FROM recent r
   LEFT JOIN session_meta sm ON sm.session_key = r.session_key
   WHERE COALESCE(sm.archived, 0) = 0 AND length(r.session_key) <= 512
   GROUP BY r.session_key
)
SELECT s.session_key, COALESCE(m.title, ''), s.stamp,
  (SELECT COUNT(*) FROM stamped),
  CASE WHEN EXISTS (SELECT 1 FROM user_input_requests u WHERE u.session_key = s.session_key AND u.status = 'pending')
       THEN 1 ELSE 0 END,
  CASE WHEN EXISTS (SELECT 1 FROM chat_message_queue q WHERE q.session_key = s.session_key AND q.state <> 'delivered')
       THEN 1 ELSE 0 END,
  COALESCE((SELECT p.paused FROM chat_queue_state p WHERE p.session_key = s.session_key), 0),
  COALESCE((SELECT c.activity_json FROM conversations c WHERE c.session_key = s.session_key
             AND c.role IN ('user', 'assistant') ORDER BY c.id DESC LIMIT 1), ''),
  COALESCE((SELECT c.role FROM conversations c WHERE c.session_key = s.session_key
             AND c.role IN ('user', 'assistant') ORDER BY c.id DESC LIMIT 1), '')
FROM stamped s LEFT JOIN session_meta m ON m.session_key = s.session_key
ORDER BY s.stamp DESC, s.session_key LIMIT 100
)SQL";

struct SnapshotRow {
  std::string key, title, activity, role;
  std::int64_t stamp = 0, total = 0, pendingInput = 0, queued = 0, paused = 0;
};

std::string statusOf(const SnapshotRow& r) {
  std::string state;
  std::int64_t modelFailure = 0;
  if (auto a = parseJSON(r.activity); a && a->is_object()) {
    if (auto it = a->find("state"); it != a->end() && it->is_string()) state = it->get<std::string>();
    if (auto it = a->find("model_failure"); it != a->end()) {
      if (it->is_boolean()) modelFailure = it->get<bool>() ? 1 : 0;
      if (it->is_number_integer()) modelFailure = it->get<std::int64_t>();
    }
  }
  if (r.pendingInput) return "waiting_input";
  if (modelFailure) return "failed";
  if (r.paused) return "paused";
  if (r.queued) return "queued";
  if (state == "interrupted" || state == "running") return "interrupted";
  if (r.role == "assistant") return "completed";
  return "idle";
}

// "2026-12-15 01:02:03": how the default stamps store a UTC time.
std::string storedTimeText(std::chrono::system_clock::time_point t) {
  std::string s = formatRFC3339(t);  // "2026-12-15T01:02:03Z"
  s[10] = ' ';
  s.pop_back();
  return s;
}

struct SnapshotCache {
  std::mutex mu;  // only ever tried
  std::optional<mesh::SessionSnapshot> last;
  std::chrono::steady_clock::time_point readAt{};
};
SnapshotCache& snapshotCache() {
  static auto* c = new SnapshotCache();
  return *c;
}

}  // namespace

std::string meshText(std::string_view text, std::size_t limit) {
  const std::string valid = toValidUTF8(trimSpace(text), "");
  return std::string(cutBytes(trimSpace(valid), limit));
}

Result<mesh::SessionSnapshot> readMeshSessions(const Context& ctx, std::chrono::system_clock::time_point capture) {
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) return fail("conversation storage unavailable");
  using std::chrono::seconds;
  const auto at = std::chrono::floor<seconds>(capture);
  const auto start = at - std::chrono::hours(1);
  const std::int64_t startUnix = start.time_since_epoch().count();
  const std::int64_t captureUnix = at.time_since_epoch().count();
  const std::string startText = storedTimeText(start);
  DBRows rows = TRY(db->query(ctx, kSnapshotQuery,
                              dbArgs(startText, startUnix, captureUnix, startText, startUnix, captureUnix)));
  std::vector<SnapshotRow> read;
  while (rows.next()) {
    SnapshotRow r;
    TRY(rows.scan(r.key, r.title, r.stamp, r.total, r.pendingInput, r.queued, r.paused, r.activity, r.role));
    read.push_back(std::move(r));
  }
  TRY(rows.err());

  mesh::SessionSnapshot snap{.capturedAt = capture};
  const MeshLinkHooks h = meshLinkHooks();
  snap.total = read.empty() ? 0 : read.front().total;
  for (const SnapshotRow& r : read) {
    // Counted among the characters above but longer in bytes: never listed, never counted.
    if (r.key.size() > kMeshKeyMax) {
      --snap.total;
      continue;
    }
    // A Vault value in a title never reaches a server; masking comes before the cut, which would
    // otherwise leave a value's head unmatched.
    const std::string title = h.redact ? h.redact(r.key, r.title) : r.title;
    std::string status = statusOf(r);
    if (status != "waiting_input" && h.sessionWorking && h.sessionWorking(r.key)) status = "working";
    snap.sessions.push_back(mesh::Session{.id = r.key,
                                          .title = meshText(title, kMeshTitleMax),
                                          .status = std::move(status),
                                          .lastMessageAt = std::chrono::system_clock::time_point(seconds(r.stamp))});
  }
  return snap;
}

Result<mesh::SessionSnapshot> meshSessions(const Context& ctx) {
  SnapshotCache& c = snapshotCache();
  std::unique_lock lk(c.mu, std::try_to_lock);
  if (!lk.owns_lock()) return fail("snapshot busy");
  const auto now = std::chrono::steady_clock::now();
  if (c.last && now - c.readAt < mesh::meshTiming().snapshotCache) return *c.last;
  auto snap = readMeshSessions(ctx, std::chrono::system_clock::now());
  if (!snap) return snap;
  c.last = *snap;
  c.readAt = now;
  return snap;
}

void resetMeshSessionCacheForTesting() {
  SnapshotCache& c = snapshotCache();
  std::lock_guard lk(c.mu);
  c.last.reset();
}

}  // namespace kelto

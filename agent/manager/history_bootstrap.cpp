// The history bootstrap and restore: the manager's history pages, the once-per-process top-up of
// conversations that lack rows, and the restore that archives the manager's conversations and
// inserts the rows it lists, all in one transaction once every page has arrived.
#include "manager/history_bootstrap.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/manager_link.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "manager/manager_client.hpp"
#include "manager/manager_paths.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kHistoryTimeout = 15s;
constexpr auto kBootstrapBudget = 60s;
constexpr int kBootstrapPage = 200;
constexpr int kRestorePage = 500;
constexpr size_t kHistoryAnswerLimit = 64u << 20;
constexpr size_t kRestoreBodyLimit = 8u << 20;
constexpr std::string_view kNoDatabase = "history database unavailable";

std::atomic<bool>& doneFlag() {
  static std::atomic<bool> done{false};
  return done;
}

std::mutex& historyHooksMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
HistoryRestoreHooks& historyHooksSlot() {
  static auto* h = new HistoryRestoreHooks();
  return *h;
}

std::string historyBase() { return managerURL(kManagerHistoryPath); }

// The messages of a page as the manager sent them; one that cannot be read is counted, not kept.
Result<HistoryResponse> decodeHistory(const std::string& body) {
  json j = TRY(parseJSON(body));
  if (!j.is_object()) return failf("json: cannot unmarshal {} into history response", jsonKind(j));
  HistoryResponse out;
  TRY(readField(j, "agent_id", out.agentID));
  if (auto it = j.find("sessions"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("json: sessions is not a list");
    for (const json& s : *it) {
      HistorySessionSummary summary;
      if (!s.is_object() || !readField(s, "session_key", summary.sessionKey) ||
          !readField(s, "count", summary.count)) {
        return fail("json: a session summary does not decode");
      }
      out.sessions.push_back(std::move(summary));
    }
  }
  if (auto it = j.find("messages"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("json: messages is not a list");
    out.messages.reserve(it->size());
    for (const json& m : *it) {
      auto msg = historyMessageFromJSON(m);
      if (!msg || !m.is_object() || !m.contains("id")) {
        ++out.unreadable;
        continue;
      }
      out.messages.push_back(std::move(*msg));
    }
  }
  return out;
}

// The rows after sinceID in increasing id order; the others are counted in `skipped`. Returns the
// largest id seen.
std::int64_t keepAscending(std::vector<HistoryMessage>& messages, std::int64_t sinceID, int& skipped) {
  std::int64_t last = sinceID;
  std::erase_if(messages, [&](const HistoryMessage& m) {
    if (m.id <= last) {
      ++skipped;
      return true;
    }
    last = m.id;
    return false;
  });
  return last;
}

Result<int> insertPage(const Context& ctx, const std::vector<HistoryMessage>& messages) {
  auto db = agentDB();
  if (!db) return fail(std::string(kNoDatabase));
  if (messages.empty()) return 0;
  auto gate = sessionWriteGate().read();
  DBTx tx = TRY(db->begin(ctx));
  int inserted = 0;
  for (const HistoryMessage& m : messages) {
    if (TRY(insertHistoryRowTx(ctx, tx, m))) ++inserted;
  }
  TRY(tx.commit());
  return inserted;
}

}  // namespace

std::string urlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string managerHistoryURL(std::int64_t sinceID, int limit) {
  return fmt::format("{}?since_id={}&limit={}", historyBase(), sinceID, limit);
}

Result<HistoryResponse> doHistoryGET(const Context& ctx, const std::string& url) {
  const auto cfg = config();
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  req.headers.set("Accept", "application/json");
  req.options.timeout = kHistoryTimeout;
  auto resp = http::fetch(ctx, std::move(req), kHistoryAnswerLimit);
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url));
  if (resp->status >= 300) {
    return failf("manager returned {}: {}", resp->status, maskConfiguredSecrets(bodyExcerpt(resp->body), *cfg));
  }
  return decodeHistory(resp->body);
}

Result<HistoryResponse> fetchHistorySummary(const Context& ctx) {
  return doHistoryGET(ctx, historyBase() + "?summary=1");
}

Result<int> pullAndInsertSession(const Context& ctx, const std::string& key, std::int64_t sinceID, int limit) {
  HistoryResponse page = TRY(doHistoryGET(
      ctx, fmt::format("{}?session_key={}&since_id={}&limit={}", historyBase(), urlEscape(key), sinceID, limit)));
  int skipped = page.unreadable;
  keepAscending(page.messages, sinceID, skipped);
  if (skipped > 0) KLOG("[history-bootstrap] session={} skipped {} unusable row(s)", key, skipped);
  return insertPage(ctx, page.messages);
}

void runHistoryBootstrap(const Context& ctx) { runHistoryBootstrap(ctx, realClock()); }

void runHistoryBootstrap(const Context& ctx, const Clock& clock) {
  {
    const auto cfg = config();
    if (cfg->standalone || doneFlag().load() || cfg->managerHost.empty() || cfg->gatewayToken.empty()) return;
    if (!agentDB()) return;
  }
  const auto start = clock.now();
  KLOG("[history-bootstrap] starting");
  auto summary = fetchHistorySummary(ctx);
  if (!summary) {
    KLOG("[history-bootstrap] summary fetch failed: {}", maskConfiguredSecrets(summary.error().text(), *config()));
    return;
  }
  const auto& sessions = summary->sessions;
  KLOG("[history-bootstrap] manager reports {} session(s)", sessions.size());
  int total = 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (ctx.done()) break;
    if (clock.now() - start > kBootstrapBudget) {
      KLOG("[history-bootstrap] time budget exhausted; {} sessions still pending", sessions.size() - i);
      break;
    }
    const HistorySessionSummary& s = sessions[i];
    const std::int64_t local = countMessages(ctx, s.sessionKey);
    // A conversation with rows is topped up only when three or more are missing.
    if (local >= s.count || (local > 0 && s.count - local < 3)) continue;
    auto inserted = pullAndInsertSession(ctx, s.sessionKey, highestLocalManagerID(ctx, s.sessionKey), kBootstrapPage);
    if (!inserted) {
      KLOG("[history-bootstrap] session={} pull failed: {}", s.sessionKey,
           maskConfiguredSecrets(inserted.error().text(), *config()));
      continue;
    }
    if (*inserted > 0) {
      KLOG("[history-bootstrap] session={} local={} manager={} restored={}", s.sessionKey, local, s.count, *inserted);
      total += *inserted;
    }
  }
  doneFlag().store(true);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  KLOG("[history-bootstrap] done: {} rows across {} session(s) in {}", total, sessions.size(), formatDuration(elapsed));
}

namespace {

struct RestorePull {
  std::vector<HistoryMessage> listed;  // the rows to insert
  std::set<std::string> sessions;      // every conversation the manager returned
  int skipped = 0;
};

// Every page, before anything local changes: a failure leaves the table as it was.
Result<RestorePull> pullListed(const Context& ctx, const std::unordered_set<std::int64_t>& ids) {
  RestorePull out;
  std::int64_t since = 0;
  while (true) {
    HistoryResponse page = TRY(doHistoryGET(ctx, managerHistoryURL(since, kRestorePage)));
    const size_t received = page.messages.size() + static_cast<size_t>(page.unreadable);
    out.skipped += page.unreadable;
    const std::int64_t last = keepAscending(page.messages, since, out.skipped);
    for (HistoryMessage& m : page.messages) {
      out.sessions.insert(m.sessionKey);
      if (ids.contains(m.id)) out.listed.push_back(std::move(m));
    }
    if (received < static_cast<size_t>(kRestorePage)) return out;
    // A full page that moves nothing forward would be asked for again and again.
    if (last == since) return failf("manager history did not advance past since_id {}", since);
    since = last;
  }
}

struct RestoreCounts {
  std::int64_t dropped = 0;
  int restored = 0;
};

Result<RestoreCounts> replaceSessions(const Context& ctx, const HistoryRestoreHooks& hooks, const RestorePull& pull,
                                      const std::string& deletedAt) {
  auto db = agentDB();
  if (!db) return fail(std::string(kNoDatabase));
  // Removing conversations waits for their writers, as every removal does.
  auto gate = sessionWriteGate().write();
  DBTx tx = TRY(db->begin(ctx));
  RestoreCounts counts;
  for (const std::string& key : pull.sessions) {
    counts.dropped += TRY(hooks.archiveSessionTx(ctx, tx, key, "restore", deletedAt));
  }
  for (const HistoryMessage& m : pull.listed) {
    if (TRY(insertHistoryRowTx(ctx, tx, m))) ++counts.restored;
  }
  TRY(tx.commit());
  return counts;
}

// restored_ids: a list of integers; anything else is refused.
Result<std::unordered_set<std::int64_t>> restoredIDs(const json& body) {
  std::unordered_set<std::int64_t> ids;
  auto it = body.find("restored_ids");
  if (it == body.end() || it->is_null()) return ids;
  if (!it->is_array()) return fail("restored_ids must be a list of integers");
  for (const json& v : *it) {
    if (!v.is_number_integer()) return fail("restored_ids must be a list of integers");
    ids.insert(v.get<std::int64_t>());
  }
  return ids;
}

}  // namespace

void handleRestoreHistory(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  auto body = r.readBody(kRestoreBodyLimit);
  auto parsed = body ? parseJSON(*body) : Result<json>(fail("unread"));
  if (!parsed || !parsed->is_object()) return jsonError(w, 400, "invalid JSON");
  auto ids = restoredIDs(*parsed);
  if (!ids) return jsonError(w, 400, ids.error().text());
  if (ids->empty()) return jsonError(w, 400, "restored_ids required");
  if (!agentDB()) return jsonError(w, 503, "db not ready");
  HistoryRestoreHooks hooks;
  {
    std::lock_guard lk(historyHooksMu());
    hooks = historyHooksSlot();
  }
  if (!hooks.archiveSessionTx) return jsonError(w, 503, "history archive not available");
  KLOG("[restore-history] received {} ids from manager", ids->size());

  const Context ctx = Context::background();
  auto pull = pullListed(ctx, *ids);
  if (!pull) {
    const std::string why = maskConfiguredSecrets(pull.error().text(), *config());
    KLOG("[restore-history] pull failed: {}", why);
    return jsonResponse(w, 502, nlohmann::ordered_json{{"ok", false}, {"error", "pull failed: " + why}});
  }
  if (pull->skipped > 0) KLOG("[restore-history] skipped {} unusable row(s)", pull->skipped);
  const std::string deletedAt = formatRFC3339(std::chrono::system_clock::now());
  auto counts = replaceSessions(ctx, hooks, *pull, deletedAt);
  if (!counts) {
    KLOG("[restore-history] delete failed: {}", counts.error().text());
    return jsonError(w, 500, "wipe failed: " + counts.error().text());
  }
  KLOG("[restore-history] dropped {} existing rows", counts->dropped);
  if (counts->dropped > 0 && hooks.archived) {
    // Titles are the archive view's convenience, a commit per conversation: the answer does not
    // wait for them.
    std::thread([titles = hooks.archived, deletedAt] { titles(deletedAt); }).detach();
  }
  KLOG("[restore-history] done: dropped={} restored={} errors=0", counts->dropped, counts->restored);
  doneFlag().store(true);
  jsonResponse(w, 200,
               nlohmann::ordered_json{
                   {"ok", true}, {"dropped", counts->dropped}, {"restored", counts->restored}, {"errors", 0}});
}

void setHistoryRestoreHooks(HistoryRestoreHooks hooks) {
  std::lock_guard lk(historyHooksMu());
  historyHooksSlot() = std::move(hooks);
}

void resetHistoryBootstrapForTesting() { doneFlag().store(false); }

}  // namespace kelto

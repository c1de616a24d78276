// conversation_search: input rules, candidates, fusion, the rerank request and the result text.
#include "knowledge/conversation_search.hpp"

#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "knowledge/context_memory_search.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/semantic_index.hpp"
#include "models/provider_identity.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Answers one search request from JSON input to finished text. Input is checked first, then
// conversation hits come either from the contextual store or from the older candidate search, and
// memory hits are added to them. Rank fusion gives a local order, which a remote rerank may
// replace outside contextual mode; if that fails, the local order stands. The list is then cut to
// the limit and printed with the neighbouring messages of each conversation hit.
constexpr size_t kMaxQueryChars = 4000;
constexpr size_t kConversationSearchNeighborChars = 350;
constexpr size_t kContextBudgetChars = 24000;
// 1 << 20 is 1048576 bytes, the most that is read of a rerank response.
constexpr size_t kRerankBodyLimit = 1u << 20;
constexpr auto kRerankTimeout = 15s;
constexpr std::string_view kAllScopesLabel = "all conversations and known memory scopes";

struct SearchInput {
  std::string query;
  std::string mode;
  std::string scope;
  int limit = 0;
};

Result<SearchInput> parseInput(std::string_view raw, bool contextual) {
  auto parsed = parseJSON(raw);
  if (!parsed) return fail(Error::wrap("invalid params", parsed.error()));
  if (!parsed->is_object()) return fail("invalid params: input is not a JSON object");
  SearchInput in;
  // A missing key and an explicit null both leave the field empty, which later means the default;
  // another type is refused instead of being converted.
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return {};
    if (!it->is_string()) return failf("invalid params: {} must be a string", key);
    out = std::string(trimSpace(it->get<std::string>()));
    return {};
  };
  TRY(text("query", in.query));
  TRY(text("mode", in.mode));
  TRY(text("scope", in.scope));
  in.mode = toLowerASCII(in.mode);
  in.scope = toLowerASCII(in.scope);
  if (auto it = parsed->find("limit"); it != parsed->end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("invalid params: limit must be an integer");
    const auto v = it->get<std::int64_t>();
    // Clamped as 64-bit before narrowing, so a limit of 5000000000 becomes 1000 instead of
    // wrapping in the int.
    in.limit = static_cast<int>(std::clamp<std::int64_t>(v, -1, 1000));
  }
  if (in.query.empty()) return fail("query is required");
  if (runeCount(in.query) > kMaxQueryChars) return fail("query is too long (maximum 4000 characters)");
  if (!in.mode.empty() && in.mode != "vector" && in.mode != "text") return fail("mode must be vector or text");
  if (!in.scope.empty() && in.scope != "project" && in.scope != "all") return fail("scope must be project or all");
  // Values below 1 mean the default. In contextual mode 0 becomes 8 and 50 becomes 30; otherwise 0
  // becomes 5 and 50 becomes 10.
  if (in.limit < 1) in.limit = contextual ? 8 : 5;
  in.limit = std::min(in.limit, contextual ? 30 : 10);
  return in;
}

// scheme://host[:port] of an address.
std::string originOf(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", from);
  return std::string(url.substr(0, end));
}

// Only the origin of the base address is kept, so a path configured for other calls does not end
// up in front of the rerank path.
std::string rerankURL() {
  std::string base(trimSpace(config()->openaiCompatURL));
  if (!isPlimboURL(base)) base = plimboDefaultBaseURL();
  return originOf(base) + "/v1/rerank";
}

// Picks neighbours by id distance, not by count: for message 100 it asks for 98 to 102 without
// 100. Gaps in the conversation's ids therefore give fewer than four lines. A missing database or
// failed query gives no lines, and the hit itself is still shown.
std::string neighborLines(const Context& ctx, const RecallHit& hit) {
  auto db = agentDB();
  if (!db) return {};
  auto rows = db->query(ctx,
                        "SELECT role,content,COALESCE(created_at,'') FROM conversations WHERE session_key=? AND id "
                        "BETWEEN ? AND ? AND id!=? ORDER BY id",
                        dbArgs(hit.session, hit.convID - 2, hit.convID + 2, hit.convID));
  if (!rows) return {};
  std::string out;
  std::string role, content, created;
  while (rows->next()) {
    if (!rows->scan(role, content, created)) continue;
    const std::string text = semanticIndexText(role, content);
    if (text.empty()) continue;
    // Redaction runs on the full text before the cut, because a secret split by the cut might no
    // longer be recognised.
    std::string shown = redactExecutionText(text);
    if (runeCount(shown) > kConversationSearchNeighborChars) shown = truncateRunes(shown, kConversationSearchNeighborChars) + "…";
    out += fmt::format("  [{}] {}: {}\n", created, role, shown);
  }
  return out;
}

std::string resultText(const Context& ctx, const SearchInput& in, const std::vector<RecallHit>& hits,
                       std::string_view modeLabel, std::string_view scopeLabel, std::string_view ranking,
                       std::string_view note, bool truncated, bool memoryHits) {
  std::string out = hits.empty() ? fmt::format("No matches for {}", quote(in.query))
                                 : fmt::format("conversation_search {} — {} result(s)", quote(in.query), hits.size());
  out += fmt::format(" — mode {}, scope: {}, ranking: {}\n", modeLabel, scopeLabel, ranking);
  if (!note.empty()) out += fmt::format("{}\n", note);
  if (truncated) out += "Memory scan reached its size limit; narrow the scope/query.\n";
  for (size_t i = 0; i < hits.size(); ++i) {
    const RecallHit& h = hits[i];
    // A non-empty path marks a memory hit, which is printed with file and line and has no
    // neighbouring messages.
    if (!h.path.empty()) {
      out += fmt::format("\n=== #{} memory · {} · {}:{} score {:.3f} ===\n{}\n", i + 1, h.source, h.path, h.line,
                         h.score, h.text);
      continue;
    }
    out += fmt::format("\n=== #{} conversation · session {} · {} [{}] score {:.3f} ===\n{}\n", i + 1, h.session,
                       h.role, h.created, h.score, h.text);
    // Stored chunks carry a segment and read around their whole message range. Pending messages of
    // the contextual store have none and take the same route as hits of the older search.
    out += h.segment.empty() ? neighborLines(ctx, h) : contextMemoryNeighbors(ctx, h);
  }
  if (memoryHits) {
    out += "\nFor memory in the current project/session, memory_get can read more using path/from. Other scopes "
           "above are search excerpts only.\n";
  }
  return out;
}

}  // namespace

// An empty result means that no reranking takes place. The first matching branch decides, so a
// blank key there is not made up for by the second.
std::string recallRerankKey() {
  auto cfg = config();
  if (isPlimboURL(cfg->openaiCompatURL) && uiProvider() == "plimbo") return std::string(trimSpace(cfg->openaiCompatKey));
  if (semanticEnabled() && isPlimboURL(cfg->embedURL)) return std::string(trimSpace(cfg->voyageKey));
  return {};
}

Result<std::vector<RecallHit>> rerankRecall(const Context& ctx, std::string_view key, std::string_view query,
                                            const std::vector<RecallHit>& candidates, int limit) {
  // The service is asked for no more than it can return: a limit of 5 with 12 candidates asks for
  // 5, with 3 candidates for 3. A negative limit counts as 0.
  const size_t topN = std::min(static_cast<size_t>(std::max(limit, 0)), candidates.size());
  json documents = json::array();
  // A document's position here is the index the service answers with, so the order must match
  // `candidates`.
  for (const RecallHit& h : candidates) documents.push_back(h.text);
  http::ClientRequest req;
  req.method = "POST";
  req.url = rerankURL();
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + std::string(key));
  // With `replace`, invalid UTF-8 in a stored message becomes a replacement character; the default
  // handler would throw.
  req.body = json{{"model", kRerankModel}, {"query", query}, {"documents", std::move(documents)}, {"top_n", topN}}
                 .dump(-1, ' ', false, json::error_handler_t::replace);
  req.options.timeout = kRerankTimeout;
  req.options.followRedirects = false;
  auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
  if (!resp) {
    // A finished context is reported as itself, so that a cancelled search is not taken for an
    // unavailable service.
    if (auto err = ctx.err()) return fail(*err);
    return fail("rerank request failed");
  }
  if (resp->status != 200) {
    resp->body->close();
    return failf("HTTP {}", resp->status);
  }
  auto body = resp->body->readAll(kRerankBodyLimit);
  if (!body) {
    if (auto err = ctx.err()) return fail(*err);
    return fail("invalid response");
  }
  auto decoded = parseJSON(*body);
  if (!decoded || !decoded->is_object()) return fail("invalid response");
  // The list is accepted under either name. If both are missing it stays null, whose size is 0, so
  // the size check below rejects it unless topN is 0.
  json list = decoded->value("results", json());
  if (list.is_null()) list = decoded->value("data", json());
  if (!list.is_null() && !list.is_array()) return fail("invalid response");
  if (list.size() != topN) return fail("incomplete ranking");
  std::vector<RecallHit> out;
  std::set<std::int64_t> used;
  for (const json& item : list) {
    if (!item.is_object()) return fail("invalid ranking");
    const json index = item.value("index", json());
    const json score = item.value("relevance_score", json());
    if (!index.is_number_integer() || !score.is_number()) return fail("invalid ranking");
    const auto at = index.get<std::int64_t>();
    const double relevance = score.get<double>();
    // One bad entry rejects the whole ranking. With 12 candidates the index must be 0 to 11 and
    // may occur once, so a second 3 fails at the insert. A score that is not finite would break
    // the ordering the sort relies on.
    if (at < 0 || at >= static_cast<std::int64_t>(candidates.size()) || !used.insert(at).second ||
        !std::isfinite(relevance)) {
      return fail("invalid ranking");
    }
    // Copied, not moved: `candidates` belongs to the caller and the same index is never used
    // twice.
    RecallHit hit = candidates[static_cast<size_t>(at)];
    hit.score = relevance;
    out.push_back(std::move(hit));
  }
  // Stable, so hits with equal scores keep the order in which the service listed them.
  std::stable_sort(out.begin(), out.end(), [](const RecallHit& a, const RecallHit& b) { return a.score > b.score; });
  return out;
}

Result<std::string> executeLocalConversationSearch(const Context& ctx, std::string_view input) {
  auto cfg = config();
  const bool contextual = cfg->postgresContextMemory;
  const SearchInput in = TRY(parseInput(input, contextual));
  if (!databaseOpen() || !agentDB()) return fail("history database unavailable");

  const std::string key = sessionKeyFromCtx(ctx);
  // Without a session there is no project to narrow to, so the search covers everything whatever
  // scope was asked for.
  const bool allScopes = in.scope == "all" || key.empty();
  // This filter serves the older candidate search; the contextual search gets `allScopes` and
  // filters in SQL.
  std::function<bool(std::string_view)> accept = [](std::string_view) { return true; };
  std::string scopeLabel(kAllScopesLabel);
  if (!allScopes) {
    const std::string projectID = getSessionPrefs(key).project;
    accept = projectSessionFilter(projectID);
    if (auto project = getProject(projectID)) {
      scopeLabel = "project " + quote(project->name);
    } else {
      scopeLabel = "conversations without a project; memory from this session only";
    }
  }

  std::vector<RecallHit> conversations;
  std::string note;
  std::string ranking = "local";
  // Being selected is not enough: when the store is not eligible the older search runs, though the
  // larger limits and the final size cut still apply.
  if (contextual && contextMemoryEligible(ctx)) {
    ContextSearch found = contextMemorySearch(ctx, in.query, in.mode, allScopes);
    TRY(found.status);
    conversations = std::move(found.hits);
    note = std::move(found.note);
    ranking = "PostgreSQL RRF";
  } else {
    RecallConversations found = recallConversationCandidates(ctx, in.query, in.mode, accept);
    TRY(found.status);
    conversations = std::move(found.hits);
    note = std::move(found.note);
  }

  const auto roots = TRY(recallMemoryRoots(ctx, allScopes));
  const std::string rerankKey = recallRerankKey();
  RecallMemory memory =
      recallMemoryCandidates(ctx, in.query, roots, !rerankKey.empty() && in.mode != "text", in.mode == "text");
  TRY(memory.status);

  // The local result leaves out memory.wide, while `candidates` includes it. Wide hits can thus
  // reach the answer only through a successful rerank, which judges them by their text.
  std::vector<RecallHit> result = recallFuse({conversations, memory.keyword});
  const std::vector<RecallHit> candidates = recallFuse({conversations, recallFuse({memory.keyword, memory.wide})});
  if (!candidates.empty() && !rerankKey.empty() && !contextual) {
    auto reranked = rerankRecall(ctx, rerankKey, in.query, candidates, in.limit);
    if (reranked) {
      result = std::move(*reranked);
      ranking = std::string(kRerankModel);
    } else {
      // Cancellation ends the search; any other rerank failure keeps the local order and names its
      // cause in the ranking label.
      if (auto err = ctx.err()) return fail(*err);
      ranking = fmt::format("local fallback ({} unavailable: {})", kRerankModel, reranked.error().text());
    }
  }
  // A reranked list already fits the limit, but the local fusion can be longer. Cutting before the
  // text is built also saves the neighbour queries for dropped hits.
  if (result.size() > static_cast<size_t>(in.limit)) result.resize(static_cast<size_t>(in.limit));

  const std::string_view modeLabel = in.mode == "text" || !semanticEnabled() ? "text" : "hybrid";
  std::string text = resultText(ctx, in, result, modeLabel, scopeLabel, ranking, note, memory.truncated,
                                !memory.keyword.empty());
  // Counts the whole text, headings and neighbours included. The notice is added after the cut, so
  // the final text runs slightly over 24000 characters.
  if (contextual && runeCount(text) > kContextBudgetChars) {
    text = truncateRunes(text, kContextBudgetChars) + "…" +
           "\nSearch excerpts reached the context budget; narrow the query for more detail.";
  }
  return text;
}

}  // namespace kelto

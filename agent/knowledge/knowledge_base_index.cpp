// Knowledge indexer (claim, embed, store passages, record failures) and page list and search.
#include "knowledge/knowledge_base_index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/driver.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr auto kFailureRecordLimit = 5s;
// This floor equals the first backoff step, so it matters mostly as the base that a provider's own
// longer wait is compared against.
constexpr auto kMinRetry = 30s;
// Caps each of the two rankings in a vector search before they are merged, so a merged result
// holds at most 200 pages and a larger offset returns nothing.
constexpr size_t kCandidates = 100;
constexpr size_t kSnippetLead = 250;
constexpr size_t kSnippetBytes = 1500;

// True when at least one enabled project is bound to the knowledge base. The {} takes an SQL
// expression, either a placeholder such as $1 or a column such as q.project_id, so claiming and
// storing apply the same test.
constexpr std::string_view kBoundToEnabled =
    "EXISTS (SELECT 1 FROM kb_project_bindings b JOIN kb_projects k ON k.project_id = b.project_id "
    "WHERE b.kb_id = {} AND k.enabled)";

// Records a failed attempt unless the page moved on since its claim.
Status recordFailure(const KBClaim& claim, const Error& err) {
  std::string message = "Vector indexing failed; an automatic retry is scheduled";
  std::chrono::seconds minimum = kMinRetry;
  if (const auto* e = errorAs<ContextEmbeddingError>(err)) {
    message = e->text();
    minimum = std::max(kMinRetry, e->retryAfter);
  }
  // claim.attempts is the count before this failure, so the first failure uses step 0, while the
  // UPDATE below raises the stored count.
  const auto delay = kbRetryDelay(claim.attempts, minimum);
  // A fresh limit: the tick's may be what ended the attempt.
  auto [ctx, cancel] = withTimeout(Context::background(), kFailureRecordLimit);
  Status st = contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    // The version test makes this match no row if the page was edited after the claim, so an old
    // failure cannot delay the new text. When it matches, next_attempt replaces the lease set by
    // the claim.
    TRY(pgExec(ctx, pg.conn,
               "UPDATE kb_pages SET attempts = attempts + 1, last_error = $3, "
               "next_attempt = now() + make_interval(secs => $4) "
               "WHERE project_id = $1 AND id = $2 AND version = $5",
               dbArgs(claim.kb, claim.id, message, static_cast<double>(delay.count()), claim.version)));
    return {};
  });
  cancel();
  return st;
}

// Replaces all passages of a page and marks its version indexed in one transaction. vectors must
// hold one entry for each part, in the same order, because both are read with the same index. The
// early returns report success without writing, since the claim is merely out of date.
Status storePassages(const Context& ctx, const KBClaim& claim, const std::vector<std::string>& parts,
                     const std::vector<std::vector<float>>& vectors) {
  const std::string schema = contextMemoryVectorSchema();
  return contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    DBDriverConn& c = pg.conn;
    PgTx tx = TRY(PgTx::begin(ctx, c));
    // The shared lock lasts until the transaction ends. Holders of the shared form do not block
    // each other; only an exclusive holder of the same key does. Hashing the schema name keeps
    // separate schemas on separate keys, barring a hash collision.
    TRY(pgExec(ctx, c, fmt::format("SELECT pg_advisory_xact_lock_shared(hashtext(current_schema()), {})", kKBLock)));
    auto bound = TRY(pgRow(ctx, c, fmt::format("SELECT {}", fmt::format(fmt::runtime(kBoundToEnabled), "$1")),
                           dbArgs(claim.kb)));
    if (!bound || !pgBool((*bound)[0])) return {};  // unbound meanwhile: nothing to write
    // The embedding ran without a row lock, so the page must be read again here. FOR UPDATE then
    // keeps its version and status from changing until the commit.
    auto page = TRY(pgRow(ctx, c,
                          "SELECT version, data->>'status' FROM kb_pages WHERE project_id = $1 AND id = $2 FOR UPDATE",
                          dbArgs(claim.kb, claim.id)));
    // Another version means these vectors describe old text. indexed_version stays behind, so the
    // page can be claimed again with its new body.
    if (!page || pgInt((*page)[0]) != claim.version || pgText((*page)[1]) == "archived") return {};
    TRY(pgExec(ctx, c, "DELETE FROM kb_chunks WHERE project_id = $1 AND page_id = $2", dbArgs(claim.kb, claim.id)));
    // The schema is formatted into the statement because a type name cannot be a bound parameter;
    // the row values are all bound.
    const std::string insert = fmt::format(
        "INSERT INTO kb_chunks (project_id, page_id, version, ordinal, content, embedding) "
        "VALUES ($1, $2, $3, $4, $5, $6::{}.halfvec)",
        schema);
    for (size_t i = 0; i < parts.size(); ++i) {
      TRY(pgExec(ctx, c, insert,
                 dbArgs(claim.kb, claim.id, claim.version, static_cast<std::int64_t>(i), parts[i],
                        contextVector(vectors[i]))));
    }
    // Once indexed_version equals version, kbClaimPage no longer selects the page. Doing this
    // beside the inserts means a page never counts as indexed with only some of its passages. A
    // page without parts is marked too, which stops it from being claimed over and over.
    TRY(pgExec(ctx, c,
               "UPDATE kb_pages SET indexed_version = $3, attempts = 0, last_error = '' "
               "WHERE project_id = $1 AND id = $2",
               dbArgs(claim.kb, claim.id, claim.version)));
    return tx.commit();
  });
}

// Builds the status condition and appends to args only when a status is compared by value. The
// placeholder number is the size after appending: with the knowledge base already at $1,
// "disputed" becomes $2. An unknown status is reported through st, so the caller must check that
// before using the returned text.
std::string statusFilter(std::string_view status, std::string_view column, DBArgs& args, Status& st) {
  if (status.empty() || status == "current") return fmt::format("{}->>'status' <> 'archived'", column);
  if (status == "all") return "true";
  if (status == "active" || status == "disputed" || status == "archived") {
    args.emplace_back(std::string(status));
    return fmt::format("{}->>'status' = ${}", column, args.size());
  }
  st = fail("Unknown status filter");
  return {};
}

// Moves an offset back to the start of its UTF-8 character.
size_t charStart(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

// Doubles from 30 s: 0 earlier attempts give 30 s, 3 give 240 s, and 7 or more give 3840 s, cut to
// 3600 s. The clamp keeps the shift in range. The minimum is applied after the cap, so a provider
// asking for 7200 s gets 7200 s.
std::chrono::seconds kbRetryDelay(int attempts, std::chrono::seconds minimum) {
  const int exp = std::clamp(attempts, 0, 7);
  const auto backoff = std::min<std::chrono::seconds>(3600s, std::chrono::seconds(30LL << exp));
  return std::max(minimum, backoff);
}

// Selecting and leasing happen in one statement, so two workers cannot take the same page. The
// lease just moves next_attempt forward: if the worker dies, the page becomes due again by itself.
// It outlasts the 240 s limit of a pass, and the returned version lets later writes detect an
// edit.
Result<std::optional<KBClaim>> kbClaimPage(const Context& ctx, DBDriverConn& conn) {
  auto row = TRY(pgRow(ctx, conn,
                       fmt::format("UPDATE kb_pages p SET next_attempt = now() + interval '5 minutes' "
                                   "WHERE (p.project_id, p.id) IN ("
                                   "SELECT q.project_id, q.id FROM kb_pages q "
                                   "WHERE q.version <> q.indexed_version AND q.next_attempt <= now() "
                                   "AND q.data->>'status' <> 'archived' AND {} "
                                   "ORDER BY q.next_attempt LIMIT 1 FOR UPDATE OF q SKIP LOCKED) "
                                   "RETURNING p.project_id, p.id, p.version, p.body, p.attempts",
                                   fmt::format(fmt::runtime(kBoundToEnabled), "q.project_id"))));
  if (!row) return std::optional<KBClaim>{};
  return std::optional<KBClaim>(KBClaim{pgText((*row)[0]), pgText((*row)[1]), pgInt((*row)[2]), pgText((*row)[3]),
                                        static_cast<int>(pgInt((*row)[4]))});
}

Result<bool> kbIndexOne(const Context& ctx) {
  TRY(ensureKB(ctx));
  std::optional<KBClaim> claim;
  // The claim finishes before any embedding starts, so no database work stays open during the slow
  // provider calls.
  TRY(contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    claim = TRY(kbClaimPage(ctx, pg.conn));
    return {};
  }));
  if (!claim) return false;

  // Only masked text leaves the agent or is stored.
  const std::vector<std::string> parts = contextTextParts(redactExecutionText(claim->body));
  std::vector<std::vector<float>> vectors;
  vectors.reserve(parts.size());
  // With a batch size of 12, 30 parts go out as 12, 12 and 6. Nothing is stored until every batch
  // has succeeded, so a failure in the last one discards the earlier vectors.
  for (size_t at = 0; at < parts.size(); at += kKBEmbedBatch) {
    // This error stands when the check below fails. Eligibility is tested before each batch
    // because it can change while a long page is being processed.
    Result<std::vector<std::vector<float>>> batch = fail("Knowledge provider is unavailable");
    if (contextMemoryEligible(ctx)) {
      const std::vector<std::string> texts(parts.begin() + static_cast<std::ptrdiff_t>(at),
                                           parts.begin() + static_cast<std::ptrdiff_t>(std::min(parts.size(), at + kKBEmbedBatch)));
      batch = contextualEmbed(ctx, config()->openaiCompatKey, texts, "document");
    }
    if (!batch) {
      // If the failure cannot be recorded, that error is returned in place of the embedding error.
      if (Status rec = recordFailure(*claim, batch.error()); !rec) return fail(rec.error());
      return fail(batch.error());
    }
    for (auto& v : *batch) vectors.push_back(std::move(v));
  }
  // An error here is not recorded on the page; the page stays due and returns when its lease runs
  // out.
  TRY(storePassages(ctx, *claim, parts, vectors));
  return true;
}

void kbIndexPass(const Context& ctx) {
  if (!contextMemoryEligible(ctx)) return;
  // All pages of the pass share this one limit, so a slow page leaves less time for the next.
  auto [tick, cancel] = withTimeout(ctx, kKBTickLimit);
  for (int i = 0; i < kKBPagesPerTick; ++i) {
    auto claimed = kbIndexOne(tick);
    if (!claimed || !*claimed) break;  // errors show on the pages, not in the log
  }
  cancel();
}

void kbIndexerLoopOn(const Context& ctx, const Clock& clock) {
  while (clock.sleep(ctx, kKBIndexTick)) kbIndexPass(ctx);
}

// ---- List and search ----

ojson KBHit::toJSON() const {
  ojson srcs = ojson::array();
  for (const auto& s : sources) srcs.push_back({{"reference", s.reference}, {"date", s.date}});
  ojson out = {{"id", id},         {"title", title},          {"kind", kind},       {"key", key},
              {"status", status}, {"version", version},      {"updated_at", updatedAt},
              {"snippet", snippet}, {"sources", srcs},       {"vector_status", vectorStatus}};
  // Added before the score because an ordered JSON object keeps insertion order.
  if (!vectorError.empty()) out["vector_error"] = vectorError;
  out["score"] = score;
  return out;
}

std::string kbSnippet(std::string_view body, std::string_view query, std::string_view fallback) {
  std::string_view chosen = fallback;
  if (!query.empty()) {
    // The offset found in the lowered copy is used on the original body, so lowering must keep
    // every byte position, as an ASCII-only change does.
    const std::string lowerBody = toLowerASCII(body);
    const size_t at = lowerBody.find(toLowerASCII(query));
    // A match at byte 1000 starts the snippet at 750, and one at byte 100 starts it at 0. The
    // start then moves back if it falls inside a character.
    if (at != std::string::npos) chosen = body.substr(charStart(body, at > kSnippetLead ? at - kSnippetLead : 0));
  }
  return boundExecutionText(chosen, kSnippetBytes);
}

// Builds one of two statements that return the same seven columns, so the row loop serves both.
// Arguments are appended in a fixed order: knowledge base, status, query, vector.
Result<std::vector<KBHit>> kbList(const Context& ctx, DBDriverConn& tx, std::string_view kb,
                                  const std::vector<float>& queryVector, const KBRequest& req) {
  DBArgs args = dbArgs(kb);
  Status st;
  const std::string filter = statusFilter(req.status, "p.data", args, st);
  TRY(st);
  const int limit = req.limit <= 0 ? 25 : std::min(req.limit, 100);
  const int offset = std::max(req.offset, 0);
  std::string match = "true";
  if (!req.query.empty()) {
    args.emplace_back(req.query);
    // The substring test also finds fragments that whole-word search misses, such as "base" inside
    // "database". Both tests share one placeholder.
    match = fmt::format("(p.search @@ plainto_tsquery('simple', ${0}) OR strpos(lower(p.body), lower(${0})) > 0)",
                        args.size());
  }
  std::string sql;
  if (queryVector.empty()) {
    sql = fmt::format(
        "SELECT p.data, p.body, p.indexed_version, p.version, p.last_error, 0::float8, '' FROM kb_pages p "
        "WHERE p.project_id = $1 AND {} AND {} "
        "ORDER BY (p.data->>'updated_at')::timestamptz DESC, p.id LIMIT {} OFFSET {}",
        filter, match, limit, offset);
  } else {
    const std::string schema = contextMemoryVectorSchema();
    // Lets the index scan continue when the filters drop rows, so that fewer than the wanted
    // candidates is less likely. SET LOCAL ends with the transaction, so tx must already be in
    // one.
    TRY(pgExec(ctx, tx, "SET LOCAL hnsw.iterative_scan = strict_order"));
    args.emplace_back(contextVector(queryVector));
    const std::string vec = fmt::format("${}::{}.halfvec", args.size(), schema);
    const std::string dist = fmt::format("OPERATOR({}.<=>)", schema);
    // The vector was appended right after the query, so the query sits one place earlier: with a
    // status value, $3 against $4.
    const std::string rank = req.query.empty() ? "0"
                                               : fmt::format("ts_rank_cd(p.search, plainto_tsquery('simple', ${}))",
                                                             args.size() - 1);
    const std::string cpFilter = std::string(filter);
    // Merges word and vector rankings by position, since their raw scores are not comparable. A
    // page placed first by words and third by vector scores 1/61 + 1/63, about 0.032; one found
    // only by words in first place scores about 0.016. The full join keeps pages found by one side
    // alone. Passages are reduced to the nearest per page, and those of another page version are
    // ignored.
    sql = fmt::format(
        "WITH words AS (SELECT p.id, row_number() OVER (ORDER BY {rank} DESC, p.id) AS r FROM kb_pages p "
        "WHERE p.project_id = $1 AND {filter} AND {match} ORDER BY r LIMIT {n}), "
        "near AS (SELECT c.page_id, c.embedding {dist} {vec} AS d FROM kb_chunks c "
        "JOIN kb_pages p ON p.project_id = c.project_id AND p.id = c.page_id AND p.version = c.version "
        "WHERE c.project_id = $1 AND {filter} ORDER BY c.embedding {dist} {vec} LIMIT {n}), "
        "best AS (SELECT page_id, min(d) AS d FROM near GROUP BY page_id), "
        "vec AS (SELECT page_id AS id, row_number() OVER (ORDER BY d, page_id) AS r FROM best), "
        "fused AS (SELECT COALESCE(w.id, v.id) AS id, "
        "COALESCE(1.0 / (60 + w.r), 0) + COALESCE(1.0 / (60 + v.r), 0) AS score "
        "FROM words w FULL JOIN vec v ON v.id = w.id) "
        "SELECT p.data, p.body, p.indexed_version, p.version, p.last_error, f.score::float8, "
        "COALESCE(n.content, '') FROM fused f JOIN kb_pages p ON p.project_id = $1 AND p.id = f.id "
        "LEFT JOIN LATERAL (SELECT c.content FROM kb_chunks c WHERE c.project_id = p.project_id "
        "AND c.page_id = p.id AND c.version = p.version ORDER BY c.embedding {dist} {vec} LIMIT 1) n ON true "
        "ORDER BY f.score DESC, p.id LIMIT {limit} OFFSET {offset}",
        fmt::arg("rank", rank), fmt::arg("filter", cpFilter), fmt::arg("match", match), fmt::arg("n", kCandidates),
        fmt::arg("dist", dist), fmt::arg("vec", vec), fmt::arg("limit", limit), fmt::arg("offset", offset));
  }
  auto rows = TRY(pgRows(ctx, tx, sql, args));
  std::vector<KBHit> hits;
  hits.reserve(rows.size());
  for (const auto& row : rows) {
    // One stored page that cannot be parsed fails the whole list.
    KBPage page = TRY(kbPageFromJSON(pgText(row[0])));
    KBHit h;
    h.id = page.id;
    h.title = page.title;
    h.kind = page.kind;
    h.key = page.key;
    h.status = page.status;
    h.version = page.version;
    h.updatedAt = page.updatedAt;
    h.sources = page.sources;
    const std::int64_t indexed = pgInt(row[2]);
    h.vectorError = pgText(row[4]);
    // Archived is tested first because such pages are never claimed, so pending would be
    // misleading.
    if (page.status == "archived") {
      h.vectorStatus = "archived";
    } else if (indexed == pgInt(row[3])) {
      h.vectorStatus = "ready";
    } else {
      h.vectorStatus = h.vectorError.empty() ? "pending" : "retrying";
    }
    h.score = pgFloat(row[5]);
    const std::string passage = pgText(row[6]);
    // The passage is used when the query does not occur literally in the body; without a passage,
    // the page content is used.
    h.snippet = kbSnippet(pgText(row[1]), req.query, passage.empty() ? std::string_view(page.content) : passage);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace kelto

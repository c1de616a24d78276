// Contextual memory search and its query cache.
#include "knowledge/context_memory_search.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/request_context.hpp"
#include "knowledge/context_memory_index.hpp"
#include "knowledge/context_memory_store.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "session/session_prefs.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Turns a query into a ranked list of conversation passages. The query is embedded once, through a
// cache held on the context, then one read-only transaction gathers nearest vectors, text matches
// and messages of conversations whose index is behind. Those go into two lists, which are fused
// and then merged so that a segment appears once. When embedding fails for a reason other than a
// finished context, the search goes on with text alone and leaves a note. The messages around a
// hit are read separately, on request.
constexpr auto kQueryLimit = 15s;
// Compared with the merged text before a part is added, so the result can end above it: a text of
// 5900 bytes still takes one more part of up to 1400 characters.
constexpr size_t kMergedTextBytes = 6000;
constexpr size_t kMergedPartChars = 1400;
constexpr size_t kNeighborChars = 350;

// The column order is a contract with chunkHits, which reads by position. Callers append further
// conditions or an ORDER BY, and $3 is free for their own argument.
constexpr std::string_view kChunkSelect =
    "SELECT ch.session_key,ch.segment_key,ch.ordinal,ch.first_id,ch.last_id,ch.content,s.header,COALESCE(m.title,''),"
    "s.started_at\n   FROM context_memory_chunks ch JOIN context_memory_segments s USING(session_key,segment_key)\n"
    "   JOIN session_meta m USING(session_key) WHERE ($1::boolean OR COALESCE(m.project_id,'')=$2)";

Result<std::vector<float>> embedQuery(const Context& ctx, std::string_view query) {
  auto [limited, cancel] = withTimeout(ctx, kQueryLimit);
  auto vectors = contextualEmbed(limited, config()->openaiCompatKey, {std::string(query)}, "query");
  cancel();
  if (!vectors) return fail(vectors.error());
  if (vectors->empty()) return fail("Incomplete contextual embedding response");
  return std::move(vectors->front());
}

// The zero byte keeps key and query apart: without it "ab" with "c" and "a" with "bc" would share
// an entry. Including the key means a changed key never meets vectors made with the old one.
std::string cacheKey(std::string_view query) {
  std::string material(config()->openaiCompatKey);
  material += '\0';
  material += query;
  const auto digest = sha256(material);
  return std::string(digest.begin(), digest.end());
}

// Row order is kept and no score is set, so the order given by the SQL is the ranking that goes
// into the fusion.
std::vector<RecallHit> chunkHits(const std::vector<PgRow>& rows) {
  std::vector<RecallHit> hits;
  for (const PgRow& r : rows) {
    RecallHit h;
    h.session = pgText(r[0]);
    h.segment = pgText(r[1]);
    h.id = fmt::format("context:{}:{}:{}", h.session, h.segment, pgInt(r[2]));
    h.convID = pgInt(r[3]);
    h.lastID = pgInt(r[4]);
    h.text = pgText(r[6]) + "\n\n" + pgText(r[5]);
    h.source = pgText(r[7]);
    h.role = "episode";
    h.created = pgText(r[8]);
    hits.push_back(std::move(h));
  }
  return hits;
}

// Hits of one segment become one, holding each passage once.
std::vector<RecallHit> mergeSegments(std::vector<RecallHit> fused) {
  std::vector<RecallHit> out;
  std::unordered_map<std::string, size_t> at;
  for (RecallHit& h : fused) {
    // Pending hits have no segment and stand under their own id, so two pending messages of one
    // conversation are not merged.
    std::string key = h.segment.empty() ? h.id : h.session + std::string(1, '\0') + h.segment;
    // The map stores a position, not a pointer, because push_back may move the elements of `out`.
    // Input order decides which hit of a segment comes first; that one keeps its id, message range
    // and score.
    auto [it, fresh] = at.try_emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(std::move(h));
      continue;
    }
    RecallHit& first = out[it->second];
    if (first.text.size() < kMergedTextBytes && first.text.find(h.text) == std::string::npos) {
      first.text += "\n\n" + contextCut(h.text, kMergedPartChars);
    }
  }
  return out;
}

}  // namespace

// The first caller for a query embeds it while later callers wait on the same entry. Each waiter
// gives up when its own context ends, without disturbing the others.
Result<std::vector<float>> contextMemoryQuery(const Context& ctx, std::string_view query) {
  auto cache = contextMemoryCache(ctx);
  if (!cache) return embedQuery(ctx, query);
  const std::string key = cacheKey(query);
  std::shared_ptr<ContextMemoryCacheEntry> entry;
  {
    std::unique_lock lk(cache->mu);
    if (auto it = cache->queries.find(key); it != cache->queries.end()) {
      // The copied pointer keeps the entry alive if a failure erases it from the map. The map lock
      // must go before the wait, since the embedding caller needs it to finish; holding it would
      // block that caller and all other queries.
      entry = it->second;
      lk.unlock();
      std::unique_lock el(entry->mu);
      if (!waitUntil(entry->readyCV, el, ctx, [&] { return entry->ready; })) {
        return fail(ctx.err().value_or(errCanceled()));
      }
      if (entry->err) return fail(*entry->err);
      return entry->vector;
    }
    // Nothing is evicted here: once the cache is full, a new query is embedded for its caller
    // alone and not shared.
    if (cache->queries.size() >= kContextMemoryCacheEntries) {
      lk.unlock();
      return embedQuery(ctx, query);
    }
    entry = std::make_shared<ContextMemoryCacheEntry>();
    // Published before the embedding starts and still not ready, so a concurrent caller finds it
    // and waits instead of sending a second request.
    cache->queries.emplace(key, entry);
  }
  auto result = embedQuery(ctx, query);
  {
    std::lock_guard lk(cache->mu);
    // Only successes are kept: a later call tries again.
    if (!result) cache->queries.erase(key);
  }
  {
    // Vector or error is written before `ready`, under the lock the waiters hold when they read. A
    // failure still reaches those already waiting, although the map has dropped the entry.
    std::lock_guard el(entry->mu);
    if (result) {
      entry->vector = *result;
    } else {
      entry->err = result.error();
    }
    entry->ready = true;
  }
  entry->readyCV.notify_all();
  return result;
}

ContextSearch contextMemorySearch(const Context& ctx, std::string_view query, std::string_view mode,
                                  bool allProjects) {
  ContextSearch out;
  if (Status st = ensureContextMemory(ctx); !st) {
    out.status = st;
    return out;
  }
  const std::string session = sessionKeyFromCtx(ctx);
  // An empty project matches conversations that have none, because the SQL compares it with
  // COALESCE(m.project_id,'').
  const std::string project = session.empty() ? std::string() : getSessionPrefs(session).project;
  const bool textMode = mode == "text";
  std::optional<std::vector<float>> vector;
  if (!textMode) {
    auto v = contextMemoryQuery(ctx, query);
    if (v) {
      // A finished context ends the search with its error; any other embedding failure leaves
      // `vector` empty, which skips the vector query below.
      vector = std::move(*v);
    } else if (ctx.done()) {
      out.status = fail(ctx.err().value_or(errCanceled()));
      return out;
    } else {
      out.note = kContextTextFallbackNote;
    }
  }
  const std::string schema = contextMemoryVectorSchema();
  // As text: an integer argument does not cast to boolean.
  const std::string all = allProjects ? "true" : "false";
  std::vector<RecallHit> vectorList;
  std::vector<RecallHit> textList;
  out.status = contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    DBDriverConn& c = pg.conn;
    PgTx tx = TRY(PgTx::begin(ctx, c, DBTxOptions{.readOnly = true}));
    // SET LOCAL lasts until the transaction ends, so these settings do not leak to later users of
    // the connection. The iterative scan matters because the project filter applies after the
    // index lookup and could otherwise leave fewer than 40 rows.
    TRY(pgExec(ctx, c,
               "SET LOCAL hnsw.ef_search=100; SET LOCAL hnsw.iterative_scan=strict_order; SET LOCAL "
               "statement_timeout='5000ms'"));
    if (vector) {
      vectorList = chunkHits(TRY(pgRows(
          ctx, c, fmt::format("{} ORDER BY ch.embedding OPERATOR({}.<=>) $3::{}.halfvec LIMIT 40", kChunkSelect, schema, schema),
          dbArgs(all, project, contextVector(*vector)))));
    }
    // Text mode takes substring matches, newest first. Hybrid mode needs all query words in the
    // chunk and puts those holding the literal query first, then orders by rank and by newer
    // message.
    const std::string textSQL =
        textMode ? fmt::format("{} AND strpos(lower(ch.content),lower($3))>0 ORDER BY ch.first_id DESC LIMIT 40", kChunkSelect)
                 : fmt::format("{} AND ch.search @@ plainto_tsquery('simple',$3) ORDER BY "
                               "(strpos(lower(ch.content),lower($3))>0) DESC,ts_rank_cd(ch.search,plainto_tsquery('simple',"
                               "$3)) DESC,ch.first_id DESC LIMIT 40",
                               kChunkSelect);
    textList = chunkHits(TRY(pgRows(ctx, c, textSQL, dbArgs(all, project, std::string(query)))));
    // Takes all messages of a pending conversation, not just the new ones: with 50 messages
    // indexed and one added, 51 qualify. A passage can therefore arrive both as a chunk and as a
    // pending message, under different ids.
    const auto pendingRows = TRY(pgRows(
        ctx, c,
        "SELECT src.id,src.session_key,src.role,src.content,src.created_at FROM context_memory_source src\n"
        "        JOIN context_memory_sessions state USING(session_key) JOIN session_meta m USING(session_key)\n"
        "        WHERE state.revision<>state.indexed_revision AND ($1::boolean OR COALESCE(m.project_id,'')=$2)\n"
        "        ORDER BY src.id DESC LIMIT 400",
        dbArgs(all, project)));
    std::vector<RecallHit> pending;
    const std::string lowerQuery = toLowerASCII(query);
    for (const PgRow& r : pendingRows) {
      const std::string text = contextSourceText(pgText(r[2]), pgText(r[3]));
      const double score = recallLexicalScore(text, query);
      if (score <= 0) continue;
      if (textMode && toLowerASCII(text).find(lowerQuery) == std::string::npos) continue;
      RecallHit h;
      h.session = pgText(r[1]);
      h.convID = pgInt(r[0]);
      h.id = fmt::format("pending:{}:{}", h.session, h.convID);
      h.role = pgText(r[2]);
      h.created = pgText(r[4]);
      h.text = recallExcerpt(text, query);
      h.score = score;
      pending.push_back(std::move(h));
      recallTop(pending);
    }
    textList.insert(textList.end(), pending.begin(), pending.end());
    return tx.commit();
  });
  if (!out.status) return out;
  out.hits = mergeSegments(recallFuse({vectorList, textList}));
  return out;
}

std::string contextMemoryNeighbors(const Context& ctx, const RecallHit& hit) {
  std::string out;
  // Errors end the reading quietly: the lines so far are what there is.
  (void)contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    auto rows = TRY(pgRows(ctx, pg.conn,
                           "SELECT id,role,content,created_at FROM (\n"
                           "   (SELECT * FROM context_memory_source WHERE session_key=$1 AND id<$2 ORDER BY id DESC LIMIT 3)\n"
                           "   UNION ALL (SELECT * FROM context_memory_source WHERE session_key=$1 AND id>$3 ORDER BY id LIMIT 3)\n"
                           "  ) neighbors ORDER BY id",
                           dbArgs(hit.session, hit.convID, std::max(hit.lastID, hit.convID))));
    // The inner queries pick the three nearest ids on each side and the outer one restores reading
    // order. The lower edge is convID and the upper the larger of lastID and convID, so a hit with
    // convID 57 and lastID 0 reads on from 58.
    for (const PgRow& r : rows) {
      const std::string text = contextSourceText(pgText(r[1]), pgText(r[2]));
      if (text.empty()) continue;
      out += fmt::format("  [{}] {} (message {}): {}\n", pgText(r[3]), pgText(r[1]), pgInt(r[0]), contextCut(text, kNeighborChars));
    }
    return {};
  });
  return out;
}

}  // namespace kelto

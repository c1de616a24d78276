// The local semantic index and the indexer task that also runs the contextual passes.
#include "knowledge/semantic_index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/semantic_wake.hpp"
#include "knowledge/context_memory_store.hpp"
#include "knowledge/conversation_search.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/stored_text.hpp"
#include "models/message.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMinIndexableBytes = 12;
constexpr size_t kMaxIndexableBytes = 8000;
// Rows read above the mark in one pass, whether or not they give index text. A longer backlog is
// worked off over several passes.
constexpr std::int64_t kPassRows = 200;
// Ids below the mark that are looked at again: on PostgreSQL a transaction may commit a lower id
// after a higher one was passed.
constexpr std::int64_t kRescanWindow = 200;
// Texts per embedding request and rows per store transaction. A full pass of 200 new texts takes
// seven batches, and a failure loses at most the batch at hand.
constexpr size_t kBatch = 32;
constexpr auto kTick = 30s;
// Pause after a wake-up, so messages stored shortly after one another can share a pass.
constexpr auto kSettle = 2s;
// Bounds a contextual pass, which holds the index lock while it runs.
constexpr auto kContextPassLimit = 240s;
constexpr auto kStatusLimit = 3s;
constexpr std::string_view kSemanticIndexSummaryPrefix = "[CONVERSATION SUMMARY]";

// Runs at each open, hence IF NOT EXISTS. The message id is the primary key, so a message has at
// most one vector, whichever model made it. The meta table holds the mark, the highest message id
// already dealt with.
constexpr std::string_view kStoreSchema =
    "CREATE TABLE IF NOT EXISTS conv_embeddings (conv_id INTEGER PRIMARY KEY, session_key TEXT NOT NULL, "
    "role TEXT NOT NULL, created_at TEXT, model TEXT NOT NULL, dim INTEGER NOT NULL, vec BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_conv_emb_session ON conv_embeddings(session_key);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// The mutex guards both path and handle, which must change together: openSemanticDB returns the
// handle on the strength of the path alone.
struct Store {
  std::mutex mu;
  std::string path;  // the file last opened; a new data directory (tests) opens its own
  std::shared_ptr<Database> db;
};

Store& store() {
  static Store* s = new Store();  // reached by tasks that may outlive static teardown
  return *s;
}

// Held for a whole indexing pass and for a local reset, so a reset cannot fall between a pass
// reading the mark and writing it back. It is not recursive: code that runs under it must not lock
// it again.
std::mutex& semanticIndexMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

// Does not wait. The caller must test owns_lock(), since the returned lock is empty while a pass
// or reset is running.
std::unique_lock<std::mutex> trySemanticIndexLock() { return std::unique_lock(semanticIndexMu(), std::try_to_lock); }

namespace {

struct LastError {
  std::mutex mu;
  std::string text;
};

LastError& lastError() {
  static LastError* e = new LastError();
  return *e;
}

// Puts the local time in front, as in "09:05 message", so a reader of the status can tell how old
// the error is.
void setLastError(std::string_view text) {
  const time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::lock_guard lk(lastError().mu);
  lastError().text = fmt::format("{:02}:{:02} {}", local.tm_hour, local.tm_min, text);
}

void clearLastError() {
  std::lock_guard lk(lastError().mu);
  lastError().text.clear();
}

// Writes each float's bits lowest byte first, so the file does not depend on the host's byte
// order: 1.0 is stored as 00 00 80 3F. Recall's decodeVector reads this layout.
DBBlob vectorBlob(const std::vector<float>& vec) {
  DBBlob blob;
  blob.bytes.resize(vec.size() * 4);
  for (size_t i = 0; i < vec.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &vec[i], 4);
    for (int b = 0; b < 4; ++b) blob.bytes[i * 4 + static_cast<size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

// A missing, unreadable or negative mark counts as 0, which means indexing from the first message.
std::int64_t parseMark(std::string_view text) {
  auto v = parseInt(text);
  return v && *v > 0 ? *v : 0;
}

struct Row {
  std::int64_t id = 0;
  std::string session;
  std::string role;
  std::string text;
  std::string created;
};

// Reads the rows of one statement that give index text, and the highest id read.
Status readRows(const Context& ctx, Database& db, std::string_view sql, const DBArgs& args,
                std::vector<Row>& out, std::int64_t& highest) {
  DBRows rows = TRY(db.query(ctx, sql, args));
  while (rows.next()) {
    Row r;
    std::string content;
    if (!rows.scan(r.id, r.session, r.role, content, r.created)) continue;  // unreadable row: passed over
    // Raised before the text is checked, so rows that give no text still count as read. Otherwise
    // 200 such rows in a row would be fetched again on each pass and hold up what follows them.
    highest = std::max(highest, r.id);
    r.text = semanticIndexText(r.role, content);
    if (!r.text.empty()) out.push_back(std::move(r));
  }
  return rows.err();
}

// Ids of the store between the two marks.
Result<std::set<std::int64_t>> storedIDs(const Context& ctx, Database& db, std::int64_t above, std::int64_t upTo) {
  std::set<std::int64_t> ids;
  DBRows rows = TRY(db.query(ctx, "SELECT conv_id FROM conv_embeddings WHERE conv_id > ? AND conv_id <= ?",
                             dbArgs(above, upTo)));
  while (rows.next()) {
    std::int64_t id = 0;
    // An id that cannot be read is left out. Its message is then embedded again and replaces the
    // stored row.
    if (rows.scan(id)) ids.insert(id);
  }
  TRY(rows.err());
  return ids;
}

// The vectors of one batch and the mark after it, in one transaction, so that a failed write
// (a busy store) leaves the mark where the stored rows end. Deferred: a power cut takes back
// rows and mark together, and the next pass embeds them again.
Status writeBatch(const Context& ctx, Database& db, const std::vector<Row>& batch,
                  const std::vector<std::vector<float>>& vectors, const std::string& model, std::int64_t mark) {
  // Expects one vector per row, in the same order, because the loop indexes both lists with the
  // same i.
  DBTx tx = TRY(db.begin(ctx, DBTxOptions{.durability = DBDurability::kDeferred}));
  for (size_t i = 0; i < batch.size(); ++i) {
    const Row& r = batch[i];
    TRY(tx.exec(ctx,
                "INSERT OR REPLACE INTO conv_embeddings(conv_id,session_key,role,created_at,model,dim,vec) "
                "VALUES(?,?,?,?,?,?,?)",
                dbArgs(r.id, r.session, r.role, r.created, model, static_cast<std::int64_t>(vectors[i].size()),
                       vectorBlob(vectors[i]))));
  }
  TRY(tx.exec(ctx,
              "INSERT INTO meta(key,value) VALUES('last_indexed_id',?) ON CONFLICT(key) DO UPDATE SET "
              "value=excluded.value",
              dbArgs(std::to_string(mark))));
  return tx.commit();
}

// Runs under semanticIndexMu, taken by semanticIndexOnce. It reads messages from the agent
// database and writes vectors and the mark to the separate store, so no transaction spans the two;
// the rescan and the mark make up for that.
IndexPass localPass(const Context& ctx, Database& agent) {
  auto cfg = config();
  const std::string model = effectiveEmbedModel(*cfg);
  auto db = openSemanticDB();
  if (!db) return {0, fail("embedding store unavailable")};

  std::string other;
  // One row made by another model is enough to call for a rebuild, as vectors of different models
  // cannot be compared. No rows is the normal answer, also for an empty store.
  Status changed = db->queryRow(ctx, "SELECT model FROM conv_embeddings WHERE model <> ? LIMIT 1", dbArgs(model), other);
  if (!changed && !errorIs(changed.error(), errNoRows())) return {0, changed};
  if (changed) {
    // The key and model are tried before anything is deleted. If the probe fails, the old vectors
    // stay in place.
    if (auto probe = testVoyageKeyAt(embedURL(), cfg->voyageKey, model); !probe) {
      setLastError(probe.error().text());
      return {0, fail(probe.error())};
    }
    if (Status st = resetSemanticIndex(*db); !st) return {0, st};
    KLOG("[memory] embedding model changed from {} to {}; rebuilding index", other, model);
  }

  // Must come after the reset above, which deletes the mark: a rebuild then starts from 0.
  const std::int64_t start = parseMark(semanticMetaGet("last_indexed_id"));
  std::vector<Row> rows;
  std::int64_t highest = start;
  if (start > 0) {
    // With the mark at 1000 the window is ids 801 to 1000, and with the mark at 150 it is 1 to
    // 150.
    const std::int64_t above = std::max<std::int64_t>(0, start - kRescanWindow);
    std::vector<Row> window;
    // Ids in the window do not exceed the mark, so their highest has no bearing on the new one.
    std::int64_t ignored = 0;
    if (Status st = readRows(ctx, agent,
                             "SELECT id, session_key, role, content, COALESCE(created_at,'') FROM conversations "
                             "WHERE id > ? AND id <= ? ORDER BY id",
                             dbArgs(above, start), window, ignored);
        !st) {
      return {0, st};
    }
    if (!window.empty()) {
      auto stored = storedIDs(ctx, *db, above, start);
      if (!stored) return {0, fail(stored.error())};
      for (Row& r : window) {
        // Keeps only the late arrivals. Messages without index text are not in the store either,
        // but readRows has already left them out, so they are not sent again.
        if (!stored->contains(r.id)) rows.push_back(std::move(r));
      }
    }
  }
  // Appended after the late rows, so the list as a whole stays in rising id order. The batches
  // rely on that when they take their last id as the mark.
  if (Status st = readRows(ctx, agent,
                           "SELECT id, session_key, role, content, COALESCE(created_at,'') FROM conversations "
                           "WHERE id > ? ORDER BY id LIMIT ?",
                           dbArgs(start, kPassRows), rows, highest);
      !st) {
    return {0, st};
  }

  std::int64_t stored = 0;
  std::int64_t mark = start;
  for (size_t at = 0; at < rows.size(); at += kBatch) {
    const size_t end = std::min(rows.size(), at + kBatch);
    std::vector<Row> batch(rows.begin() + static_cast<std::ptrdiff_t>(at), rows.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<std::string> texts;
    for (const Row& r : batch) texts.push_back(r.text);
    auto vectors = voyageEmbedAtContext(ctx, embedURL(), cfg->voyageKey, model, texts, "document");
    if (vectors) {
      // A position no answer element named would be passed without a vector: the batch waits.
      for (size_t i = 0; i < vectors->size(); ++i) {
        if ((*vectors)[i].empty()) {
          vectors = fail(fmt::format("decode: no embedding for text {}", i));
          break;
        }
      }
    }
    if (!vectors) {
      setLastError(vectors.error().text());
      KLOG("[memory] embed batch failed: {}", vectors.error());
      // Earlier batches are already committed with their mark, so the count is returned along with
      // the error, and the next pass goes on from there.
      return {stored, fail(vectors.error())};
    }
    // A batch may consist of late rows only. With the mark at 1000 and a last id of 950 the mark
    // stays at 1000 and does not move back.
    const std::int64_t next = std::max(mark, batch.back().id);
    if (Status st = writeBatch(ctx, *db, batch, *vectors, model, next); !st) {
      setLastError(st.error().text());
      KLOG("[memory] store write failed: {}", st.error());
      return {stored, st};
    }
    mark = next;
    stored += static_cast<std::int64_t>(batch.size());
  }
  // Covers rows at the end that gave no text. If ids up to 1200 were read and the last text was at
  // 1150, the mark still goes to 1200. This is reached only when each batch was stored, so no
  // failed text is passed over.
  if (highest > mark) semanticMetaSet("last_indexed_id", std::to_string(highest));
  // A pass that stored nothing proves nothing about the embedding service, so an earlier error
  // stays visible.
  if (stored > 0) {
    clearLastError();
    KLOG("[memory] indexed {} message(s) (up to id {})", stored, std::max(highest, mark));
  }
  return {stored, {}};
}

}  // namespace

std::shared_ptr<Database> openSemanticDB() {
  const std::string path = dataDirFile(kSemanticStoreFile);
  Store& s = store();
  std::lock_guard lk(s.mu);
  // The usual way out: one handle is shared by all callers for as long as the data directory stays
  // the same.
  if (s.path == path) return s.db;
  if (s.db) (void)s.db->close();  // the store of a data directory no longer in use
  s.path = path;
  s.db = nullptr;
  // The SQL layer's SQLite pool: write-ahead journal and a 5 s busy time-out, so that a reader
  // (a search's scan, a status count) never makes a batch's commit fail at once.
  auto opened = openSQLiteDatabase(path);
  if (!opened) {
    KLOG("[memory] open {}: {}", path, opened.error());
    return nullptr;
  }
  if (auto st = (*opened)->exec(Context::background(), kStoreSchema); !st) {
    KLOG("[memory] schema: {}", st.error());
    (void)(*opened)->close();
    return nullptr;
  }
  // Set only once the schema is in place, so callers do not get a store without its tables.
  s.db = *opened;
  return s.db;
}

// Gives an empty string for a missing key and for a failed read alike, so callers cannot tell the
// two apart.
std::string semanticMetaGet(std::string_view key) {
  auto db = openSemanticDB();
  if (!db) return {};
  std::string value;
  if (!db->queryRow(Context::background(), "SELECT value FROM meta WHERE key=?", dbArgs(key), value)) return {};
  return value;
}

void semanticMetaSet(std::string_view key, std::string_view value) {
  auto db = openSemanticDB();
  if (!db) return;
  // A lost write only repeats work: the next pass reads the rows again.
  (void)db->exec(Context::background(),
                 "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 dbArgs(key, value));
}

// Returns -1 when there is nothing to compare: different lengths, empty vectors or a zero vector,
// which would divide by zero. For (1, 0) and (1, 1) the result is 1 / (1 * 1.414), about 0.707.
// Sums are kept in double to limit rounding over long vectors.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return -1;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Decides for both the indexer and recall which messages take part, so a change here affects both.
// An empty result means the message is left out.
std::string semanticIndexText(std::string_view role, std::string_view content) {
  if (role != "user" && role != "assistant") return {};
  std::string text = indexableText(role, content);
  // The limits count bytes of the prepared text, not of the raw content. Text that starts with the
  // summary marker is left out whatever its length.
  if (text.size() < kMinIndexableBytes || text.starts_with(kSemanticIndexSummaryPrefix)) return {};
  if (text.size() > kMaxIndexableBytes) text = std::string(cutBytes(text, kMaxIndexableBytes));
  return text;
}

// Both deletes share one transaction. If the vectors went but the mark stayed, later passes would
// only look 200 ids back and older messages would remain without vectors. The function takes no
// lock itself, since localPass calls it with the index lock held.
Status resetSemanticIndex(Database& db) {
  const Context bg = Context::background();
  DBTx tx = TRY(db.begin(bg));
  TRY(tx.exec(bg, "DELETE FROM conv_embeddings"));
  TRY(tx.exec(bg, "DELETE FROM meta WHERE key='last_indexed_id'"));
  return tx.commit();
}

IndexPass semanticIndexOnce(const Context& ctx) {
  // A disabled or not yet usable index gives an empty pass without an error, and without waiting
  // for the lock.
  if (!semanticEnabled() || !databaseOpen()) return {};
  auto agent = agentDB();
  if (!agent) return {};
  std::lock_guard lk(semanticIndexMu());
  if (config()->postgresContextMemory) {
    // The time limit starts once the lock is held, so waiting for another pass does not use it up.
    auto [limited, cancel] = withTimeout(ctx, kContextPassLimit);
    IndexPass pass = contextMemoryIndexOnce(limited);
    cancel();
    return pass;
  }
  return localPass(ctx, *agent);
}

void semanticReindex() {
  if (config()->postgresContextMemory) {
    if (Status st = contextMemoryReindex(Context::background()); !st) {
      KLOG("[memory] contextual reindex could not be scheduled");
    }
  } else {
    // Waits for a running pass to end, so that pass cannot write its mark back after the reset.
    // The braces release the lock before the indexer is woken below.
    std::lock_guard lk(semanticIndexMu());
    if (auto db = openSemanticDB()) {
      if (Status st = resetSemanticIndex(*db); !st) KLOG("[memory] reset index failed: {}", st.error());
    }
  }
  // Only wakes the indexer; the rebuilding happens in its task, after this function has returned.
  semanticIndexWake().notify();
}

std::string semanticLastError() {
  std::lock_guard lk(lastError().mu);
  return lastError().text;
}

// Runs until the context is done. A first pass comes at once, then one after each wake-up and one
// per tick, which also picks up messages that no wake-up announced.
void runSemanticIndexerLoop(const Context& ctx, const Clock& clock) {
  KLOG("[memory] semantic memory on — model {}", effectiveEmbedModel(*config()));
  // Errors surface through the last error, the log and the status; the task goes on.
  (void)semanticIndexOnce(ctx);
  auto nextTick = clock.now() + kTick;
  while (!ctx.done()) {
    // A pass can run beyond the next tick. The wait is then zero, not negative.
    const auto wait = std::max<std::chrono::nanoseconds>(nextTick - clock.now(), std::chrono::nanoseconds(0));
    const bool woken = semanticIndexWake().waitFor(ctx, wait);
    if (ctx.done()) return;
    if (woken) {
      // The tick time is left as it is, so a steady stream of wake-ups cannot keep putting off the
      // regular pass.
      if (!clock.sleep(ctx, kSettle)) return;
    } else {
      nextTick = clock.now() + kTick;
    }
    // Checked on each turn, so switching the feature off pauses indexing without ending the task,
    // and switching it on again needs no restart of the loop.
    if (!semanticEnabled()) continue;
    (void)semanticIndexOnce(ctx);
  }
}

json semanticStatus() {
  auto cfg = config();
  json contextual;
  {
    // Asked for in both modes, so the limit keeps a slow contextual store from holding up the
    // whole status.
    auto [limited, cancel] = withTimeout(Context::background(), kStatusLimit);
    contextual = contextMemoryStatus(limited);
    cancel();
  }
  const bool enabled = semanticEnabled(*cfg);
  // In this mode the top-level counts and the error are copied from the contextual status, with
  // zeros and null where it has none. The local store is not opened.
  if (cfg->postgresContextMemory) {
    return json{{"enabled", enabled},
                {"model", kContextEmbedModel},
                {"indexed", contextual.value("indexed", json(0))},
                {"pending", contextual.value("pending", json(0))},
                {"contextual", contextual},
                {"last_error", contextual.value("error", json())}};
  }
  json out = {{"enabled", enabled},
              {"model", effectiveEmbedModel(*cfg)},
              {"indexed", 0},
              {"pending", 0},
              {"last_error", semanticLastError()},
              {"contextual", contextual}};
  // Returns before the store and the message table are counted, so indexed and pending remain 0
  // here and the note says why.
  if (!cfg->standalone) {
    out["note"] = "managed by the manager";
    return out;
  }
  if (!recallRerankKey().empty()) out["rerank_model"] = kRerankModel;
  if (auto db = openSemanticDB()) {
    std::int64_t indexed = 0;
    // A failed count leaves the 0 set above, so the status is still returned.
    if (db->queryRow(Context::background(), "SELECT COUNT(*) FROM conv_embeddings", {}, indexed)) out["indexed"] = indexed;
    // The write-ahead journal holds the latest rows until a checkpoint: count it with the file.
    const std::string path = dataDirFile(kSemanticStoreFile);
    if (auto size = fileSize(path)) {
      auto wal = fileSize(path + "-wal");
      out["store_bytes"] = *size + (wal ? *wal : 0);
    }
  }
  if (databaseOpen()) {
    if (auto agent = agentDB()) {
      std::int64_t pending = 0;
      // Counts user and assistant rows above the mark, including those too short to be indexed. It
      // can therefore be higher than the number of vectors still to come.
      if (agent->queryRow(Context::background(),
                          "SELECT COUNT(*) FROM conversations WHERE id > ? AND role IN ('user','assistant')",
                          dbArgs(parseMark(semanticMetaGet("last_indexed_id"))), pending)) {
        out["pending"] = pending;
      }
    }
  }
  return out;
}

}  // namespace kelto

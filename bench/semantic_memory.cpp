// Semantic memory figures, the fake embeddings endpoint answering at once:
//
//   semantic_memory_bench
//
// 1. a local pass over 200 new rows (SQLite agent database and store) beside the bare embedding
//    requests of the same batches alone;
// 2. a conversation row's write with the wake (the enabled check and the notify) beside the write
//    alone;
// 3. on the WASM PostgreSQL server (tests/pglite): one contextual pass of a 200-message
//    conversation, and an inserted message with the change-tracking trigger beside one without.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "core/semantic_wake.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "knowledge/context_memory_index.hpp"
#include "knowledge/context_memory_store.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/semantic_index.hpp"
#include "support/pglite_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelto;
using bench::die;
using Steady = std::chrono::steady_clock;
namespace emb = kelto::testing::embeddings;

constexpr const char* kProgram = "semantic_memory_bench";
constexpr const char* kKey = "pk-bench";
constexpr int kRows = 200;

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

std::string message(int i) { return fmt::format("message {} about the deployment window and the rollback plan", i); }

void localFigures(const std::string& embedBase) {
  kelto::testing::TempDir dir;
  Config cfg = defaultConfig();
  cfg.dataDir = dir.path();
  cfg.standalone = true;
  cfg.semanticMemory = true;
  cfg.voyageKey = "vk-bench";
  cfg.embedURL = embedBase + "/v1";
  publishConfig(cfg);
  auto db = openSQLiteDatabase(dir.file("agent.db"));
  if (!db) die(kProgram, db.error().text());
  setAgentDB(*db);
  if (auto st = createBaseTables(**db); !st) die(kProgram, st.error().text());
  const Context ctx = Context::background();

  std::vector<double> passMs, bareMs, idleMs;
  for (int round = 0; round < 9; ++round) {
    std::vector<std::string> texts;
    for (int i = 0; i < kRows; ++i) {
      texts.push_back(message(round * kRows + i));
      if (auto r = (*db)->exec(ctx, "INSERT INTO conversations (session_key, role, content) VALUES ('s', 'user', ?)",
                               dbArgs(texts.back()));
          !r) {
        die(kProgram, r.error().text());
      }
    }
    auto t0 = Steady::now();
    IndexPass pass = semanticIndexOnce(ctx);
    passMs.push_back(msSince(t0));
    if (!pass.status || pass.stored != kRows) die(kProgram, "the pass did not store every row");
    t0 = Steady::now();
    (void)semanticIndexOnce(ctx);
    idleMs.push_back(msSince(t0));
    t0 = Steady::now();
    for (size_t at = 0; at < texts.size(); at += 32) {
      std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                     texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), at + 32)));
      if (auto v = voyageEmbedAtContext(ctx, embedURL(), "vk-bench", "voyage-3.5", batch, "document"); !v) {
        die(kProgram, v.error().text());
      }
    }
    bareMs.push_back(msSince(t0));
  }
  const double pass = bench::median(passMs), bare = bench::median(bareMs);
  std::printf("a pass with nothing new: %.1f ms\n", bench::median(idleMs));
  std::printf("local pass of %d new rows: %.1f ms; the bare embedding requests alone: %.1f ms (store %+.0f%%)\n",
              kRows, pass, bare, 100 * (pass - bare) / bare);

  // Alternating, so that the machine's load falls on both alike.
  int n = 0;
  std::vector<double> plainUs, wokenUs;
  auto write = [&] {
    if (!(*db)->exec(ctx, "INSERT INTO conversations (session_key, role, content) VALUES ('w', 'user', ?)",
                     dbArgs(message(n++)))) {
      die(kProgram, "insert");
    }
  };
  for (int i = 0; i < 1000; ++i) {
    auto t = Steady::now();
    write();
    plainUs.push_back(msSince(t) * 1000);
    t = Steady::now();
    write();
    if (semanticEnabled()) semanticIndexWake().notify();
    wokenUs.push_back(msSince(t) * 1000);
  }
  const double wake = bench::nsPerOp(100000, [] {
    if (semanticEnabled()) semanticIndexWake().notify();
  });
  std::printf("row write: %.1f us; with the wake: %.1f us; the wake alone: %.0f ns\n", bench::median(plainUs),
              bench::median(wokenUs), wake);
  setAgentDB(nullptr);
  (void)(*db)->close();
}

void psql(const kelto::testing::PgliteServer& pg, const std::string& sql) {
  if (auto r = pg.psql(sql); !r) die(kProgram, r.error().text());
}

void contextualFigures(const std::string& plimboBase) {
  auto started = kelto::testing::PgliteServer::start(true);
  if (!started) die(kProgram, started.error().text());
  const auto& pg = **started;
  psql(pg,
       "CREATE SCHEMA ext; CREATE EXTENSION vector SCHEMA ext;"
       "CREATE TABLE session_meta (session_key text PRIMARY KEY, title text, project_id text);"
       "CREATE TABLE conversations (id bigserial PRIMARY KEY, session_key text NOT NULL, role text NOT NULL, "
       "content text NOT NULL, created_at text, message_kind text NOT NULL DEFAULT '');"
       "CREATE TABLE conversations_deleted (id bigint PRIMARY KEY, session_key text NOT NULL, role text NOT NULL, "
       "content text NOT NULL, created_at text, reason text NOT NULL DEFAULT '', message_kind text NOT NULL "
       "DEFAULT '');"
       "INSERT INTO session_meta VALUES ('s', 'Bench', NULL), ('w', 'Writes', NULL)");
  ::setenv("KELTO_PLIMBO_DOMAIN", "127.0.0.1", 1);
  Config cfg = defaultConfig();
  cfg.standalone = true;
  cfg.provider = "openai_compat";
  cfg.openaiCompatURL = plimboBase + "/v1";
  cfg.openaiCompatKey = kKey;
  cfg.postgresContextMemory = true;
  publishConfig(cfg);
  auto db = openPostgresDatabase(Context::background(), pg.url(), "kelto");
  if (!db) die(kProgram, db.error().text());
  setAgentDB(*db);
  const Context ctx = Context::background();

  auto insert = [&](const std::string& session, int i) {
    if (!(*db)->exec(ctx, "INSERT INTO conversations (session_key, role, content, created_at) VALUES (?, ?, ?, ?)",
                     dbArgs(session, i % 2 ? "assistant" : "user", message(i),
                            fmt::format("2026-02-01 {:02}:{:02}:00", i / 60 % 24, i % 60)))) {
      die(kProgram, "insert");
    }
  };
  int n = 0;
  if (auto st = ensureContextMemory(ctx); !st) die(kProgram, st.error().text());
  // Blocks with the trigger off and on in turn, so that the load falls on both alike.
  std::vector<double> bareUs, trackedUs;
  for (int round = 0; round < 10; ++round) {
    for (bool on : {false, true}) {
      psql(pg, on ? "ALTER TABLE conversations ENABLE TRIGGER context_memory_live_changed"
                  : "ALTER TABLE conversations DISABLE TRIGGER context_memory_live_changed");
      for (int i = 0; i < 50; ++i) {
        auto t = Steady::now();
        insert("w", n++);
        (on ? trackedUs : bareUs).push_back(msSince(t) * 1000);
      }
    }
  }
  const double bare = bench::median(bareUs), tracked = bench::median(trackedUs);
  std::printf("message insert on the WASM server: %.0f us; with the change-tracking trigger: %.0f us (%.2fx)\n", bare,
              tracked, tracked / bare);

  psql(pg, "DELETE FROM context_memory_sessions WHERE session_key='w'");
  for (int i = 0; i < kRows; ++i) insert("s", i);
  // 200 messages a minute apart are four segments: one pass embeds them all.
  auto t0 = Steady::now();
  IndexPass pass = contextMemoryIndexOnce(ctx);
  const double passMs = msSince(t0);
  if (!pass.status) die(kProgram, pass.status.error().text());
  std::printf("contextual pass of a %d-message conversation on the WASM server: %.0f ms, %lld chunks\n", kRows, passMs,
              static_cast<long long>(pass.stored));
  setAgentDB(nullptr);
  (void)(*db)->close();
}

}  // namespace

int main() {
  setLogDiscard(true);
  auto fake = kelto::testing::FakeModelServer::create({.keepRequests = false});
  if (!fake) die(kProgram, fake.error().text());
  (*fake)->route("POST", std::string(emb::kEmbeddingsPath), emb::embeddingsAnswer(1024));
  (*fake)->route("POST", std::string(emb::kContextualPath), emb::contextualAnswer(kKey));
  localFigures((*fake)->baseURL());
  contextualFigures((*fake)->baseURL());
  return 0;
}

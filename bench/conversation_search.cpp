// conversation_search figures, the fake embeddings and rerank endpoints answering at once:
//
//   conversation_search_bench
//
// 1. a search over 10,000 messages and 2 MiB of notes in text mode, and in hybrid mode over
//    10,000 stored vectors, p50 and p99, beside the bare linear cosine scan of the same vectors;
// 2. a rerank round trip of 80 documents beside a bare POST of the same body.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/rerank_dialect.hpp"
#include "knowledge/conversation_search.hpp"
#include "knowledge/semantic_index.hpp"
#include "projects/project_schema.hpp"
#include "session/session_schema.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelto;
using bench::die;
using Steady = std::chrono::steady_clock;

// Fills a temporary agent folder with messages, stored vectors and note files, then times searches
// and reranks against a fake model server. The order of setup matters: config and tables come
// first, and all the data is in place before the first timed search. main passes closures to
// timed, which returns the raw samples that report and percentile turn into figures. The stored
// vectors are used twice, by the hybrid search and by the bare scan, so that their medians can be
// divided.
constexpr const char* kProgram = "conversation_search_bench";
constexpr int kMessages = 10000;
constexpr size_t kDims = 1024;
constexpr int kRuns = 40;

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// Takes v by value because it sorts, which leaves the caller's samples in run order. With 40
// samples, p 0.5 gives index 20, the 21st smallest, and p 0.99 gives 39.6, cut to 39, the slowest
// run. v must hold at least one sample, since size() - 1 wraps round on an empty vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Calls op once more than runs: the first call is not recorded, which keeps first-use costs out of
// the samples. With kRuns, op runs 41 times and 40 samples come back.
std::vector<double> timed(int runs, const std::function<void()>& op) {
  op();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t = Steady::now();
    op();
    ms.push_back(msSince(t));
  }
  return ms;
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%s: p50 %.1f ms, p99 %.1f ms\n", what, percentile(ms, 0.5), percentile(ms, 0.99));
}

const char* kWords[] = {"deploy", "rollback", "window", "ferry", "invoice", "kernel", "garden", "backup", "spring",
                        "vault", "ticket", "schema", "latency", "budget", "harbour", "lantern"};

// Draws each word independently from the 16 above, repeats allowed. Both words of the search query
// are among them, so a 30-word message holds deploy and rollback together about 73% of the time.
std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (!s.empty()) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

}  // namespace

int main() {
  setLogDiscard(true);
  auto fake = kelto::testing::FakeModelServer::create({.keepRequests = false});
  if (!fake) die(kProgram, fake.error().text());
  (*fake)->route("POST", std::string(kelto::testing::embeddings::kEmbeddingsPath),
                 kelto::testing::embeddings::embeddingsAnswer(kDims));
  (*fake)->route("POST", std::string(kelto::testing::rerank::kRerankPath),
                 kelto::testing::rerank::rerankAnswer(kelto::testing::rerank::Answer::kResults));

  kelto::testing::TempDir dir;
  Config cfg = defaultConfig();
  cfg.dataDir = dir.path();
  cfg.workspaceDir = dir.file("ws");
  cfg.standalone = true;
  cfg.semanticMemory = true;
  cfg.voyageKey = "vk-bench";
  cfg.embedURL = (*fake)->baseURL() + "/v1";
  publishConfig(cfg);

  auto opened = openSQLiteDatabase(dir.file("agent.db"));
  if (!opened) die(kProgram, opened.error().text());
  Database& db = **opened;
  // executeLocalConversationSearch is handed no database, so the open one is registered here
  // first.
  setAgentDB(*opened);
  if (auto st = createBaseTables(db); !st) die(kProgram, st.error().text());
  if (auto st = ensureSessionMetaTable(db); !st) die(kProgram, st.error().text());
  ensureSessionPrefsColumns(db);
  ensureProjectsTable(db);

  // The fixed seed repeats the same data from run to run, which keeps figures comparable.
  std::mt19937 rng(7);
  {
    DBTx tx = [&] {
      auto t = db.begin(Context::background());
      if (!t) die(kProgram, t.error().text());
      return std::move(*t);
    }();
    // i % 50 spreads the messages over 50 sessions of 200 each, and an even i is a user message: i
    // = 51 is an assistant message of s1.
    for (int i = 0; i < kMessages; ++i) {
      if (!tx.exec(Context::background(),
                   "INSERT INTO conversations (session_key, role, content, created_at) VALUES (?,?,?,'2026-02-01')",
                   dbArgs(fmt::format("s{}", i % 50), i % 2 ? "assistant" : "user", sentence(rng, 30)))) {
        die(kProgram, "insert");
      }
    }
    if (auto st = tx.commit(); !st) die(kProgram, st.error().text());
  }
  auto store = openSemanticDB();
  if (!store) die(kProgram, "no store");
  std::vector<std::vector<float>> vectors;
  {
    std::normal_distribution<float> normal;
    auto tx = store->begin(Context::background());
    if (!tx) die(kProgram, tx.error().text());
    // Counts from 1 to match the row ids SQLite hands out in an empty table, so conv_id i belongs
    // to message i - 1 above. Hence the shifted session and the flipped role test: conv_id 52 is
    // message 51, again s1 and assistant.
    for (int i = 1; i <= kMessages; ++i) {
      std::vector<float> v(kDims);
      for (float& x : v) x = normal(rng);
      DBBlob blob;
      // Each vector is stored as its raw floats in this machine's byte order, 1024 * 4 = 4096
      // bytes; the bare scan copies them back the same way.
      blob.bytes.resize(kDims * 4);
      std::memcpy(blob.bytes.data(), v.data(), blob.bytes.size());
      vectors.push_back(std::move(v));
      if (!tx->exec(Context::background(),
                    "INSERT INTO conv_embeddings(conv_id,session_key,role,created_at,model,dim,vec) "
                    "VALUES(?,?,?,'2026-02-01','voyage-3.5',?,?)",
                    dbArgs(i, fmt::format("s{}", (i - 1) % 50), i % 2 ? "user" : "assistant",
                           static_cast<std::int64_t>(kDims), blob))) {
        die(kProgram, "store insert");
      }
    }
    if (auto st = tx->commit(); !st) die(kProgram, st.error().text());
  }
  // 2 MiB of notes: MEMORY.md and daily files of paragraphs.
  std::filesystem::create_directories(dir.file("ws/memory"));
  size_t noteBytes = 0;
  // Total size ends this loop, not a file count. Each text stops just past 256 KiB, so seven files
  // fall short of 2 MiB and the eighth passes it: MEMORY.md for f = 0, then days 01 to 07.
  for (int f = 0; noteBytes < (2u << 20); ++f) {
    std::string text;
    while (text.size() < (256u << 10)) text += sentence(rng, 20) + "\n" + sentence(rng, 20) + "\n\n";
    noteBytes += text.size();
    const std::string path = f == 0 ? dir.file("ws/MEMORY.md") : dir.file(fmt::format("ws/memory/2026-01-{:02}.md", f));
    if (FILE* out = std::fopen(path.c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  }

  const Context ctx = Context::background();
  // The returned closure holds ctx by reference and input as a bare pointer, so both must outlive
  // it; the inputs are string literals.
  auto searchOp = [&](const char* input) {
    return [&ctx, input] {
      if (auto r = executeLocalConversationSearch(ctx, input); !r) die(kProgram, r.error().text());
    };
  };
  std::printf("%d messages, %d vectors of %zu dimensions, %zu bytes of notes\n", kMessages, kMessages, kDims, noteBytes);
  report("text mode", timed(kRuns, searchOp(R"({"query":"deploy rollback","mode":"text","scope":"all"})")));
  const auto hybrid = timed(kRuns, searchOp(R"({"query":"deploy rollback","scope":"all"})"));
  report("hybrid mode", hybrid);
  const std::vector<float> query(kDims, 0.5f);
  const auto scan = timed(kRuns, [&] {
    auto rows = store->query(ctx, "SELECT conv_id, session_key, vec FROM conv_embeddings WHERE model=? ORDER BY conv_id DESC",
                             dbArgs("voyage-3.5"));
    if (!rows) die(kProgram, rows.error().text());
    // Starts below the lowest possible cosine, -1, so a value still at -2 after the loop means
    // that no row was read.
    double best = -2;
    std::int64_t id = 0;
    std::string key;
    DBBlob blob;
    while (rows->next()) {
      if (!rows->scan(id, key, blob)) die(kProgram, "scan");
      std::vector<float> v(blob.bytes.size() / 4);
      std::memcpy(v.data(), blob.bytes.data(), v.size() * 4);
      best = std::max(best, cosine(query, v));
    }
    if (best < -1) die(kProgram, "no vectors");
  });
  report("bare cosine scan of the stored vectors", scan);
  std::printf("hybrid search / bare scan at p50: %.2fx\n", percentile(hybrid, 0.5) / percentile(scan, 0.5));

  // Rerank of 80 documents beside the bare POST of the same body.
  ::setenv("KELTO_PLIMBO_DOMAIN", "127.0.0.1", 1);
  cfg.openaiCompatURL = (*fake)->baseURL() + "/v1";
  publishConfig(cfg);
  std::vector<RecallHit> candidates(80);
  // docs keeps the candidates' order, so the bare body carries the same documents, query and limit
  // of 10 as the rerankRecall call.
  nlohmann::json docs = nlohmann::json::array();
  for (size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].id = fmt::format("c{}", i);
    candidates[i].text = sentence(rng, 120);
    docs.push_back(candidates[i].text);
  }
  const std::string body =
      nlohmann::json{{"model", "kelto-rerank"}, {"query", "deploy rollback"}, {"documents", docs}, {"top_n", 10}}.dump();
  const auto rerankMs = timed(200, [&] {
    if (auto r = rerankRecall(ctx, "pk-bench", "deploy rollback", candidates, 10); !r) die(kProgram, r.error().text());
  });
  // Builds the request anew in each run, body copy included, because it is moved into fetch. A
  // status other than 200 ends the bench, so an error reply cannot pass for a fast one.
  const auto bareMs = timed(200, [&] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = (*fake)->baseURL() + "/v1/rerank";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Authorization", "Bearer pk-bench");
    req.body = body;
    if (auto r = http::fetch(ctx, std::move(req), 1u << 20); !r || r->status != 200) die(kProgram, "bare POST");
  });
  std::printf("rerank of 80 documents: p50 %.3f ms; bare POST of the same body: p50 %.3f ms (%+.3f ms)\n",
              percentile(rerankMs, 0.5), percentile(bareMs, 0.5), percentile(rerankMs, 0.5) - percentile(bareMs, 0.5));
  // Cleared before the close, so that the agent-wide pointer does not refer to a closed database.
  setAgentDB(nullptr);
  (void)db.close();
  return 0;
}

// The model's context and model tools: context_usage on a 2,000-row conversation beside the
// history estimate it is built on; list_models over a 500-id catalogue and 40 CLI model ids,
// with the catalogue's own fetch timed apart so that it can be taken off.
//
//   model_tools_bench [folder]
//
// Medians of single timed calls after warm-up ones.
#include <cstdio>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_agent_db.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/model_catalog.hpp"
#include "tools/context_tools.hpp"
#include "tools/model_tools.hpp"
#include "turns/token_estimates.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "model_tools_bench";
constexpr int kRows = 2000;
constexpr int kRuns = 31;

// Fills the session over a connection of its own and in one transaction, so 2,000 inserts cost one
// commit. Even rows are the user's and odd rows the assistant's, 1,000 of each.
void populate(const std::string& path, const std::string& session) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::die(kProgram, "open " + path);
  // Another connection may hold the file's lock for a moment. With the timeout SQLite retries for
  // up to 10 s instead of returning SQLITE_BUSY at once.
  sqlite3_busy_timeout(db, 10000);
  bench::sqliteExec(kProgram, db, "BEGIN IMMEDIATE");
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO conversations (session_key, role, content, activity_json) VALUES (?, ?, ?, ?)",
                     -1, &row, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const bool user = i % 2 == 0;
    std::string content = fmt::format("{} message {} ", user ? "user" : "assistant", i);
    // Brings every row to the same 2,000 bytes: row 7 starts with the 20 bytes of "assistant
    // message 7 " and is padded with 1,980 times 'a'.
    content.resize(2000, user ? 'u' : 'a');
    (void)bench::insertChatRow(kProgram, db, row, session, user, content, "");
  }
  // Must come before the close, since sqlite3_close refuses with SQLITE_BUSY while a statement is
  // still open.
  sqlite3_finalize(row);
  bench::sqliteExec(kProgram, db, "COMMIT");
  sqlite3_close(db);
}

void contextUsage() {
  // Has to equal the key that main passes to populate; under another key both timings would run
  // over a session without the seeded rows.
  const std::string session = "webui:bench";
  const Context ctx = withSessionKeyValue(Context::background(), session);
  const double estimate = bench::medianUs(kRuns, [&] { (void)contextUsageEstimate(ctx, session); });
  const double tool = bench::medianUs(kRuns, [&] {
    if (!executeContextTool(ctx, "context_usage", "{}")) bench::die(kProgram, "context_usage failed");
  });
  std::printf("context_usage, %d rows: %.0f us; contextUsageEstimate alone: %.0f us (%.2fx)\n", kRows, tool,
              estimate, tool / estimate);
}

void listModels() {
  auto made = testing::FakeModelServer::create();
  if (!made) bench::die(kProgram, made.error().text());
  auto fake = std::move(*made);
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) entries.push_back({{"id", fmt::format("model-{:03}", i)}, {"context_length", 128000}});
  testing::openai::serveModels(*fake, entries);
  // The provider is chosen through the shared config, so the changed copy is published before the
  // first listing call.
  Config c = *config();
  c.provider = "openai_compat";
  c.openaiCompatURL = fake->baseURL() + "/v1/chat/completions";
  c.anthropicModel = "model-000";
  publishConfig(c);
  std::vector<std::string> local;
  for (int i = 0; i < 40; ++i) local.push_back(fmt::format("kimi-code/local-{:02}", i));
  // The hook captures the list by copy and so does not depend on this function's local. It is
  // replaced by an empty set of hooks at the end.
  setModelToolHooks({.cliEngineModelChoices = [local] { return local; }});

  const Context ctx = withSessionKeyValue(Context::background(), "webui:bench");
  for (int i = 0; i < 5; ++i) (void)executeListModels(ctx, "{}");
  const double catalog = bench::medianUs(kRuns, [&] { (void)configuredModelCatalog(ctx); });
  const double whole = bench::medianUs(kRuns, [&] {
    if (!executeListModels(ctx, R"({"limit":200})")) bench::die(kProgram, "list_models failed");
  });
  // The two medians come from separate batches, so the listing's share is a difference of medians:
  // 900 us whole and 600 us fetch print as 300 us.
  std::printf("list_models, 500 provider + 40 CLI ids: %.0f us; catalogue fetch alone: %.0f us; listing: %.0f us\n",
              whole, catalog, whole - catalog);
  setModelToolHooks({});
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = kelto::bench::openAgentDB(kelto::kProgram, folder, "model-tools");
  // Seeding needs the tables of the opened database, and contextUsage runs before listModels
  // because the latter publishes another provider.
  kelto::populate(path, "webui:bench");
  kelto::contextUsage();
  kelto::listModels();
  kelto::bench::closeAgentDB(path);
  return 0;
}

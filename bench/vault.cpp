// The Vault's hot paths beside bare work on the same rows: vaultPromptSection over 200 items
// beside the bare SELECT of those rows; redactSubagentReport over a 64 KiB text with 50 stored
// values beside 50 plain find-and-replace passes (the 50 decrypts timed apart); and a vault_get
// call through the tool gate beside one vaultDecrypt. Pairs run back to back; medians of 31.
//
//   vault_bench
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/schema_steps.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "session/session_services.hpp"
#include "session/vault_seal.hpp"
#include "session/vault_store.hpp"
#include "subagents/subagent_services.hpp"
#include "tools/tool_services.hpp"
#include "voice/helper_client.hpp"

namespace {

namespace fs = std::filesystem;
using kelto::bench::die;

constexpr const char* kProgram = "vault_bench";

void exec(kelto::Database& db, const std::string& sql) {
  if (auto r = db.exec(kelto::Context::background(), sql); !r) die(kProgram, sql + ": " + r.error().text());
}

std::pair<double, double> pairs(int n, const std::function<void()>& a, const std::function<void()>& b) {
  std::vector<double> as, bs;
  for (int i = 0; i < n; ++i) {
    as.push_back(kelto::bench::medianUs(1, a));
    bs.push_back(kelto::bench::medianUs(1, b));
  }
  return {kelto::bench::median(as), kelto::bench::median(bs)};
}

// What the prompt needs of the rows, read with no parsing or filtering.
std::size_t bareSelect(kelto::Database& db) {
  auto rows = db.query(kelto::Context::background(),
                       "SELECT name, description, updated_at, project_ids, size FROM vault_items ORDER BY lower(name)");
  if (!rows) die(kProgram, rows.error().text());
  std::size_t n = 0;
  while (rows->next()) {
    std::string name, description, updated, scope;
    std::int64_t size = 0;
    if (rows->scan(name, description, updated, scope, size)) n += name.size() + description.size();
  }
  return n;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vault-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die(kProgram, "mkdtemp failed");
  const std::string base = tmpl;
  kelto::Config cfg = *kelto::config();
  cfg.dataDir = base;
  cfg.standalone = true;
  kelto::publishConfig(cfg);

  auto opened = kelto::openSQLiteDatabase(base + "/agent.db");
  if (!opened) die(kProgram, opened.error().text());
  kelto::setAgentDB(*opened);
  kelto::Database& db = **opened;
  if (auto st = kelto::initializeDatabaseSchema(db, kelto::agentSchemaSteps()); !st) die(kProgram, st.error().text());
  kelto::setVaultHooks({.projectExists = {}, .narrowForSubagent = kelto::filterSubagentVaultItems});

  std::vector<std::string> values;
  for (int i = 0; i < 200; ++i) {
    std::string value = fmt::format("secret-value-{:04d}-{}", i, std::string(24, static_cast<char>('a' + i % 26)));
    auto r = kelto::vaultPutWithProjects(fmt::format("svc/item-{:03d}", i), value,
                                         fmt::format("credential number {} for the bench", i), std::nullopt);
    if (!r) die(kProgram, r.error().text());
    if (i < 50) values.push_back(value);
  }
  volatile std::size_t sink = 0;

  const auto [selectUs, promptUs] = pairs(
      31, [&] { sink = bareSelect(db); }, [&] { sink = kelto::vaultPromptSection("webui:bench").size(); });

  // 50 items stored, every value spread through the text; redaction opens each of them.
  exec(db, "DELETE FROM vault_items WHERE name >= 'svc/item-050'");
  std::string text;
  for (int i = 0; text.size() < (64u << 10); ++i) {
    text += fmt::format("line {} of the child's report, mentioning {} once\n", i, values[static_cast<std::size_t>(i) % 50]);
  }
  text.resize(64u << 10);
  const auto [plainUs, redactUs] = pairs(
      31,
      [&] {
        std::string out = text;
        for (const std::string& v : values) {
          for (std::size_t at = out.find(v); at != std::string::npos; at = out.find(v, at + 22))
            out.replace(at, v.size(), "[VAULT VALUE REDACTED]");
        }
        sink = out.size();
      },
      [&] { sink = kelto::redactSubagentReport("webui:bench", text).size(); });
  const double decryptsUs = kelto::bench::medianUs(31, [&] { sink = kelto::vaultValuesVisibleTo("webui:bench").size(); });

  auto sealed = kelto::vaultEncrypt(values[0]);
  if (!sealed) die(kProgram, sealed.error().text());
  const kelto::Context ctx = kelto::withSessionKeyValue(kelto::Context::background(), "webui:bench");
  const auto [decryptUs, getUs] = pairs(
      31, [&] { sink = kelto::vaultDecrypt(*sealed).value_or("").size(); },
      [&] {
        auto r = kelto::executeToolGated(ctx, "vault_get", R"({"name":"svc/item-007"})");
        if (r.error) die(kProgram, r.error->text());
        sink = r.text.size();
      });
  (void)sink;

  std::printf("vaultPromptSection, 200 items:        %8.1f us  (bare SELECT %.1f us, %.2fx; aim within 2x)\n",
              promptUs, selectUs, promptUs / selectUs);
  std::printf("redactSubagentReport, 64 KiB, 50 values: %8.1f us  (50 plain passes %.1f us, %.2fx; aim within 3x)\n",
              redactUs, plainUs, redactUs / plainUs);
  std::printf("  of which reading and opening the 50 values: %8.1f us; masking without them %.2fx\n", decryptsUs,
              (redactUs - decryptsUs) / plainUs);
  std::printf("vault_get through the tool gate:      %8.1f us  (one vaultDecrypt %.1f us, overhead %.1f us)\n", getUs,
              decryptUs, getUs - decryptUs);
  (void)db.close();
  kelto::setAgentDB(nullptr);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}

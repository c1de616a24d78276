// The kb_ tools' own cost on the WASM PostgreSQL server (tests/pglite), fake embeddings:
//
//   knowledge_tools_bench
//
// 1. a kb_get round trip through executeKBTool (decode, operation, window, JSON) against
//    kbOperation("get") alone, medians of 200 calls on a page of 16,000 characters;
// 2. kb_import of a 1 MiB HTML file through executeKBTool, MB/s, beside kbHTMLText (the gumbo
//    parse and walk) of the same bytes alone;
// 3. kbToolDefinitions per catalogue build (ensureKB on a prepared pool and the one query).
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "core/request_context.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/knowledge_base_files.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/tool_knowledge_base.hpp"
#include "session/workspace.hpp"
#include "support/pglite_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelto;
using bench::die;

constexpr const char* kProgram = "knowledge_tools";
constexpr const char* kKey = "pk-bench";

// The target size counts markup as well as text and is checked before the closing tags are added.
// Those make up the last 14 characters of the result, which the import loop in main relies on.
std::string html(size_t textBytes) {
  std::string out = "<html><head><script>var x = 1;</script></head><body>";
  for (int i = 0; out.size() < textBytes; ++i) {
    out += fmt::format("<h2>Section {}</h2><p>Paragraph {} with <b>bold</b> words and a <a href=\"/x\">link</a>.</p>"
                       "<ul><li>item one</li><li>item two</li></ul>",
                       i, i);
  }
  return out + "</body></html>";
}

}  // namespace

int main() {
  setLogDiscard(true);
  auto started = kelto::testing::PgliteServer::start(true);
  if (!started) die(kProgram, started.error().text());
  const auto& pg = **started;
  if (auto r = pg.psql("CREATE SCHEMA ext; CREATE EXTENSION vector SCHEMA ext;"
                       "CREATE TABLE projects (id text PRIMARY KEY, name text NOT NULL DEFAULT '');"
                       "CREATE TABLE session_meta (session_key text PRIMARY KEY, project_id text, "
                       "archived integer DEFAULT 0, workspace_dir text);"
                       "INSERT INTO projects VALUES ('P', 'P'); INSERT INTO session_meta (session_key, project_id) "
                       "VALUES ('s', 'P');");
      !r) {
    die(kProgram, r.error().text());
  }
  auto fake = kelto::testing::FakeModelServer::create({.keepRequests = false});
  if (!fake) die(kProgram, fake.error().text());
  (*fake)->route("POST", std::string(kelto::testing::embeddings::kContextualPath),
                 kelto::testing::embeddings::contextualAnswer(kKey));
  ::setenv("KELTO_PLIMBO_DOMAIN", "127.0.0.1", 1);
  // Declared before the configuration that names its path, and kept until main returns, because
  // the imports read their files from there.
  kelto::testing::TempDir ws;
  Config cfg = defaultConfig();
  cfg.standalone = true;
  cfg.provider = "openai_compat";
  cfg.openaiCompatURL = (*fake)->baseURL() + "/v1";
  cfg.openaiCompatKey = kKey;
  cfg.workspaceDir = ws.path();
  publishConfig(cfg);
  auto db = openPostgresDatabase(Context::background(), pg.url(), "kelto");
  if (!db) die(kProgram, db.error().text());
  // The tool and operation calls below take no database argument, so the handle must be set before
  // the first of them.
  setAgentDB(*db);
  const Context ctx = withSessionKeyValue(Context::background(), "s");
  // This runs before the UPDATE, which can enable only a project row that already exists.
  if (auto st = kbOperation(ctx, "s", "status", KBCaller::kUser, {}, {}, {}); !st) die(kProgram, st.error().text());
  if (auto r = pg.psql("UPDATE kb_projects SET enabled = true"); !r) die(kProgram, r.error().text());

  // 1. kb_get through the tool against the operation alone.
  std::string content;
  for (int i = 0; content.size() < 16000; ++i) content += fmt::format("line {} of the page, with words\n", i);
  // Trimmed to exactly 16,000 characters, the same number as the limit passed to the get
  // operation, so one call asks for the whole page.
  content.resize(16000);
  auto saved = executeKBTool(ctx, "kb_save",
                             dumpJSON(nlohmann::json{{"kind", "page"}, {"key", "long"}, {"title", "Long"},
                                                     {"content", content}, {"source", "bench"},
                                                     {"source_date", "2026-01-01"}, {"reason", "bench"}}));
  if (!saved) die(kProgram, saved.error().text());
  const std::string id = nlohmann::json::parse(*saved)["page"]["id"];
  const std::string input = dumpJSON(nlohmann::json{{"id", id}});
  // Interleaved, so both see the same load on the machine.
  std::vector<double> toolMs, opMs;
  // Times one call and appends the milliseconds to the vector it is given. Both sides go through
  // the same std::function, so its small cost falls on each alike.
  auto timed = [](std::vector<double>& into, const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  // Of 420 rounds the first 20 only warm up and are thrown away with `skip`, which leaves the 400
  // samples per side named in the printed line.
  for (int i = 0; i < 420; ++i) {
    std::vector<double> skip;
    timed(i < 20 ? skip : toolMs, [&] {
      if (auto r = executeKBTool(ctx, "kb_get", input); !r) die(kProgram, r.error().text());
    });
    timed(i < 20 ? skip : opMs, [&] {
      // The same page is read as through the tool, but the arguments are already decoded and the
      // result is not turned into JSON text.
      if (auto r = kbOperation(ctx, "s", "get", KBCaller::kAgent, {}, {}, {.id = id, .limit = 16000}); !r) {
        die(kProgram, r.error().text());
      }
    });
  }
  const double toolMed = bench::median(toolMs), opMed = bench::median(opMs);
  // The overhead is relative to the operation: medians of 2.20 ms and 2.00 ms print as 10.0%.
  std::printf("kb_get of 16,000 characters, 400 calls each, interleaved: executeKBTool median %.2f ms; "
              "kbOperation alone %.2f ms; formatting adds %.1f%%\n",
              toolMed, opMed, 100 * (toolMed - opMed) / opMed);
  // The formatting alone, on the operation's result.
  auto once = kbOperation(ctx, "s", "get", KBCaller::kAgent, {}, {}, {.id = id, .limit = 16000});
  if (!once) die(kProgram, once.error().text());
  // One stored result is formatted 2,000 times, so the get operation is not part of this figure.
  const double formatUs = bench::medianUs(2000, [&] {
    if (auto r = kbFormatToolOutput(ctx, "get", *once, {.id = id, .limit = 16000}); !r) die(kProgram, r.error().text());
  });
  // formatUs is in microseconds and opMed in milliseconds, hence the division by 1,000: 50 us
  // against 2 ms is 2.5%.
  std::printf("kbFormatToolOutput of that answer alone: median %.0f us (%.1f%% of the operation)\n", formatUs,
              100 * formatUs / 1000 / opMed);

  // 2. A 1 MiB HTML import beside the parse alone.
  const std::string dir = *prepareToolWorkspace(ctx);
  std::string doc = html(1u << 20);
  std::string text = *kbHTMLText(doc);
  // Each pass drops a tenth of the markup, 1,000,000 bytes to 900,000 and then 810,000, and parses
  // again, since the length of the text cannot be told from that of the markup.
  while (text.size() > kKBMaxTextBytes) {  // the text, not the markup, is limited to 1 MiB
    doc.resize(doc.size() * 9 / 10);
    text = *kbHTMLText(doc);
  }
  // Measured after any shrinking, so both rates below are based on the markup that is really
  // parsed.
  const double mb = static_cast<double>(doc.size()) / (1 << 20);
  const double parseUs = bench::medianUs(10, [&] { (void)kbHTMLText(doc); });
  std::vector<double> importUs;
  for (int i = 0; i < 5; ++i) {
    // A different document each time, so every import stores and indexes a new page.
    const std::string name = fmt::format("doc{}.html", i);
    std::string variant = doc;
    // In the output of html() the last 14 characters are the closing body and html tags, so the
    // new paragraph lands just inside the body.
    variant.replace(variant.size() - 14, 0, fmt::format("<p>variant {}</p>", i));
    kelto::testing::writeTestFile(dir + "/" + name, variant);
    // The clock starts after the file is written, so only the import is timed. The file name also
    // serves as the key, which differs for each of the five runs.
    auto start = std::chrono::steady_clock::now();
    auto r = executeKBTool(ctx, "kb_import",
                           dumpJSON(nlohmann::json{{"path", name}, {"source", "bench"}, {"source_date", "2026-01-01"},
                                                   {"reason", "bench"}, {"key", name}}));
    if (!r) die(kProgram, r.error().text());
    importUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const double importMed = bench::median(importUs);
  // The medians are in microseconds, so dividing by 1,000 gives milliseconds and by 1e6 seconds: 1
  // MiB in 250,000 us prints as 250 ms and 4.0 MB/s.
  std::printf("kb_import of %.2f MiB HTML: median %.0f ms, %.1f MB/s; kbHTMLText alone %.1f ms, %.1f MB/s\n", mb,
              importMed / 1000, mb / (importMed / 1e6), parseUs / 1000, mb / (parseUs / 1e6));

  // 3. The offer per catalogue build.
  const double offerUs = bench::medianUs(500, [&] {
    // Checked on each run, because a shorter list, such as an empty one, could be built faster and
    // would make the figure meaningless.
    if (kbToolDefinitions("s").size() != 12) die(kProgram, "the twelve tools were not offered");
  });
  std::printf("kbToolDefinitions per catalogue build: median %.0f us\n", offerUs);

  // Cleared before the close below, so the global handle never refers to a closed database.
  setAgentDB(nullptr);
  (void)(*db)->close();
  return 0;
}

// Turns on Gemini CLI and Kimi Code against the fake CLIs of tests/fakes: building the flattened
// prompt of a 200-message conversation; the whole turn beside the same fake run from a shell;
// kimiCompactWireEvidence of a 16 MiB transcript beside a bare split-and-parse of it; the Kimi
// catalog from its cache.
//
//   gemini_kimi_turn_bench [folder] [turns]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "cli_engines/cli_lines.hpp"
#include "cli_engines/kimi_catalog.hpp"
#include "cli_turns/cli_prompt.hpp"
#include "cli_turns/gemini_turn.hpp"
#include "cli_turns/kimi_evidence.hpp"
#include "cli_turns/kimi_turn.hpp"
#include "core/db/database.hpp"
#include "support/fake_programs.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
constexpr const char* kProgram = "gemini_kimi_turn_bench";

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) bench::die(kProgram, "cannot write " + path);
}

// One turn as the turn loop runs it: the user's row first, then the engine; the milliseconds.
template <class Engine>
double agentTurn(Engine engine, const std::string& model, const std::string& key) {
  auto db = agentDB();
  (void)db->exec(Context::background(), "INSERT INTO session_meta(session_key, model) VALUES(?, ?)", dbArgs(key, model));
  (void)db->exec(Context::background(), "INSERT INTO conversations(session_key, role, content) VALUES(?, 'user', 'hello')",
                 dbArgs(key));
  std::string status = "?", content;
  const auto t0 = Steady::now();
  engine(Context::background(), [&](SSEEvent ev) {
    if (ev.type == "done") status = ev.status, content = ev.content;
  }, key, "hello", ImageAttachments{});
  const double ms = msSince(t0);
  if (!status.empty()) bench::die(kProgram, "turn ended " + status + ": " + content.substr(0, 300));
  return ms;
}

double shellRun(const std::string& script, const std::vector<std::string>& args) {
  CommandOptions co;
  co.process.argv = {"/bin/sh", "-c", script};
  co.process.argv.insert(co.process.argv.end(), args.begin(), args.end());
  const auto t0 = Steady::now();
  auto r = runCommand(Context::background(), std::move(co));
  const double ms = msSince(t0);
  if (!r || !r->status.success()) bench::die(kProgram, "bare fake failed: " + script);
  return ms;
}

template <class Engine>
void pairedTurns(const char* name, Engine engine, const std::string& model, int turns, const std::string& script,
                 const std::vector<std::string>& args) {
  for (int i = 0; i < 3; ++i) (void)agentTurn(engine, model, std::string(name) + "-warm:" + std::to_string(i)), (void)shellRun(script, args);
  std::vector<double> agent, bare, diff;
  for (int i = 0; i < turns; ++i) {
    const double a = agentTurn(engine, model, std::string(name) + ":" + std::to_string(i));
    const double b = shellRun(script, args);
    agent.push_back(a);
    bare.push_back(b);
    diff.push_back(a - b);
  }
  std::printf("%s turn: agent median %.2f ms, bare fake from a shell median %.2f ms, paired difference median %.2f ms "
              "(%d pairs)\n",
              name, bench::median(agent), bench::median(bare), bench::median(diff), turns);
}

// About 16 MiB of a real transcript's mix: prompts, messages, tool calls and results, text parts.
std::string transcript() {
  std::string out;
  const std::string filler(300, 'w');
  for (int i = 0; out.size() < kKimiTranscriptLimit - 4096; ++i) {
    const std::string id = "call_" + std::to_string(i);
    out += R"({"type":"turn.prompt","text":"go"})" "\n";
    out += R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"step )" +
           std::to_string(i) + " " + filler + R"("}}})" "\n";
    out += R"({"type":"context.append_loop_event","event":{"type":"tool.call","toolCallId":")" + id +
           R"(","name":"ReadFile","args":{"path":"src/file)" + std::to_string(i) + R"(.cpp"}}})" "\n";
    out += R"({"type":"context.append_loop_event","event":{"type":"tool.result","toolCallId":")" + id +
           R"(","result":{"output":")" + filler + R"("}}})" "\n";
    out += R"({"type":"usage.record","input":100,"output":20})" "\n";
  }
  return out;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const int turns = argc > 2 ? std::atoi(argv[2]) : 40;
  const std::string dbPath = bench::openAgentDB(kProgram, folder, "gemini-kimi-turn");
  const std::string dir = std::filesystem::path(dbPath).parent_path().string();
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);  // the same interpreter for the agent's child and the shell
  ::setenv("GEMINI_CLI_PATH", (testing::fakeProgramDir() + "/gemini").c_str(), 1);
  ::setenv("KIMI_CLI_PATH", (testing::fakeProgramDir() + "/kimi").c_str(), 1);
  ::setenv("GEMINI_CLI_SYSTEM_DEFAULTS_PATH", (dir + "/none.json").c_str(), 1);
  ::unsetenv("KIMI_CODE_HOME");
  ::unsetenv("FAKE_LOG");
  ::unsetenv("FAKE_SCENARIO");
  std::filesystem::create_directories(dir + "/.gemini");
  std::filesystem::create_directories(dir + "/.kimi-code/credentials");
  writeFile(dir + "/.gemini/oauth_creds.json", "{}");
  writeFile(dir + "/.kimi-code/config.toml",
            "default_model = \"kimi-code/k3\"\n[models.\"kimi-code/k3\"]\nprovider = \"kimi\"\nmax_context_size = 262144\n");

  // A 200-message conversation.
  auto db = agentDB();
  for (int i = 0; i < 200; ++i) {
    (void)db->exec(Context::background(), "INSERT INTO conversations(session_key, role, content) VALUES('long', ?, ?)",
                   dbArgs(std::string(i % 2 ? "assistant" : "user"), "message " + std::to_string(i) + " " + std::string(400, 'x')));
  }
  std::size_t bytes = 0;
  const double promptUs = bench::medianUs(200, [&] { bytes += buildGeminiPrompt(Context::background(), "long", "next").size(); });
  std::printf("buildGeminiPrompt of a 200-message conversation: median %.1f us (%zu bytes per prompt)\n", promptUs,
              bytes / 200);

  const std::string prompt = dir + "/prompt.txt";
  writeFile(prompt, buildGeminiPrompt(Context::background(), "long", "hello"));
  pairedTurns("gemini", streamGeminiCode, "gemini-cli", turns, "\"$0\" --output-format stream-json --yolo < \"$1\" > /dev/null",
              {testing::fakeProgramDir() + "/gemini", prompt});
  pairedTurns("kimi", streamKimiCode, "kimi-cli", turns,
              "KIMI_CODE_HOME=\"$1\" \"$0\" -p hello --output-format stream-json > /dev/null",
              {testing::fakeProgramDir() + "/kimi", dir + "/.kimi-code"});

  // The catalog from its cache: the file is read and hashed, not parsed again.
  std::size_t models = 0;
  const double catalogNs = bench::nsPerOp(100000, [&] { models += kimiCLICatalog().models.size(); });
  std::printf("kimiCLICatalog from its cache: %.0f ns per call (%zu models seen)\n", catalogNs, models);

  const std::string wire = transcript();
  std::size_t evidenceBytes = 0;
  std::vector<double> evidence, bare;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Steady::now();
    Result<std::string> e = kimiCompactWireEvidence(wire);
    evidence.push_back(msSince(t0));
    if (!e) bench::die(kProgram, e.error().text());
    evidenceBytes = e->size();
    t0 = Steady::now();
    std::size_t at = 0, parsed = 0;
    while (at < wire.size()) {
      std::size_t end = wire.find('\n', at);
      if (end == std::string::npos) end = wire.size();
      Result<Json> j = parseCLIJSONLine(std::string_view(wire).substr(at, end - at));
      parsed += j && j->is_object();
      at = end + 1;
    }
    bare.push_back(msSince(t0));
    if (parsed == 0) bench::die(kProgram, "bare loop parsed nothing");
  }
  std::printf("kimiCompactWireEvidence of %zu bytes: median %.1f ms (%zu bytes of evidence); bare split and parse "
              "median %.1f ms; ratio %.2f\n",
              wire.size(), bench::median(evidence), evidenceBytes, bench::median(bare),
              bench::median(evidence) / bench::median(bare));
  bench::closeAgentDB(dbPath);
  return 0;
}

// A turn on the Codex app-server, against the fake codex of tests/fakes: the whole turn
// (start, handshake, thread call, turn, "done") beside the same fake fed the same requests from a
// shell; codexModels answered from its cache; 100,000 agentMessage deltas through the client and
// the turn's event handling beside a bare split-and-parse loop over the same lines.
//
//   codex_turn_bench [folder] [turns] [all|turn|cache|deltas]
//
// Under callgrind (valgrind --tool=callgrind codex_turn_bench /tmp 1 cache) each measured part
// and its bare reference are a dump of their own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_turns/codex_rpc.hpp"
#include "cli_turns/codex_turn.hpp"
#include "core/db/database.hpp"
#include "support/fake_programs.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
constexpr const char* kProgram = "codex_turn_bench";
constexpr int kDeltas = 100000;

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) bench::die(kProgram, "cannot write " + path);
}

// One turn as the turn loop runs it: the user's row first, then Codex; returns the milliseconds.
// streamMs, when given, gets the time from the first chunk event to the last.
double agentTurn(const std::string& key, std::size_t& events, double* streamMs = nullptr) {
  auto db = agentDB();
  (void)db->exec(Context::background(), "INSERT INTO session_meta(session_key, model) VALUES(?, 'codex-cli')", dbArgs(key));
  (void)db->exec(Context::background(), "INSERT INTO conversations(session_key, role, content) VALUES(?, 'user', 'hello')", dbArgs(key));
  std::string status = "?", content;
  std::optional<Steady::time_point> firstChunk;
  Steady::time_point lastChunk;
  const auto t0 = Steady::now();
  streamCodexCode(Context::background(), [&](SSEEvent ev) {
    ++events;
    if (ev.type == "chunk") {
      lastChunk = Steady::now();
      if (!firstChunk) firstChunk = lastChunk;
    }
    if (ev.type == "done") status = ev.status, content = ev.content;
  }, key, "hello", {});
  const double ms = msSince(t0);
  if (streamMs != nullptr && firstChunk) *streamMs = std::chrono::duration<double, std::milli>(lastChunk - *firstChunk).count();
  if (status != "completed" && !status.empty()) bench::die(kProgram, "turn ended " + status + ": " + content.substr(0, 300));
  return ms;
}

// The fake fed the agent's four messages from a shell, its output thrown away.
double bareTurn(const std::string& requestsFile) {
  CommandOptions co;
  co.process.argv = {"/bin/sh", "-c", "\"$0\" app-server < \"$1\" > /dev/null",
                     testing::fakeProgramDir() + "/codex", requestsFile};
  const auto t0 = Steady::now();
  auto r = runCommand(Context::background(), std::move(co));
  const double ms = msSince(t0);
  if (!r || !r->status.success()) bench::die(kProgram, "bare fake failed");
  return ms;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const int turns = argc > 2 ? std::atoi(argv[2]) : 40;
  const std::string part = argc > 3 ? argv[3] : "all";
  const bool grind = bench::underValgrind();
  const std::string dbPath = bench::openAgentDB(kProgram, folder, "codex-turn");
  const std::string dir = std::filesystem::path(dbPath).parent_path().string();
  ::setenv("HOME", dir.c_str(), 1);
  // The fake's interpreter found the same way for the agent's child and the shell run.
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  ::setenv("CODEX_CLI_PATH", (testing::fakeProgramDir() + "/codex").c_str(), 1);
  ::unsetenv("FAKE_LOG");
  const std::string scenario = dir + "/scenario.json";
  ::setenv("FAKE_SCENARIO", scenario.c_str(), 1);

  // The agent's first-turn messages, as it sends them, for the bare run.
  const std::string requests = dir + "/requests.jsonl";
  writeFile(requests,
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"kelto_agent","title":"Kelto Agent","version":"0"}}})"
            "\n"
            R"({"method":"initialized"})"
            "\n"
            R"({"id":2,"method":"thread/start","params":{"cwd":"/tmp","approvalPolicy":"never","sandbox":"danger-full-access"}})"
            "\n"
            R"({"id":3,"method":"turn/start","params":{"threadId":"thr_1","input":[{"type":"text","text":"hello"}]}})"
            "\n");
  writeFile(scenario, "{}");

  std::size_t events = 0;
  if (part == "all" || part == "turn") {
    for (int i = 0; i < 3; ++i) (void)agentTurn("warm:" + std::to_string(i), events), (void)bareTurn(requests);
    std::vector<double> agent, bare, diff;
    for (int i = 0; i < turns; ++i) {
      const double a = agentTurn("turn:" + std::to_string(i), events);
      const double b = bareTurn(requests);
      agent.push_back(a);
      bare.push_back(b);
      diff.push_back(a - b);
    }
    std::printf("turn (fake, new thread): agent median %.2f ms, bare fake from a shell median %.2f ms, paired "
                "difference median %.2f ms (%d pairs)\n",
                bench::median(agent), bench::median(bare), bench::median(diff), turns);
  }

  writeFile(scenario, R"({"models":[{"data":[{"model":"gpt-x","isDefault":true,"defaultReasoningEffort":"medium",
    "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"medium"},{"reasoningEffort":"high"}]}],
    "nextCursor":""}]})");
  if (part == "all" || part == "cache") {
    resetCodexModelCacheForTesting();
    if (codexModels().error) bench::die(kProgram, "model listing failed");
    std::size_t seen = 0;
    const long calls = grind ? 1000 : 100000;
    double cachedNs = 0;
    bench::countedSection("cached-listing", [&] { cachedNs = bench::nsPerOp(calls / 5, [&] { seen += codexModels().models.size(); }); });
    // Bare: the system calls the cache key cannot do without, on the same paths (the two account
    // files, the executable's check, the one open that finds it free of links).
    const std::string exe = testing::fakeProgramDir() + "/codex";
    const std::string pending = cliPendingPath("codex-cli"), generation = cliGenerationPath("codex-cli");
    double bareNs = 0;
    bench::countedSection("cached-listing-bare-syscalls", [&] {
      bareNs = bench::nsPerOp(calls / 5, [&] {
        struct stat st;
        (void)::lstat(pending.c_str(), &st);
        (void)::stat(exe.c_str(), &st);
        open_how how{};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, exe.c_str(), &how, sizeof how));
        (void)::fstat(fd, &st);
        ::close(fd);
        (void)::lstat(generation.c_str(), &st);
      });
    });
    std::printf("codexModels from the cache: %.0f ns per call (%zu models seen); its system calls bare: %.0f ns\n",
                cachedNs, seen, bareNs);
  }
  if (part != "all" && part != "deltas") {
    bench::closeAgentDB(dbPath);
    return 0;
  }

  // The same turn with 100,000 deltas and with one: the difference is the deltas' cost.
  const std::string lines = dir + "/deltas.jsonl";
  std::string text;
  for (int i = 0; i < kDeltas; ++i) {
    text += R"({"method":"item/agentMessage/delta","params":{"threadId":"thr_1","turnId":"turn_1","itemId":"m1","delta":"word )" +
            std::to_string(i) + " \"}}\n";
  }
  writeFile(lines, text);
  const std::string oneDelta = dir + "/one.jsonl";
  writeFile(oneDelta, R"({"method":"item/agentMessage/delta","params":{"threadId":"thr_1","turnId":"turn_1","itemId":"m1","delta":"one"}})" "\n");
  auto deltaScenario = [&](const std::string& file) {
    return dumpJSON(Json{{"turn", Json::array({
        Json::parse(R"({"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}})"),
        Json{{"lines_file", file}},
        Json::parse(R"({"notify":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"completed"}}})")})}});
  };
  std::vector<double> withDeltas, without, streamed;
  const int rounds = grind ? 1 : 5;
  for (int i = 0; i < rounds; ++i) {
    writeFile(scenario, deltaScenario(lines));
    events = 0;
    double streamMs = 0;
    bench::countedSection("turn-with-deltas", [&] { withDeltas.push_back(agentTurn("deltas:" + std::to_string(i), events, &streamMs)); });
    streamed.push_back(streamMs);
    if (events < static_cast<std::size_t>(kDeltas)) bench::die(kProgram, "deltas lost: " + std::to_string(events));
    writeFile(scenario, deltaScenario(oneDelta));
    bench::countedSection("turn-with-one-delta", [&] { without.push_back(agentTurn("nodeltas:" + std::to_string(i), events)); });
  }
  const double throughMs = bench::median(withDeltas) - bench::median(without);

  // Bare: read the same file, split at newlines, parse each line.
  std::vector<double> bareLoop;
  for (int r = 0; r < rounds; ++r) bench::countedSection("bare-split-and-parse", [&] {
    const auto t0 = Steady::now();
    const std::string all = *readFile(lines);
    std::size_t at = 0, parsed = 0;
    while (at < all.size()) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      Json j = Json::parse(std::string_view(all).substr(at, end - at));
      parsed += j.contains("method");
      at = end + 1;
    }
    if (parsed != static_cast<std::size_t>(kDeltas)) bench::die(kProgram, "bare loop lost lines");
    bareLoop.push_back(msSince(t0));
  });
  const double bareMs = bench::median(bareLoop), streamMs = bench::median(streamed);
  std::printf("100000 deltas: first to last chunk event %.1f ms; bare split and parse %.1f ms, ratio %.2f\n", streamMs,
              bareMs, streamMs / bareMs);
  std::printf("  whole turn with them less the turn with one: %.1f ms (median %.1f less %.1f), ratio %.2f; the "
              "difference holds the end of turn saving the 1.2 MB answer\n",
              throughMs, bench::median(withDeltas), bench::median(without), throughMs / bareMs);
  bench::closeAgentDB(dbPath);
  return 0;
}

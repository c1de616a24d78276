// What the agent adds to a turn on a coding CLI: POST /chat on a conversation served by the fake
// claude CLI, timed from the request to the "done" frame and from the fake's result line (its
// wall-clock stamp) to that frame, beside the same fake run from a shell with the same arguments.
//
//   cli_turn [folder] [turns]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "support/agent_process.hpp"
#include "support/fake_programs.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("cli_turn", what); }

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// The fake's stamp is written by another process, so it can only be compared with the wall clock;
// durations measured wholly in this process use the steady clock.
std::int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the last number in the file, so the newest run's stamp wins over those of earlier turns. A
// missing or empty file gives 0, which oneTurn treats as an error.
std::int64_t lastStamp(const std::string& path) {
  std::ifstream in(path);
  std::int64_t v = 0, last = 0;
  while (in >> v) last = v;
  return last;
}

// The first figure comes from the steady clock, the other two are wall-clock distances from the
// fake's result stamp.
struct TurnTimes {
  double wholeMs;
  double resultToDoneMs;
  double resultToAnswerMs;  // to the "cli_response" frame: the agent's own part, before the CLI exits
};

// Posts one message and follows the event stream line by line, noting when cli_response passes and
// returning at done. Turns must run one at a time, since the stamp is matched to the turn only by
// being the last in the file.
TurnTimes oneTurn(int port, const std::string& session, const std::string& stampFile) {
  auto transport = http::newCurlTransport();
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/chat";
  req.headers.add("Authorization", "Bearer T");
  // The session key goes into the JSON unescaped, so it must hold no quotes or backslashes.
  req.body = R"({"message":"hello","session_key":")" + session + R"("})";
  req.options.noProxy = true;
  const auto t0 = Steady::now();
  auto resp = transport->roundTrip(Context::background(), std::move(req));
  if (!resp) die("chat: " + resp.error().text());
  std::int64_t answerAt = 0;
  for (;;) {
    auto line = resp->body->readLine(1 << 20);
    // Covers both a failed read and a stream that ended, each of which means done never came.
    if (!line || !*line) die("turn ended without done");
    if (!(*line)->starts_with("data: ")) continue;
    if ((*line)->find(R"("type":"cli_response")") != std::string::npos) answerAt = wallNs();
    if ((*line)->find(R"("type":"done")") != std::string::npos) {
      // Both clocks are read before the stamp file is opened, so reading it adds nothing to the
      // figures.
      const std::int64_t at = wallNs();
      const double whole = msSince(t0);
      const std::int64_t stamp = lastStamp(stampFile);
      if (stamp == 0 || answerAt == 0) die("no result stamp or no cli_response frame");
      // Nanoseconds to milliseconds: a stamp at 2,000,000 and done at 5,000,000 give 3.0 ms.
      return {whole, static_cast<double>(at - stamp) / 1e6, static_cast<double>(answerAt - stamp) / 1e6};
    }
  }
}

// The same fake without the agent: a shell pipes one user message into it. The message and paths
// travel as environment variables, so the JSON needs no shell quoting. The pipeline's status is
// that of its last command, the fake, so its failure ends the bench.
double shellRun(const std::string& claude, const std::string& home, const std::string& scenario) {
  const std::string line =
      R"({"type":"user","uuid":"u1","session_id":"","parent_tool_use_id":null,"message":{"role":"user","content":[{"type":"text","text":"hello"}]}})";
  CommandOptions co;
  co.process.argv = {
      "/bin/sh", "-c",
      "printf '%s\\n' \"$LINE\" | \"$CLAUDE\" -p --output-format stream-json --include-partial-messages "
      "--verbose --permission-mode bypassPermissions --disallowedTools AskUserQuestion --input-format "
      "stream-json --replay-user-messages --session-id 6b62a3a0-5d31-4f9f-a4c4-000000000001 >/dev/null"};
  co.process.env = {"LINE=" + line, "CLAUDE=" + claude, "HOME=" + home, "FAKE_SCENARIO=" + scenario,
                    "PATH=/usr/bin:/bin"};
  co.process.stdoutMode = StdioMode::kPipe;
  co.process.stderrMode = StdioMode::kPipe;
  const auto t0 = Steady::now();
  auto r = runCommand(Context::background(), std::move(co));
  if (!r || !r->status.success()) die("shell run failed");
  return msSince(t0);
}

// Writes the config and scenario, runs the agent for the length of the inner block, and prints
// once it is gone. `turns` must be at least 1, as the figures need a sample.
void run(const std::string& folder, int turns) {
  const std::string dir = folder + "/cli-turn-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir + "/home", 0700)) die("folder");
  std::ofstream(dir + "/config.json") << R"({"manager_token":"T","anthropic_model":"claudecli"})";
  std::ofstream(dir + "/scenario.json") << R"([{"text":"Hello from fake claude"}])";
  const std::string claude = testing::fakeProgramDir() + "/claude";
  const std::string stamp = dir + "/result-stamps";
  const int port = testing::freePort();
  std::vector<double> whole, resultToDone, resultToAnswer, shell;
  {
    testing::AgentProcess agent({{"--standalone", "--port", std::to_string(port)},
                                 {{"KELTO_DATA_DIR", dir},
                                  {"CLAUDE_CLI_PATH", claude},
                                  {"FAKE_SCENARIO", dir + "/scenario.json"},
                                  {"FAKE_RESULT_STAMP", stamp}},
                                 dir,
                                 dir + "/agent.log"});
    if (!agent.waitServing(port, 60s)) die("agent did not start: " + agent.log());
    (void)oneTurn(port, "webui:warm", stamp);
    // The warm-up turn before this is not recorded. Each round pairs a turn on a fresh session
    // with a shell run right after it, so equal indexes in `whole` and `shell` belong together.
    for (int i = 0; i < turns; ++i) {
      TurnTimes t = oneTurn(port, "webui:bench-" + std::to_string(i), stamp);
      whole.push_back(t.wholeMs);
      resultToDone.push_back(t.resultToDoneMs);
      resultToAnswer.push_back(t.resultToAnswerMs);
      shell.push_back(shellRun(claude, dir + "/home", dir + "/scenario.json"));
    }
  }
  const double w = bench::median(whole), s = bench::median(shell);
  std::printf("turns: %d\n", turns);
  std::printf("whole turn through /chat: median %.1f ms\n", w);
  std::printf("the same fake from a shell: median %.1f ms\n", s);
  // Pairing cancels drift that the medians alone would keep. Turns of 100, 140 and 120 ms against
  // shell runs of 90, 100 and 115 differ by 10, 40 and 5, median 10, while the medians 120 and 100
  // differ by 20.
  std::vector<double> added;
  for (std::size_t i = 0; i < whole.size(); ++i) added.push_back(whole[i] - shell[i]);
  std::printf(
      "added per turn: %.1f ms (difference of the medians), %.1f ms (median of the paired differences)\n",
      w - s, bench::median(added));
  std::printf("result line to cli_response: median %.2f ms\n", bench::median(resultToAnswer));
  std::printf("result line to done: median %.2f ms (max %.2f)\n", bench::median(resultToDone),
              *std::max_element(resultToDone.begin(), resultToDone.end()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const int turns = argc > 2 ? std::stoi(argv[2]) : 30;
  kelto::run(folder, turns);
}

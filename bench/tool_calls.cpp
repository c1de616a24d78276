// Tool calls through a turn's execution path with an executor that does nothing, on SQLite: the
// time from the first tool_use event to the last tool_result of one response of 200 calls,
// beside the statements, two seals and one open each call costs, done directly in the same run.
//
//   tool_calls_bench [folder]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "turns/execution_history.hpp"
#include "turns/tool_audit.hpp"
#include "turns/turn_prompt.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

using bench::median;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("tool_calls_bench", what); }

constexpr int kCalls = 200;
constexpr int kRuns = 9;
constexpr std::string_view kInput = R"({"path":"notes/today.md","mode":"read"})";

// Notes when the first tool_use and the last tool_result frames were written.
class TimingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int) override { written_ = true; }
  Status write(std::string_view data) override {
    written_ = true;
    if (data.find("\"type\":\"tool_use\"") != std::string_view::npos && !sawUse_) {
      sawUse_ = true;
      first = Steady::now();
    }
    if (data.find("\"type\":\"tool_result\"") != std::string_view::npos) {
      last = Steady::now();
      ++results;
    }
    return {};
  }
  Status flush() override { return {}; }
  bool headerWritten() const override { return written_; }
  int status() const override { return 200; }
  Result<http::Hijacked> hijack() override { return fail("not supported"); }

  Steady::time_point first{}, last{};
  int results = 0;

 private:
  http::Headers headers_;
  bool written_ = false;
  bool sawUse_ = false;
};

testing::ScriptedResponse manyCalls() {
  testing::openai::StreamBuilder b("fake-1");
  for (int i = 0; i < kCalls; ++i) b.toolCall(i, "call_" + std::to_string(i), "noop", {std::string(kInput)});
  return b.finish("tool_calls").usage({.promptTokens = 10, .completionTokens = 5}).done().response();
}

testing::ScriptedResponse finalAnswer() {
  return testing::openai::StreamBuilder("fake-1")
      .content({"done"})
      .finish("stop")
      .usage({.promptTokens = 10, .completionTokens = 5})
      .done()
      .response();
}

// Calls per second through the path.
double throughPath(testing::FakeModelServer& fake) {
  std::vector<double> rates;
  for (int r = 0; r < kRuns; ++r) {
    fake.route("POST", std::string(testing::openai::kChatPath), {manyCalls(), finalAnswer()});
    TimingWriter w;
    streamChat(Context::background(), w, "bench-" + std::to_string(r), "go", {});
    if (w.results != kCalls) die("tool results: " + std::to_string(w.results));
    rates.push_back(kCalls / std::chrono::duration<double>(w.last - w.first).count());
  }
  return median(rates);
}

// The same work per call done directly: the step's insert, read and update, the audit row's
// insert and update, two seals and one open; with activity, also the two saves of a growing
// activity record that the call's tool_use and tool_result events cause.
double floorRate(bool withActivity) {
  const Context bg = Context::background();
  auto db = agentDB();
  auto row = insertMessageWithImage(bg, "floor", "user", "go", "");
  if (!row) die(row.error().text());
  const nlohmann::json input = safeExecutionInput(kInput);
  std::vector<double> rates;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = Steady::now();
    std::string record;
    auto saveActivity = [&] {
      record += R"({"id":"call_0","tool":"noop","status":"pending"},)";
      if (!db->exec(bg, "UPDATE conversations SET activity_json=? WHERE id=? AND session_key=?",
                    dbArgs(record, *row, "floor")))
        die("activity");
    };
    for (int i = 0; i < kCalls; ++i) {
      if (withActivity) saveActivity();
      auto sealed = sealExecution(nullptr, input, "");
      if (!sealed) die(sealed.error().text());
      auto step = db->exec(bg,
                           "INSERT INTO conversation_tool_steps(message_id,tool_name,status,payload)\n"
                           " SELECT id,?,'pending',? FROM conversations WHERE id=? AND session_key=?",
                           dbArgs("noop", *sealed, *row, "floor"));
      if (!step) die(step.error().text());
      auto audit = db->exec(bg,
                            "INSERT INTO tool_execution_audit(session_key,turn_id,tool_id,tool_name,status,"
                            "input_sha256,result_sha256) VALUES(?,?,?,?,'pending',?,'')",
                            dbArgs("floor", "t", "c", "noop", digestToolValue(kInput)));
      if (!audit) die(audit.error().text());
      std::string payload;
      if (!db->queryRow(bg, "SELECT payload FROM conversation_tool_steps WHERE id=?",
                        dbArgs(step->lastInsertID), payload))
        die("read step");
      auto opened = openExecution(payload);
      if (!opened) die(opened.error().text());
      auto resealed = sealExecution(nullptr, input, "ok");
      if (!resealed) die(resealed.error().text());
      if (!db->exec(bg,
                    "UPDATE tool_execution_audit SET status=?,result_sha256=?,finished_at=datetime('now') "
                    "WHERE id=?",
                    dbArgs("succeeded", digestToolValue("ok"), audit->lastInsertID)))
        die("audit update");
      if (!db->exec(bg, "UPDATE conversation_tool_steps SET status=?,payload=? WHERE id=?",
                    dbArgs("succeeded", *resealed, step->lastInsertID)))
        die("step update");
      if (withActivity) saveActivity();
    }
    rates.push_back(kCalls / std::chrono::duration<double>(Steady::now() - t0).count());
  }
  return median(rates);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string dir = folder + "/tool-calls-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  setLogDiscard(true);
  auto made = testing::FakeModelServer::create();
  if (!made) die(made.error().text());
  auto fake = std::move(*made);

  Config cfg;
  cfg.dataDir = dir;
  cfg.provider = "openai_compat";
  cfg.openaiCompatURL = fake->baseURL() + std::string(testing::openai::kChatPath);
  cfg.anthropicModel = "fake-1";
  cfg.maxIterations = 5;
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());

  TurnPromptHooks prompt;
  prompt.sessionTools = [](const std::string&) {
    return std::vector<ToolDefinition>{
        {.name = "noop", .description = "Does nothing.", .inputSchema = {{"type", "object"}}}};
  };
  setTurnPromptHooks(std::move(prompt));
  TurnLoopHooks loop;
  loop.executeTool = [](const Context&, std::string_view, std::string_view) -> Result<std::string> {
    return std::string("ok");
  };
  setTurnLoopHooks(std::move(loop));

  const double path = throughPath(*fake);
  const double floor = floorRate(false);
  const double withActivity = floorRate(true);
  std::printf("execution path, %d calls of one response  %8.0f calls/s (median of %d)\n", kCalls, path,
              kRuns);
  std::printf("same statements, seals and open directly  %8.0f calls/s (median of %d)\n", floor, kRuns);
  std::printf("the same and two activity saves directly   %8.0f calls/s (median of %d)\n", withActivity,
              kRuns);
  std::printf("ratio to the statements alone             %8.2fx\n", floor / path);
  std::printf("ratio to them with the activity saves     %8.2fx\n", withActivity / path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

// A standalone agent whose model is the fake OpenAI-compatible server: requests to it, its
// database through sqlite3, and the event frames of its turns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/fake_programs.hpp"
#include "support/sqlite_shell.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

class ChatAgentTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake = std::move(*made);
    fake->route("POST", std::string(openai::kChatPath), {answer("ok")});
    Json cfg = baseConfig();
    const Json extra = extraConfig();
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    startAgent();
  }

  // The agent on the fake model, signed in to with the manager token.
  virtual Json baseConfig() const {
    return {{"manager_token", "T"},
            {"provider", "openai_compat"},
            {"openai_compat_url", fake->baseURL() + std::string(openai::kChatPath)},
            {"anthropic_model", "fake-1"},
            {"agent_name", "Tess"},
            {"agent_role", "tester"}};
  }
  virtual Json extraConfig() const { return Json::object(); }
  // Variables set for the agent beside its data folder.
  virtual std::vector<std::pair<std::string, std::string>> extraEnv() const { return {}; }
  // Off for a managed agent (its mode then follows the configuration).
  virtual bool standalone() const { return true; }
  // Words run before the binary (AgentOptions::launcher), e.g. to start a copy of it.
  virtual std::vector<std::string> launcher() const { return {}; }

  void startAgent() {
    auto env = extraEnv();
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    // A port picked here may be taken before the agent binds it; the agent then ends, and
    // another is picked. A restart keeps its port.
    const bool picked = port == 0;
    for (int attempt = 0;; ++attempt) {
      port = port ? port : freePort();
      std::vector<std::string> args = {"--port", std::to_string(port)};
      if (standalone()) args.insert(args.begin(), "--standalone");
      agent.emplace(AgentOptions{args, env, dir.path(), dir.file("agent.log"), launcher()});
      if (agent->waitServing(port, std::chrono::seconds(60))) return;
      if (!picked || attempt == 2 || !agent->waitExit(std::chrono::milliseconds(0))) break;
      port = 0;
    }
    FAIL() << agent->log();
  }

  // A streamed answer of the fake with usage 10 prompt and 5 completion tokens.
  static ScriptedResponse answer(const std::string& text) {
    return openai::StreamBuilder("fake-1")
        .content({text.substr(0, text.size() / 2), text.substr(text.size() / 2)})
        .finish("stop")
        .usage({.promptTokens = 10, .completionTokens = 5})
        .done()
        .response();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Sends the request to the agent directly (no proxy) and reads the whole answer, failing the
  // test when none comes within a minute.
  static http::WholeResponse send(http::ClientRequest req) {
    req.options.noProxy = true;
    req.options.timeout = std::chrono::seconds(60);
    auto ctx = withTimeout(Context::background(), std::chrono::seconds(70));
    auto r = http::fetch(ctx.ctx, std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  http::WholeResponse post(const std::string& body, const std::string& method = "POST",
                           const std::string& path = "/chat") {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Authorization", "Bearer T");
    req.body = body;
    return send(std::move(req));
  }

  std::string chat(const std::string& message, const std::string& session) {
    return post(dumpJSON(Json{{"message", message}, {"session_key", session}})).body;
  }

  // An open turn stream, read frame by frame.
  struct Stream {
    std::shared_ptr<http::Transport> transport;
    http::ClientResponse response;
    // The next "data:" payload or comment line; nullopt at the end of the body.
    std::optional<std::string> next() {
      for (;;) {
        auto line = response.body->readLine(1 << 20);
        if (!line || !*line) return std::nullopt;
        if ((*line)->starts_with("data: ") || (*line)->starts_with(":")) return **line;
      }
    }
  };
  Stream open(const std::string& message, const std::string& session) {
    Stream s{http::newCurlTransport(), {}};
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/chat");
    req.headers.add("Authorization", "Bearer T");
    req.body = dumpJSON(Json{{"message", message}, {"session_key", session}});
    req.options.noProxy = true;
    auto r = s.transport->roundTrip(Context::background(), std::move(req));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (r) s.response = std::move(*r);
    return s;
  }

  // The "data:" payloads of a whole turn body.
  static std::vector<Json> frames(const std::string& body) {
    std::vector<Json> out;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
      const auto end = body.find("\n\n", at);
      if (end == std::string::npos) break;
      out.push_back(Json::parse(body.substr(at + 6, end - at - 6), nullptr, false));
      at = end;
    }
    return out;
  }
  static std::vector<Json> ofType(const std::vector<Json>& frames, const std::string& type) {
    std::vector<Json> out;
    for (const Json& f : frames) {
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }

  std::string sql(const std::string& statement) { return sqliteShell(dir.file("agent.db"), statement); }

  // The turns' requests; a conversation's title is asked of the same model.
  std::vector<RecordedRequest> chatRequests() const { return openai::turnRequests(*fake); }

  // The configuration with the web UI on and the password signIn uses.
  static Json withWebUI(Json cfg) {
    cfg["webui_enabled"] = true;
    cfg["webui_user"] = "u";
    cfg["webui_password"] = "pw-correct-1";
    return cfg;
  }
  // Signs in to the web UI with the password; the value of the session cookie lands in `cookie`.
  void signIn() {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/login");
    req.headers.add("Content-Type", "application/json");
    req.body = R"({"user":"u","password":"pw-correct-1"})";
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const std::string set = r->headers.get("Set-Cookie");
    ASSERT_TRUE(set.starts_with("zkui=")) << r->status << " " << r->body;
    cookie = set.substr(5, set.find(';') - 5);
  }

  // A request of the signed-in page (signing in first): anything but a read as same-origin JSON.
  http::WholeResponse uiRequest(const std::string& method, const std::string& path,
                                const std::string& body = "") {
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    if (method != "GET" && method != "HEAD") {
      req.headers.add("Content-Type", "application/json");
      req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
    }
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  TempDir dir;
  std::unique_ptr<FakeModelServer> fake;
  int port = 0;
  std::optional<AgentProcess> agent;
  std::string cookie;
};

// An agent whose conversations run on a fake CLI of tests/fakes (found through its path
// variable), which logs what it gets to FAKE_LOG and plays the JSON of FAKE_SCENARIO.
class FakeCLIAgentTest : public ChatAgentTest {
 protected:
  FakeCLIAgentTest(std::string model, std::string pathVariable, std::string program, Json firstScenario)
      : model_(std::move(model)),
        pathVariable_(std::move(pathVariable)),
        program_(std::move(program)),
        first_(std::move(firstScenario)) {}

  Json extraConfig() const override { return {{"anthropic_model", model_}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{pathVariable_, fakeProgramDir() + "/" + program_},
            {"FAKE_LOG", dir.file("fake.log")},
            {"FAKE_SCENARIO", dir.file("scenario.json")}};
  }
  void SetUp() override {
    scenario(first_);
    ChatAgentTest::SetUp();
  }
  // Read by the fake when it starts, so it holds for the runs after this.
  void scenario(const Json& s) { writeTestFile(dir.file("scenario.json"), dumpJSON(s)); }
  // The fake's log, a JSON value a line.
  std::vector<Json> logLines() {
    std::vector<Json> out;
    auto text = readFile(dir.file("fake.log"));
    if (!text) return out;
    // Polled while the fake is still writing: a last line without its newline is not whole yet.
    const std::size_t end = text->rfind('\n');
    if (end == std::string::npos) return out;
    for (const std::string& line : split(text->substr(0, end), "\n")) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  std::string model_, pathVariable_, program_;
  Json first_;
};

// The agent with the web UI on and a password sign-in.
class WebUIAgentTest : public ChatAgentTest {
 protected:
  Json baseConfig() const override { return withWebUI(ChatAgentTest::baseConfig()); }
};

class AnthropicChatAgentTest : public ChatAgentTest {
 protected:
  Json baseConfig() const override {
    return {{"manager_token", "T"},
            {"provider", "anthropic"},
            {"anthropic_key", "test-key"},
            {"anthropic_model", "claude-test"},
            {"agent_name", "Tess"}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_ANTHROPIC_BASE_URL", fake->baseURL()}};
  }

  // Records ws, made first, as the conversation's working directory before its first turn.
  std::string recordWorkspace(const std::string& session, const std::string& ws) {
    std::filesystem::create_directories(ws);
    sql("INSERT INTO session_meta(session_key,workspace_dir) VALUES('" + session + "','" + ws + "')");
    return ws;
  }

  // One turn in which the model makes the calls (tool name, arguments), then answers. Returns
  // the result of each call, in order, as its status, a blank and its content.
  std::vector<std::string> toolTurn(const std::string& session,
                                    const std::vector<std::pair<std::string, Json>>& calls) {
    anthropic::StreamBuilder b({.inputTokens = 10});
    for (size_t i = 0; i < calls.size(); ++i)
      b.toolUse("c" + std::to_string(i), calls[i].first, {dumpJSON(calls[i].second)});
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    fake->route(
        "POST", std::string(anthropic::kMessagesPath),
        {b.stop("tool_use", 5).response(),
         anthropic::StreamBuilder({.inputTokens = 10}).text({"done"}).stop("end_turn", 5).response()});
    std::vector<std::string> out;
    for (const Json& e : frames(chat("go", session))) {
      if (e.value("type", "") == "tool_result")
        out.push_back(e.value("status", "") + " " + e.value("content", ""));
    }
    return out;
  }

  // The tool's own text in a result of toolTurn: what follows the execution header, without the
  // error prefix.
  static std::string toolText(const std::string& result) {
    std::string text = result;
    for (int header = 0; header < 2; ++header) text = text.substr(text.find('\n') + 1);
    return text.starts_with("Error: ") ? text.substr(7) : text;
  }
};

}  // namespace kelto::testing

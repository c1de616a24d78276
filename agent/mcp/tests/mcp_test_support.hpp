// What the MCP tests share: the fixture servers, a registry entry without a process, and a
// scripted client.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "core/config.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/mcp_client_supervisor.hpp"
#include "mcp/mcp_tool_list.hpp"

namespace kelto::testing {

// tests/fakes/mcp, given by the build to the test run.
inline std::string mcpFixtureDir() {
  const char* dir = std::getenv("KELTO_MCP_FIXTURE_DIR");
  return dir != nullptr ? dir : "tests/fakes/mcp";
}
inline std::string sdkServer() { return mcpFixtureDir() + "/server.mjs"; }
inline std::string faultServer() { return mcpFixtureDir() + "/fault_server.mjs"; }

inline MCPServerConfig stdioRecord(std::string name, std::vector<std::string> args) {
  return {.name = std::move(name), .transport = "stdio", .command = "node", .args = std::move(args),
          .timeoutSeconds = 30, .enabled = true};
}

// A client whose answers the test writes: tools/call gives the handler's result.
class ScriptedMCPClient final : public MCPClient {
 public:
  std::function<Result<nlohmann::json>(const std::string& method, const nlohmann::json& params)> answer;
  std::vector<nlohmann::json> calls;
  void close() override {}

 protected:
  Result<nlohmann::json> request(const Context&, std::string_view method, nlohmann::json params) override {
    calls.push_back(params);
    return answer(std::string(method), params);
  }
  Status notify(const Context&, std::string_view, nlohmann::json) override { return {}; }
};

// A client that answers every call with its own parameters as text.
inline std::shared_ptr<ScriptedMCPClient> echoingClient() {
  auto c = std::make_shared<ScriptedMCPClient>();
  c->answer = [](const std::string&, const nlohmann::json& params) -> Result<nlohmann::json> {
    return nlohmann::json{{"content", {{{"type", "text"}, {"text", params.dump()}}}}};
  };
  return c;
}

// Tools of the names, each with a description of that many bytes and an empty schema.
inline std::vector<MCPToolInfo> namedTools(const std::vector<std::string>& names, std::size_t descriptionBytes = 8) {
  std::vector<MCPToolInfo> out;
  for (const std::string& n : names)
    out.push_back({.name = n, .description = std::string(descriptionBytes, 'd'), .inputSchema = nlohmann::json::object()});
  return out;
}

// Puts a running server into the registry as the reconcile would, without any connection task.
inline std::shared_ptr<MCPServer> installServer(const MCPServerConfig& cfg, std::vector<std::string> tools,
                                                std::shared_ptr<MCPClient> client, bool healthy = true) {
  auto s = std::make_shared<MCPServer>();
  s->cfg = cfg;
  std::vector<MCPToolInfo> listed;
  for (auto& t : tools) listed.push_back({.name = t, .description = "does " + t, .inputSchema = {}});
  MCPToolList kept = mcpKeepTools(cfg.name, std::move(listed));
  s->tools = std::move(kept.tools);
  s->offered = std::move(kept.offered);
  s->toolNotice = std::move(kept.notice);
  s->client = std::move(client);
  s->healthy = healthy;
  std::unique_lock lk(mcpRegistryLock());
  mcpRegistry()[cfg.name] = s;
  return s;
}

// A fixture server over streamable HTTP on a free loopback port, ended (by its pid) with the test.
class HTTPFixture {
 public:
  explicit HTTPFixture(std::string script, std::vector<std::string> flags = {}) {
    ProcessOptions o;
    o.argv = {"node", std::move(script), "--http", "0"};
    o.argv.insert(o.argv.end(), flags.begin(), flags.end());
    o.stdoutMode = StdioMode::kPipe;
    o.stderrMode = StdioMode::kInherit;
    auto p = Process::spawn(o);
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return;
    }
    proc_.emplace(std::move(*p));
    auto ready = withTimeout(Context::background(), std::chrono::seconds(20));
    auto line = proc_->readLine(ready.ctx, Stream::kStdout, 256);
    if (!line || !*line || !(*line)->starts_with("listening ")) {
      ADD_FAILURE() << "the fixture did not start";
      return;
    }
    url_ = "http://127.0.0.1:" + (*line)->substr(10) + "/mcp";
  }
  ~HTTPFixture() {
    if (proc_) (void)proc_->stop(std::chrono::seconds(2));  // our own child, by its group
  }
  const std::string& url() const { return url_; }

 private:
  std::optional<Process> proc_;
  std::string url_;
};

// Ends every server and waits for their tasks, so no test leaves one behind.
inline void stopAllMCPServers() {
  stopMCPServers(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  setMCPTimingForTesting({});
}

}  // namespace kelto::testing

// In-process tool calls of the stdio server: arguments, empty output, failures and crashes.
#include "mcp/mcp.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using nlohmann::json;

TEST(MCPToolsCall, ResultsFailuresAndCrashes) {
  testing::ScopedEnv env;
  env.unset("KELTO_CLI_KB_ENDPOINT").unset("KELTO_MCP_KB_ONLY");
  std::vector<std::string> inputs;
  MCPToolHooks hooks;
  hooks.executeTool = [&](const Context&, std::string_view tool, std::string_view input) -> MCPToolRun {
    inputs.push_back(std::string(tool) + " " + std::string(input));
    if (tool == "todo") throw std::runtime_error("boom");
    if (tool == "memory_read") return {.text = "", .error = Error("bad key sk-ant-123")};
    return {};
  };
  hooks.sanitize = [](std::string_view text) {
    std::string s(text);
    return s.substr(0, s.find("sk-ant-")) + "[REDACTED]";
  };
  setMCPToolHooks(std::move(hooks));
  auto call = [](std::string params) {
    MCPResponse r = handleMCPToolsCall(MCPRequest{.jsonrpc = "2.0", .id = "1", .method = "tools/call", .params = params});
    EXPECT_FALSE(r.error) << params;
    return r.result ? json::parse(r.result->dump()) : json();
  };
  struct Case {
    std::string params;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           // No arguments run with {}, and empty output is a text item without text.
           {R"({"name":"browser"})", R"({"content":[{"type":"text"}]})"},
           {R"({"name":"memory_read","arguments":{"a":1}})",
            R"({"isError":true,"content":[{"type":"text","text":"Error: bad key [REDACTED]"}]})"},
           {R"({"name":"todo","arguments":null})",
            R"({"isError":true,"content":[{"type":"text","text":"Error: tool failed internally: boom"}]})"},
       }) {
    EXPECT_EQ(call(c.params), json::parse(c.want)) << c.params;
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"browser {}", R"(memory_read {"a":1})", "todo {}"}));
  setMCPToolHooks({});
}

TEST(MCPRecords, RawIdsAndMembersAsSent) {
  auto req = decodeMCPRequest(R"({"jsonrpc":"2.0","ID":"7","method":"m","params":{"b":1, "a":[1, 2]}})");
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->id, R"("7")");
  EXPECT_EQ(req->params, R"({"b":1,"a":[1,2]})");
  EXPECT_EQ(encodeMCPRequest(*req), R"({"jsonrpc":"2.0","id":"7","method":"m","params":{"b":1,"a":[1,2]}})");
  EXPECT_FALSE(decodeMCPRequest(R"({"id":1,"method":3})"));
  EXPECT_FALSE(decodeMCPRequest("\"x\""));
  auto resp = decodeMCPResponse(R"({"jsonrpc":"2.0","id":1.50,"result":{"z":1,"a":"<&>"}})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(encodeMCPResponse(*resp), R"({"jsonrpc":"2.0","id":1.50,"result":{"z":1,"a":"\u003c\u0026\u003e"}})");
}

}  // namespace
}  // namespace kelto

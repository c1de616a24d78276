// Outside MCP servers of a standalone agent: started from config.json, reported on /mcp/health,
// their tools offered to the model and run, images saved, project limits kept, and a stdio child
// that sees none of the agent's secrets and is reconnected after it dies.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Without the environment variable the path is relative, so the tests find the fixtures only when
// run from the directory that holds tests/fakes/mcp.
std::string fixtureDir() {
  const char* dir = std::getenv("KELTO_MCP_FIXTURE_DIR");
  return dir != nullptr ? dir : "tests/fakes/mcp";
}

// A fixture server over HTTP, made before the agent's configuration is written.
class NodeHTTP {
 public:
  // A failed start raises nothing here: if node cannot be spawned or prints no ready line, url
  // stays empty, and the test that uses the server has to check for that.
  explicit NodeHTTP(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"node"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdoutMode = StdioMode::kPipe;
    auto p = Process::spawn(o);
    if (!p) return;
    proc_.emplace(std::move(*p));
    auto ready = withTimeout(Context::background(), 30s);
    auto line = proc_->readLine(ready.ctx, Stream::kStdout, 256);
    if (line && *line && (*line)->starts_with("listening ")) url = "http://127.0.0.1:" + (*line)->substr(10) + "/mcp";
  }
  ~NodeHTTP() {
    if (proc_) (void)proc_->stop(2s);  // our own child
  }
  std::string url;

 private:
  std::optional<Process> proc_;
};

// Derived fixtures override servers() alone. extraConfig() puts that list into config.json beside
// a gateway token, and together with extraEnv() plants the secrets that the child-environment test
// later looks for.
class MCPServersTest : public ToolAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"workspace_dir", dir.file("ws")},
            {"gateway_token", "gw-secret"},
            {"mcp_servers", servers()}};
  }
  // Adds to the base list rather than replacing it. One entry is a provider key and one has the
  // KELTO_ prefix, the two kinds of name the child must not inherit.
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    env.emplace_back("OPENAI_API_KEY", "sk-provider-secret");
    env.emplace_back("KELTO_SOME_SETTING", "agent-only");
    return env;
  }
  // fx hides its add tool and writes the environment it was given to a file, only is limited to
  // project P, and bad names a transport that does not exist, so it is listed but never becomes
  // healthy.
  virtual Json servers() const {
    return Json::array({{{"name", "fx"},
                         {"command", "node"},
                         {"args", {fixtureDir() + "/server.mjs"}},
                         {"env", {{"FIXTURE_ENV_OUT", dir.file("child-env.json")}}},
                         {"tools_exclude", {"add"}},
                         {"enabled", true}},
                        {{"name", "only"},
                         {"command", "node"},
                         {"args", {fixtureDir() + "/server.mjs"}},
                         {"access", "projects"},
                         {"project_ids", {"P"}},
                         {"enabled", true}},
                        {{"name", "bad"}, {"transport", "ftp"}, {"url", "ftp://x"}, {"enabled", true}}});
  }

  Json health() {
    auto r = post("", "GET", "/mcp/health");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // Makes a new request each time, so two calls in a row may see different states. A name that is
  // not listed gives a null value.
  Json server(const std::string& name) {
    const Json h = health();
    for (const Json& s : h["servers"]) {
      if (s["name"] == name) return s;
    }
    return Json();
  }
  bool healthy(const std::string& name) {
    const Json s = server(name);
    // The object check has to come first: s is const, and indexing a const null value throws
    // instead of giving null.
    return s.is_object() && s["healthy"] == true;
  }
  // Reads the newest request the model received, so it is meaningful only after a chat(); before
  // any request the list is empty.
  std::vector<std::string> offeredTools() {
    std::vector<std::string> out;
    auto sent = modelRequests();
    if (sent.empty()) return out;
    const Json body = sent.back().json();
    for (const auto& t : body["tools"]) out.push_back(t["name"]);
    return out;
  }
};

TEST_F(MCPServersTest, StartsReportsAndServesTheConfiguredServers) {
  // Waits for only as well as fx, so that the refusal of its tool further down comes from the
  // project limit and not from a server that is still starting.
  ASSERT_TRUE(eventually([&] { return healthy("fx") && healthy("only"); }, 60s)) << agent->log();
  EXPECT_THAT(agent->log(), HasSubstr("[mcp] fx: starting (transport=stdio)"));
  EXPECT_TRUE(eventually([&] { return agent->log().find("[mcp] fx: connected, discovered 6 tools") != std::string::npos; }));
  const Json h = health();
  // The server with the unknown transport is counted too: a bad entry is reported with its error,
  // not dropped.
  EXPECT_EQ(h["count"], 3);
  EXPECT_EQ(h["mcp_auto_approve"], false);
  const Json fx = server("fx");
  EXPECT_EQ(fx["transport"], "stdio");
  EXPECT_EQ(fx["failures"], 0);
  EXPECT_EQ(fx["tools"].size(), 6u);
  EXPECT_EQ(server("bad")["healthy"], false);
  EXPECT_EQ(server("bad")["last_error"], "unknown transport: ftp");
  auto refused = post("", "POST", "/mcp/health");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error\":\"method not allowed\"}\n");

  // The model sees fx's tools (not add, not the project server's) and the calls run.
  script({calls({{"c1", "mcp_fx_echo", R"({"text":"hi"})"},
                 {"c2", "mcp_fx_add", R"({"a":1,"b":2})"},
                 {"c3", "mcp_only_echo", R"({"text":"x"})"},
                 {"c4", "mcp_fx_two_images", "{}"},
                 {"c5", "mcp_fx_gif_as_png", "{}"}}),
          answer("done")});
  // The scripted model replies first with five tool calls and then with "done", so this single
  // turn runs all five, and each result is looked up by its call id.
  chat("go", "s1");
  const auto tools = offeredTools();
  EXPECT_THAT(tools, ::testing::Contains("mcp_fx_echo"));
  EXPECT_THAT(tools, ::testing::Not(::testing::Contains("mcp_fx_add")));
  EXPECT_THAT(tools, ::testing::Not(::testing::Contains("mcp_only_echo")));
  const Json lastRequest = modelRequests().back().json();
  for (const auto& t : lastRequest["tools"]) {
    if (t["name"] != "mcp_fx_echo") continue;
    EXPECT_EQ(t["description"], "[fx] Echo the text");
    EXPECT_FALSE(t["input_schema"].contains("$schema"));
    EXPECT_EQ(t["input_schema"]["required"], Json({"text"}));
  }
  // The newline in front pins the echoed text to the start of a line, after whatever the result
  // puts before it.
  EXPECT_THAT(toolResult("c1"), HasSubstr("\nhi"));
  // The model called two names it was never offered. Leaving a tool out of the list is not enough;
  // the call itself must be refused as well, with a different reason for each.
  EXPECT_THAT(toolResult("c2"), HasSubstr("MCP tool is disabled"));
  EXPECT_THAT(toolResult("c3"), HasSubstr("MCP tool is unavailable in this conversation"));
  const std::string images = toolResult("c4");
  EXPECT_THAT(images, HasSubstr("MCP image saved to " + dir.file("ws/screenshots/mcp-")));
  EXPECT_THAT(toolResult("c5"),
              HasSubstr("[MCP image could not be attached: image data does not match its MIME type]"));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("ws/screenshots"))) files.push_back(e.path());
  // The c4 call reported a saved image, so a single file in the directory also shows that c5,
  // whose data did not match its type, left nothing there.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".png");
  // Only the owner may read or write the saved image.
  EXPECT_EQ(*fileMode(files[0].string()), 0600u);
}

TEST_F(MCPServersTest, TheChildSeesNoAgentSecretsAndIsReconnectedAfterItDies) {
  ASSERT_TRUE(eventually([&] { return healthy("fx"); }, 60s)) << agent->log();
  // Reads the file afresh on every call, so the wait at the end can notice the pid of the new
  // child.
  auto read = [&] { return parseJSON(readFile(dir.file("child-env.json")).value_or("")); };
  auto seen = read();
  ASSERT_TRUE(seen);
  const Json env = (*seen)["env"];
  // Shows that the configured variable did arrive, so the checks below look at the environment of
  // the right child.
  EXPECT_EQ(env.value("FIXTURE_ENV_OUT", ""), dir.file("child-env.json"));
  // Values are compared as well as names, so a secret passed on under another name would also
  // fail.
  for (const auto& [k, v] : env.items()) {
    EXPECT_FALSE(k.starts_with("KELTO_")) << k;
    EXPECT_NE(v, "sk-provider-secret") << k;
    EXPECT_NE(v, "gw-secret") << k;
    EXPECT_NE(v, "test-key") << k;
  }
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));

  const int pid = (*seen)["pid"];
  ASSERT_EQ(::kill(pid, SIGKILL), 0);  // the fixture child this agent started for the test
  // The death has to show in the health report before the recovery is awaited.
  EXPECT_TRUE(eventually([&] { return !healthy("fx"); }, 30s));
  EXPECT_TRUE(eventually([&] {
    auto again = read();
    // The changed pid rules out a stale report about the killed child. A file that is missing or
    // half written makes this attempt false, and the wait tries again.
    return healthy("fx") && again && (*again)["pid"] != pid;
  }, 60s)) << agent->log();
}

// Tool lists as outside servers send them: one of 10,000 tools, one of names no provider takes.
class MCPToolListsTest : public MCPServersTest {
 protected:
  Json servers() const override {
    const std::string script = fixtureDir() + "/tool_lists.mjs";
    return Json::array({{{"name", "many"}, {"command", "node"}, {"args", {script, "--count", "10000"}}, {"enabled", true}},
                        {{"name", "odd"}, {"command", "node"}, {"args", {script, "--odd"}}, {"enabled", true}}});
  }
};

TEST_F(MCPToolListsTest, TurnsAnswerWithEveryNameAProviderTakesAndCallsReachTheServersOwnName) {
  ASSERT_TRUE(eventually([&] { return healthy("many") && healthy("odd"); }, 60s)) << agent->log();
  const Json many = server("many");
  // Of 10000 listed tools 9488 are dropped, yet the server stays healthy; the cut is told both in
  // the health report and in the log.
  EXPECT_EQ(many["tools"].size(), 512u);
  EXPECT_THAT(many.value("tool_notice", ""), HasSubstr("listed 10000 tools; kept the first 512"));
  EXPECT_THAT(agent->log(), HasSubstr("[mcp] many: listed 10000 tools; kept the first 512"));

  // The server has both fs.read and fs_read, and each would become mcp_odd_fs_read. The results
  // below show that the plain name reaches fs_read and the one ending in _2 reaches fs.read.
  script({calls({{"c1", "mcp_odd_fs_read_2", R"({"x":"1"})"},
                 {"c2", "mcp_odd_fs_read", "{}"},
                 {"c3", "mcp_odd_line_break", "{}"}}),
          answer("all done")});
  EXPECT_THAT(chat("go", "s1"), HasSubstr("all done"));
  const std::regex pattern("^[A-Za-z0-9_-]{1,64}$");
  const auto tools = offeredTools();
  for (const std::string& name : tools) EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  EXPECT_EQ(std::ranges::count_if(tools, [](const std::string& n) { return n.starts_with("mcp_many_"); }), 512);
  for (const char* name : {"mcp_odd_plain", "mcp_odd_read_file", "mcp_odd_a_b", "mcp_odd_say_hi_"})
    EXPECT_THAT(tools, ::testing::Contains(name));
  // The prefix mcp_odd_ takes 8 characters, so 56 more make exactly the 64 that the pattern
  // allows.
  EXPECT_THAT(tools, ::testing::Contains("mcp_odd_" + std::string(56, 'n')));
  EXPECT_THAT(toolResult("c1"), HasSubstr(R"(called fs.read with {"x":"1"})"));
  EXPECT_THAT(toolResult("c2"), HasSubstr("called fs_read with {}"));
  // The line break is an underscore in the offered name, but the server must be called with its
  // own spelling.
  EXPECT_THAT(toolResult("c3"), HasSubstr("called line\nbreak with {}"));
}

// Streamable HTTP servers: the SDK's, and one that redirects.
class MCPHTTPServersTest : public MCPServersTest {
 protected:
  Json servers() const override {
    return Json::array({{{"name", "web"}, {"url", sdk.url}, {"enabled", true}},
                        {{"name", "moved"}, {"url", moved.url}, {"enabled", true}}});
  }
  // Port 0 lets the system pick a free port, which the ready line reports. As members, both
  // servers are running before servers() reads their addresses.
  NodeHTTP sdk{{fixtureDir() + "/server.mjs", "--http", "0"}};
  NodeHTTP moved{{fixtureDir() + "/fault_server.mjs", "--http", "0", "--redirect"}};
};

TEST_F(MCPHTTPServersTest, ConnectsOverStreamableHTTPAndRefusesRedirects) {
  // Stops at once if the fixture did not start, instead of waiting a minute for a server without
  // an address.
  ASSERT_FALSE(sdk.url.empty());
  ASSERT_TRUE(eventually([&] { return healthy("web"); }, 60s)) << agent->log();
  // The configuration gives only a url and no transport, so "http" is worked out from that.
  EXPECT_EQ(server("web")["transport"], "http");
  EXPECT_TRUE(eventually([&] {
    return server("moved").value("last_error", "").find(
               "MCP HTTP redirects are disabled; configure the final server URL") != std::string::npos;
  })) << server("moved");
  EXPECT_EQ(server("moved")["healthy"], false);

  script({calls({{"c1", "mcp_web_echo", R"({"text":"over http"})"}}), answer("done")});
  chat("go", "s1");
  EXPECT_THAT(toolResult("c1"), HasSubstr("\nover http"));
}

}  // namespace
}  // namespace kelto::testing

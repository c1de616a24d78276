// kelto-agent --mcp over pipes: the line protocol, in-process tool calls, the relay to a turn's
// bridge and the refusal to serve without a database.
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "support/agent_process.hpp"
#include "support/proc_entries.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The one message for every relay failure and for a kb_search call without a bridge. The tests
// compare it byte for byte, so a change of wording in the agent must be made here too.
constexpr std::string_view kUnavailable =
    "Knowledge connection is unavailable. Start a new turn in the project's conversation; do not repeat a "
    "write without checking its result.";

// Splits at each newline and drops it: "a\nb\n" gives "a" and "b" and leaves start at 4, the size
// of the text. A last line without a newline is not returned but fails the check below. Empty
// output passes and gives no lines.
std::vector<std::string> outputLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  EXPECT_EQ(start, out.size()) << "output ends without a newline";
  return lines;
}

class MCPStdioTest : public ::testing::Test {
 protected:
  // Runs one fresh agent process with the whole input given up front and returns its output, log
  // and exit status. The temporary directory is both its data directory and its working directory,
  // so runs within one test share the files there.
  CommandRun mcp(const std::string& input, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    return runAgentCommand({"--mcp"}, env, dir.path(), input);
  }
  TempDir dir;
};

TEST_F(MCPStdioTest, InitializeAndShutdownAnswerExactly) {
  CommandRun r = mcp(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})"
      "\n");
  EXPECT_EQ(r.status.exitCode(), 0) << r.err;
  auto lines = outputLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  json init = json::parse(lines[0]);
  EXPECT_EQ(init["id"], 1);
  // The client asked for 2025-06-18; the server answers with the version it speaks and does not
  // echo the request.
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "kelto-agent");
  EXPECT_EQ(init["result"]["capabilities"]["tools"]["listChanged"], false);
  // The answer to shutdown has neither a result nor an error member, hence the comparison of the
  // whole line.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":3})");
  // It is the end of the input that stops the process, not the shutdown request.
  EXPECT_TRUE(r.err.ends_with("stdin closed, exiting\n")) << r.err;
  // Every log line has the area prefix first and no source location.
  for (size_t start = 0, nl; (nl = r.err.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = r.err.substr(start, nl - start);
    if (line.find("MCP server starting") != std::string::npos || line.find("initialize: ") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("[mcp] 20")) << line;
      EXPECT_EQ(line.find(".cpp:"), std::string::npos) << line;
    }
  }
  EXPECT_THAT(r.err, HasSubstr("MCP server starting (pid="));
}

TEST_F(MCPStdioTest, BadLinesAndSilentMessages) {
  // 10 MiB, which is above the server's line cap of 8388608 bytes.
  const std::string big(10 * 1024 * 1024, 'x');
  struct Case {
    std::string line;
    std::string want;  // the exact answer, a prefix ending in "*", or "" for no answer
  };
  // All lines go to one process, so each bad one must leave it able to serve the next. An id comes
  // back with its JSON type: "7" stays a string, 7 a number, and [1, 2] returns as [1,2]. Lines
  // refused as parse errors, among them a batch array and a line with a byte that is not UTF-8,
  // are answered without an id. A message whose id is absent or null gets no answer at all.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"vault_save","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32602,"message":"tool not exposed via MCP: vault_save"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"x"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {"garbage", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: *)"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"({"jsonrpc":"2.0","error":{"code":-32700,*)"},
      {big, R"({"jsonrpc":"2.0","error":{"code":-32700,*)"},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"p\xff\"}", R"({"jsonrpc":"2.0","error":{"code":-32700,*)"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":4})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: "}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: *)"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"name is required"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"kb_search","arguments":null}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":")" + std::string(kUnavailable) + R"("}})"},
      {"", ""},
      {R"(  {"jsonrpc":"2.0","id":[1, 2],"method":"ping"}  )", R"({"jsonrpc":"2.0","id":[1,2],"result":{}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":9,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"exit"})", R"({"jsonrpc":"2.0","id":10})"},
  };
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  // A last line without its newline is never run.
  input += R"({"jsonrpc":"2.0","id":99,"method":"ping"})";
  CommandRun r = mcp(input);
  EXPECT_EQ(r.status.exitCode(), 0) << r.err;
  auto lines = outputLines(r.out);
  // Moves on only for cases that expect an answer. An unexpected answer therefore shifts the later
  // comparisons, and one at the very end is caught by the final size check.
  size_t at = 0;
  for (const Case& c : cases) {
    if (c.want.empty()) continue;
    ASSERT_LT(at, lines.size()) << "no answer to " << c.line.substr(0, 80);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(lines[at].starts_with(c.want.substr(0, c.want.size() - 1))) << lines[at];
    } else {
      EXPECT_EQ(lines[at], c.want);
    }
    ++at;
  }
  EXPECT_EQ(at, lines.size()) << r.out.substr(0, 2000);
  // The log quotes at most 200 characters of a bad line.
  EXPECT_THAT(r.err, HasSubstr("(line: " + std::string(200, 'x') + ")"));
}

// A sender that never ends its line: refused once the line passes the cap, the rest of it read
// and dropped without being held, and the next line served.
TEST_F(MCPStdioTest, AnEndlessLineIsRefusedWithoutGrowingMemory) {
  using namespace std::chrono_literals;
  // Started by hand and not through mcp(), because the test has to write and read in turns and
  // look at the memory of the process while it lives.
  ProcessOptions o;
  o.argv = {agentBinary(), "--mcp"};
  o.env = agentEnvironment(dir.path(), {{"KELTO_DATA_DIR", dir.path()}});
  o.dir = dir.path();
  o.stdinMode = StdioMode::kPipe;
  o.stdoutMode = StdioMode::kPipe;
  // Nobody reads the log here, and a pipe left unread could fill up and block the agent.
  o.stderrMode = StdioMode::kNull;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  auto ctx = withTimeout(Context::background(), 120s);
  auto nextLine = [&] {
    // A timeout, an error or the end of the output all become "(none)", so the comparison fails
    // with a readable text.
    auto line = p->readLine(ctx.ctx, Stream::kStdout, 1 << 20);
    return line && *line ? **line : std::string("(none)");
  };
  // The first ping makes sure that start-up is over before the memory baseline is taken.
  ASSERT_TRUE(p->writeStdin(ctx.ctx, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                     "\n"));
  ASSERT_EQ(nextLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  const long long before = procStatusBytes(p->pid(), "VmRSS");

  const std::string piece(1 << 20, 'x');
  // Sends 50 MiB without a newline. Eight pieces are exactly the cap of 8388608 bytes, so the
  // ninth passes it. The agent must go on reading after that, or the pipe fills and a write fails
  // at the deadline.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(p->writeStdin(ctx.ctx, piece));
  // The refusal arrives although the line has not ended yet.
  EXPECT_EQ(nextLine(), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: request line longer )"
                        R"(than 8388608 bytes"}})");
  // The newline in front ends the oversized line. Its remainder must bring no second error, so the
  // next answer read has to be the one to this ping.
  ASSERT_TRUE(p->writeStdin(ctx.ctx, "\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                                     "\n"));
  EXPECT_EQ(nextLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The line is held up to the cap, never whole: 50 MiB held would show as 50 MiB and more.
  const long long peak = procStatusBytes(p->pid(), "VmHWM");
  // VmHWM is the highest resident size so far, so memory that was taken and given back still
  // counts. The limit of 40 MiB leaves room above the 8 MiB cap but stays below the 50 MiB sent.
  EXPECT_LT(peak - before, 40ll << 20) << "before " << before << ", peak " << peak;
  // The agent exits when its input ends; without this the wait would last until the deadline.
  p->closeStdin();
  auto st = p->wait(ctx.ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exitCode(), 0);
}

TEST_F(MCPStdioTest, InProcessListsOnlyExposedToolsAndCallsThem) {
  // The call has no arguments member and must still get a result, not an error about its
  // parameters.
  CommandRun r = mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                     "\n"
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_read"}})"
                     "\n");
  ASSERT_EQ(r.status.exitCode(), 0) << r.err;
  auto lines = outputLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  json list = json::parse(lines[0]);
  std::vector<std::string> names;
  for (const json& t : list["result"]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_TRUE(t["inputSchema"].is_object()) << t.dump();
  }
  EXPECT_THAT(names, ::testing::Contains("memory_read"));
  // kb_search is absent from the list because no bridge is configured, though calling it brings
  // the unavailability error and not the "not exposed" one that vault_save gets.
  for (const char* hidden : {"vault_save", "shell", "read_file", "mcp_servers", "kb_search"})
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(hidden)));
  json call = json::parse(lines[1]);
  EXPECT_EQ(call["id"], 2);
  ASSERT_TRUE(call["result"]["content"].is_array()) << lines[1];
  EXPECT_EQ(call["result"]["content"][0]["type"], "text");
  // The tool ran through the gate: its own answer, or its own failure as an isError result.
  if (call["result"].contains("isError")) {
    EXPECT_THAT(call["result"]["content"][0]["text"].get<std::string>(), ::testing::StartsWith("Error: ")) << lines[1];
  }
}

// A listener that only tells whether anything connected.
class SilentListener {
 public:
  // The port is left at zero in the address, so the kernel picks a free one and getsockname tells
  // which. The socket does not block, which anyoneConnected() relies on.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // The kernel completes connections into the queue without an accept, so one look after all the
  // runs is enough to find an earlier one. With an empty queue accept fails at once. Each call
  // takes one connection off the queue.
  bool anyoneConnected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(MCPStdioTest, RelayRefusesEndpointsOutsideLoopbackWithoutConnecting) {
  SilentListener l;
  const std::string p = std::to_string(l.port());
  struct Case {
    std::string endpoint;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"http://localhost:" + p + "/kb", "tok"}, {"https://127.0.0.1:" + p + "/kb", "tok"},
      {"http://u@127.0.0.1:" + p + "/kb", "tok"}, {"http://127.0.0.1:" + p + "/kb?x=1", "tok"},
      {"http://127.0.0.1:" + p + "/kb/", "tok"}, {"http://127.0.0.1:" + p + "/other", "tok"},
      {"http://127.0.0.1:" + p + "/kb", ""},      {"http://127.0.0.1/kb", "tok"},
  };
  for (const Case& c : cases) {
    CommandRun r = mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                       "\n",
                       {{"KELTO_MCP_KB_ONLY", "1"}, {"KELTO_CLI_KB_ENDPOINT", c.endpoint}, {"KELTO_CLI_KB_TOKEN", c.token}});
    // A refused endpoint does not stop the process: the request is still answered, with its own
    // id.
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")" + std::string(kUnavailable) +
                         "\"}}\n")
        << c.endpoint;
  }
  EXPECT_FALSE(l.anyoneConnected());
}

// A bridge stand-in that records what arrives and answers as told.
class FakeBridge {
 public:
  struct Seen {
    std::string method, path, auth, contentType, body;
  };
  // The port is read before the listener moves into the thread. Serving blocks, so it needs a
  // thread of its own, and endpoint() is valid as soon as the constructor returns.
  FakeBridge() {
    auto l = http::listenTCP("127.0.0.1", 0);
    port_ = (*l)->port();
    server_ = http::Server::create([this](http::ResponseWriter& w, http::Request& r) {
      // Held for the whole response, so answer() cannot change the status, body or location
      // halfway through one.
      std::lock_guard lk(mu_);
      seen_.push_back({r.method, r.path, r.headers.get("Authorization"), r.headers.get("Content-Type"),
                       r.readBody(64 << 20).value_or("")});
      if (!location_.empty()) w.header().set("Location", location_);
      w.writeHeader(status_);
      (void)w.write(body_);
    });
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  // The shutdown makes serve() return, which lets the join finish. The thread must be joined
  // before the members go, since destroying a running std::thread ends the program.
  ~FakeBridge() {
    server_->shutdown(std::chrono::seconds(1));
    thread_.join();
  }
  // Applies to every later request until the next call, so it has to come before the agent run it
  // is meant for.
  void answer(int status, std::string body, std::string location = "") {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }
  // Returns a copy taken under the lock, so the caller can read it while the server thread is
  // still running.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/kb"; }

 private:
  // Guards seen_ and the status, body and location of the answer. The port needs no lock, as it is
  // set before the thread starts.
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_;
  std::string location_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST_F(MCPStdioTest, RelayPostsOneRequestAndWritesTheBridgesAnswer) {
  FakeBridge bridge;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"KELTO_MCP_KB_ONLY", "1"}, {"KELTO_CLI_KB_ENDPOINT", bridge.endpoint()}, {"KELTO_CLI_KB_TOKEN", "tok"}};
  const std::string request = R"({"jsonrpc":"2.0","id":"a1","method":"tools/list","params":{}})";
  bridge.answer(200, R"({"jsonrpc":"2.0","id":"a1","result":{"tools":[{"name":"kb_search"}]}})"
                     "\n");
  CommandRun r = mcp(request + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n", env);
  // The bridge's body already ended with a newline, and the output must have just that one: an
  // extra blank line would break the line protocol for the client.
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":"a1","result":{"tools":[{"name":"kb_search"}]}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":2,"result":{}})"
                   "\n");
  auto seen = bridge.seen();
  ASSERT_EQ(seen.size(), 1u);  // ping is answered locally
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/kb");
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_EQ(seen[0].contentType, "application/json");
  // The relay passes on the request text as it came, without the newline that ended it.
  EXPECT_EQ(seen[0].body, request);

  // Every answer but a well-formed 200 is the one unavailability error, with the request's id.
  const std::string err =
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":")" + std::string(kUnavailable) + "\"}}\n";
  struct Case {
    int status;
    std::string body;
    std::string location;
  };
  // The 500 case carries a well-formed answer, so the status alone must refuse it. The redirect
  // points back to the bridge, an address the relay would otherwise accept. The 9 MiB body is
  // valid JSON, so only its size can be the reason, and the last body holds two values where one
  // is allowed.
  const std::vector<Case> failures = {
      {401, "Unauthorized", ""},
      {404, "", ""},
      {500, R"({"jsonrpc":"2.0","id":3,"result":{}})", ""},
      {302, "", bridge.endpoint()},
      {200, R"({"jsonrpc":"2.0","id":3,"result":{"t":")" + std::string(9 << 20, 'y') + "\"}}", ""},
      {200, "not json", ""},
      {200, R"({"id":3}{"id":3})", ""},
  };
  for (const Case& c : failures) {
    bridge.answer(c.status, c.body, c.location);
    // Each failure gets a new agent process, so no case depends on what the one before it left
    // behind.
    CommandRun f = mcp(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kb_get"}})"
                       "\n",
                       env);
    EXPECT_EQ(f.out, err) << c.status << " " << c.body.substr(0, 40);
  }
}

TEST_F(MCPStdioTest, UnopenableDatabaseExitsOneWithoutReadingInput) {
  // Port 1 of the loopback address: nothing listens there, so the connection is refused at once.
  writeTestFile(dir.file("database.env"), "KELTO_DATABASE_ENABLED=true\nKELTO_DATABASE_HOST=127.0.0.1\n"
                                          "KELTO_DATABASE_PORT=1\nKELTO_DATABASE_NAME=kelto\n");
  // A ping needs no database, so the empty output checked below shows that the agent gave up
  // before it served any line.
  CommandRun r = mcp(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                     "\n");
  EXPECT_EQ(r.status.exitCode(), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[mcp] initDB failed:"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kelto::testing

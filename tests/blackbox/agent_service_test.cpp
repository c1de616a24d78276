// The agent service started as a real process: base routes, the access wrapper, loading order,
// parent watch, the stop on a signal.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <latch>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

http::WholeResponse request(int port, const std::string& method, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string body = {}) {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  req.options.noProxy = true;
  req.options.timeout = 10s;
  auto ctx = withTimeout(Context::background(), 15s);
  auto r = http::fetch(ctx.ctx, std::move(req), 1 << 20);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : http::WholeResponse{};
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the agent closed or reset the connection: the reply tells
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or resets the connection; false when neither happens in time.
bool readToEnd(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The integrity check's rows of an SQLite file, one a line.
std::string integrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return "open: " + err;
  }
  std::string rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
    rows = std::string("prepare: ") + sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!rows.empty()) rows += "\n";
      rows += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    if (rc != SQLITE_DONE) rows += std::string("\nstep: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class AgentServiceTest : public ::testing::Test {
 protected:
  // Starts the agent in the data folder and waits until it serves.
  std::unique_ptr<AgentProcess> start(std::vector<std::string> args,
                                      std::vector<std::pair<std::string, std::string>> env, int waitPort) {
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    auto agent = std::make_unique<AgentProcess>(
        AgentOptions{std::move(args), std::move(env), dir.path(), dir.file("agent.log")});
    EXPECT_TRUE(agent->waitForLog("starting on", 60s)) << agent->log();
    EXPECT_TRUE(agent->waitServing(waitPort, 30s)) << agent->log();
    return agent;
  }

  TempDir dir;
};

TEST_F(AgentServiceTest, ServesHealthVersionAndGuardsManagerRoutes) {
  int port = freePort();
  auto agent = start({"--standalone", "--port", std::to_string(port)}, {}, port);
  EXPECT_TRUE(agent->waitForLog(fmt::format("starting on :{} — mode=standalone", port), 1s)) << agent->log();
  // Without the web page a first visit says why and what to do, once in the log and at "/".
  const std::string off = "The web page is off: \"webui_enabled\" is not true in " + dir.file("config.json") +
                          ". To turn it on, run \"kelto-agent config\" (the web UI step) or edit that file, then "
                          "restart the agent.";
  EXPECT_TRUE(agent->waitForLog("[webui] " + off, 5s)) << agent->log();
  auto root = request(port, "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(root.body, off + "\n");
  EXPECT_EQ(request(port, "GET", "/ui/").status, 404);

  auto health = request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(health.headers.get("Cache-Control"), "no-store");
  auto hj = parseJSON(health.body);
  ASSERT_TRUE(hj.has_value()) << health.body;
  EXPECT_EQ((*hj)["ok"], true);
  EXPECT_TRUE((*hj)["uptime_seconds"].is_number_integer());
  EXPECT_EQ(health.body.back(), '\n');
  EXPECT_EQ(health.body.rfind("{\"ok\":true,\"version\":\"", 0), 0u) << health.body;

  auto version = request(port, "GET", "/version");
  EXPECT_EQ(version.status, 200);
  auto vj = parseJSON(version.body);
  ASSERT_TRUE(vj.has_value()) << version.body;
  auto exe = readFile(agentBinary());
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ((*vj)["md5"], md5Hex(*exe));
  EXPECT_EQ((*vj)["size"], exe->size());
  EXPECT_EQ((*vj)["busy"], false);
  std::string sha = (*vj)["git_sha"].get<std::string>();
  EXPECT_EQ(sha.size(), 40u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
  // A second request is served from the cached digest and answers the same.
  EXPECT_EQ(request(port, "GET", "/version").body, version.body);

  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/chat", {}, 401, "{\"error\":\"authorization required\"}\n"},
      {"POST", "/chat", {{"Authorization", "bearer x"}}, 401, "{\"error\":\"authorization required\"}\n"},
      {"POST", "/chat", {{"Authorization", "Bearer "}}, 401, "{\"error\":\"authorization required\"}\n"},
      {"POST", "/chat", {{"Authorization", "Bearer x"}}, 401, "{\"error\":\"invalid token\"}\n"},
      {"POST", "/sync", {}, 403, "{\"error\":\"standalone mode: manager-driven endpoint disabled\"}\n"},
      {"POST",
       "/inject",
       {{"Authorization", "Bearer x"}},
       403,
       "{\"error\":\"standalone mode: manager-driven endpoint disabled\"}\n"},
      {"GET", "/lock/status", {}, 401, "{\"error\":\"authorization required\"}\n"},
      {"GET", "/hermes/dashboard/x", {}, 401, "{\"error\":\"authorization required\"}\n"},
      {"GET", "/nowhere", {}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto r = request(port, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(AgentServiceTest, TokenOpensGuardedRoutes) {
  int port = freePort();
  auto agent = start({"--port", std::to_string(port)},
                     {{"KELTO_MANAGER_TOKEN", "s3cret"}, {"KELTO_MODE", "standalone"}}, port);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer s3cret"}};

  auto stop = request(port, "POST", "/stop", auth);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"status\":\"nothing to stop\",\"stopped\":0}\n");

  auto clearGet = request(port, "GET", "/clear", auth);
  EXPECT_EQ(clearGet.status, 405);
  EXPECT_EQ(clearGet.body, "{\"error\":\"method not allowed\"}\n");

  auto clear = request(port, "POST", "/clear", auth, "{\"session_key\":\"agent:main:main\"}");
  EXPECT_EQ(clear.status, 200);
  EXPECT_EQ(clear.body, "{\"status\":\"cleared\",\"session_key\":\"agent:main:main\"}\n");

  EXPECT_EQ(request(port, "POST", "/stop", {{"Authorization", "Bearer s3cre"}}).status, 401);
}

TEST_F(AgentServiceTest, LoadingOrderAndEnvironmentPrefixes) {
  const int argPort = freePort();
  writeTestFile(dir.file("config.json"), "{\"port\":9}");
  // --port wins over the file's port; an empty KELTO_ value gives way to the OSTRABEL_ one.
  auto agent = start({"--port", std::to_string(argPort)},
                     {{"KELTO_MODE", ""},
                      {"OSTRABEL_MODE", "managed"},
                      {"KELTO_MANAGER_TOKEN", ""},
                      {"OSTRABEL_MANAGER_TOKEN", "tok"}},
                     argPort);
  EXPECT_TRUE(agent->waitForLog(fmt::format("starting on :{} — mode=standalone", argPort), 1s))
      << agent->log();
  EXPECT_TRUE(
      agent->waitForLog("[kelto] auto-detected standalone mode (no gateway_token, no manager_host) — set "
                        "KELTO_MODE=standalone or --standalone to make this explicit",
                        1s))
      << agent->log();
  EXPECT_EQ(request(argPort, "POST", "/stop", {{"Authorization", "Bearer tok"}}).status, 200);
}

// A settings save killed mid-write leaves its temporary file, secrets and all; the next start
// removes it, and only it.
TEST_F(AgentServiceTest, StartRemovesStaleTemporaryFilesOfTheDataFolder) {
  writeTestFile(dir.file(".hermes-tmp-2718281828"), "{\"anthropic_key\": \"sk-ant-par");
  writeTestFile(dir.file("x.hermes-tmp-notes"), "mine");
  int port = freePort();
  auto agent = start({"--standalone", "--port", std::to_string(port)}, {}, port);
  EXPECT_FALSE(fileExists(dir.file(".hermes-tmp-2718281828")));
  EXPECT_EQ(readTestFile(dir.file("x.hermes-tmp-notes")), "mine");
  EXPECT_TRUE(
      agent->waitForLog("[files] removed stale temporary file " + dir.file(".hermes-tmp-2718281828"), 1s))
      << agent->log();
}

// The agent started by a launcher that passes its pid ends itself once that launcher is gone.
TEST_F(AgentServiceTest, ParentWatchEndsTheAgentWhenTheParentExits) {
  // Orphans are re-parented to this test process, so the agent's exit status can be collected.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int port = freePort();
  const std::string log = dir.file("agent.log");
  const std::string pidFile = dir.file("agent.pid");
  // The shell starts the agent with its own pid as the parent, then exits.
  std::string script = fmt::format(
      "KELTO_PARENT_PID=$$ KELTO_DATA_DIR='{}' '{}' --standalone --port {} >'{}' 2>&1 & echo $! >'{}'; sleep "
      "1",
      dir.path(), agentBinary(), port, log, pidFile);
  ProcessOptions po;
  po.argv = {"/bin/sh", "-c", script};
  po.env = agentEnvironment(dir.path(), {});
  po.dir = dir.path();
  auto shell = Process::spawn(po);
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  auto shellCtx = withTimeout(Context::background(), 30s);
  ASSERT_TRUE(shell->wait(shellCtx.ctx).has_value());
  auto pidText = readFile(pidFile);
  ASSERT_TRUE(pidText.has_value());
  pid_t agentPid = static_cast<pid_t>(std::stol(*pidText));
  ASSERT_GT(agentPid, 0);

  // The agent checks every 2 seconds; give it a generous bound before failing.
  int status = 0;
  pid_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    got = ::waitpid(agentPid, &status, WNOHANG);
    if (got == agentPid) break;
    std::this_thread::sleep_for(50ms);
  }
  if (got != agentPid) ::kill(agentPid, SIGKILL);
  ASSERT_EQ(got, agentPid) << readTestFile(log);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(readTestFile(log).find("[parent] process "), std::string::npos) << readTestFile(log);
  EXPECT_NE(readTestFile(log).find(" is gone — exiting"), std::string::npos);
  // The parent's exit takes the same ordered stop as a signal.
  EXPECT_NE(readTestFile(log).find("[kelto-agent] stopped"), std::string::npos) << readTestFile(log);
}

// SIGTERM while a burst of clients is in flight: some answered, some mid-request, some with only
// part of their headers sent (those must not hold the stop up until the header time-out).
TEST_F(AgentServiceTest, SigtermDuringABurstStopsInOrderWithStatusZero) {
  constexpr int kClients = 200;
  int port = freePort();
  auto agent = start({"--standalone", "--port", std::to_string(port)}, {}, port);
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)

  struct Reply {
    bool partial = false;
    bool connected = false;
    bool ended = false;  // the agent closed the connection before the client gave up
    std::string bytes;
  };
  std::vector<Reply> replies(kClients);
  std::atomic<int> ready{0};
  std::atomic<int> answered{0};
  std::latch go(1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Reply& r = replies[i];
      r.partial = i % 4 == 0;
      int fd = connectLoopback(port);
      r.connected = fd >= 0;
      ++ready;
      go.wait();
      if (fd < 0) return;
      sendAll(fd, r.partial ? "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            : "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      r.ended = readToEnd(fd, r.bytes, std::chrono::steady_clock::now() + 30s);
      if (!r.bytes.empty()) ++answered;
      ::close(fd);
    });
  }
  auto joinClients = [&] {
    go.count_down();
    for (auto& t : clients) t.join();
  };
  if (!eventually([&] { return ready.load() == kClients; }, 30s)) {
    joinClients();
    FAIL() << "the clients did not connect";
  }
  go.count_down();
  EXPECT_TRUE(eventually([&] { return answered.load() >= 10; }, 30s)) << agent->log();
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  auto st = agent->waitExit(6s);
  joinClients();

  ASSERT_TRUE(st.has_value()) << "still running 6 s after SIGTERM\n" << agent->log();
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(agent->waitForLog("[kelto-agent] stopped", 1s)) << agent->log();
  EXPECT_EQ(agent->log().find("stopping without waiting longer"), std::string::npos) << agent->log();

  // A request the agent began answering is answered whole; the others get nothing.
  int whole = 0;
  for (int i = 0; i < kClients; ++i) {
    const Reply& r = replies[i];
    SCOPED_TRACE(fmt::format("client {}{}", i, r.partial ? " (partial request)" : ""));
    EXPECT_TRUE(r.connected);
    EXPECT_TRUE(r.ended);
    if (r.bytes.empty()) continue;
    ASSERT_FALSE(r.partial) << r.bytes;
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.bytes;
    size_t body = r.bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << r.bytes;
    auto json = parseJSON(r.bytes.substr(body + 4));
    ASSERT_TRUE(json.has_value()) << r.bytes;
    EXPECT_EQ((*json)["ok"], true);
    ++whole;
  }
  EXPECT_GE(whole, 10);

  // The database was closed, not cut off: the last connection's close folds the write-ahead log
  // back into the file and removes it.
  EXPECT_FALSE(fileExists(dir.file("agent.db-wal")));
  EXPECT_EQ(integrityCheck(dir.file("agent.db")), "ok");
}

TEST_F(AgentServiceTest, SigintStopsTheServiceToo) {
  int port = freePort();
  auto agent = start({"--standalone", "--port", std::to_string(port)}, {}, port);
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  ASSERT_EQ(::kill(agent->pid(), SIGINT), 0);
  auto st = agent->waitExit(30s);
  ASSERT_TRUE(st.has_value()) << agent->log();
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(agent->waitForLog("[kelto-agent] stopped", 1s)) << agent->log();
}

}  // namespace
}  // namespace kelto::testing

// The agent's terminal sockets on the real agent: a real bash on a pseudo-terminal behind the
// manager token and two-factor, the fake Claude Code, and Claude Code's stored sessions.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/ws_frame.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/proc_entries.hpp"
#include "support/process_gone.hpp"
#include "support/terminal_client.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The children of a process, from every thread's list.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto text = readFile(task.path().string() + "/children");
    if (!text) continue;
    for (const std::string& word : fields(*text)) out.push_back(std::stoi(word));
  }
  return out;
}

// Processes of the session led by sid whose command line is exactly argv.
std::vector<pid_t> inSession(pid_t sid, const std::vector<std::string>& argv) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto stat = readFile(e.path().string() + "/stat");
    if (!stat || procEntries(pid, "cmdline") != argv) continue;
    // Fields after the command's closing parenthesis: state, ppid, pgrp, session.
    const std::vector<std::string> rest = fields(stat->substr(stat->rfind(')') + 1));
    if (rest.size() > 3 && std::stoi(rest[3]) == sid && !processGone(pid)) out.push_back(pid);
  }
  return out;
}

class WebTerminalTest : public WebUIAgentTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"CLAUDE_CLI_PATH", fakeProgramDir() + "/claude"},
            {"FAKE_LOG", dir.file("fake.log")},
            {"FAKE_PING_FILE", dir.file("ping.txt")},
            {"FAKE_TTY", "1"},
            {"SHELL", "/bin/bash"}};
  }
  void SetUp() override {
    writeTestFile(dir.file("ping.txt"), "pong");
    WebUIAgentTest::SetUp();
  }

  std::string home() const { return dir.path() + "/home"; }

  TerminalClient open(const std::string& target = "/terminal", const http::Headers& extra = {}) {
    auto c = TerminalClient::dial(port, target, extra);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? std::move(*c) : TerminalClient{};
  }

  // The pid of the n-th session started, from the agent's log.
  pid_t startedPid(size_t n = 1) {
    std::vector<pid_t> pids;
    EXPECT_TRUE(eventually([&] {
      pids.clear();
      const std::string log = agent->log();
      static const std::regex started(R"(\[terminal\] started \(pid (\d+)\))");
      for (auto it = std::sregex_iterator(log.begin(), log.end(), started); it != std::sregex_iterator(); ++it)
        pids.push_back(std::stoi((*it)[1]));
      return pids.size() >= n;
    }));
    return pids.size() >= n ? pids[n - 1] : -1;
  }

  http::WholeResponse handshake(const std::string& path, const http::Headers& fields, const std::string& method = "GET",
                                const std::string& token = "T") {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    for (const auto& [k, v] : fields.fields()) req.headers.add(k, v);
    if (!token.empty()) req.headers.add("Authorization", "Bearer " + token);
    return send(std::move(req));
  }
  static http::Headers upgradeFields(const std::string& version = "13") {
    http::Headers h;
    h.add("Connection", "Upgrade");
    h.add("Upgrade", "websocket");
    h.add("Sec-WebSocket-Version", version);
    h.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return h;
  }

  // A raw connection past the upgrade, for frames our client would never send.
  int rawSocket(const std::string& target) {
    const int fd = connectLoopback(port);
    EXPECT_GE(fd, 0);
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer T\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) got.push_back(c);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
    EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << got;
    return fd;
  }
  // The close code the agent sent on the raw connection (0 when none came).
  static int closeCodeOn(int fd) {
    ws::FrameReader reader(ws::ReaderOptions{.expectMasked = false, .messageMax = 1u << 24});
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (true) {
      auto e = reader.next();
      if (!e) return -1;
      if (*e && (*e)->kind == ws::Event::Kind::kClose) return (*e)->closeCode;
      if (*e) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return 0;
      reader.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  static std::array<std::uint8_t, 4> key() { return {1, 2, 3, 4}; }
};

TEST_F(WebTerminalTest, ShellSizedByTheFirstWholeResizeEchoesAndEndsOnExit) {
  TerminalClient c = open();
  ASSERT_TRUE(c.conn);
  const pid_t shell = startedPid();
  ASSERT_GT(shell, 0);
  // Skipped without a reply, the session staying open.
  for (const std::string bad : {"not json", R"({"type":"paste","data":"x"})", R"({"type":"resize","cols":0,"rows":30})",
                                R"({"type":"resize","cols":100,"rows":-1})", R"({"type":"input","data":""})",
                                R"({"type":"input","data":7})", R"([1,2])"}) {
    ASSERT_TRUE(c.conn->writeText(bad, 10s)) << bad;
  }
  ASSERT_TRUE(c.resize(100, 30));
  ASSERT_TRUE(c.input("stty size; echo h''i; printf '\\xe2\\x82'; printf '\\xac|\\xff|\\n'\n"));
  EXPECT_TRUE(c.readUntil("30 100")) << c.output;
  EXPECT_TRUE(c.readUntil("\nhi")) << c.output;
  // A character split across writes arrives whole; a stray byte becomes U+FFFD.
  EXPECT_TRUE(c.readUntil("\u20ac|\uFFFD|")) << c.output;
  for (const auto& m : c.messages) EXPECT_EQ(m.value("type", ""), "output") << m;

  ASSERT_TRUE(c.input("exit\n"));
  EXPECT_EQ(c.readToEnd(), "websocket: close 1000");
  ASSERT_FALSE(c.messages.empty());
  EXPECT_EQ(c.messages.back()["data"], "\r\n[session ended]\r\n");
  EXPECT_TRUE(eventually([&] { return processGone(shell); }, 5s));
  EXPECT_TRUE(agent->waitForLog(fmt::format("[terminal] started (pid {})", shell), 1s));
}

TEST_F(WebTerminalTest, ClientLeavingKillsTheForegroundJobAndTheShell) {
  TerminalClient c = open();
  ASSERT_TRUE(c.conn);
  const pid_t shell = startedPid();
  ASSERT_TRUE(c.input("sleep 600\n"));
  ASSERT_TRUE(eventually([&] { return !inSession(shell, {"sleep", "600"}).empty(); }));
  const auto left = std::chrono::steady_clock::now();
  c.conn.reset();  // the socket drops without a close frame
  EXPECT_TRUE(eventually([&] { return processGone(shell) && inSession(shell, {"sleep", "600"}).empty(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
}

TEST_F(WebTerminalTest, RefusedHandshakesStartNothing) {
  struct Case {
    std::string name;
    http::Headers fields;
    std::string token;
    int status;
  };
  http::Headers evil = upgradeFields();
  evil.add("Origin", "http://evil.example");
  http::Headers noUpgrade = upgradeFields();
  noUpgrade.set("Upgrade", "");
  const std::vector<Case> cases = {
      {"no token", upgradeFields(), "", 401},
      {"wrong token", upgradeFields(), "X", 401},
      {"other origin", evil, "T", 403},
      {"no upgrade", noUpgrade, "T", 400},
      {"version 8", upgradeFields("8"), "T", 426},
  };
  for (const std::string path : {"/terminal", "/claude"}) {
    for (const Case& tc : cases) {
      auto r = handshake(path, tc.fields, "GET", tc.token);
      EXPECT_EQ(r.status, tc.status) << path << " " << tc.name << " " << r.body;
    }
  }
  EXPECT_TRUE(agent->waitForLog("[terminal] upgrade failed: websocket: request origin not allowed", 5s));
  EXPECT_TRUE(agent->waitForLog("[terminal] upgrade failed: websocket: unsupported version", 5s));
  EXPECT_TRUE(childrenOf(agent->pid()).empty());
  EXPECT_EQ(agent->log().find("[terminal] started"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("fake.log"))) << "the probe ran for a refused handshake";

  // The origin rule: the same host and port, in any case, passes.
  http::Headers same;
  same.add("Origin", "HTTP://127.0.0.1:" + std::to_string(port));
  TerminalClient c = open("/terminal", same);
  ASSERT_TRUE(c.conn);
  ASSERT_TRUE(c.input("exit\n"));
  EXPECT_EQ(c.readToEnd(), "websocket: close 1000");
}

TEST_F(WebTerminalTest, FramesTheProtocolForbidsCloseTheSocketAndKillTheChild) {
  struct Case {
    std::string name;
    std::string frame;
    int code;
  };
  const std::vector<Case> cases = {
      {"unmasked", ws::encodeFrame(ws::Opcode::kText, R"({"type":"input","data":"x"})"), 1002},
      {"over 1 MiB", ws::encodeFrame(ws::Opcode::kText, std::string((1u << 20) + 1, 'a'), true, key()), 1009},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const int fd = rawSocket("/terminal");
    const pid_t shell = startedPid(i + 1);
    ASSERT_GT(shell, 0);
    ASSERT_EQ(::write(fd, cases[i].frame.data(), cases[i].frame.size()), static_cast<ssize_t>(cases[i].frame.size()));
    EXPECT_EQ(closeCodeOn(fd), cases[i].code) << cases[i].name;
    EXPECT_TRUE(eventually([&] { return processGone(shell); }, 5s)) << cases[i].name;
    ::close(fd);
  }
}

TEST_F(WebTerminalTest, NinthSessionIsRefusedUntilOneEnds) {
  std::vector<TerminalClient> open8;
  for (int i = 0; i < 8; ++i) {
    open8.push_back(open());
    ASSERT_TRUE(open8.back().conn) << i;
  }
  auto ninth = TerminalClient::dial(port, "/terminal");
  ASSERT_FALSE(ninth.has_value());
  const auto* refusal = errorAs<ws::HandshakeRefusal>(ninth.error());
  ASSERT_NE(refusal, nullptr) << ninth.error().text();
  EXPECT_EQ(refusal->status, 503);
  EXPECT_EQ(refusal->body, "{\"error\":\"too many terminal sessions\"}\n");

  ASSERT_TRUE(open8.front().input("exit\n"));
  EXPECT_EQ(open8.front().readToEnd(), "websocket: close 1000");
  EXPECT_TRUE(eventually([&] { return TerminalClient::dial(port, "/terminal").has_value(); }, 5s));
}

TEST_F(WebTerminalTest, ClaudeNotSignedInGetsOneYellowNotice) {
  writeTestFile(dir.file("ping.txt"), "Invalid API key · please login");
  TerminalClient c = open("/claude?bypass=1");
  ASSERT_TRUE(c.conn);
  EXPECT_EQ(c.readToEnd(), "websocket: close 1000");
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0], (Json{{"type", "output"},
                                 {"data", "\u001b[33mClaude not authenticated. Opening terminal for login...\u001b[0m\r\n\r\n"}}));
  EXPECT_FALSE(fs::exists(home() + "/.claude/settings.json"));
  // The probe asks the model nothing with every permission skipped.
  auto log = readFile(dir.file("fake.log"));
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(Json::parse(log->substr(0, log->find('\n'))), (Json{{"argv", {"-p", "ping"}}}));
}

TEST_F(WebTerminalTest, ClaudeRunsWithBypassAndResumeOnlyWhenAskedFor) {
  struct Case {
    std::string query;
    std::string argv;
    bool settings;
  };
  const std::vector<Case> cases = {
      {"?bypass=true&resume=", "argv: []", false},
      {"?resume=abc&bypass=1", R"(argv: ["--dangerously-skip-permissions", "--resume", "abc"])", true},
  };
  for (const Case& tc : cases) {
    TerminalClient c = open("/claude" + tc.query);
    ASSERT_TRUE(c.conn) << tc.query;
    EXPECT_TRUE(c.readUntil(tc.argv)) << tc.query << ": " << c.output;
    EXPECT_EQ(fs::exists(home() + "/.claude/settings.json"), tc.settings) << tc.query;
    ASSERT_TRUE(c.input("hello\n"));
    EXPECT_TRUE(c.readUntil("echo: hello")) << c.output;
    ASSERT_TRUE(c.input("\x04"));  // end of input: the fake ends
    EXPECT_EQ(c.readToEnd(), "websocket: close 1000") << tc.query;
  }
  EXPECT_EQ(readFile(home() + "/.claude/settings.json").value_or(""),
            R"({"theme":"dark","bypassPermissionsModeAccepted":true})");
}

TEST_F(WebTerminalTest, BypassKeepsTheOtherSettingsAndNoBypassTouchesNothing) {
  fs::create_directories(home() + "/.claude");
  const std::string settings = home() + "/.claude/settings.json";
  writeTestFile(settings, R"({"theme":"light","model":"x"})");
  for (const std::string query : {"", "?bypass=1"}) {
    TerminalClient c = open("/claude" + query);
    ASSERT_TRUE(c.conn);
    EXPECT_TRUE(c.readUntil("argv: ")) << c.output;
    c.conn->close(1s);
    if (query.empty()) {
      EXPECT_EQ(readFile(settings).value_or(""), R"({"theme":"light","model":"x"})");
    }
  }
  const Json after = Json::parse(readFile(settings).value_or("null"));
  EXPECT_EQ(after, (Json{{"theme", "light"}, {"model", "x"}, {"bypassPermissionsModeAccepted", true}}));
}

class WebTerminalSlowProbeTest : public WebTerminalTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = WebTerminalTest::extraEnv();
    env.emplace_back("FAKE_PING_SLEEP", "600");
    return env;
  }
};

TEST_F(WebTerminalSlowProbeTest, ProbeThatHangsCountsAsNotSignedIn) {
  const auto asked = std::chrono::steady_clock::now();
  TerminalClient c = open("/claude");
  ASSERT_TRUE(c.conn);
  EXPECT_EQ(c.readToEnd(), "websocket: close 1000");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_NE(c.messages[0].value("data", "").find("Claude not authenticated"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return childrenOf(agent->pid()).empty(); }, 5s));
}

TEST_F(WebTerminalTest, StoredSessionsListedNewestFirstAndDeleted) {
  // Missing folders: an empty list and nothing deleted, never an error.
  auto none = post("", "GET", "/claude-sessions");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"sessions\":null}\n");
  auto nothing = post("", "DELETE", "/claude-sessions/abc");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, "{\"deleted\":false}\n");

  const std::string p = home() + "/.claude/projects/p";
  fs::create_directories(p);
  fs::create_directories(home() + "/.claude/projects/q.jsonl");  // a folder: not listed
  const auto base = fs::file_time_type::clock::now() - 48h;
  for (int i = 0; i < 25; ++i) {
    const std::string file = fmt::format("{}/s{:02}.jsonl", p, i);
    writeTestFile(file, "{}\n");
    fs::last_write_time(file, base + std::chrono::minutes(i));
  }
  writeTestFile(p + "/notes.txt", "");
  auto listed = post("", "GET", "/claude-sessions");
  ASSERT_EQ(listed.status, 200);
  const Json sessions = Json::parse(listed.body)["sessions"];
  ASSERT_EQ(sessions.size(), 20u);
  EXPECT_EQ(sessions[0]["id"], "s24");
  EXPECT_EQ(sessions[0]["name"], "p/s24.jsonl");
  EXPECT_EQ(sessions[19]["id"], "s05");
  struct stat st {};
  ASSERT_EQ(::stat((p + "/s24.jsonl").c_str(), &st), 0);
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M", &local);
  EXPECT_EQ(sessions[0]["date"], want);

  // The sessions folder comes after the projects, so first once reversed; any name is listed.
  fs::create_directories(home() + "/.claude/sessions");
  writeTestFile(home() + "/.claude/sessions/x.json", "{}");
  writeTestFile(home() + "/.claude/sessions/y.txt", "");
  const Json again = Json::parse(post("", "GET", "/claude-sessions").body)["sessions"];
  EXPECT_EQ(again[0], (Json{{"id", "y.txt"}, {"name", "y.txt"}, {"date", again[0]["date"]}}));
  EXPECT_EQ(again[1]["id"], "x");

  auto deleted = post("", "DELETE", "/claude-sessions/s24");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"deleted\":true}\n");
  EXPECT_FALSE(fs::exists(p + "/s24.jsonl"));
  EXPECT_EQ(post("", "DELETE", "/claude-sessions/s24").body, "{\"deleted\":false}\n");
  EXPECT_EQ(post("", "DELETE", "/claude-sessions/x").body, "{\"deleted\":true}\n");
  EXPECT_FALSE(fs::exists(home() + "/.claude/sessions/x.json"));

  for (const std::string bad : {"/claude-sessions/", "/claude-sessions/a%2Fb", "/claude-sessions/a%5Cb"}) {
    auto r = post("", "DELETE", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"session id required\"}\n") << bad;
  }
  auto get = post("", "GET", "/claude-sessions/s01");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_TRUE(fs::exists(p + "/s01.jsonl"));
}

class WebTerminalFallbackTest : public WebTerminalTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"SHELL", ""}, {"HOME", ""}};
  }
};

TEST_F(WebTerminalFallbackTest, NoShellOrHomeStartsBashInTmp) {
  TerminalClient c = open();
  ASSERT_TRUE(c.conn);
  ASSERT_TRUE(c.input("echo \"shell=$0 dir=$(pwd) term=$TERM\"\n"));
  EXPECT_TRUE(c.readUntil("shell=/bin/bash dir=/tmp term=xterm-256color")) << c.output;
}

// Two-factor on: the terminal needs the API caller's grant, and closes when the grant lapses.
class WebTerminalTwoFactorTest : public WebTerminalTest {
 protected:
  static std::string totp(const std::string& secret, std::int64_t ahead) {
    CommandOptions co;
    co.process.argv = {"oathtool", "--totp", "-b", "--now=@" + std::to_string(unixSeconds() + ahead), secret};
    auto r = runCommand(Context::background(), std::move(co));
    EXPECT_TRUE(r && r->status.success());
    return r ? std::string(trimSpace(r->stdoutText)) : std::string();
  }
};

TEST_F(WebTerminalTwoFactorTest, LapsedGrantClosesTheSocketAndReapsTheChild) {
  auto setup = uiRequest("POST", "/ui/api/2fa", R"({"action":"setup","password":"pw-correct-1"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = Json::parse(setup.body)["secret"];
  auto on = uiRequest("POST", "/ui/api/2fa", Json{{"action", "enable"}, {"code", totp(secret, 0)}, {"hours", 1}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;

  auto refused = TerminalClient::dial(port, "/terminal");
  ASSERT_FALSE(refused.has_value());
  const auto* refusal = errorAs<ws::HandshakeRefusal>(refused.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 403);
  EXPECT_TRUE(childrenOf(agent->pid()).empty());

  http::ClientRequest verify;
  verify.method = "POST";
  verify.url = url("/2fa");
  verify.headers.add("Authorization", "Bearer T");
  verify.headers.add("Content-Type", "application/json");
  verify.body = Json{{"action", "verify"}, {"code", totp(secret, 30)}}.dump();
  auto verified = send(std::move(verify));
  ASSERT_EQ(verified.status, 200) << verified.body;
  const std::string token = Json::parse(verified.body)["token"];
  http::Headers grant;
  grant.add("X-Kelto-2FA", token);
  TerminalClient c = open("/terminal", grant);
  ASSERT_TRUE(c.conn);
  const pid_t shell = startedPid();
  ASSERT_TRUE(c.input("echo still-$((6*7))\n"));
  EXPECT_TRUE(c.readUntil("still-42")) << c.output;

  // The grant runs out two seconds from now.
  const std::int64_t lapse = unixSeconds() + 2;
  sql("UPDATE agent_mfa_grants SET expires = " + std::to_string(lapse) + " WHERE actor = 'api:" +
      sha256Hex("Bearer T") + ":" + sha256Hex(token) + "'");
  EXPECT_FALSE(c.readToEnd(15s).empty());
  EXPECT_LE(unixSeconds(), lapse + 3);
  EXPECT_TRUE(eventually([&] { return processGone(shell); }, 5s));
}

}  // namespace
}  // namespace kelto::testing

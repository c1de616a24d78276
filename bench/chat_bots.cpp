// Chat-bot costs. `callback`: the relayed team-chat command callback next to a /health round trip
// on the real agent, against the fake team chat. `telegram`: a Telegram claude-code turn against
// the fake CLI run alone, both in this process with the Bot API calls recorded, not sent.
//
//   chat_bots [folder] [callback|telegram]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_cli_turn.hpp"
#include "cli_turns/claude_stream.hpp"
#include "fakes/parlowick_dialect.hpp"
#include "session/session_services.hpp"
#include "support/agent_process.hpp"
#include "support/fake_programs.hpp"

namespace kelto {
namespace {

using bench::median;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("chat_bots", what); }

// send() may take only part of the buffer, so the loop goes on from where it stopped: of 100 bytes
// with 60 accepted, the next call offers the last 40. MSG_NOSIGNAL turns a closed peer into an
// error return here instead of a SIGPIPE that would kill the process.
void sendAll(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    auto n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    at += static_cast<std::size_t>(n);
  }
}

// Returns the microseconds from `from` until `marker` has arrived. The search covers everything
// gathered so far, so a marker split across two reads is still found. `got` must not hold an
// earlier marker, or the call returns without reading. The marker should also close the answer,
// since later bytes would be left in the socket for the next request.
double readUntil(int fd, std::string& got, const std::string& marker, Steady::time_point from) {
  char buf[16384];
  while (got.find(marker) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("connection ended before " + marker);
    got.append(buf, static_cast<std::size_t>(n));
  }
  return std::chrono::duration<double, std::micro>(Steady::now() - from).count();
}

// Starts the fake chat and a real agent process, then alternates the two requests on one
// connection.
void callbackAgainstHealth(const std::string& folder) {
  auto chat = testing::parlowick::FakeParlowick::create();
  if (!chat) die("fake team chat: " + chat.error().text());
  (*chat)->addChannel("c1", "O", "town");
  std::string dir = folder + "/chat-bots-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  const int port = testing::freePort();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the agent starts and reads its folder.
  std::ofstream(dir + "/config.json") << dumpJSON(nlohmann::json{{"manager_token", "T"},
                                                                 {"parlowick_url", (*chat)->baseURL()},
                                                                 {"parlowick_bot_token", "B1"},
                                                                 {"parlowick_allowed_users", "u1"},
                                                                 {"agent_id", 7},
                                                                 {"gateway_token", "g"},
                                                                 {"manager_host", "http://127.0.0.1:9"}});
  testing::AgentProcess agent(
      {{"--port", std::to_string(port)}, {{"KELTO_DATA_DIR", dir}}, dir, dir + "/agent.log"});
  if (!agent.waitServing(port, 60s)) die("agent did not start: " + agent.log());
  // A port that answers is not enough: the command callback is sent only after the agent has
  // logged that its slash commands are registered, which also keeps that startup work out of the
  // timings.
  if (!agent.waitForLog("[parlowick-slash] registration done", 30s)) die("no registration: " + agent.log());
  // One connection carries every request, so neither figure includes a TCP connect.
  const int fd = testing::connectLoopback(port);
  if (fd < 0) die("connect");

  const std::string health = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
  // "/qv-queue" answers with one post and changes nothing.
  const std::string form = "command=%2Fqv-queue&token=tok-qv-queue&channel_id=c1&user_id=u1&user_name=bench";
  // Content-Length is taken from the form itself, so editing the form cannot leave the agent
  // waiting for missing bytes.
  const std::string callback =
      "POST /parlowick/command HTTP/1.1\r\nHost: b\r\nX-Manager-Token: g\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  std::vector<double> healthUS, callbackUS;
  // Both requests run in each round, so a slow spell on the machine touches both figures alike.
  for (int i = 0; i < 300; ++i) {
    std::string got;
    auto t0 = Steady::now();
    sendAll(fd, health);
    double h = readUntil(fd, got, "}", t0);
    // The health answer is dropped so the second search sees only the callback's bytes.
    got.clear();
    t0 = Steady::now();
    sendAll(fd, callback);
    double c = readUntil(fd, got, "\"text\":\"\"}", t0);
    // The first 20 rounds are warm-up, which leaves 280 samples of each kind.
    if (i >= 20) {
      healthUS.push_back(h);
      callbackUS.push_back(c);
    }
  }
  ::close(fd);
  std::printf("GET /health round trip               %8.1f us (median)\n", median(healthUS));
  std::printf("POST /parlowick/command round trip   %8.1f us (median)\n", median(callbackUS));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Runs the fake CLI once directly and once through the Telegram turn in each round. The
// environment variables are set in this process, so HOME points into the bench's folder for the
// programs it starts too.
void telegramTurnAgainstCLI(const std::string& folder) {
  std::string dir = folder + "/chat-bots-cli-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("CLAUDE_CLI_PATH", (testing::fakeProgramDir() + "/claude").c_str(), 1);
  std::ofstream(dir + "/scenario.json") << R"([{"text": "Done **ok**"}])";
  ::setenv("FAKE_SCENARIO", (dir + "/scenario.json").c_str(), 1);
  ChatSendHooks hooks;
  // Stands in for the Bot API: sendMessage gets an answer with a message_id, and other methods get
  // a plain true result.
  hooks.tgCall = [](std::string_view method, const nlohmann::json&) -> Result<nlohmann::json> {
    if (method == "sendMessage") return nlohmann::json{{"ok", true}, {"result", {{"message_id", 1}}}};
    return nlohmann::json{{"ok", true}, {"result", true}};
  };
  setChatSendHooksForTesting(std::move(hooks));

  std::vector<double> aloneMS, turnMS;
  // The first 2 of 22 rounds are warm-up, leaving 20 samples. The number changes per round and the
  // two ranges, 900 to 921 and 100 to 121, do not meet, so no run shares a chat id with another.
  for (int i = 0; i < 22; ++i) {
    ClaudeRunRequest req;
    req.prompt = "hi";
    req.agentTools = true;
    std::string error;
    ClaudeCodeCallbacks quiet;
    // A failure arrives through this callback, so the text is kept and checked once the run is
    // over; otherwise a broken run would count as a fast one.
    quiet.onError = [&](const std::string& e) { error = e; };
    auto t0 = Steady::now();
    runClaudeCodeStream(withSessionKey(Context::background(), "telegram:" + std::to_string(900 + i)), req,
                        quiet);
    if (!error.empty()) die("the CLI run failed: " + error);
    const double alone = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    t0 = Steady::now();
    (void)runClaudeCodeForTelegramInner("hi", 100 + i, 5);
    const double turn = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    if (i >= 2) {
      aloneMS.push_back(alone);
      turnMS.push_back(turn);
    }
  }
  setChatSendHooksForTesting({});
  std::printf("fake CLI run alone                   %8.1f ms (median)\n", median(aloneMS));
  std::printf("Telegram claude-code turn            %8.1f ms (median)\n", median(turnMS));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string what = argc > 2 ? argv[2] : "";
  kelto::setLogDiscard(true);
  // With no second argument both parts run, one after the other.
  if (what.empty() || what == "callback") kelto::callbackAgainstHealth(folder);
  if (what.empty() || what == "telegram") kelto::telegramTurnAgainstCLI(folder);
  return 0;
}

// Parents managing their children through the running agent: waiting for a child and its
// automatic result file, the parallel gate, the web UI's stop and its refusals, a restart in the
// middle of a child's turn, a parent's stop with two running children, the prompt sections and
// catalogues, and the web chat commands that never answer a parent's instruction.
#include <csignal>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subagent_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Drives a live agent whose model answers are scripted, then checks child conversations from three
// sides: tool results seen by the parent, rows in the agent's database, and HTTP replies. A
// typical test spawns a child, waits with awaitStatus until the row reaches a known state, acts on
// it, and reads the rows again. Held phrases and answers that never come keep a child running for
// as long as a check needs it. The tool names listed here are checked twice: the parent's request
// must offer each of them and the child's must offer none.
constexpr std::string_view kParentTools[] = {
    "subagent_templates", "spawn_subagent_template", "spawn_subagent",   "read_subagent_result",
    "list_subagents",     "check_subagent",          "send_subagent_message", "wait_subagents",
    "stop_subagent",      "close_subagent",          "present_subagent",
};

// Adds readers for the two records a test can trust: the status column of session_subagents and
// the request bodies the fake model received. Later checks compare raw query output, in which
// columns are joined by "|" and each row ends in a newline.
class SubagentControlTest : public SubagentAgentTest {
 protected:
  std::string statusOf(const std::string& key) {
    return sql("SELECT status FROM session_subagents WHERE session_key='" + key + "';");
  }
  // Polls for up to 30 seconds because a child's turn runs apart from the parent's chat call. A
  // timeout is recorded as a failure but does not stop the test, so the lines after it still run
  // against whatever state the child is in.
  void awaitStatus(const std::string& key, const std::string& status) {
    EXPECT_TRUE(eventually([&] { return statusOf(key) == status + "\n"; }, 30s))
        << key << " is " << statusOf(key) << agent->log();
  }
  // The requests of the turns opened by `phrase`.
  std::vector<Json> requestsOf(const std::string& phrase) {
    // A request carries its conversation's history, so a later turn matches too if an earlier
    // message with the phrase is still in it. Callers therefore take back(), the newest match.
    std::vector<Json> out;
    for (const RecordedRequest& r : modelRequests()) {
      const Json body = r.json();
      for (const Json& m : body["messages"]) {
        if (openingText(m).find(phrase) != std::string::npos) {
          out.push_back(body);
          // Adds a request once even when the phrase opened several turns in its history, as when
          // "parent looks" is sent twice.
          break;
        }
      }
    }
    return out;
  }
  // A text as it stands inside a JSON string.
  static std::string fragment(const std::string& text) {
    // Dumping the text as a JSON string applies the same escapes as dumping a whole request, and
    // cutting the first and last character removes the quotes. A line break thus becomes a
    // backslash and an n, which is how it appears in the dumped body being searched.
    const std::string quoted = Json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
  }
  // Requests of turns (a title's has no tools).
  std::size_t turnRequestCount() {
    // Lets a test prove that a message was answered without a model turn: the count before and
    // after must match, and a title request arriving in between does not disturb it.
    std::size_t n = 0;
    for (const RecordedRequest& r : modelRequests()) n += r.json().contains("tools") ? 1 : 0;
    return n;
  }
  static std::set<std::string> toolNames(const Json& body) {
    std::set<std::string> names;
    for (const Json& t : body["tools"]) names.insert(t.value("name", ""));
    return names;
  }
  static std::string toolDescription(const Json& body, const std::string& name) {
    for (const Json& t : body["tools"]) {
      if (t.value("name", "") == name) return t.value("description", "");
    }
    // An absent tool gives an empty description, so a HasSubstr check on it fails instead of
    // reading a missing entry.
    return {};
  }
  // A request of the page as another origin would send it.
  http::WholeResponse rawUIRequest(const std::string& method, const std::string& path, const std::string& body,
                                   const std::string& contentType, const std::string& origin) {
    // Signs in first if no test step has done so, so that the reply depends on the content type
    // and origin passed in and not on a missing session.
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", contentType);
    req.headers.add("Origin", origin);
    req.body = body;
    return send(std::move(req));
  }
};

TEST_F(SubagentControlTest, AWaitTimesOutWhileTheChildRunsThenAnswersWithItsResultAndFile) {
  // The hold must be in place before the spawn, or the child could finish before the first wait
  // looks at it.
  hold("long answer");
  // This is 16,001 characters but 16,002 bytes, since "é" takes two bytes in UTF-8. The checks
  // below can thus tell a count of characters from a count of bytes, and the cut after 16,000
  // characters drops exactly the "é".
  const std::string answer16001 = std::string(16000, 'r') + "é";
  const std::string key = keyOf(spawn({{"title", "T"}, {"instruction", "write the long answer"}}, "s1",
                                      {{"long answer", {answer(answer16001)}},
                                       {"parent wait", {calls({{"w1", "wait_subagents", R"({"timeout_seconds":0})"}}),
                                                        answer("waited")}},
                                       {"parent collect", {calls({{"w2", "wait_subagents", "{}"}}), answer("collected")}}}));
  ASSERT_FALSE(key.empty()) << agent->log();
  // The child counts as running while its model call is held, so the wait below meets a child that
  // has started and cannot finish.
  awaitStatus(key, "running");
  (void)chat("parent wait", kParent);
  // With timeout_seconds at 0 the wait reports the child as it stands. The parent's turn then
  // makes its second model call and gets "waited", because the fake picks the answer by counting
  // assistant messages since the turn opened.
  const Json waited = Json::parse(resultOf("w1"), nullptr, false);
  EXPECT_EQ(waited["timed_out"], true) << resultOf("w1");
  EXPECT_EQ(waited["subagents"][0]["status"], "running");

  release("long answer");
  // The second wait is sent only after completion, so its answer must come without a timed_out
  // member at all, not with one set to false.
  awaitStatus(key, "completed");
  (void)chat("parent collect", kParent);
  const Json done = Json::parse(resultOf("w2"), nullptr, false);
  ASSERT_TRUE(done.is_object()) << resultOf("w2");
  EXPECT_FALSE(done.contains("timed_out"));
  const Json& child = done["subagents"][0];
  EXPECT_EQ(child["status"], "completed");
  EXPECT_EQ(child["result"], std::string(16000, 'r'));
  EXPECT_EQ(child["result_chars"], 16001);
  EXPECT_EQ(child["result_truncated"], true);
  // An answer past 16,000 characters becomes a file of its own in the child's folder.
  ASSERT_TRUE(child.contains("result_file")) << child.dump();
  EXPECT_EQ(child["result_file"]["chars"], 16001);
  // The file keeps the whole answer including the final "é", while the inline result above stops
  // at 16,000 characters.
  EXPECT_EQ(readTestFile(child["result_file"].value("path", "")), answer16001);
  // Finishing the turn moves the child's task to awaiting_review; it does not close the task.
  EXPECT_EQ(sql("SELECT owner_session, status FROM agent_tasks WHERE child_session='" + key + "';"),
            "webui:p|awaiting_review\n");
}

// Runs the same fixture with a limit of two, so a third child is enough to show the gate at work.
class SubagentGateTest : public SubagentControlTest {
 protected:
  Json extraConfig() const override { return {{"max_concurrent_subagents", 2}}; }
};

TEST_F(SubagentGateTest, AtMostTwoChildrenRunAndAWaitingOneStartsWhenOneFinishes) {
  for (const char* p : {"work A", "work B", "work C"}) hold(p);
  // These answers go into every script the test installs, because children go on calling the model
  // after the parent's next turn is scripted. "more A" needs its own entry: the fake matches the
  // latest opening message, so the follow-up no longer matches "work A" although that text is
  // still in the history.
  const TurnScripts children = {{"work A", {answer("A done")}},
                                {"work B", {answer("B done")}},
                                {"work C", {answer("C done")}},
                                {"more A", {answer("A again")}}};
  auto with = [&](TurnScripts parent) {
    TurnScripts all = children;
    all.insert(all.end(), parent.begin(), parent.end());
    scriptTurns(std::move(all));
  };
  auto spawnCall = [](const char* id, const char* w) {
    return ScriptedCall{id, "spawn_subagent", dumpJSON(Json{{"title", w}, {"instruction", std::string("work ") + w}})};
  };
  // Keeps each distinct count sampled through running(), so the last check covers the whole test
  // and not just its end state.
  std::set<std::string> seen;
  auto running = [&] {
    std::string n = count("session_subagents", "status='running'");
    seen.insert(n);
    return n;
  };
  with({{"parent spawns", {calls({spawnCall("sA", "A"), spawnCall("sB", "B")}), answer("two")}}});
  (void)chat("parent spawns", kParent);
  const std::string a = keyOf(resultOf("sA")), b = keyOf(resultOf("sB"));
  ASSERT_FALSE(a.empty() || b.empty()) << agent->log();
  ASSERT_TRUE(eventually([&] { return running() == "2\n"; }, 30s)) << agent->log();
  release("work A");
  // A must be finished before C is spawned. B is still held, so C takes the one free place and two
  // children are running again.
  awaitStatus(a, "completed");

  with({{"parent third", {calls({spawnCall("sC", "C")}), answer("three")}}});
  (void)chat("parent third", kParent);
  const std::string c = keyOf(resultOf("sC"));
  ASSERT_FALSE(c.empty()) << resultOf("sC");
  awaitStatus(c, "running");

  // A follow-up makes the first child a third one waiting: the gate holds it while two run.
  with({{"parent more",
         {calls({{"m1", "send_subagent_message", dumpJSON(Json{{"session_key", a}, {"message", "more A"}})}}),
          answer("sent")}}});
  (void)chat("parent more", kParent);
  EXPECT_THAT(resultOf("m1"), HasSubstr("\"status\":\"queued\"")) << resultOf("m1");
  // Eight samples 125 ms apart cover one second. B and C are both held for that time, so a count
  // other than 2, or A leaving the queue, would mean the gate let a third child through.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(running(), "2\n");
    EXPECT_EQ(statusOf(a), "queued\n");
    std::this_thread::sleep_for(125ms);  // sampling the gate over a second of dispatcher passes
  }
  // Ending B frees the place that A waits for. A was seen as queued just before, so "completed"
  // now can only come from its second turn, and the stored result "A again" confirms it. C stays
  // held until that is checked.
  release("work B");
  awaitStatus(b, "completed");
  awaitStatus(a, "completed");
  EXPECT_EQ(sql("SELECT result FROM session_subagents WHERE session_key='" + a + "';"), "A again\n");
  release("work C");
  awaitStatus(c, "completed");
  // Counts are compared as query output, so the value to rule out is the text "3" with its
  // newline.
  EXPECT_THAT(seen, Not(::testing::Contains("3\n")));
}

TEST_F(SubagentControlTest, TheWebUIStopsAChildAndRefusesWhatItCannotTake) {
  // The child's model call never gets an answer, so the child cannot complete by itself and the
  // stop is what ends its turn.
  const std::string key = keyOf(spawn({{"title", "T"}, {"instruction", "endless work"}}, "s1",
                                      {{"endless work", {never()}}}));
  ASSERT_FALSE(key.empty()) << agent->log();
  awaitStatus(key, "running");
  const std::string body = dumpJSON(Json{{"parent_session", kParent}, {"session_key", key}, {"action", "stop"}});
  const std::string same = "http://127.0.0.1:" + std::to_string(port);
  // Each of these two requests is wrong in one respect only: the first has the right origin but a
  // plain text body, the second a JSON body but a foreign origin. The status check after them
  // shows that neither stopped the child.
  EXPECT_EQ(rawUIRequest("POST", "/ui/api/subagents", body, "text/plain", same).status, 403);
  EXPECT_EQ(rawUIRequest("POST", "/ui/api/subagents", body, "application/json", "https://evil.example").status, 403);
  EXPECT_EQ(statusOf(key), "running\n");

  auto listed = uiRequest("GET", "/ui/api/subagents?session_key=webui:p");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json list = Json::parse(listed.body);
  // The same endpoint serves both ends of the relation: asked about the parent it names no parent
  // and lists the child, asked about the child it names the parent.
  EXPECT_EQ(list["parent_session"], "");
  EXPECT_EQ(list["subagents"][0]["session_key"], key);
  EXPECT_EQ(Json::parse(uiRequest("GET", "/ui/api/subagents?session_key=" + key).body)["parent_session"], kParent);

  auto stopped = uiRequest("POST", "/ui/api/subagents", body);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(Json::parse(stopped.body), Json::parse(R"({"ok":true})"));
  // Read without polling, because the new status must already be stored when the stop request is
  // answered.
  EXPECT_EQ(statusOf(key), "stopped\n");
  EXPECT_EQ(sql("SELECT paused, reason FROM chat_queue_state WHERE session_key='" + key + "';"), "1|stopped\n");
  // The interrupted turn writes its closing message in its own time, so this one is polled for.
  // Status and error are read again afterwards to show that the turn's late end neither replaces
  // "stopped" nor records an error.
  EXPECT_TRUE(eventually(
      [&] {
        return sql("SELECT content FROM conversations WHERE session_key='" + key + "' AND role='assistant';")
                   .find("⛔ Stopped before completion.") != std::string::npos;
      },
      30s))
      << agent->log();
  EXPECT_EQ(statusOf(key), "stopped\n");
  EXPECT_EQ(sql("SELECT error FROM session_subagents WHERE session_key='" + key + "';"), "\n");

  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"GET", "/ui/api/subagents", "", 400, R"({"error":"session_key is required"})"},
      {"POST", "/ui/api/subagents", "{not json", 400, "Invalid request\n"},
      {"POST", "/ui/api/subagents", R"({"action":"stop","pad":")" + std::string(4096, 'x') + "\"}", 400,
       "Invalid request\n"},
      {"POST", "/ui/api/subagents", R"({"parent_session":"webui:p","session_key":")" + key + R"(","action":"pause"})",
       400, "Action must be stop or close\n"},
      {"POST", "/ui/api/subagents", R"({"parent_session":"webui:x","session_key":")" + key + R"(","action":"close"})",
       400, R"({"error":"Subagent does not belong to this conversation"})"},
      {"PUT", "/ui/api/subagents", "{}", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    auto r = uiRequest(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 60);
    EXPECT_EQ(trimSpace(r.body), trimSpace(c.text)) << c.method << " " << c.body.substr(0, 60);
  }
  // The refused close request must leave the child unarchived; COALESCE makes an unset column read
  // as 0.
  EXPECT_EQ(sql("SELECT COALESCE(archived,0) FROM session_meta WHERE session_key='" + key + "';"), "0\n");
}

TEST_F(SubagentControlTest, ARestartDuringAChildsTurnLeavesItInterrupted) {
  const std::string key = keyOf(spawn({{"title", "T"}, {"instruction", "killed work"}}, "s1",
                                      {{"killed work", {never()}}}));
  ASSERT_FALSE(key.empty()) << agent->log();
  awaitStatus(key, "running");
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  // SIGKILL cannot be caught, so the agent gets no chance to update the child's row on its way
  // out. The "interrupted" status must therefore come from the next start.
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->waitExit(10s).has_value());
  startAgent();
  // The query needs no key because this test has a single child, and no polling because the row
  // must be settled by the time startAgent returns.
  EXPECT_EQ(sql("SELECT status, error FROM session_subagents;"),
            "interrupted|Agent restarted during work. Inspect history and send a follow-up to resume; completed "
            "actions were not replayed.\n");
}

TEST_F(SubagentControlTest, StoppingAParentStopsBothRunningChildrenWithoutADeadlock) {
  // Both spawns come in one model answer, so a single parent turn owns two children, and neither
  // child can finish before the stop.
  std::vector<ScriptedCall> two = {
      {"s1", "spawn_subagent", R"({"title":"one","instruction":"busy one"})"},
      {"s2", "spawn_subagent", R"({"title":"two","instruction":"busy two"})"},
  };
  scriptTurns({{"parent two", {calls(two), answer("spawned")}},
               {"busy one", {never()}},
               {"busy two", {never()}}});
  (void)chat("parent two", kParent);
  const std::string one = keyOf(resultOf("s1")), other = keyOf(resultOf("s2"));
  ASSERT_FALSE(one.empty() || other.empty()) << agent->log();
  awaitStatus(one, "running");
  awaitStatus(other, "running");
  auto stopped = post(dumpJSON(Json{{"session_key", kParent}}), "POST", "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Json::parse(stopped.body)["status"], "stopped") << stopped.body;
  // Both rows are read directly after the reply: stopping the parent must have reached each child
  // before the request returns.
  EXPECT_EQ(statusOf(one), "stopped\n");
  EXPECT_EQ(statusOf(other), "stopped\n");
  EXPECT_EQ(count("chat_queue_state", "reason='stopped' AND session_key IN ('" + one + "','" + other + "')"), "2\n");
  // Both turns end and the agent still answers: no lock was left held.
  EXPECT_TRUE(eventually([&] { return count("conversations", "role='assistant' AND content LIKE '%Stopped before%'") == "2\n"; }, 30s))
      << agent->log();
  EXPECT_EQ(post("{}", "GET", "/health").status, 200);
}

TEST_F(SubagentControlTest, TheParentAndTheChildSeeTheirSectionsAndTools) {
  const std::string key = keyOf(spawn({{"title", "T"}, {"instruction", "child sees"}}, "s1",
                                      {{"child sees", {answer("seen")}}, {"parent looks", {answer("looked")}}}));
  ASSERT_FALSE(key.empty()) << agent->log();
  // Waiting for completion fixes the wording of the parent's "Current subagents" entry, which
  // includes the child's status.
  awaitStatus(key, "completed");
  (void)chat("parent looks", kParent);
  const std::vector<Json> parent = requestsOf("parent looks");
  ASSERT_FALSE(parent.empty());
  const std::string parentText = parent.back().dump();
  EXPECT_THAT(parentText, HasSubstr(fragment("## Subagents\nYou can delegate independent work with spawn_subagent.")));
  EXPECT_THAT(parentText, HasSubstr(fragment("## Current subagents\n- " + key + ": T (completed)\n")));
  EXPECT_THAT(toolDescription(parent.back(), "spawn_subagent"), HasSubstr("Up to 5 active children per parent"));
  for (std::string_view tool : kParentTools) EXPECT_TRUE(toolNames(parent.back()).contains(std::string(tool))) << tool;

  const std::vector<Json> child = requestsOf("child sees");
  ASSERT_FALSE(child.empty());
  const std::string childText = child.back().dump();
  EXPECT_THAT(childText,
              HasSubstr(fragment("## Delegated task\nYou are a subagent of conversation \"webui:p\", working on \"T\".")));
  EXPECT_THAT(childText, HasSubstr("## Structured delegation context"));
  EXPECT_THAT(childText, Not(HasSubstr("## Current subagents")));
  const std::set<std::string> childTools = toolNames(child.back());
  EXPECT_TRUE(childTools.contains("publish_subagent_result"));
  for (std::string_view tool : kParentTools) EXPECT_FALSE(childTools.contains(std::string(tool))) << tool;

  // The limit is changed while the agent runs, and the parent's next turn must already describe
  // the new number without a restart.
  auto set = uiRequest("POST", "/ui/api/settings", dumpJSON(Json{{"engine", {{"max_concurrent_subagents", 8}}}}));
  ASSERT_EQ(set.status, 200) << set.body;
  (void)chat("parent looks", kParent);
  EXPECT_THAT(toolDescription(requestsOf("parent looks").back(), "spawn_subagent"),
              HasSubstr("Up to 8 active children per parent; no nested spawning."));
}

TEST_F(SubagentControlTest, ChatCommandsAnswerWithoutTheModelButNeverADelegatedInstruction) {
  scriptTurns({{"/HELP", {answer("model saw it")}}, {"/help", {answer("the child's model saw it")}}});
  // Taken before the command is sent; the equal count afterwards shows that "/help me" was
  // answered without a model turn, trailing word included.
  const std::size_t before = turnRequestCount();
  const auto help = frames(chat("/help me", "webui:c"));
  ASSERT_FALSE(ofType(help, "done").empty());
  EXPECT_THAT(ofType(help, "done").back().value("content", ""), StartsWith("**Commands**\n- `/status`"));
  EXPECT_EQ(turnRequestCount(), before);

  // Commands are matched by case: "/HELP" is an ordinary message and reaches the model.
  EXPECT_EQ(ofType(frames(chat("/HELP", "webui:c")), "done").back().value("content", ""), "model saw it");
  (void)chat("/verbose", "webui:c");
  // The command is a toggle, so this second use has to report "off".
  EXPECT_EQ(ofType(frames(chat("/verbose", "webui:c")), "done").back().value("content", ""),
            "🔉 Verbose display **off** — shows tool names only.");

  // A parent's instruction "/help" is the child's task, not a command.
  const std::string key = keyOf(spawn({{"title", "T"}, {"instruction", "/help"}}, "s1",
                                      {{"/help", {answer("the child's model saw it")}}}));
  ASSERT_FALSE(key.empty()) << agent->log();
  awaitStatus(key, "completed");
  // Had the instruction been handled as a command, the stored result would be the command list and
  // not the scripted model answer.
  EXPECT_EQ(sql("SELECT result FROM session_subagents WHERE session_key='" + key + "';"), "the child's model saw it\n");
}

}  // namespace
}  // namespace kelto::testing

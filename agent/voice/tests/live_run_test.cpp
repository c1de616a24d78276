// The live session loop on sockets held in memory: the conversation rows it writes from frames,
// the provider's states, and the call queue (limits, approvals, the lock, cancellation, results).
#include "voice/internal/live_run.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/database.hpp"
#include "ops/agent_lock.hpp"
#include "ops/ops_schema.hpp"
#include "session/session_schema.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "session/vault_store.hpp"
#include "support/eventually.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_schema.hpp"
#include "voice/live_bridge.hpp"
#include "voice/live_sessions.hpp"
#include "voice/live_tools.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class MemorySocket : public LiveOutput {
 public:
  Status send(std::string_view text) override {
    std::lock_guard lk(mu_);
    sent_.push_back(json::parse(text));
    return {};
  }
  Status ping() override { return {}; }
  std::vector<json> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // The frames whose member `key` equals value (or that have the member, when value is null).
  std::vector<json> with(const std::string& key, const json& value = nullptr) {
    std::vector<json> out;
    for (json& j : sent()) {
      if (j.contains(key) && (value.is_null() || j[key] == value)) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<json> sent_;
};

const std::string kSession = "webui:live1";

class LiveRunTest : public SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    for (auto step : {ensureChatActivity, createArchivedToolSteps, initExecutionHistory, initToolAuditSchema,
                      ensureLockSchema, ensureMessageQueue}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
    ensureVaultTable(*agentDB());
    setGeminiLiveHooks({.executeTool = [this](const Context& ctx, std::string_view tool,
                                              std::string_view input) -> Result<std::string> {
      const json args = json::parse(input);
      const std::string command = args.is_object() ? args.value("command", "") : "";
      {
        std::lock_guard lk(mu_);
        ran_.push_back(std::string(tool) + " " + command);
      }
      if (command == "wait") {
        ctx.waitDone();
        return fail(*ctx.err());
      }
      if (command == "big") return std::string(30000, 'r');
      if (command == "vault") return "the value is live-vault-secret-77";
      return "ok " + command;
    }});
  }
  void TearDown() override {
    run_.reset();
    setGeminiLiveHooks({});
    SessionDBTest::TearDown();
  }

  void start(const std::string& model = "gemini-3.8-live-extended-thinking",
             std::chrono::milliseconds limit = std::chrono::hours(1), std::chrono::milliseconds ping = 20s) {
    auto c = withTimeout(Context::background(), limit);
    cancel_ = c.cancel;
    GeminiLiveSettings settings = defaultGeminiLiveSettings();
    settings.model = model;
    run_ = std::make_unique<GeminiLiveRun>(
        GeminiLiveRun::Setup{
            .ctx = c.ctx,
            .cancel = c.cancel,
            .session = kSession,
            .settings = settings,
            .tools = {{"kelto_tool_0", {.name = "shell", .description = "", .inputSchema = {}}}},
            .events = events_,
            .pingEvery = ping},
        browser_, provider_);
  }
  bool server(const json& frame) {
    auto f = decodeGeminiLiveServer(frame.dump());
    EXPECT_TRUE(f) << frame;
    return f && run_->handleServer(*f);
  }
  bool client(const json& frame) {
    auto c = decodeGeminiLiveClient(frame.dump());
    EXPECT_TRUE(c) << frame;
    return c && run_->handleClient(*c);
  }
  bool call(const std::string& id, const std::string& command) {
    return server(
        {{"toolCall",
          {{"functionCalls",
            json::array({{{"id", id}, {"name", "kelto_tool_0"}, {"args", {{"command", command}}}}})}}}});
  }
  // Hands the next tool result to the loop, as the loop would.
  bool finishNext() {
    auto ev = events_->next(Context::background(), std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(ev && ev->kind == LiveEvents::Kind::kToolResult);
    return ev && run_->finishTool(std::move(ev->result));
  }
  std::vector<std::string> responses() {
    std::vector<std::string> out;
    for (const json& f : provider_.with("toolResponse")) {
      const json& r = f["toolResponse"]["functionResponses"][0];
      out.push_back(r["id"].get<std::string>() + " " + r["response"]["status"].get<std::string>() + " " +
                    r["response"]["output"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> conversation() {
    return rows("SELECT role || ':' || content FROM conversations ORDER BY id");
  }
  std::vector<std::string> toolEvents() {
    std::vector<std::string> out;
    for (const json& e : browser_.with("type", "tool"))
      out.push_back(e["id"].get<std::string>() + " " + e["status"].get<std::string>());
    return out;
  }

  std::shared_ptr<LiveEvents> events_ = std::make_shared<LiveEvents>();
  MemorySocket browser_, provider_;
  CancelFunc cancel_;
  std::unique_ptr<GeminiLiveRun> run_;
  std::mutex mu_;
  std::vector<std::string> ran_;
};

TEST_F(LiveRunTest, TranscriptsWriteOneUserRowAndTheAnswer) {
  start();
  // A call before any transcription anchors a placeholder row, which the transcription rewrites.
  ASSERT_TRUE(call("c1", "ls"));
  ASSERT_TRUE(finishNext());
  EXPECT_EQ(conversation(), (std::vector<std::string>{"user:[Live voice request; transcription pending]"}));
  ASSERT_TRUE(server({{"serverContent", {{"inputTranscription", {{"text", "List "}}}}}}));
  ASSERT_TRUE(server({{"serverContent", {{"inputTranscription", {{"text", "files"}}}}}}));
  // With a transcription the model's text parts are not shown again, and thoughts never.
  ASSERT_TRUE(server(
      {{"serverContent",
        {{"outputTranscription", {{"text", "Two files."}}},
         {"modelTurn",
          {{"parts", json::array({{{"text", "Two files."}}, {{"text", "hmm"}, {"thought", true}}})}}}}}}));
  ASSERT_TRUE(
      server({{"serverContent",
               {{"modelTurn", {{"parts", json::array({{{"text", "hidden"}, {"thought", true}}})}}}}}}));
  ASSERT_TRUE(server({{"serverContent", {{"turnComplete", true}}}}));
  EXPECT_EQ(conversation(), (std::vector<std::string>{"user:List files", "assistant:Two files."}));
  EXPECT_EQ(browser_.with("role", "assistant").size(), 1u);
  // The extended-thinking model waits for IDLE; nothing pending, so the next request starts.
  EXPECT_EQ(run_->status(), "listening");
  EXPECT_NE(run_->anchor(), 0);
  ASSERT_TRUE(server({{"serverContent", {{"interactionStatus", "IDLE"}}}}));
  EXPECT_EQ(run_->anchor(), 0);
}

TEST_F(LiveRunTest, ThePlainModelTreatsTurnCompleteAsIdle) {
  start("gemini-3.8-live");
  ASSERT_TRUE(server({{"serverContent", {{"inputTranscription", {{"text", "Hi"}}}}}}));
  ASSERT_TRUE(server({{"interactionStatus", "IN_PROGRESS"}}));
  EXPECT_EQ(run_->status(), "thinking");
  ASSERT_TRUE(server({{"serverContent", {{"turnComplete", true}}}}));
  EXPECT_EQ(run_->status(), "listening");
  EXPECT_EQ(run_->anchor(), 0);
}

TEST_F(LiveRunTest, TypedTextKeepsItsRowThroughTheProvidersInterruption) {
  start();
  ASSERT_TRUE(server({{"serverContent", {{"outputTranscription", {{"text", "I was saying"}}}}}}));
  ASSERT_TRUE(client({{"type", "text"}, {"text", "  stop, do this  "}}));
  const std::int64_t typed = run_->anchor();
  ASSERT_NE(typed, 0);
  ASSERT_TRUE(server({{"serverContent", {{"interrupted", true}}}}));
  EXPECT_EQ(run_->anchor(), typed);
  EXPECT_EQ(conversation(),
            (std::vector<std::string>{
                "assistant:I was saying\n[Live interrupted or ended; this may be a partial response.]",
                "user:stop, do this"}));
  const json turn = provider_.with("clientContent").back()["clientContent"];
  EXPECT_EQ(turn["turns"][0]["parts"][0]["text"], "stop, do this");
  EXPECT_EQ(turn["turnComplete"], true);
}

TEST_F(LiveRunTest, BadBrowserFramesEndTheSession) {
  start();
  EXPECT_TRUE(client({{"type", "approval"}, {"id", "nobody"}, {"approve", true}}));
  EXPECT_TRUE(client({{"type", "audio"}, {"data", base64Encode(std::string(32000, 'a'))}}));
  const std::pair<json, const char*> ending[] = {
      {{{"type", "audio"}, {"data", base64Encode(std::string(32001, 'a'))}}, "over 32000 bytes"},
      {{{"type", "audio"}, {"data", base64Encode("abc")}}, "odd length"},
      {{{"type", "audio"}, {"data", "not base64!"}}, "undecodable"},
      {{{"type", "audio"}, {"data", ""}}, "empty"},
      {{{"type", "text"}, {"text", "   "}}, "blank text"},
      {{{"type", "text"}, {"text", std::string(8001, 't')}}, "long text"},
      {{{"type", "end"}}, "end"},
      {{{"type", "dance"}}, "unknown"},
  };
  for (const auto& [frame, why] : ending) EXPECT_FALSE(client(frame)) << why;
  EXPECT_EQ(provider_.with("realtimeInput").size(), 1u);
}

TEST_F(LiveRunTest, CallsAreCheckedCountedAndAnsweredOnce) {
  start();
  ASSERT_TRUE(call("c1", "one"));
  ASSERT_TRUE(finishNext());
  ASSERT_TRUE(call("c1", "again"));
  ASSERT_TRUE(call("", "nameless"));
  ASSERT_TRUE(
      server({{"toolCall", {{"functionCalls", json::array({{{"id", "c2"}, {"name", "kelto_tool_9"}}})}}}}));
  ASSERT_TRUE(
      server({{"toolCall",
               {{"functionCalls", json::array({{{"id", "c3"},
                                                {"name", "kelto_tool_0"},
                                                {"args", {{"command", std::string(65536, 'x')}}}}})}}}}));
  ASSERT_TRUE(call("c4", "big"));
  ASSERT_TRUE(finishNext());
  ASSERT_TRUE(vaultPutWithProjects("svc", "live-vault-secret-77", "", {}));
  ASSERT_TRUE(call("c5", "vault"));
  ASSERT_TRUE(finishNext());
  const auto got = responses();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], "c1 succeeded ok one");
  EXPECT_EQ(got[1], "c1 blocked Duplicate or missing call ID. No operation was executed.");
  EXPECT_EQ(got[2], " blocked Duplicate or missing call ID. No operation was executed.");
  EXPECT_EQ(got[3], "c2 blocked Tool is unavailable in this conversation.");
  EXPECT_EQ(got[4], "c3 blocked Invalid or oversized tool arguments.");
  EXPECT_EQ(got[5], "c4 succeeded " + std::string(24000, 'r') + "\n[Result truncated]");
  EXPECT_EQ(got[6], "c5 succeeded the value is [VAULT VALUE REDACTED]");
  EXPECT_EQ(rows("SELECT tool_id || ' ' || status || ' ' || substr(turn_id, 1, 5) FROM tool_execution_audit "
                 "ORDER BY id"),
            (std::vector<std::string>{"c1 succeeded live-", "c4 succeeded live-", "c5 succeeded live-"}));
  std::lock_guard lk(mu_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"shell one", "shell big", "shell vault"}));
}

TEST_F(LiveRunTest, TheHundredAndFirstCallIsRefused) {
  start();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(call("n" + std::to_string(i), "x"));
    ASSERT_TRUE(finishNext());
  }
  ASSERT_TRUE(call("n100", "x"));
  EXPECT_EQ(responses().back(),
            "n100 blocked Live tool limit reached. End this session before starting more work.");
}

TEST_F(LiveRunTest, ACancelledRunningCallIsNeverAnswered) {
  start();
  ASSERT_TRUE(call("slow", "wait"));
  ASSERT_TRUE(call("next", "after"));
  ASSERT_TRUE(server({{"toolCallCancellation", {{"ids", {"slow"}}}}}));
  ASSERT_TRUE(finishNext());  // the cancelled call's late result: dropped, the queue moves on
  ASSERT_TRUE(finishNext());
  EXPECT_EQ(responses(), (std::vector<std::string>{"next succeeded ok after"}));
  EXPECT_EQ(toolEvents(),
            (std::vector<std::string>{"slow running", "slow canceled", "next running", "next succeeded"}));
  EXPECT_EQ(rows("SELECT tool_id || ' ' || status FROM tool_execution_audit ORDER BY id"),
            (std::vector<std::string>{"slow canceled", "next succeeded"}));
}

TEST_F(LiveRunTest, ApprovalsRejectRunOrMeetTheLock) {
  exec("INSERT INTO session_meta (session_key, permission) VALUES (?, 'ask')", dbArgs(kSession));
  resetSessionPrefsCacheForTesting();
  start();
  ASSERT_TRUE(call("r1", "rm -rf build"));
  ASSERT_TRUE(call("r2", "rm -rf dist"));
  ASSERT_TRUE(call("r3", "rm -rf out"));
  EXPECT_EQ(browser_.with("type", "approval").size(), 3u);
  EXPECT_EQ(browser_.with("type", "approval")[0]["message"],
            "Approve this exact action or reject it. Nothing has run yet.");
  ASSERT_TRUE(client({{"type", "approval"}, {"id", "r1"}, {"approve", false}}));
  ASSERT_TRUE(client({{"type", "approval"}, {"id", "r2"}, {"approve", true}}));
  ASSERT_TRUE(finishNext());
  // Approved while the agent is locked: dropped when its turn comes.
  ASSERT_TRUE(lockStateInitSecret("JBSWY3DPEHPK3PXP"));
  ASSERT_TRUE(lockStateSetEnabled(true));
  ASSERT_TRUE(lockStateSetLocked(true));
  ASSERT_TRUE(client({{"type", "approval"}, {"id", "r3"}, {"approve", true}}));
  EXPECT_EQ(responses(),
            (std::vector<std::string>{"r1 blocked User rejected this action. Do not retry it.",
                                      "r2 succeeded ok rm -rf dist",
                                      "r3 blocked Agent locked or tool policy changed. No execution."}));
  EXPECT_EQ(rows("SELECT tool_id || ' ' || status FROM tool_execution_audit ORDER BY id"),
            (std::vector<std::string>{"r1 blocked", "r2 succeeded", "r3 blocked"}));
}

TEST_F(LiveRunTest, ClosingMidCallCancelsAndLeavesTheEndNote) {
  start();
  ASSERT_TRUE(server({{"serverContent", {{"inputTranscription", {{"text", "Deploy it"}}}}}}));
  ASSERT_TRUE(call("d1", "wait"));
  ASSERT_TRUE(server({{"serverContent", {{"outputTranscription", {{"text", "Deploying"}}}}}}));
  run_->close();
  EXPECT_EQ(
      conversation(),
      (std::vector<std::string>{
          "user:Deploy it",
          "assistant:Deploying\n[Live interrupted or ended; this may be a partial response.]",
          "assistant:[Gemini Live ended before task completion was confirmed. Pending tools were canceled; "
          "started actions may have partial effects. Inspect state before retrying. No automatic reconnect "
          "or tool replay.]"}));
  EXPECT_TRUE(eventually(
      [&] { return rows("SELECT status FROM tool_execution_audit") == std::vector<std::string>{"canceled"}; },
      10s));
  EXPECT_TRUE(responses().empty());
}

TEST_F(LiveRunTest, AnsweredCardsWaitForTheRunningTool) {
  start();
  auto inbox = openGeminiLiveInbox(kSession);
  run_->setInbox(inbox);
  ASSERT_TRUE(call("t1", "ls"));
  ASSERT_TRUE(enqueueMessage(kSession, "user-request:q1", "Use the blue one", {}, "steer", "webui"));
  notifyGeminiLiveUserInput(kSession, "q1");
  ASSERT_TRUE(run_->deliverUserInputReplies());
  EXPECT_TRUE(provider_.with("clientContent").empty());
  ASSERT_TRUE(finishNext());
  ASSERT_TRUE(run_->deliverUserInputReplies());
  closeGeminiLiveInbox(kSession);
  const auto turns = provider_.with("clientContent");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["clientContent"]["turns"][0]["parts"][0]["text"], "Use the blue one");
  // The consumed reply is the request's row: no second user row is written for it.
  EXPECT_EQ(conversation(), (std::vector<std::string>{"user:[Live voice request; transcription pending]",
                                                      "user:Use the blue one"}));
  EXPECT_EQ(rows("SELECT state FROM chat_message_queue"), (std::vector<std::string>{"delivered"}));
}

TEST_F(LiveRunTest, TheTimeLimitEndsTheLoopWithItsMessage) {
  start("gemini-3.8-live-extended-thinking", 400ms, 50ms);
  for (const json& frame : {json{{"serverContent", {{"inputTranscription", {{"text", "Keep going"}}}}}},
                            json{{"interactionStatus", "IN_PROGRESS"}}}) {
    ASSERT_TRUE(events_->push(Context::background(), {.kind = LiveEvents::Kind::kProvider,
                                                      .server = *decodeGeminiLiveServer(frame.dump())}));
  }
  run_->run();
  const auto ended = browser_.with("type", "ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(
      ended[0]["message"],
      "15-minute Live session limit reached. Tools were canceled without replay; start a new session to "
      "continue.");
  EXPECT_FALSE(browser_.with("type", "ping").empty());
  EXPECT_TRUE(conversation().back().starts_with("assistant:[Gemini Live ended before task completion"));
}

}  // namespace
}  // namespace kelto::testing

#include "turns/execution_history.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "turns/internal/history_testing.hpp"
#include "turns/tests/history_fixture.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::writeTestFile;

class ExecutionKeyTest : public testing::HistoryDBTest {
 protected:
  void TearDown() override {
    setExecutionKeyFaultForTesting({});
    HistoryDBTest::TearDown();
  }

  std::vector<std::string> dataFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename();
      if (!name.starts_with("agent.db") && !name.starts_with(".database")) out.push_back(name);
    }
    return out;
  }
};

TEST_F(ExecutionKeyTest, FirstSealCreatesAPrivateKeyThatLaterOpensRead) {
  ProviderReasoningReplay replay{"https://h/v1/chat/completions", "mimo-v2", "mimo-v2", "thought"};
  auto sealed = sealExecution(&replay, json{{"path", "a.txt"}}, "done");
  ASSERT_TRUE(sealed) << sealed.error().text();
  auto key = readFile(keyPath());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(fileMode(keyPath()).value_or(0), 0600u);

  auto opened = openExecution(*sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->input, (json{{"path", "a.txt"}}));
  EXPECT_EQ(opened->result, "done");
  ASSERT_NE(opened->providerReplay, nullptr);
  EXPECT_EQ(opened->providerReplay->endpoint, replay.endpoint);
  EXPECT_EQ(opened->providerReplay->route, "mimo-v2");
  EXPECT_EQ(opened->providerReplay->content, "thought");
  // Every seal draws a new nonce.
  EXPECT_NE(*sealExecution(nullptr, json::object(), "x"), *sealExecution(nullptr, json::object(), "x"));
  EXPECT_EQ(openExecution(*sealExecution(nullptr, json::object(), "x"))->providerReplay, nullptr);
}

TEST_F(ExecutionKeyTest, OpenFailsOnBadRecordsAndOtherKeys) {
  auto sealed = sealExecution(nullptr, json{{"a", 1}}, "r");
  ASSERT_TRUE(sealed);
  std::string damaged = *base64Decode(*sealed);
  damaged[20] ^= 1;
  struct Case {
    std::string sealed;
    const char* error;
  };
  const Case cases[] = {
      {"not base64!", "invalid execution history record"},
      {base64Encode("short"), "invalid execution history record"},
      {base64Encode(std::string(12, 'n')), "cannot decrypt execution history"},
      {base64Encode(damaged), "cannot decrypt execution history"},
  };
  for (const Case& c : cases) {
    auto opened = openExecution(c.sealed);
    ASSERT_FALSE(opened) << c.sealed;
    EXPECT_EQ(opened.error().text(), c.error) << c.sealed;
  }

  // The key is read on every open: another key of the right size no longer opens old records.
  writeTestFile(keyPath(), std::string(32, 'k'));
  auto other = openExecution(*sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "cannot decrypt execution history");

  writeTestFile(keyPath(), std::string(31, 'k'));
  EXPECT_EQ(openExecution(*sealed).error().text(), "execution history key is invalid");
  EXPECT_EQ(sealExecution(nullptr, json::object(), "").error().text(), "execution history key is invalid");

  // Opening never creates a key.
  ASSERT_TRUE(removeFile(keyPath()));
  auto missing = openExecution(*sealed);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("execution history key unavailable: "));
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_FALSE(fileExists(keyPath()));
}

TEST_F(ExecutionKeyTest, NoNewKeyWhileSealedStepsExist) {
  for (const char* table : {"conversation_tool_steps", "conversation_tool_steps_deleted"}) {
    SCOPED_TRACE(table);
    exec("DELETE FROM conversation_tool_steps");
    exec("DELETE FROM conversation_tool_steps_deleted");
    if (std::string_view(table) == "conversation_tool_steps") {
      exec(
          "INSERT INTO conversation_tool_steps(message_id,tool_name,status,payload) "
          "VALUES(1,'t','pending','x')");
    } else {
      exec(
          "INSERT INTO conversation_tool_steps_deleted VALUES(5,1,'s','t','succeeded','x','2026-01-01 "
          "00:00:00')");
    }
    auto sealed = sealExecution(nullptr, json::object(), "");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), "execution history key is missing; restore it instead of replacing it");
    EXPECT_THAT(dataFiles(), IsEmpty());
  }
  // Restoring the file lets sealing go on.
  writeTestFile(keyPath(), std::string(32, 'r'));
  EXPECT_TRUE(sealExecution(nullptr, json::object(), ""));

  ASSERT_TRUE(removeFile(keyPath()));
  setAgentDB(nullptr);
  EXPECT_EQ(sealExecution(nullptr, json::object(), "").error().text(), "history database unavailable");
}

TEST_F(ExecutionKeyTest, ACutKeyWriteLeavesNoKeyAndNoTemporary) {
  setExecutionKeyFaultForTesting([] { return Status(fail("disk full")); });
  auto sealed = sealExecution(nullptr, json::object(), "");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "execution history key unavailable: disk full");
  EXPECT_THAT(dataFiles(), IsEmpty());

  // A temporary left by a process that died there does not stand in for the key.
  writeTestFile(dir_.file(".hermes-tmp-123"), std::string(5, 'p'));
  setExecutionKeyFaultForTesting({});
  ASSERT_TRUE(sealExecution(nullptr, json::object(), ""));
  EXPECT_EQ(readFile(keyPath())->size(), 32u);
}

TEST_F(ExecutionKeyTest, AKeyLinkedMeanwhileByAnotherProcessWins) {
  const std::string theirs(32, 'o');
  setExecutionKeyFaultForTesting([&]() -> Status {
    writeTestFile(keyPath(), theirs);
    return {};
  });
  auto sealed = sealExecution(nullptr, json{{"k", "v"}}, "r");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(*readFile(keyPath()), theirs);
  EXPECT_THAT(dataFiles(), ElementsAre("execution-history.key"));
  EXPECT_EQ(openExecution(*sealed)->result, "r");
}

TEST(BoundExecutionText, KeepsHeadAndTailWithinTheLimit) {
  const std::string hundred(100, 'a');
  const std::string marker = "\n[... output shortened; inspect the original source for omitted detail ...]\n";
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"at the limit", hundred, 100, hundred},
      {"below the limit", hundred, 200, hundred},
      {"too small a limit", hundred, 91, "[omitted]"},
      {"smallest shortening", hundred, 92, std::string(12, 'a') + marker + std::string(4, 'a')},
      {"head backs off a split character", std::string(11, 'x') + "é" + std::string(90, 'z'), 92,
       std::string(11, 'x') + marker + "zzzz"},
      {"tail moves past a split character", std::string(100, 'h') + "é" + "ttt", 92,
       std::string(12, 'h') + marker + "ttt"},
      {"larger limit", std::string(1000, 'b'), 400, std::string(243, 'b') + marker + std::string(81, 'b')},
  };
  for (const Case& c : cases) {
    const std::string got = boundExecutionText(c.text, c.limit);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), std::max(c.limit, c.text.size() <= c.limit ? c.text.size() : 0)) << c.name;
  }
}

class RedactionTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *config(); }
  void TearDown() override { publishConfig(saved_); }
  Config saved_;
};

TEST_F(RedactionTest, MasksKeysTokensAssignmentsAndConfiguredSecrets) {
  const std::string reqID = "plb_req_" + std::string(32, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"private key block", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[PRIVATE KEY REDACTED]\nb"},
      {"unterminated private key runs to the end", "x -----BEGIN PRIVATE KEY-----\nabc\nmore",
       "x [PRIVATE KEY REDACTED]"},
      {"public key stays", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
      {"OpenAI project key", "use sk-proj-abcdefghijkl now", "use [TOKEN REDACTED] now"},
      {"Anthropic key", "sk-ant-api03-abcdefghij_-XYZ", "[TOKEN REDACTED]"},
      {"agent credential kinds",
       "kbt_aaaaaaaaaaaa plb_bbbbbbbbbbbb kmgrt_cccccccccccc ktu_dddddddddddd khub_eeeeeeeeeeee",
       "[TOKEN REDACTED] [TOKEN REDACTED] [TOKEN REDACTED] [TOKEN REDACTED] [TOKEN REDACTED]"},
      {"knowledge MCP key", "key keltokbm_" + std::string(43, 'Q') + " pasted",
       "key [TOKEN REDACTED] pasted"},
      {"too short after the prefix", "sk-proj-abcdefghijk", "sk-proj-abcdefghijk"},
      {"no word boundary", "xsk-proj-abcdefghijkl", "xsk-proj-abcdefghijkl"},
      {"model-service request id stays", "id " + reqID + ".", "id " + reqID + "."},
      {"request id with upper-case hex is a token", "plb_req_" + std::string(32, 'A'), "[TOKEN REDACTED]"},
      {"longer than a request id is a token", reqID + "0", "[TOKEN REDACTED]"},
      {"authorization bearer", "Authorization: Bearer abc.def", "Authorization: Bearer [REDACTED]"},
      {"authorization basic with =", "authorization=basic  dXNlcg==", "authorization=basic  [REDACTED]"},
      {"password in quotes", R"(PASSWORD = "hunter2")", R"(PASSWORD = "[REDACTED]")"},
      {"value stops at separators", "api-key=abc&x=1, access_token: t1;secret:'s'",
       "api-key=[REDACTED]&x=1, access_token: [REDACTED];secret:'[REDACTED]'"},
      {"plain words stay", "the password is long", "the password is long"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactExecutionText(c.text), c.want) << c.name;
}

TEST_F(RedactionTest, EverySecretSettingIsMasked) {
  Config c = *config();
  c.anthropicKey = "secret-anthropic";
  c.openaiKey = "secret-openai";
  c.openaiCompatKey = "secret-compat";
  c.gatewayToken = "secret-gateway";
  c.managerToken = "secret-manager";
  c.telegramToken = "secret-telegram";
  c.parlowickBotToken = "secret-parlowick";
  c.voyageKey = "secret-voyage";
  c.tavilyKey = "secret-tavily";
  c.hubToken = "secret-hub";
  c.hermesMCPToken = "secret-hermes";
  c.vaultKey = "secret-vault";
  c.dictationKey = "secret-dictation";
  c.webuiPassword = "secret-webui";
  c.meshPairingKey = "secret-pairing";
  c.cloudPrevEngine = CloudEngineConfig{.compatKey = "secret-cloud-prev"};
  c.allowedPeers = {PeerConfig{.token = "secret-peer-1"}, PeerConfig{.token = "secret-peer-2"}};
  c.meshServers = {MeshServerConfig{.password = "secret-mesh"}};
  c.agentName = "not-a-secret-name";
  publishConfig(c);
  const std::vector<std::string> secrets = {
      c.anthropicKey,      c.openaiKey,         c.openaiCompatKey, c.gatewayToken,  c.managerToken,
      c.telegramToken,     c.parlowickBotToken, c.voyageKey,       c.tavilyKey,     c.hubToken,
      c.hermesMCPToken,    c.vaultKey,          c.dictationKey,    c.webuiPassword, c.meshPairingKey,
      "secret-cloud-prev", "secret-peer-1",     "secret-peer-2",   "secret-mesh"};
  for (const std::string& s : secrets) {
    EXPECT_EQ(redactExecutionText("got <" + s + "> twice <" + s + ">"), "got <[REDACTED]> twice <[REDACTED]>")
        << s;
  }
  EXPECT_EQ(redactExecutionText("not-a-secret-name"), "not-a-secret-name");

  // Seven bytes or fewer are too common to mask.
  c.managerToken = "1234567";
  publishConfig(c);
  EXPECT_EQ(redactExecutionText("n=1234567"), "n=1234567");
}

TEST_F(RedactionTest, SafeInputMasksMembersAndBoundsStrings) {
  const std::string longText(30000, 'l');
  struct Case {
    const char* name;
    std::string raw;
    json want;
  };
  const Case cases[] = {
      {"not JSON", "{oops", json{{"history", "invalid input omitted"}}},
      {"empty", "", json{{"history", "invalid input omitted"}}},
      {"secret members and assignment text",
       R"({"Authorization":"Bearer x","list":["password=hunter2",3,true,null],"My_Token":{"a":1},"cookie":"c","Value":"v","name":"n"})",
       json{{"Authorization", "[REDACTED]"},
            {"list", {"password=[REDACTED]", 3, true, nullptr}},
            {"My_Token", "[REDACTED]"},
            {"cookie", "[REDACTED]"},
            {"Value", "[REDACTED]"},
            {"name", "n"}}},
      {"nested api_key", R"({"a":{"api_key":"k","private_key_path":"p"}})",
       json{{"a", {{"api_key", "[REDACTED]"}, {"private_key_path", "p"}}}}},
      {"a scalar stays", "42", json(42)},
      {"one long string is bounded", json{{"text", longText}}.dump(),
       json{{"text", boundExecutionText(longText, 12000)}}},
      {"still too large as a whole", json{{"a", longText}, {"b", longText}}.dump(),
       json{{"history", "oversized input omitted"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(safeExecutionInput(c.raw), c.want) << c.name;
  EXPECT_EQ(safeExecutionInput(json{{"text", longText}}.dump())["text"].get<std::string>().size(), 12000u);
}

class ExecutionStepTest : public testing::HistoryDBTest {};

TEST_F(ExecutionStepTest, StepLifecycle) {
  const std::int64_t anchor = row("s1", "user", "do it");
  const ProviderReasoningReplay replay{"e", "r", "m", "thought"};
  auto id = startExecutionStep(bg_, "s1", anchor, "shell", R"({"cmd":"ls","password":"p"})", &replay);
  ASSERT_TRUE(id) << id.error().text();

  // A step never finished reads as unknown with the note.
  auto steps = loadExecutionSteps(bg_, "s1", 0, 10, false);
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ((*steps)[0].status, "unknown");
  EXPECT_EQ(
      (*steps)[0].result,
      "Execution started but its outcome was not saved. It may have run. Inspect current state before any "
      "retry.");
  EXPECT_EQ((*steps)[0].input, (json{{"cmd", "ls"}, {"password", "[REDACTED]"}}));
  EXPECT_EQ((*steps)[0].tool, "shell");
  EXPECT_EQ((*steps)[0].messageID, anchor);
  EXPECT_THAT((*steps)[0].createdAt,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));

  // Finished twice: the second status and result stay, the replay of the start is kept.
  ASSERT_TRUE(finishExecutionStep(bg_, *id, "shell", R"({"cmd":"ls"})", "failed", "first"));
  ASSERT_TRUE(finishExecutionStep(bg_, *id, "shell", R"({"cmd":"ls -l"})", "succeeded", "token=abc ok"));
  steps = loadExecutionSteps(bg_, "s1", 0, 10, false);
  ASSERT_TRUE(steps);
  EXPECT_EQ((*steps)[0].status, "succeeded");
  EXPECT_EQ((*steps)[0].result, "token=abc ok");  // "token" alone is no assignment label
  EXPECT_EQ((*steps)[0].input, (json{{"cmd", "ls -l"}}));
  ASSERT_NE((*steps)[0].providerReplay, nullptr);
  EXPECT_EQ((*steps)[0].providerReplay->content, "thought");

  // The result of a long tool output is bounded; vault and history lookups are not retained.
  const std::int64_t big = step("s1", anchor, "file_read", "{}", "succeeded", std::string(40000, 'x'));
  const std::int64_t vault = step("s1", anchor, "vault_get", "{}", "succeeded", "the secret");
  const std::int64_t lookup = step("s1", anchor, "execution_history", "{}", "succeeded", "copies");
  steps = loadExecutionSteps(bg_, "s1", 0, 10, false);
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 4u);
  EXPECT_EQ((*steps)[0].id, lookup);
  EXPECT_EQ(
      (*steps)[0].result,
      "[History lookup completed. Use execution_history with these arguments to retrieve the original steps; "
      "recursive copies are not retained.]");
  EXPECT_EQ((*steps)[1].id, vault);
  EXPECT_EQ((*steps)[1].result,
            "[Vault contents are not retained. Retrieve the named secret from the vault again if needed.]");
  EXPECT_EQ((*steps)[2].id, big);
  EXPECT_EQ((*steps)[2].result.size(), 32000u);
}

TEST_F(ExecutionStepTest, AStoppedOrTimedOutTurnStillSavesTheOutcome) {
  const std::int64_t anchor = row("s1", "user", "do it");
  CancelableContext stopped = withCancel(bg_);
  stopped.cancel();
  const CancelableContext timedOut = withTimeout(bg_, std::chrono::nanoseconds(0));
  for (const Context& ended : {stopped.ctx, timedOut.ctx}) {
    ASSERT_TRUE(ended.done());
    auto id = startExecutionStep(bg_, "s1", anchor, "shell", "{}", nullptr);
    ASSERT_TRUE(id) << id.error().text();
    const Status finished = finishExecutionStep(ended, *id, "shell", "{}", "canceled", "[exit: signal: killed]");
    ASSERT_TRUE(finished) << finished.error().text();
    auto steps = loadExecutionSteps(bg_, "s1", 0, 1, false);
    ASSERT_TRUE(steps) << steps.error().text();
    EXPECT_EQ((*steps)[0].status, "canceled");
    EXPECT_EQ((*steps)[0].result, "[exit: signal: killed]");
  }
  // The write is bounded by a deadline of its own, not by none.
  const auto deadline = toolFinishContext(stopped.ctx).deadline();
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline, std::chrono::steady_clock::now() + kToolFinishTimeout);
}

TEST_F(ExecutionStepTest, StartNeedsTheAnchorInTheConversation) {
  const std::int64_t anchor = row("s1", "user", "hi");
  auto other = startExecutionStep(bg_, "s2", anchor, "shell", "{}", nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "request is no longer in conversation history");
  EXPECT_EQ(startExecutionStep(bg_, "s1", anchor + 100, "shell", "{}", nullptr).error().text(),
            "request is no longer in conversation history");
  EXPECT_THAT(rows("SELECT COUNT(*) FROM conversation_tool_steps"), ElementsAre("0"));

  // A failure to link the step to durable work is the start's failure, and leaves no pending
  // step that its work would not know of.
  std::vector<std::int64_t> linked;
  setExecutionWorkHooks(
      {.recordWorkExecution = [&](DBTx&, const Context&, const std::string& s, std::int64_t id) -> Status {
        if (s == "s1") {
          linked.push_back(id);
          return {};
        }
        return fail("work gone");
      }});
  auto id = startExecutionStep(bg_, "s1", anchor, "shell", "{}", nullptr);
  ASSERT_TRUE(id);
  EXPECT_THAT(linked, ElementsAre(*id));
  const std::int64_t anchor2 = row("s2", "user", "hi");
  EXPECT_EQ(startExecutionStep(bg_, "s2", anchor2, "shell", "{}", nullptr).error().text(), "work gone");
  EXPECT_THAT(rows("SELECT id FROM conversation_tool_steps"), ElementsAre(std::to_string(*id)));
}

TEST_F(ExecutionStepTest, DeletedAnchorTakesItsStepsAndFinishStillReleases) {
  const std::int64_t keep = row("s1", "user", "a");
  const std::int64_t gone = row("s1", "user", "b");
  const std::int64_t kept = step("s1", keep, "t", "{}", "succeeded", "r");
  auto live = startLiveExecutionStep(bg_, "s1", gone, "t", "{}", nullptr);
  ASSERT_TRUE(live);
  setExecutionWorkHooks({.unresolvedWorkExecutions = [&](std::int64_t) {
    return std::vector<std::int64_t>{kept, *live};
  }});
  EXPECT_THAT(interruptedWorkExecutions(7), ElementsAre(kept));

  exec("DELETE FROM conversations WHERE id=?", dbArgs(gone));
  EXPECT_THAT(rows("SELECT id FROM conversation_tool_steps"), ElementsAre(std::to_string(kept)));
  EXPECT_FALSE(finishExecutionStep(bg_, *live, "t", "{}", "succeeded", "r"));
  EXPECT_THAT(interruptedWorkExecutions(7), ElementsAre(kept, *live));

  auto other = startLiveExecutionStep(bg_, "s1", keep, "t", "{}", nullptr);
  ASSERT_TRUE(other);
  releaseLiveExecutionStep(*other);
  setExecutionWorkHooks({.unresolvedWorkExecutions = [&](std::int64_t) { return std::vector{*other}; }});
  EXPECT_THAT(interruptedWorkExecutions(7), ElementsAre(*other));
}

TEST_F(ExecutionStepTest, LoadOrdersPagesAndReadsTheArchive) {
  const std::int64_t anchor = row("s1", "user", "a");
  row("s2", "user", "other");
  const std::int64_t a = step("s1", anchor, "t1", "{}", "succeeded", "1");
  const std::int64_t b = step("s1", anchor, "t2", "{}", "blocked", "2");
  const std::int64_t c = step("s1", anchor, "t3", "{}", "canceled", "3");
  auto archived = sealExecution(nullptr, json{{"old", true}}, "archived result");
  ASSERT_TRUE(archived);
  exec(
      "INSERT INTO conversation_tool_steps_deleted VALUES(1000,1,'s1','old_tool','pending',?,'2026-01-01 "
      "10:00:00')",
      dbArgs(*archived));
  exec(
      "INSERT INTO conversation_tool_steps_deleted VALUES(1001,1,'s2','x','succeeded',?,'2026-01-01 "
      "10:00:00')",
      dbArgs(*archived));

  const auto ids = [&](std::int64_t before, int limit, bool archive) {
    std::vector<std::int64_t> out;
    auto steps = loadExecutionSteps(bg_, "s1", before, limit, archive);
    EXPECT_TRUE(steps) << steps.error().text();
    for (const auto& s : steps.value_or(std::vector<ExecutionStep>{})) out.push_back(s.id);
    return out;
  };
  EXPECT_THAT(ids(0, 10, false), ElementsAre(c, b, a));
  EXPECT_THAT(ids(c, 10, false), ElementsAre(b, a));
  EXPECT_THAT(ids(0, 2, false), ElementsAre(c, b));
  EXPECT_THAT(ids(0, 10, true), ElementsAre(1000, c, b, a));
  auto withArchive = loadExecutionSteps(bg_, "s1", 0, 1, true);
  ASSERT_TRUE(withArchive);
  EXPECT_EQ((*withArchive)[0].status, "unknown");
  EXPECT_THAT((*withArchive)[0].result, ::testing::EndsWith(".\narchived result"));

  // One record that no longer opens fails the whole load.
  exec("UPDATE conversation_tool_steps SET payload='AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE id=?",
       dbArgs(a));
  auto broken = loadExecutionSteps(bg_, "s1", 0, 10, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "cannot decrypt execution history");
}

}  // namespace
}  // namespace kelto

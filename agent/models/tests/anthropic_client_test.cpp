// The Anthropic client against the fake Messages API: the request as sent, stream assembly,
// retries, stalls, the model gate, broken streams, the output-limit cache and the helpers.
#include "models/anthropic_client.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "models/model_errors.hpp"
#include "models/model_watchdog.hpp"
#include "models/tests/model_test_support.hpp"
#include "core/request_context.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeModelServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;
namespace anthropic = testing::anthropic;

// Shared by the config and the fake catalog, so a limit lookup for the configured model finds the
// 64000 entry. The output-limit test also spells this name out inside an expected error text.
constexpr const char* kModel = "claude-sonnet-test";

// Content holds either a string or a list of blocks. This helper makes the string form, which has
// no block that a cache breakpoint could be put on.
Message textMessage(std::string role, std::string text) {
  return Message{0, std::move(role), std::move(text)};
}

Message blockMessage(std::string role, std::vector<ContentBlock> blocks) {
  return Message{0, std::move(role), std::move(blocks)};
}

// The tool_use and tool_result forms share the id toolu_1, so a history with both reads as a call
// and its answer. Other types, such as text and thinking, get just the type and the text.
ContentBlock block(std::string type, std::string text = {}) {
  ContentBlock b;
  b.type = std::move(type);
  b.text = std::move(text);
  if (b.type == "tool_use") {
    b.id = "toolu_1";
    b.name = "shell";
    b.input = R"({"cmd":"ls"})";
  }
  if (b.type == "tool_result") {
    b.toolUseID = "toolu_1";
    b.content = "file";
  }
  return b;
}

// A complete, successful stream: one text block, then end_turn with 5 input and 2 output tokens.
// Tests use it where the reply itself doesn't matter, or as the good reply after a failed attempt.
ScriptedResponse okStream(std::string text = "ok") {
  return anthropic::StreamBuilder({.inputTokens = 5}).text({std::move(text)}).stop("end_turn", 2).response();
}

// Gives each test its own fake server, captured log, fake clock and published config. The test
// bodies script replies with route(), call the client, then check both the result and what the
// server recorded.
class AnthropicClientTest : public ::testing::Test {
 protected:
  // The server has to be running before its address can be put in the environment, which is how
  // the client is pointed at it. A failed ASSERT here makes GoogleTest skip the test body, so
  // fake_ is never used while null.
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake_ = std::move(*made);
    env_.set(std::string(kAnthropicBaseURLEnv), fake_->baseURL());
    // A key of its own per test run: the output-limit cache is process-wide.
    apiKey_ = "sk-test-" + randomHex(6);
    // maxTokens is left alone here, so a test that doesn't set it makes the client ask the catalog
    // for the limit.
    Config cfg;
    cfg.anthropicKey = apiKey_;
    cfg.anthropicModel = kModel;
    publishConfig(cfg);
    anthropic::serveModels(*fake_, {{kModel, 64000}, {"claude-opus-4-8-x", 32000}});
  }

  // The published config is shared by the whole process, so it goes back to the defaults and the
  // next test doesn't see this key and model.
  void TearDown() override {
    fake_.reset();
    publishConfig(Config{});
  }

  // Edits a copy of the current config and publishes it whole. Fields the edit doesn't name, such
  // as the key set in SetUp, keep their values, and repeated calls add up.
  void configure(const std::function<void(Config&)>& edit) {
    Config cfg = *config();
    edit(cfg);
    publishConfig(cfg);
  }

  // Counts generation attempts. Catalog lookups are GET requests on another path, so they don't
  // disturb the expected sizes.
  std::vector<RecordedRequest> messagesRequests() const { return fake_->requests("POST", "/v1/messages"); }

  testing::ScopedEnv env_;
  testing::LogCapture log_;
  FakeClock clock_;
  // Must stay below clock_: members are initialised in declaration order and destroyed in reverse,
  // so the scope ends while the clock still exists.
  testing::ModelClockScope clockScope_{clock_};
  std::unique_ptr<FakeModelServer> fake_;
  std::string apiKey_;
};

TEST_F(AnthropicClientTest, RequestCarriesHeadersSystemBreakpointAndCatalogLimit) {
  // The script has one reply but the test makes two calls; the last reply is repeated once a
  // script runs out. Other tests rely on this too.
  fake_->route("POST", "/v1/messages", anthropic::requireAuth(apiKey_, testing::sequence({okStream()})));
  std::vector<Message> history = {
      textMessage("user", "list files"),
      blockMessage("assistant", {block("text", "running"), block("tool_use")}),
      blockMessage("user", {block("tool_result"), block("text", "and now?")}),
  };
  // The caller asks for no streaming, yet the body checked below has stream set to true, because
  // no output limit is configured.
  auto r = callAnthropic(Context::background(), "be brief", history, {}, /*stream=*/false);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->content.at(0).text, "ok");

  auto sent = messagesRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-api-key"), apiKey_);
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[0].header("anthropic-beta"), "fine-grained-tool-streaming-2025-05-14");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  json body = sent[0].json();
  EXPECT_EQ(body["model"], kModel);
  EXPECT_EQ(body["stream"], true) << "no configured limit: the answer is streamed";
  // The value comes from the fake catalog entry for kModel, not from the config.
  EXPECT_EQ(body["max_tokens"], 64000);
  EXPECT_EQ(body["system"],
            json::parse(R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_FALSE(body.contains("thinking"));
  // One breakpoint in the messages, on the last message's tool_result.
  int breakpoints = 0;
  for (const auto& m : body["messages"]) {
    // Content goes out as a plain string or as an array of blocks, and a marker can sit only on a
    // block.
    if (!m["content"].is_array()) continue;
    for (const auto& b : m["content"]) breakpoints += b.contains("cache_control") ? 1 : 0;
  }
  EXPECT_EQ(breakpoints, 1);
  // Message 2 is the last one. Its blocks are the tool_result at 0 and the text at 1, so the
  // marker goes to the tool_result although text follows it.
  EXPECT_EQ(body["messages"][2]["content"][0]["cache_control"]["type"], "ephemeral");
  // The caller's history is not touched.
  EXPECT_FALSE(std::get<std::vector<ContentBlock>>(history[2].content)[0].cacheControl.has_value());

  auto lookups = fake_->requests("GET", "/v1/models/*");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].path, std::string("/v1/models/") + kModel);
  EXPECT_EQ(lookups[0].header("x-api-key"), apiKey_);
  // The second call has the same key and model, so it needs no new lookup. Its empty system prompt
  // must leave the key out of the body, not send an empty value.
  ASSERT_TRUE(callAnthropic(Context::background(), "", history, {}, false).has_value());
  EXPECT_EQ(fake_->requests("GET", "/v1/models/*").size(), 1u) << "the limit is cached";
  EXPECT_FALSE(messagesRequests().at(1).json().contains("system"));
}

TEST_F(AnthropicClientTest, ReasoningAndBetaFollowModelAndEffort) {
  // A row pairs the config that goes in with the header and body fields that must come out. A null
  // thinking or outputConfig means that the field is not sent.
  struct Case {
    std::string model;
    std::string effort;
    bool extended;
    std::string beta;
    json thinking;
    json outputConfig;
  };
  const json adaptive = {{"type", "adaptive"}};
  // The rows show that extra_high is sent as xhigh, that default turns thinking off, and that the
  // opus model thinks adaptively without an output_config, even with no effort set. Extended
  // context replaces the streaming beta header; the two are not joined.
  std::vector<Case> cases = {
      {kModel, "high", false, "fine-grained-tool-streaming-2025-05-14", adaptive, {{"effort", "high"}}},
      {kModel,
       "extra_high",
       false,
       "fine-grained-tool-streaming-2025-05-14",
       adaptive,
       {{"effort", "xhigh"}}},
      {kModel, "default", false, "fine-grained-tool-streaming-2025-05-14", nullptr, nullptr},
      {"claude-opus-4-8-x", "high", false, "fine-grained-tool-streaming-2025-05-14", adaptive, nullptr},
      {"claude-opus-4-8-x", "", true, "context-1m-2025-08-07", adaptive, nullptr},
  };
  fake_->route("POST", "/v1/messages", {okStream()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " effort=" + c.effort);
    configure([&](Config& cfg) {
      cfg.anthropicModel = c.model;
      cfg.effort = c.effort;
      cfg.extendedContext = c.extended;
      cfg.maxTokens = 1000;
    });
    // Drops what the previous row sent, so the size check and index 0 below refer to this row
    // alone.
    fake_->clearRequests();
    ASSERT_TRUE(callAnthropic(Context::background(), "s", {textMessage("user", "hi")}, {}, true).has_value());
    auto sent = messagesRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("anthropic-beta"), c.beta);
    json body = sent[0].json();
    EXPECT_EQ(body["max_tokens"], 1000);
    // value() returns the null fallback when the key is missing, which is what lets a null in the
    // table match an absent field.
    EXPECT_EQ(body.value("thinking", json()), c.thinking);
    EXPECT_EQ(body.value("output_config", json()), c.outputConfig);
  }
}

TEST_F(AnthropicClientTest, ModelOverrideDropsTheProviderPrefix) {
  // The model names used here are not in the fake catalog, so a configured limit stands in for the
  // lookup.
  configure([](Config& cfg) { cfg.maxTokens = 100; });
  fake_->route("POST", "/v1/messages", {okStream()});
  // The cut is made at the first slash and nowhere else: x/y/claude-z loses x/ and is sent as
  // y/claude-z.
  for (auto [override, sentModel] :
       {std::pair{"vendor/claude-a", "claude-a"}, std::pair{"x/y/claude-z", "y/claude-z"}}) {
    fake_->clearRequests();
    auto ctx = withModelOverride(Context::background(), override);
    ASSERT_TRUE(callAnthropic(ctx, "", {textMessage("user", "hi")}, {}, true).has_value());
    EXPECT_EQ(messagesRequests().at(0).json()["model"], sentModel);
  }
  // An empty override reads back as empty, the same as having none to apply.
  EXPECT_EQ(modelOverride(withModelOverride(Context::background(), "")), "");
}

TEST_F(AnthropicClientTest, StreamAssemblesThinkingTextAndToolUse) {
  // The ping between two blocks must leave no trace in the content. The tool arguments are split
  // in the middle of a JSON string, so no fragment can be parsed alone; they have to be joined
  // first.
  auto stream = anthropic::StreamBuilder(
                    {.inputTokens = 100, .cacheCreationInputTokens = 20, .cacheReadInputTokens = 30})
                    .thinking({"Let me ", "think"})
                    .raw(anthropic::ping())
                    .text({"Hel", "lo"})
                    .toolUse("toolu_9", "shell", {R"({"cmd":)", R"("ls)", R"( -la"})"})
                    .stop("tool_use", 42);
  fake_->route("POST", "/v1/messages", {stream.response(1ms)});
  std::vector<std::string> texts, thoughts;
  ModelStreamCallbacks cbs = {[&](std::string_view t) { texts.emplace_back(t); },
                              [&](std::string_view t) { thoughts.emplace_back(t); }};
  auto r = callAnthropic(Context::background(), "", {textMessage("user", "go")}, {}, true, cbs);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->stopReason, "tool_use");
  EXPECT_EQ(r->role, "assistant");
  EXPECT_EQ(r->id, "");
  // Three blocks, in stream order: thinking, text, tool_use. The ping adds none.
  ASSERT_EQ(r->content.size(), 3u);
  EXPECT_EQ(r->content[0].type, "thinking");
  EXPECT_EQ(r->content[0].text, "Let me think");
  EXPECT_EQ(r->content[1].text, "Hello");
  EXPECT_EQ(r->content[2].type, "tool_use");
  EXPECT_EQ(r->content[2].id, "toolu_9");
  EXPECT_EQ(r->content[2].name, "shell");
  // The three fragments {"cmd": and "ls and  -la"} are joined byte for byte, including the space
  // at the start of the last one.
  EXPECT_EQ(r->content[2].input, R"({"cmd":"ls -la"})");
  EXPECT_EQ(r->usage.inputTokens, 100);
  EXPECT_EQ(r->usage.outputTokens, 42);
  EXPECT_EQ(r->usage.cacheCreationInputTokens, 20);
  EXPECT_EQ(r->usage.cacheReadInputTokens, 30);
  // The callbacks get the deltas one at a time as they were sent, while the content above holds
  // them joined. The tool arguments reach neither callback.
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(thoughts, (std::vector<std::string>{"Let me ", "think"}));
}

// A tool call whose arguments were not streamed must still carry an input object, or the
// conversation it is stored in cannot be sent back to the API.
TEST_F(AnthropicClientTest, ToolUseWithoutStreamedArgumentsKeepsItsStartInput) {
  struct Case {
    const char* name;
    std::string startEvent;
    std::string input;
  };
  // None of these streams has an argument delta, so the input must come from the block's start
  // event. When that event has an empty input or no input key, the result is the empty object {},
  // not an empty string.
  std::vector<Case> cases = {
      {"start input", anthropic::toolUseBlockStart(0, "toolu_1", "read", {{"path", "a.txt"}}),
       R"({"path":"a.txt"})"},
      {"empty start input", anthropic::toolUseBlockStart(0, "toolu_1", "read"), "{}"},
      {"no input key",
       anthropic::contentBlockStart(0, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read"}}), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->route(
        "POST", "/v1/messages",
        {anthropic::streamResponse({anthropic::messageStart(), c.startEvent, anthropic::contentBlockStop(0),
                                    anthropic::messageDelta("tool_use", 3), anthropic::messageStop()})});
    auto r = callAnthropic(Context::background(), "", {textMessage("user", "go")}, {}, true);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].input, c.input);
    // Encodes the answer again as it would be for storage, and checks that the input key is still
    // there.
    auto again = marshalJSON(*r);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->find(R"("input":)"), std::string::npos);
  }
}

// Feeds whole bodies straight to the decoder, without the server or the retry loop, so the error
// texts are the decoder's own. A stop reason or a [DONE] marker is enough to finish an answer; an
// open block is an error even when a stop follows it.
TEST_F(AnthropicClientTest, StreamEndingsThatAreNoAnswer) {
  using anthropic::StreamBuilder;
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" when the answer is accepted
  };
  // In the last row the body is a valid message_stop event except for the missing space after the
  // colon. The line is ignored, so the stream counts as having no completion marker.
  std::vector<Case> cases = {
      {"stop reason without message_stop",
       StreamBuilder().text({"hi"}).stopWithoutMessageStop("end_turn", 1).body(), ""},
      {"[DONE] marker", StreamBuilder().text({"hi"}).body() + "data: [DONE]\n\n", ""},
      {"ends inside a block", StreamBuilder().openText("hal").stop("end_turn", 1).body(),
       "provider stream ended with an incomplete content block: unexpected EOF"},
      {"unknown events only",
       anthropic::messageStart() + anthropic::sseEvent("mystery", {{"type", "mystery"}}),
       "provider stream ended without a completion marker: unexpected EOF"},
      {"undecodable event", anthropic::messageStart() + "data: {\"type\":\n\n",
       "invalid provider stream event: "},
      {"error event", StreamBuilder().raw(anthropic::errorEvent("overloaded_error", "Overloaded")).body(),
       "Overloaded"},
      {"data without a space is not data",
       "data:" + anthropic::messageStop().substr(anthropic::messageStop().find('{')),
       "provider stream ended without a completion marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeAnthropicReply(Context::background(), c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->content.at(0).text, "hi");
    } else {
      ASSERT_FALSE(r.has_value());
      // Only the start is compared, because some errors go on with details, such as the parser's
      // message after "invalid provider stream event: ".
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
  }
  // The text error above is for people; the retry decision needs the error kind, which must still
  // be found under the wrapping message.
  auto eof = decodeAnthropicReply(Context::background(), StreamBuilder().openText("x").body());
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(errorIs(eof.error(), errUnexpectedEndOfInput())) << "the retry loop counts it as recoverable";
}

// A streamed answer that breaks off is a failed attempt, never a shorter answer: the attempt is
// retried and the caller's draft reset before the fresh generation.
TEST_F(AnthropicClientTest, BrokenStreamIsAFailureNotAShorterAnswer) {
  // The reply itself is complete and valid. The failure comes from the byte limit set on it below,
  // which ends the connection early.
  ScriptedResponse cut = anthropic::StreamBuilder().text({"partial answer"}).stop("end_turn", 9).response();
  // Cut inside the event after the text, so the caller has seen "partial answer".
  cut.dropAfterBytes = anthropic::messageStart().size() + anthropic::textBlockStart(0).size() +
                       anthropic::textDelta(0, "partial answer").size() + 10;
  ScriptedResponse openEnd =
      anthropic::StreamBuilder().openText("partial answer").stop("end_turn", 9).response();
  // The text delta comes before the broken event, so here too the caller has already been given
  // partial output when the attempt fails.
  ScriptedResponse undecodable =
      anthropic::StreamBuilder().openText("partial answer").raw("data: {oops\n\n").response();
  struct Case {
    const char* name;
    ScriptedResponse first;
  };
  std::vector<Case> cases = {
      {"connection cut", cut}, {"ends inside a block", openEnd}, {"undecodable event", undecodable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clearRequests();
    fake_->route("POST", "/v1/messages", {c.first, okStream("the full answer")});
    int resets = 0;
    std::string draft;
    // The second hook is what allows a retry after partial output. If it didn't clear the draft,
    // the retry would append to it and leave "partial answerthe full answer".
    Context ctx = withModelStreamHooks(
        Context::background(), [](const std::string&) {},
        [&] {
          ++resets;
          draft.clear();
        });
    ModelStreamCallbacks cbs = {[&](std::string_view t) { draft += t; }, {}};
    auto r = callAnthropic(ctx, "", {textMessage("user", "go")}, {}, true, cbs);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->content.at(0).text, "the full answer");
    EXPECT_EQ(draft, "the full answer");
    // One failed attempt gives one reset. The successful second attempt must not cause another, or
    // the finished draft would be lost.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(messagesRequests().size(), 2u);
  }

  // Without a way to reset the caller's draft, a break after partial output ends the call.
  fake_->clearRequests();
  // A second, good reply is scripted on purpose: a retry would succeed, so the error and the
  // single recorded request show that none was made.
  fake_->route("POST", "/v1/messages", {openEnd, okStream("the full answer")});
  std::string draft;
  auto r = callAnthropic(Context::background(), "", {textMessage("user", "go")}, {}, true,
                         {[&](std::string_view t) { draft += t; }, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("provider stream ended with an incomplete content block"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(messagesRequests().size(), 1u);
}

TEST_F(AnthropicClientTest, RetriesServerErrorsAndGivesUpAfterFiveAttempts) {
  // A 503 is retried. Two of them before a good reply mean three requests and two waits, hence the
  // two retry lines expected in the log.
  auto overloaded =
      anthropic::errorResponse(503, "api_error", "upstream unavailable", {.requestID = "req_503"});
  fake_->route("POST", "/v1/messages", {overloaded, overloaded, okStream("recovered")});
  auto r = callAnthropic(Context::background(), "", {textMessage("user", "go")}, {}, true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->content.at(0).text, "recovered");
  EXPECT_EQ(log_.containing("[model-retry]").size(), 2u);
  // The space after the 2 keeps the search from matching a longer number that starts with 2.
  EXPECT_EQ(log_.containing("attempt=2 ").size(), 1u);
  EXPECT_FALSE(clock_.sleeps().empty()) << "retry waits go through the injected clock";

  fake_->clearRequests();
  // The single reply repeats for every attempt, so the client runs into its own limit and not the
  // end of the script.
  fake_->route("POST", "/v1/messages", {overloaded});
  auto failed = callAnthropic(Context::background(), "", {textMessage("user", "go")}, {}, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().ends_with("(after 5 attempts)")) << failed.error().text();
  // The typed error must survive the "(after 5 attempts)" suffix, so that callers can read the
  // status and request id without parsing text.
  const auto* http = errorAs<ModelHTTPError>(failed.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status, 503);
  EXPECT_EQ(http->provider, "Anthropic");
  EXPECT_EQ(http->requestID, "req_503");
  EXPECT_EQ(messagesRequests().size(), 5u);
}

TEST_F(AnthropicClientTest, RefusalIsNotRetried) {
  fake_->route("POST", "/v1/messages",
               {anthropic::errorResponse(401, "authentication_error", "invalid x-api-key")});
  auto r = callAnthropic(Context::background(), "", {textMessage("user", "go")}, {}, true);
  ASSERT_FALSE(r.has_value());
  // Compares the whole text: the status, then the body as received. There is no attempts suffix,
  // since the first refusal ended the call.
  EXPECT_EQ(
      r.error().text(),
      R"(Anthropic API error 401: {"error":{"message":"invalid x-api-key","type":"authentication_error"},"type":"error"})");
  EXPECT_EQ(messagesRequests().size(), 1u);
}

// Pings keep arriving, so the connection is never silent, but they don't count as generation
// progress. The idle limit must end the call all the same.
TEST_F(AnthropicClientTest, PingOnlyStreamStopsAtTheIdleLimit) {
  fake_->route("POST", "/v1/messages", {anthropic::pingStall(20ms)});
  // A retry limit of 1 allows a single attempt, so the stall is waited out once.
  Context ctx = withModelRetryLimit(withModelIdleTimeout(Context::background(), 300ms), 1);
  // Elapsed time is taken from the real steady clock, not clock_, so this test does spend at least
  // 300 ms.
  auto started = std::chrono::steady_clock::now();
  auto r = callAnthropic(ctx, "", {textMessage("user", "go")}, {}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(errorIs(r.error(), errModelInactivityTimeout())) << r.error().text();
  EXPECT_TRUE(friendlyModelError(r.error()).starts_with(
      "⚠️ Model response stalled — no generation progress for"))
      << friendlyModelError(r.error());
  EXPECT_TRUE(fake_->waitIdle(10s)) << "the stalled connection is closed";
}

TEST_F(AnthropicClientTest, BusyAnswerShrinksTheGateAndEveryRequestFinishes) {
  FakeModelServer* fake = fake_.get();
  // Calls are numbered from 0. The first three wait for one another, so the 429 arrives while the
  // other two are also in flight. The 10 s bound keeps the test from hanging if fewer than three
  // arrive.
  fake_->route("POST", "/v1/messages", [fake](const RecordedRequest& req) {
    if (req.call < 3) (void)fake->waitForRequests(3, 10s);  // all three in flight first
    if (req.call == 0)
      return anthropic::errorResponse(429, "rate_limit_error", "Number of requests exceeded");
    return anthropic::StreamBuilder().text({"a", "b", "c"}).stop("end_turn", 3).response(30ms);
  });
  // Gates are process-wide and never forget: a model name of this run's own.
  const std::string model = "claude-gate-" + randomHex(4);
  // The random model name is not in the fake catalog, so the limit is configured.
  configure([](Config& cfg) { cfg.maxTokens = 100; });
  Context ctx = withModelOverride(Context::background(), model);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto r = callAnthropic(ctx, "", {textMessage("user", "go")}, {}, true);
      // The threads only count successes; the checks are made on the main thread after the joins.
      // The counter is atomic because the threads may finish together.
      if (r && r->content.at(0).text == "abc") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  // One 429 shrinks the gate once, so there is one line for this model.
  EXPECT_EQ(log_.containing("model=\"" + model + "\" at capacity").size(), 1u);
  // Three first requests plus one retry of the call that got the 429.
  EXPECT_EQ(messagesRequests().size(), 4u);
}

TEST_F(AnthropicClientTest, OutputLimitFromCatalogCacheAndStaleFallback) {
  // The steps depend on their order: the first lookup stores 64000 for this key and model, and the
  // later steps take the catalog away and check what that entry still covers.
  Context ctx = Context::background();
  auto first = anthropicOutputLimit(ctx, kModel, apiKey_, 0);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, 64000);
  EXPECT_EQ(*anthropicOutputLimit(ctx, kModel, apiKey_, 777), 777) << "a configured limit wins";

  anthropic::serveModels(*fake_, {});  // the catalog now fails (404)
  // Ages the stored entry on the fake clock. The limit must still be given when it can't be
  // fetched again, because an old value is better than a failed call.
  clock_.advance(2h);
  auto stale = anthropicOutputLimit(ctx, kModel, apiKey_, 0);
  ASSERT_TRUE(stale.has_value()) << stale.error().text();
  EXPECT_EQ(*stale, 64000);

  // Same model, other key: there is no stored entry to fall back on, so the catalog's 404 reaches
  // the caller, behind advice on what to set.
  auto otherKey = anthropicOutputLimit(ctx, kModel, apiKey_ + "-other", 0);
  ASSERT_FALSE(otherKey.has_value()) << "keys never share an entry";
  EXPECT_TRUE(
      otherKey.error().text().starts_with("cannot determine the output limit for Anthropic model "
                                          "\"claude-sonnet-test\"; retry or set Max output tokens "
                                          "in Advanced settings: Anthropic catalog API error 404"))
      << otherKey.error().text();

  // The model is listed this time, but with a limit of 0, which is treated as an error and not as
  // a usable value.
  anthropic::serveModels(*fake_, {{"claude-zero", 0}});
  auto zero = anthropicOutputLimit(ctx, "claude-zero", apiKey_, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().text().ends_with("Anthropic catalog did not return a positive max_tokens"));
}

TEST_F(AnthropicClientTest, OneShotCallSendsTheFixedRequest) {
  // The configured model must not show up in the request below, which names a fixed one. The
  // extended context setting still counts: it selects the beta header.
  configure([](Config& cfg) {
    cfg.anthropicModel = "claude-opus-4-8";
    cfg.extendedContext = true;
  });
  // The blocks are "  part one", a thinking block and " and two \n". The answer joins the text
  // blocks, leaves the thinking out and trims the outer whitespace, while the space before "and"
  // stays.
  json answer = anthropic::messageJSON("  part one");
  answer["content"].push_back({{"type", "thinking"}, {"thinking", "x"}});
  answer["content"].push_back({{"type", "text"}, {"text", " and two \n"}});
  fake_->route(
      "POST", "/v1/messages",
      {anthropic::messageResponse(answer), anthropic::errorResponse(400, "invalid_request_error", "bad")});
  auto text = callAnthropicSimple(Context::background(), "summarise", "the text");
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "part one and two");
  auto sent = messagesRequests().at(0);
  EXPECT_EQ(sent.header("anthropic-beta"), "context-1m-2025-08-07");
  EXPECT_EQ(sent.json(), json::parse(R"({"model":"claude-sonnet-4-5","max_tokens":2048,"system":"summarise",
    "messages":[{"role":"user","content":"the text"}],"stream":false})"));

  auto refused = callAnthropicSimple(Context::background(), "s", "u");
  ASSERT_FALSE(refused.has_value());
  // The one-shot call words its errors differently from the streamed one: "anthropic 400:", not
  // "Anthropic API error 400:".
  EXPECT_EQ(refused.error().text(),
            R"(anthropic 400: {"error":{"message":"bad","type":"invalid_request_error"},"type":"error"})");

  // The scripted reply is still the 400, so this different error text shows that the missing key
  // is noticed by the client itself.
  configure([](Config& cfg) { cfg.anthropicKey.clear(); });
  auto noKey = callAnthropicSimple(Context::background(), "s", "u");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().text(), "ANTHROPIC_API_KEY not configured");
}

// Works on messages in memory, so it needs no fixture. The search runs from the end backwards and
// passes over plain strings, thinking blocks and ephemeral blocks; within a message a tool_result
// is preferred to text after it.
TEST(AnthropicCacheBreakpoints, PlacesOneBreakpointOnTheRightBlock) {
  auto ephemeral = block("text", "runtime context");
  // Marks the block as content that lasts for one request, so a breakpoint on it would cache a
  // prefix that doesn't come back.
  ephemeral.ephemeral = true;
  struct Case {
    const char* name;
    std::vector<Message> messages;
    size_t message;  // where the breakpoint lands
    size_t block;
  };
  std::vector<Case> cases = {
      {"plain last message, earlier tool_use",
       {blockMessage("assistant", {block("text", "x"), block("tool_use")}), textMessage("user", "ok")},
       0,
       1},
      {"ephemeral block passed over", {blockMessage("user", {block("text", "question"), ephemeral})}, 0, 0},
      {"tool_result before text",
       {blockMessage("user", {block("tool_result"), block("text", "more")})},
       0,
       0},
      {"message without eligible block passed over",
       {blockMessage("user", {block("text", "a")}), blockMessage("assistant", {block("thinking", "hm")})},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = withCacheBreakpoints(c.messages);
    int marks = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      // Gives nothing for plain string content, which has no blocks to check.
      auto blocks = toBlockSlice(out[i].content);
      if (!blocks) continue;
      for (size_t j = 0; j < blocks->size(); ++j) {
        if (!(*blocks)[j].cacheControl) continue;
        ++marks;
        EXPECT_EQ(i, c.message);
        EXPECT_EQ(j, c.block);
      }
    }
    // Needed besides the position checks, which would not run at all if no block had been marked.
    EXPECT_EQ(marks, 1);
  }
}

// Four outcomes are covered: call b is dropped from a list where a was answered; the message with
// only c disappears, having no text; the message with d keeps its text but loses the tool_calls
// key; an empty list is left as it was.
TEST(AnthropicScrubOrphanToolCalls, KeepsOnlyAnsweredCalls) {
  // Splits a JSON array into the vector of messages that the function takes, so input and
  // expectation can be written as plain JSON.
  auto msgs = [](const char* text) {
    std::vector<json> out;
    for (const auto& m : json::parse(text)) out.push_back(m);
    return out;
  };
  auto in = msgs(R"([
    {"role":"user","content":"go"},
    {"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function"},{"id":"b","type":"function"}]},
    {"role":"tool","tool_call_id":"a","content":"done"},
    {"role":"assistant","content":"","tool_calls":[{"id":"c"}]},
    {"role":"assistant","content":"said something","tool_calls":[{"id":"d"}]},
    {"role":"assistant","content":"","tool_calls":[]}
  ])");
  auto want = msgs(R"([
    {"role":"user","content":"go"},
    {"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function"}]},
    {"role":"tool","tool_call_id":"a","content":"done"},
    {"role":"assistant","content":"said something"},
    {"role":"assistant","content":"","tool_calls":[]}
  ])");
  EXPECT_EQ(scrubOrphanToolCalls(in), want);
}

}  // namespace
}  // namespace kelto

// The OpenAI-compatible client against the fake Chat Completions API: the request as sent, the
// answer mapping, retries and their idempotency keys, the reasoning and image fallbacks, text
// tool calls, empty replies and the failover step.
#include "models/openai_client.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/model_errors.hpp"
#include "models/openai_messages.hpp"
#include "models/tests/memory_body.hpp"
#include "models/tests/model_test_support.hpp"
#include "models/tool_repair.hpp"
#include "core/request_context.hpp"
#include "models/vision_switch.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeModelServer;
using testing::ScriptedResponse;
using testing::userText;
namespace openai = testing::openai;

// The text block comes first and the image second, so the message still has a text part once the
// image is taken out.
Message userWithImage(std::string text) {
  ContentBlock t;
  t.type = "text";
  t.text = std::move(text);
  ContentBlock img;
  img.type = "image";
  img.source = ImageSource{"base64", "image/png", "iVBORw0KGgo=", ""};
  return Message{0, "user", std::vector<ContentBlock>{t, img}};
}

// The schema has a single property, which gives the tests a small base to change one part at a
// time.
ToolDefinition cmdTool(std::string name) {
  return ToolDefinition{std::move(name), "a tool",
                        json::parse(R"({"type":"object","properties":{"cmd":{"type":"string"}}})")};
}

ScriptedResponse okAnswer(std::string text = "ok") {
  return openai::completionResponse({.content = std::move(text)});
}

// Matches the whole key: the prefix and exactly 24 lowercase hex digits, with nothing before or
// after.
bool keyForm(const std::string& key) { return RE2::FullMatch(key, "kelto-[0-9a-f]{24}"); }

// The body of the fake's refusals, as far as a log line shows it.
std::string refusalShown(std::string_view message, size_t bytes) {
  // Rebuilds the error body in the shape the fake sends and cuts it to the length the log line
  // allows: 100 bytes for a reasoning refusal, 120 for an image refusal. The expected log lines
  // below depend on both steps.
  return std::string(
      cutBytes(dumpJSON(json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}), bytes));
}

class OpenAIClientTest : public ::testing::Test {
 protected:
  // The fake server comes first, because its address goes into both the environment and the
  // configuration.
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake_ = std::move(*made);
    // The OpenAI mode finds the server through this variable, the compatible mode through
    // openaiCompatURL below. Both lead to the same fake, so a test can change provider without new
    // routes.
    env_.set(std::string(kOpenAIBaseURLEnv), fake_->baseURL());
    // What is learned about a model, such as refused images or a refused effort, is kept under its
    // name. A fresh name keeps one test's lessons out of the next.
    model_ = testing::uniqueModelName("qwen");
    Config cfg;
    cfg.dataDir = dir_.path();  // reasoning_support is saved there
    cfg.provider = "openai_compat";
    // The trailing slash is deliberate: the requests still have to arrive at the path chatURL()
    // builds without it.
    cfg.openaiCompatURL = fake_->baseURL() + "/v1/";
    // The two keys differ so that the authorization header shows which mode a request was sent in.
    cfg.openaiCompatKey = "sk-compat";
    cfg.openaiKey = "sk-openai";
    cfg.anthropicModel = model_;
    publishConfig(cfg);
  }

  // The failover hook may refer to locals of a test body that has already ended, so it is removed
  // here. The default configuration then replaces the one that points at this test's directory and
  // server.
  void TearDown() override {
    fake_.reset();
    setOpenAIFailoverProxyForTesting({});
    publishConfig(Config{});
  }

  // Starts from whatever is live at the moment, so several edits within one test add up.
  void configure(const std::function<void(Config&)>& edit) {
    Config cfg = *config();
    edit(cfg);
    publishConfig(cfg);
  }

  std::string chatURL() const { return fake_->baseURL() + std::string(openai::kChatPath); }
  // Requests decoded as Chat Completions calls, in order of arrival. Tests that care about the
  // exact bytes use the fake's own requests() instead.
  std::vector<openai::ChatRequest> sent() const { return openai::chatRequests(*fake_); }

  // Reads model_ at the time of the call, so a test that gives model_ a new value inside a loop
  // gets that model from the next call on.
  Result<AnthropicResponse> call(const std::vector<Message>& messages,
                                 const std::vector<ToolDefinition>& tools = {}, bool stream = false,
                                 const ModelStreamCallbacks& callbacks = {},
                                 const Context& ctx = Context::background()) {
    return callOpenAI(ctx, model_, "be brief", messages, tools, stream, callbacks);
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::LogCapture log_;
  FakeClock clock_;
  // Must stay declared after clock_: members are destroyed in reverse order, so the model clock is
  // taken down before the clock it points to is gone.
  testing::ModelClockScope clockScope_{clock_};
  std::unique_ptr<FakeModelServer> fake_;
  std::string model_;
};

TEST_F(OpenAIClientTest, StreamedAnswerMapsReasoningTextToolCallsAndUsage) {
  // The event name line and the comment line stand before the first data and must be passed over.
  // Reasoning arrives under two different field names, and the first tool's arguments are split in
  // the middle of the JSON.
  fake_->route("POST", std::string(openai::kChatPath),
               {openai::StreamBuilder(model_)
                    .raw(openai::eventLine("message"))
                    .raw(openai::commentLine("keep-alive"))
                    .reasoningContent({"  Look ", "first"})
                    .reasoning({"; then act "})
                    .content({"Let me ", "look."})
                    .toolCall(0, "call_a", "shell", {R"({"cmd":)", R"("ls"})"})
                    .toolCall(1, "call_b", "read_file", {R"({"path":"a.txt"})"})
                    .finish("tool_calls")
                    .usage({.promptTokens = 100, .completionTokens = 20, .cachedTokens = 130})
                    .done()
                    .response()});
  std::string text, thinking;
  ModelStreamCallbacks cbs = {[&](std::string_view p) { text += p; },
                              [&](std::string_view p) { thinking += p; }};

  auto r = call({userText("list files")}, {cmdTool("shell"), cmdTool("read_file")}, /*stream=*/true, cbs);
  ASSERT_TRUE(r.has_value()) << r.error().text();

  ASSERT_EQ(r->content.size(), 4u);
  EXPECT_EQ(r->content[0].type, "thinking");
  // Both reasoning fields end up in one thinking block. Outer spaces are trimmed here, while the
  // callback further down received the pieces untouched: "  Look first; then act ".
  EXPECT_EQ(r->content[0].text, "Look first; then act");
  EXPECT_EQ(r->content[1].type, "text");
  EXPECT_EQ(r->content[1].text, "Let me look.");
  EXPECT_EQ(r->content[2].type, "tool_use");
  EXPECT_EQ(r->content[2].id, "call_a");
  EXPECT_EQ(r->content[2].name, "shell");
  // The two argument pieces are joined by tool index before they mean anything; neither of them is
  // JSON by itself.
  EXPECT_EQ(r->content[2].input, R"({"cmd":"ls"})");
  EXPECT_EQ(r->content[3].id, "call_b");
  EXPECT_EQ(r->content[3].name, "read_file");
  EXPECT_EQ(r->stopReason, "tool_use");
  // Cached tokens above the prompt are clamped to it.
  EXPECT_EQ(r->usage.inputTokens, 0);
  EXPECT_EQ(r->usage.outputTokens, 20);
  // The provider claims 130 cached tokens for a prompt of 100. The cache count is held at 100,
  // which leaves 100 - 100 = 0 as fresh input instead of -30.
  EXPECT_EQ(r->usage.cacheReadInputTokens, 100);
  EXPECT_EQ(r->usage.cacheCreationInputTokens, 0);
  EXPECT_EQ(text, "Let me look.");
  EXPECT_EQ(thinking, "  Look first; then act ");
  // The client changes the live configuration as a side effect of the answer, which is why the
  // fixture gives it a temporary data directory.
  EXPECT_EQ(config()->reasoningSupport, "model") << "a provider that returned reasoning is noted";

  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body["stream"], true);
  EXPECT_FALSE(reqs[0].has("stream_options")) << "a compatible server that is no Claude cache endpoint";
  EXPECT_EQ(reqs[0].toolNames(), (std::vector<std::string>{"shell", "read_file"}));
  EXPECT_FALSE(reqs[0].has("tool_choice"));
  EXPECT_EQ(reqs[0].body["messages"][0], json({{"role", "system"}, {"content", "be brief"}}));
}

TEST_F(OpenAIClientTest, RequestFollowsModeKeyAndSettings) {
  struct Case {
    const char* name;
    std::string model;
    // Given as a user might have stored it: "High " with its capital and trailing space has to go
    // out as "high".
    std::string level;
    bool stream;
    // Applied on top of the fixture's configuration, so a case names just the settings that differ
    // from the compatible mode.
    std::function<void(Config&)> setup;
    // Without a value, the request must carry no authorization header at all.
    std::optional<std::string> authorization;
    json expect;  // keys that must hold these values; null: the key is absent
  };
  // Two cases are easy to misread. An empty provider uses the OpenAI key just as "openai" does,
  // and gpt-4o at level "high" gets no reasoning_effort, because the model has a say in it as well
  // as the level.
  std::vector<Case> cases = {
      {.name = "openai reasoning model",
       .model = "gpt-5-mini",
       .level = "High ",
       .stream = true,
       .setup =
           [](Config& c) {
             c.provider = "openai";
             c.maxTokens = 8192;
           },
       .authorization = "Bearer sk-openai",
       .expect = {{"max_completion_tokens", 8192},
                  {"max_tokens", nullptr},
                  {"reasoning_effort", "high"},
                  {"stream", true},
                  {"stream_options", {{"include_usage", true}}}}},
      {.name = "openai plain model",
       .model = "gpt-4o",
       .level = "high",
       .stream = false,
       .setup = [](Config& c) { c.provider = ""; },
       .authorization = "Bearer sk-openai",
       .expect = {{"max_completion_tokens", nullptr},
                  {"reasoning_effort", nullptr},
                  {"stream", nullptr},
                  {"stream_options", nullptr}}},
      {.name = "openai default level",
       .model = "o3-mini",
       .level = "default",
       .stream = false,
       .setup = [](Config& c) { c.provider = "openai"; },
       .authorization = "Bearer sk-openai",
       .expect = {{"reasoning_effort", nullptr}}},
      {.name = "compat",
       .model = "local-model",
       .level = "",
       .stream = true,
       .setup = [](Config& c) { c.maxTokens = 8192; },
       .authorization = "Bearer sk-compat",
       .expect = {{"max_tokens", 8192},
                  {"max_completion_tokens", nullptr},
                  {"stream", true},
                  {"stream_options", nullptr}}},
      {.name = "compat Claude cache endpoint",
       .model = "anthropic/Claude-sonnet-4",
       .level = "",
       .stream = true,
       .setup = [](Config& c) { c.openaiCompatClaudeCache = true; },
       .authorization = "Bearer sk-compat",
       .expect = {{"stream_options", {{"include_usage", true}}}}},
      {.name = "compat without key or tools",
       .model = "local-model",
       .level = "",
       .stream = false,
       .setup =
           [](Config& c) {
             c.openaiCompatKey.clear();
             c.openaiCompatNoTools = true;
           },
       .authorization = std::nullopt,
       .expect = {{"tools", nullptr}, {"max_tokens", nullptr}}},
  };
  // Taken once before the loop and published again in each round; otherwise a cleared key or a
  // token limit from one case would carry over into the next.
  const Config base = *config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clearRequests();
    publishConfig(base);
    configure(c.setup);
    fake_->route("POST", std::string(openai::kChatPath), {okAnswer()});
    Context ctx = withEffortLevel(Context::background(), c.level);
    // Calls the client directly, since the fixture's call() would send model_ in place of the
    // case's model.
    auto r = callOpenAI(ctx, c.model, "sys", {userText("hi")}, {cmdTool("shell")}, c.stream, {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].authorization, c.authorization);
    EXPECT_EQ(reqs[0].body["model"], c.model);
    for (const auto& [key, value] : c.expect.items()) {
      // A null in the table asks for an absent key, so the key itself is looked for; a request
      // that sent an explicit null would be a different request.
      if (value.is_null()) {
        EXPECT_FALSE(reqs[0].has(key)) << key;
      } else {
        // A missing key reads as null and fails the comparison with its name shown, instead of
        // throwing out of the test.
        EXPECT_EQ(reqs[0].body.value(key, json()), value) << key;
      }
    }
  }

  fake_->clearRequests();
  configure([](Config& cfg) {
    cfg.provider = "openai";
    cfg.openaiKey.clear();
  });
  auto noKey = call({userText("hi")});
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().text(), "OpenAI API key not configured");
  // The missing key is noticed before anything is sent, so the server's count stays at 0.
  EXPECT_EQ(fake_->requestCount(), 0u);
}

TEST_F(OpenAIClientTest, IdempotencyKeyStaysAcrossRetriesOfOneCall) {
  // Three answers for two calls: the first call uses up the 503 and "first", the second gets
  // "second". Requests 0 and 1 therefore belong together and request 2 stands alone.
  fake_->route(
      "POST", std::string(openai::kChatPath),
      {openai::errorResponse(503, {.message = "overloaded"}), okAnswer("first"), okAnswer("second")});
  ASSERT_TRUE(call({userText("hi")}).has_value());
  ASSERT_TRUE(call({userText("hi")}).has_value());

  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(keyForm(reqs[0].idempotencyKey)) << reqs[0].idempotencyKey;
  EXPECT_EQ(reqs[1].idempotencyKey, reqs[0].idempotencyKey) << "a retry of the attempt keeps its key";
  EXPECT_NE(reqs[2].idempotencyKey, reqs[0].idempotencyKey) << "a new call has a key of its own";
  EXPECT_EQ(clock_.sleeps().size(), 1u) << "one retry wait";
}

// The tools' text is kept between calls: a list that changes in any part is sent as it now is,
// and the body is the bytes the whole request would write.
TEST_F(OpenAIClientTest, KeptToolTextFollowsTheListAndLeavesTheBodyWhole) {
  ToolDefinition changed = cmdTool("shell");
  // Changes the schema one level down while name and description stay equal, so a comparison that
  // looked just at those two would wrongly reuse the kept text.
  changed.inputSchema["properties"]["cwd"] = {{"type", "string"}};
  ToolDefinition described = cmdTool("shell");
  described.description = "another tool";
  // Every neighbour in this list differs in one respect: schema, description or length. The first
  // list returns in third place, so text kept from the changed list in between would show up
  // there.
  const std::vector<std::vector<ToolDefinition>> lists = {
      {cmdTool("shell")}, {changed}, {cmdTool("shell")}, {described}, {cmdTool("shell"), cmdTool("read_file")}};
  fake_->route("POST", std::string(openai::kChatPath), std::vector<ScriptedResponse>(lists.size(), okAnswer()));
  for (const auto& tools : lists) ASSERT_TRUE(call({userText("hi")}, tools).has_value());
  auto raw = fake_->requests();
  ASSERT_EQ(raw.size(), lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    auto body = parseJSON(raw[i].body);
    ASSERT_TRUE(body.has_value());
    // Parsing and writing the body again must give the same bytes. Kept tool text that was put in
    // with other spacing or key order would still parse, but would fail here.
    EXPECT_EQ(raw[i].body, dumpJSON(*body));
    ASSERT_EQ((*body)["tools"].size(), lists[i].size());
    for (size_t t = 0; t < lists[i].size(); ++t) {
      const json& fn = (*body)["tools"][t]["function"];
      EXPECT_EQ(fn["name"], lists[i][t].name);
      EXPECT_EQ(fn["description"], lists[i][t].description);
      EXPECT_EQ(fn["parameters"], lists[i][t].inputSchema);
    }
  }
}

// A list marked unchanging is known by its owner: once that owner is gone, a new list at the same
// address (here the very same vector, refilled) is sent as it now is.
TEST_F(OpenAIClientTest, UnchangingToolListIsKnownByItsLivingOwner) {
  std::vector<ToolDefinition> slot = {cmdTool("shell")};
  ToolDefinition changed = cmdTool("shell");
  changed.description = "changed while no owner held it";
  fake_->route("POST", std::string(openai::kChatPath), std::vector<ScriptedResponse>(3, okAnswer()));
  // The number inside is irrelevant; it is the lifetime of the shared object that vouches for the
  // list.
  auto owner = std::make_shared<int>(1);
  const Context marked = withUnchangingToolList(Context::background(), owner, slot);
  ASSERT_TRUE(call({userText("hi")}, slot, false, {}, marked).has_value());
  ASSERT_TRUE(call({userText("hi")}, slot, false, {}, marked).has_value());
  // The order matters: the list may change only after its owner is gone, because a living owner
  // promises that the list stays as it is.
  owner.reset();
  // Assigning to the same vector keeps its address and its length of one, so neither of the two
  // can reveal the change.
  slot = {changed};
  auto next = std::make_shared<int>(2);
  ASSERT_TRUE(
      call({userText("hi")}, slot, false, {}, withUnchangingToolList(Context::background(), next, slot))
          .has_value());
  auto raw = fake_->requests();
  ASSERT_EQ(raw.size(), 3u);
  // While the owner lives, the second call sends exactly what the first one sent.
  EXPECT_EQ(raw[0].body, raw[1].body);
  auto last = parseJSON(raw[2].body);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["tools"][0]["function"]["description"], changed.description);
}

TEST_F(OpenAIClientTest, ReasoningRefusalResendsOnceWithoutTheEffort) {
  struct Case {
    const char* name;
    int status;
    std::string refusal;
    bool resent;
  };
  // Two refusals lead to a resend because they speak of reasoning, under either 400 or 422. The
  // third has a status that also occurs in the first, so the message is what makes the difference.
  std::vector<Case> cases = {
      {"400 naming the field", 400, std::string(openai::kReasoningRefusal), true},
      {"422 naming reasoning", 422, "Reasoning is not supported by this model", true},
      {"400 about something else", 400, "context length exceeded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clearRequests();
    // A refusal is remembered per model, so each case needs a model that has not been refused yet.
    model_ = testing::uniqueModelName("qwen");
    configure([&](Config& cfg) {
      cfg.anthropicModel = model_;
      cfg.reasoningLevels = {{"low", "", false}, {"high", "", true}};
    });
    // The fake refuses as long as the request carries an effort and answers from the script once
    // it does not.
    fake_->route("POST", std::string(openai::kChatPath),
                 openai::refuseReasoningEffort(c.status, testing::sequence({okAnswer()}), c.refusal));
    Context ctx = withEffortLevel(Context::background(), "high");

    auto r = call({userText("hi")}, {}, false, {}, ctx);
    auto reqs = sent();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].body.value("reasoning_effort", json()), "high");
    // An unrelated 400 goes back to the caller with its status, after one request, and teaches the
    // client nothing about the model.
    if (!c.resent) {
      ASSERT_FALSE(r.has_value());
      const auto* httpErr = errorAs<ModelHTTPError>(r.error());
      ASSERT_NE(httpErr, nullptr) << r.error().text();
      EXPECT_EQ(httpErr->status, c.status);
      EXPECT_EQ(reqs.size(), 1u);
      EXPECT_FALSE(reasoningRejectedFor(model_));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[1].has("reasoning_effort"));
    EXPECT_TRUE(keyForm(reqs[1].idempotencyKey));
    // The refused attempt's key must not be reused, as a server that honours such keys could take
    // the different body for a repeat.
    EXPECT_NE(reqs[1].idempotencyKey, reqs[0].idempotencyKey) << "a changed body is a new request";
    EXPECT_TRUE(clock_.sleeps().empty()) << "the resend goes at once";
    EXPECT_EQ(
        log_.containing(
                fmt::format("[openai-compat] {}: {} rejected reasoning_effort ({}) — retrying without it "
                            "and not sending it to this model again",
                            chatURL(), model_, refusalShown(c.refusal, 100)))
            .size(),
        1u);

    ASSERT_TRUE(call({userText("again")}, {}, false, {}, ctx).has_value());
    reqs = sent();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[2].has("reasoning_effort")) << "the model is remembered";

    // Forgetting the refusals makes the client try the effort again. The fake still refuses it, so
    // the coming call sends a fourth request with the effort and then another without it.
    clearReasoningRejected();
    ASSERT_TRUE(call({userText("after a provider change")}, {}, false, {}, ctx).has_value());
    reqs = sent();
    // At least four, not exactly four, because the refused fourth request is followed by its
    // resend. The fourth is the one that shows the effort is back.
    ASSERT_GE(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].body.value("reasoning_effort", json()), "high");
  }
}

TEST_F(OpenAIClientTest, ImageRefusalResendsWithTheOmissionNotice) {
  struct Case {
    const char* name;
    int status;
    std::string refusal;
    bool refusedImages;  // remembered for the model, rather than a failure of this turn
  };
  // Three ways to the same resend, with different memory. A 415 counts against the model whatever
  // its text, a 400 does when it names images, and a 422 about something else is held against this
  // turn alone.
  std::vector<Case> cases = {
      {"415 whatever it says", 415, "Unsupported Media Type", true},
      {"400 naming images", 400, std::string(openai::kImageRefusal), true},
      {"422 about something else", 422, "invalid content part", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clearRequests();
    model_ = testing::uniqueModelName("llava");
    fake_->route("POST", std::string(openai::kChatPath),
                 openai::refuseImages(c.status, testing::sequence({okAnswer()}), c.refusal));

    auto r = call({userWithImage("what is this?")});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].hasImageParts());
    EXPECT_FALSE(reqs[1].hasImageParts());
    // The image is not dropped silently: the notice takes its place in the user's text, so the
    // model can tell that something was left out.
    EXPECT_NE(reqs[1].lastUserText().find(kImageOmittedNotice), std::string::npos) << reqs[1].lastUserText();
    EXPECT_NE(reqs[1].idempotencyKey, reqs[0].idempotencyKey);
    EXPECT_EQ(visionDisabledFor(model_), c.refusedImages);
    if (c.refusedImages) {
      EXPECT_EQ(log_.containing(
                        fmt::format("[openai-compat] {}: model {} refused images (HTTP {}: {}) — not sending "
                                    "images to it for 15m0s",
                                    chatURL(), model_, c.status, refusalShown(c.refusal, 120)))
                    .size(),
                1u);
      // The second call sends one request, the third in all. It has no image from the start, so
      // the refusal is not provoked again.
      ASSERT_TRUE(call({userWithImage("and this?")}).has_value());
      reqs = sent();
      ASSERT_EQ(reqs.size(), 3u) << "images stay away from the model";
      EXPECT_FALSE(reqs[2].hasImageParts());
    } else {
      EXPECT_EQ(log_.containing(
                        fmt::format("[openai-compat] {}: HTTP {} on a request with images ({}) — TRANSIENT, "
                                    "retried without them for this turn only; {} keeps accepting images",
                                    chatURL(), c.status, refusalShown(c.refusal, 120), model_))
                    .size(),
                1u);
    }
  }
}

TEST_F(OpenAIClientTest, TextToolCallIsRecoveredOrAskedForAgain) {
  const std::string markup = R"(<tool_call>{"name":"shell","arguments":{"cmd":"ls"}}</tool_call>)";
  // Built once and served in both halves of the test, so the setting alone decides what happens to
  // the same markup.
  auto markupStream = openai::StreamBuilder(model_).content({markup}).finish("stop").done().response();

  configure([](Config& cfg) { cfg.recoverTextToolCalls = true; });
  fake_->route("POST", std::string(openai::kChatPath), {markupStream});
  auto recovered = call({userText("list")}, {cmdTool("shell")}, /*stream=*/true);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  // A single block means the markup was turned into the tool call and not also left behind as
  // text.
  ASSERT_EQ(recovered->content.size(), 1u);
  const ContentBlock& use = recovered->content[0];
  EXPECT_EQ(use.type, "tool_use");
  EXPECT_EQ(use.name, "shell");
  // The markup carries no id, yet a tool result has to refer to one, so the client makes one up in
  // this form.
  EXPECT_TRUE(RE2::FullMatch(use.id, "call_recovered_[0-9a-f]{24}")) << use.id;
  EXPECT_EQ(parseJSON(use.input).value_or(nullptr), json({{"cmd", "ls"}}));
  EXPECT_EQ(recovered->stopReason, "tool_use");
  // Recovery happens on the client's side and costs no second request.
  EXPECT_EQ(sent().size(), 1u);

  fake_->clearRequests();
  configure([](Config& cfg) { cfg.recoverTextToolCalls = false; });
  // With recovery off, the first answer breaks the contract and the second is the reply to the
  // correction.
  fake_->route(
      "POST", std::string(openai::kChatPath),
      {markupStream, openai::StreamBuilder(model_).content({"done"}).finish("stop").done().response()});
  std::vector<std::string> notices;
  int resets = 0;
  // The hooks travel in the context, next to the stream callbacks: one passes notices to the user,
  // the other tells the caller to discard what it has shown so far.
  Context ctx = withModelStreamHooks(
      Context::background(), [&](const std::string& n) { notices.push_back(n); }, [&] { ++resets; });
  auto corrected = call({userText("list")}, {cmdTool("shell")}, /*stream=*/true, {}, ctx);
  ASSERT_TRUE(corrected.has_value()) << corrected.error().text();
  ASSERT_EQ(corrected->content.size(), 1u);
  EXPECT_EQ(corrected->content[0].text, "done");
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 2u);
  // The correction goes out as the last user message of the second request, where the model will
  // read it as the thing to answer.
  EXPECT_TRUE(
      reqs[1].lastUserText().starts_with("Your previous response violated the structured tool-call contract"))
      << reqs[1].lastUserText();
  EXPECT_EQ(notices, (std::vector<std::string>{std::string(kToolContractRepairNotice)}));
  EXPECT_EQ(resets, 1) << "the caller drops the markup it was shown";
}

TEST_F(OpenAIClientTest, EmptyReplyIsTriedOnceMoreThenFails) {
  struct Case {
    const char* name;
    int maxTokens;
    std::string finish;
    // A format string whose {} stands for the model name. It is filled in at run time through
    // fmt::runtime, because it is not a constant known to the compiler.
    std::string expect;
  };
  std::vector<Case> cases = {
      {"output limit", 8192, "length",
       "{} returned no usable text or tool calls after 2 attempts (HTTP 200, finish_reason=length, requested "
       "output "
       "limit=8192 tokens). The provider reported an output-length limit; reasoning may consume this budget "
       "before "
       "an answer is produced. Check the model's output/reasoning limits with the provider, increase Max "
       "output "
       "tokens if supported, or switch model"},
      {"plain stop", 0, "stop",
       "{} returned an empty reply after 2 attempts (HTTP 200, no text and no tool calls, "
       "finish_reason=\"stop\"). "
       "Try again or switch model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clearRequests();
    // Each case gets a clock of its own, so its list of sleeps starts empty. When the inner scope
    // ends, the model clock is cleared and not set back to the fixture's; calls added after the
    // loop would need a scope of their own.
    FakeClock clock;
    testing::ModelClockScope scope(clock);
    configure([&](Config& cfg) { cfg.maxTokens = c.maxTokens; });
    // Blank text counts as no text: the reply holds just spaces and a line break. The one scripted
    // answer serves both attempts.
    fake_->route("POST", std::string(openai::kChatPath),
                 {openai::completionResponse({.content = " \n ", .finishReason = c.finish})});

    auto r = call({userText("hi")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(c.expect), model_));
    EXPECT_EQ(sent().size(), 2u);
    // One wait of 1.5 s lies between the two attempts, and none follows the second.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1500ms}));
  }
  EXPECT_EQ(
      log_.containing("empty reply attempt=2 finish=\"length\" requested_max_tokens=8192 tokens").size(), 1u);
}

TEST_F(OpenAIClientTest, FailoverReplyCountsOnlyWhenItDecodes) {
  configure([](Config& cfg) {
    cfg.provider = "openai";
    cfg.gatewayToken = "gw-token";
  });
  // The 401 is served to both calls below; what differs between them is the proxy's reply.
  fake_->route(
      "POST", std::string(openai::kChatPath),
      {openai::errorResponse(401, {.message = "Incorrect API key provided", .code = "invalid_api_key"})});
  // Owns its strings, since the views passed to the hook need not outlive the call.
  struct Proxied {
    std::string provider, reason, body;
  };
  std::vector<Proxied> proxied;
  std::string reply;
  // Holds `proxied` and `reply` by reference, so setting `reply` between the calls changes what
  // the proxy answers.
  setOpenAIFailoverProxyForTesting(
      [&](std::string_view provider, std::string_view reason, std::string_view body) -> Result<std::string> {
        proxied.push_back({std::string(provider), std::string(reason), std::string(body)});
        return reply;
      });

  // The proxy call itself succeeds, but its text is no message. The caller must then see the
  // provider's own 401 and not a complaint about the proxy.
  reply = "<html>502 Bad Gateway</html>";
  auto refused = call({userText("hi")});
  ASSERT_FALSE(refused.has_value());
  const auto* httpErr = errorAs<ModelHTTPError>(refused.error());
  ASSERT_NE(httpErr, nullptr) << refused.error().text();
  EXPECT_EQ(httpErr->status, 401);
  EXPECT_NE(refused.error().text().find("Incorrect API key provided"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(log_.containing("[failover] proxy reply unreadable").size(), 1u);

  // The proxy answers in the Anthropic message form, not as a Chat Completions answer, so this
  // reply takes a different decoder from the provider's.
  reply =
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"from manager"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":2}})";
  auto answered = call({userText("hi")});
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  ASSERT_EQ(answered->content.size(), 1u);
  EXPECT_EQ(answered->content[0].text, "from manager");

  ASSERT_EQ(proxied.size(), 2u);
  EXPECT_EQ(proxied[1].provider, "openai");
  EXPECT_EQ(proxied[1].reason, "openai_401");
  // Each call sends the provider one request, so index 1 is the second call's and pairs with
  // proxied[1]. They are compared as JSON values.
  EXPECT_EQ(parseJSON(proxied[1].body).value_or(nullptr), sent().at(1).body)
      << "the refused request goes as sent";
  EXPECT_EQ(log_.containing("[failover] openai 401 — proxying through Manager").size(), 2u);
}

TEST_F(OpenAIClientTest, WholeBodyAnswerToAStreamedRequestReachesTheCallbacksOnce) {
  // The client asks for a stream and gets one ordinary JSON answer, which it has to recognise and
  // map all the same.
  fake_->route("POST", std::string(openai::kChatPath),
               {openai::completionResponse(
                   {.content = "Hello", .reasoningContent = "think", .finishReason = "length"})});
  // The pieces are collected separately and not joined, so a text delivered twice or in parts
  // would show as extra elements.
  std::vector<std::string> text, thinking;
  ModelStreamCallbacks cbs = {[&](std::string_view p) { text.emplace_back(p); },
                              [&](std::string_view p) { thinking.emplace_back(p); }};
  auto r = call({userText("hi")}, {}, /*stream=*/true, cbs);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(text, (std::vector<std::string>{"Hello"}));
  EXPECT_EQ(thinking, (std::vector<std::string>{"think"}));
  ASSERT_EQ(r->content.size(), 2u);
  EXPECT_EQ(r->content[0].type, "thinking");
  EXPECT_EQ(r->content[1].text, "Hello");
  // The finish reason "length" is reported in the other vocabulary as "max_tokens".
  EXPECT_EQ(r->stopReason, "max_tokens");
}

TEST(OpenAIClientHelpers, CompatChatURL) {
  struct Case {
    std::string base, expect;
  };
  for (const auto& c : std::vector<Case>{{"  http://h:8/v1/ ", "http://h:8/v1/chat/completions"},
                                         {"http://h/v1///", "http://h/v1/chat/completions"},
                                         {"http://h/v1/chat/completions/", "http://h/v1/chat/completions"}}) {
    EXPECT_EQ(compatChatURL(c.base), c.expect) << c.base;
  }
}

TEST(OpenAIClientHelpers, LooksLikeSSEByTypeOrFirstBytes) {
  struct Case {
    std::string contentType, body;
    bool expect;
  };
  // A telling content type settles the matter, even against the body: JSON wins over "data:" and
  // an event stream over "{}". With an empty type or text/plain the first bytes decide, after
  // leading blanks and line breaks are skipped. An empty body without a type is no event stream.
  std::vector<Case> cases = {
      {"text/event-stream; charset=utf-8", "{}", true},
      {"Application/JSON", "data: {}", false},
      {"", "\r\n \t data: {\"choices\":[]}", true},
      {"text/plain", "event: x\n", true},
      {"", ": keep-alive\n", true},
      {"", "{\"choices\":[]}", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Declared before the buffered body that is built on it, so that it is destroyed after it.
    testing::MemoryBody inner(c.body);
    BufferedResponseBody body(inner);
    EXPECT_EQ(looksLikeSSE(body, c.contentType), c.expect) << c.contentType << " / " << c.body;
    // Reads on through the same buffered wrapper that was looked into; the bytes examined there
    // must come out again at the front.
    auto rest = body.readAll(1 << 20);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, c.body) << "looking consumes nothing";
  }
}

}  // namespace
}  // namespace kelto

// Model probes against the fake model server: the request each sends, how replies and failures
// read, the model list, the tool offer, the reasoning verdict and the time format.
#include "models/model_probes.hpp"

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/key_probe.hpp"
#include "support/agent_process.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeModelServer;
using testing::jsonAnswer;
using testing::ScriptedResponse;

// Each test starts its own fake model server and sends the probes to it. Anthropic and OpenAI
// probes find it through environment variables, while compatible providers get its address as an
// argument. Tests script an answer per route, run a probe, and then check both the probe's result
// and the request the server recorded.
class ModelProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null server.
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    // These two bases carry no /v1, yet the requests arrive under /v1/..., so the probes add that
    // part themselves. The compatible base below must already contain it.
    env.set("KELTO_ANTHROPIC_BASE_URL", server->baseURL());
    env.set("KELTO_OPENAI_BASE_URL", server->baseURL());
    // Cleared so that a value from the surrounding environment cannot add metadata headers to the
    // requests. The one test about those headers sets the variable itself.
    env.unset("KELTO_PLIMBO_DOMAIN");
  }
  std::string compatBase() const { return server->baseURL() + "/v1"; }
  // The chat probe of a provider: anthropic and openai at their bases, compat at compatBase().
  ChatProbe chat(std::string_view provider, std::string_view key = "k", std::string_view model = "m") {
    return probeModelChatAt(provider, key, model, compatBase(), TLSCheck::kVerify);
  }
  // A probe that succeeds when it should fail yields a marker with its reply, so the comparison
  // fails readably instead of reading an empty optional.
  std::string errorText(const ChatProbe& p) { return p.error ? p.error->text() : "<no error: " + p.reply + ">"; }

  testing::ScopedEnv env;
  std::unique_ptr<FakeModelServer> server;
};

TEST_F(ModelProbesTest, ChatRequestsOfEachProvider) {
  struct Case {
    std::string provider, key, path, limitKey;
    int limit;
    std::vector<std::pair<std::string, std::string>> headers;  // "" for a header that must be absent
  };
  // The token limit goes under a different name for openai than for the other two. The last row
  // shows that a compatible server may be used without a key, and then no Authorization header is
  // sent.
  const Case cases[] = {
      {"anthropic", "sk-a", "/v1/messages", "max_tokens", 32,
       {{"x-api-key", "sk-a"}, {"anthropic-version", "2023-06-01"}, {"Authorization", ""}}},
      {"openai", "sk-o", "/v1/chat/completions", "max_completion_tokens", 1024,
       {{"Authorization", "Bearer sk-o"}, {"x-api-key", ""}}},
      {"openai_compat", "sk-c", "/v1/chat/completions", "max_tokens", 1024, {{"Authorization", "Bearer sk-c"}}},
      {"openai_compat", "", "/v1/chat/completions", "max_tokens", 1024, {{"Authorization", ""}}},
  };
  server->route("POST", "/v1/messages", {testing::anthropic::messageResponse(testing::anthropic::messageJSON("Paris"))});
  server->route("POST", "/v1/chat/completions", {testing::openai::completionResponse({.content = "Paris"})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " key=" + c.key);
    // Dropping the earlier rows' requests lets the count of one below speak for this row alone.
    server->clearRequests();
    ChatProbe p = chat(c.provider, c.key);
    ASSERT_FALSE(p.error) << p.error->text();
    EXPECT_EQ(p.reply, "Paris");
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reqs[0].header(name), value) << name;
    json body = reqs[0].json();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // Comparing the whole key list also rules out extra fields. One fixed order fits both limit
    // names, because each starts with "max_" and so sorts before "messages" and "model".
    EXPECT_EQ(keys, (std::vector<std::string>{c.limitKey, "messages", "model"}));  // json sorts keys
    EXPECT_EQ(body[c.limitKey], c.limit);
    EXPECT_EQ(body["model"], "m");
    // The question is pasted into JSON text unescaped, so it must contain no quote, backslash or
    // line break, or the parse here throws.
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":")" + std::string(kProbeQuestion) + R"("}])"));
  }
}

TEST_F(ModelProbesTest, ChatRepliesAndFailures) {
  const std::string html = "<html>" + std::string(294, 'x');  // 300 bytes
  struct Case {
    std::string name, provider;
    ScriptedResponse answer;
    std::string reply, error;
  };
  // Only blocks of type "text" count, so "inner" is dropped although its key is "text". The blank
  // block is dropped too: "Par", "  " and "is" give "Paris", not "Par  is".
  json thinkingAndText = {{"content", json::array({{{"type", "thinking"}, {"thinking", "hmm"}, {"text", "inner"}},
                                                   {{"type", "text"}, {"text", "Par"}},
                                                   {{"type", "text"}, {"text", "  "}},
                                                   {{"type", "text"}, {"text", "is"}}})}};
  // Exactly one of reply and error is filled in a row. A 200 answer that cannot be read or has no
  // choices counts as empty content, not as a decoding failure. Blank content with reasoning
  // beside it gives the fixed thinking-only reply for the chat-completions providers, while
  // Anthropic thinking alone is an error. The 300-byte page is cut to its first 160 bytes plus an
  // ellipsis.
  const Case cases[] = {
      {"anthropic keeps only text blocks", "anthropic", jsonAnswer(200, thinkingAndText), "Paris", ""},
      {"anthropic thinking only", "anthropic",
       jsonAnswer(200, {{"content", json::array({{{"type", "thinking"}, {"text", "hmm"}}})}}), "",
       "m answered with empty content"},
      {"reasoning without content", "openai",
       testing::openai::completionResponse({.content = "", .reasoningContent = "Let me think"}),
       std::string(kThinkingOnlyReply), ""},
      {"reasoning key without content", "openai_compat",
       testing::openai::completionResponse({.content = " ", .reasoning = "thinking"}), std::string(kThinkingOnlyReply),
       ""},
      {"no choices", "openai_compat", jsonAnswer(200, {{"choices", json::array()}}), "", "m answered with empty content"},
      {"not JSON", "openai", ScriptedResponse{.status = 200, .body = "Paris"}, "", "m answered with empty content"},
      {"error message of the body", "openai",
       jsonAnswer(401, {{"error", {{"message", "Invalid key"}, {"type", "auth"}}}}), "", "m: HTTP 401 — Invalid key"},
      {"an HTML page is cut", "openai_compat", ScriptedResponse{.status = 500, .body = html}, "",
       "m: HTTP 500 — " + html.substr(0, 160) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes get the same answer, so a row only has to name its provider and not the path
    // that provider uses.
    server->route("POST", "/v1/messages", {c.answer});
    server->route("POST", "/v1/chat/completions", {c.answer});
    ChatProbe p = chat(c.provider);
    if (c.error.empty()) {
      ASSERT_FALSE(p.error) << p.error->text();
      EXPECT_EQ(p.reply, c.reply);
    } else {
      EXPECT_EQ(errorText(p), c.error);
    }
  }
}

TEST_F(ModelProbesTest, ChatRefusesMissingPartsWithoutSending) {
  struct Case {
    std::string provider, key, model, url, error;
  };
  // Several rows lack more than one part, so the expected text also fixes which one is reported.
  // The first four have no URL either but fail for another reason. The last has no key, which a
  // compatible server may lack, and a URL of blanks counts as missing.
  const Case cases[] = {
      {"anthropic", "", "m", "", "no API key"},
      {"openai", "", "m", "", "no API key"},
      {"openai", "k", "", "", "no model id"},
      {"bedrock", "k", "m", "", "unsupported provider \"bedrock\""},
      {"openai_compat", "", "m", "  ", "no server URL"},
  };
  for (const Case& c : cases) {
    ChatProbe p = probeModelChatAt(c.provider, c.key, c.model, c.url, TLSCheck::kVerify);
    EXPECT_EQ(errorText(p), c.error) << c.provider;
  }
  // No request may have arrived from any row: the checks come before the sending.
  EXPECT_EQ(server->requestCount(), 0u);
}

// A probe's failure is printed as it stands, so it must not carry the address it went to.
TEST_F(ModelProbesTest, TransportFailuresNameNoAddressAndASilentServerEndsAtTheTimeOut) {
  // The refusal depends on nothing listening on this port when the two probes dial it.
  const int closed = testing::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/v1";
  ChatProbe refused = probeModelChatAt("openai_compat", "k", "m", url, TLSCheck::kVerify);
  ASSERT_TRUE(refused.error);
  // The dialled host and port do appear in the text. What has to stay out is the URL with its
  // scheme and path, which is what the searches further down look for.
  EXPECT_EQ(refused.error->text(), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
  // The typed detail has to survive next to the text, since callers recognise a transport failure
  // by its type and not by its wording.
  EXPECT_NE(errorAs<http::TransportError>(*refused.error), nullptr);
  auto models = testCompatModels(url, "k", TLSCheck::kVerify);
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().text().find(url), std::string::npos) << models.error().text();

  // The limits are set through a free function and so reach beyond this fixture. At 300 ms each,
  // the two probes against the silent server cost the test well under a second or so.
  setProbeTimeoutsForTesting(ProbeTimeouts{.keyTest = 300ms, .chat = 300ms, .modelList = 300ms, .tools = 300ms});
  // The wildcards cover any method and any path below /v1/, so the chat probe and the tool probe
  // both run into their time limit.
  server->route("*", "/v1/*", {ScriptedResponse{.holdHead = true}});
  ChatProbe silent = chat("openai_compat");
  Status tools = probeCompatTools("k", "m", compatBase(), TLSCheck::kVerify);
  // The normal limits come back before the first ASSERT that follows, because a failed ASSERT
  // leaves the function and would pass the short limits on to later tests.
  setProbeTimeoutsForTesting(std::nullopt);
  ASSERT_TRUE(silent.error);
  const auto* detail = errorAs<http::TransportError>(*silent.error);
  ASSERT_NE(detail, nullptr) << silent.error->text();
  EXPECT_TRUE(detail->timeout);
  EXPECT_EQ(silent.error->text().find(compatBase()), std::string::npos) << silent.error->text();
  ASSERT_FALSE(tools);
  EXPECT_NE(errorAs<http::TransportError>(tools.error()), nullptr);
}

TEST_F(ModelProbesTest, ModelListAtTheBaseWithoutTheChatPath) {
  // The third entry has no id and is skipped. The other two keep the server's order, "b" before
  // "a", so the list is not sorted.
  testing::openai::serveModels(*server, json::array({{{"id", "b"}}, {{"id", "a"}}, {{"object", "model"}}}));
  // Users may paste the base with a trailing slash, with the full chat path or with blanks around
  // it. Each form is reduced to the same base before "/models" is appended, so "
  // .../v1/chat/completions " still asks for /v1/models.
  for (const std::string& given : {compatBase(), compatBase() + "/", compatBase() + "/chat/completions/",
                                   "  " + compatBase() + "/chat/completions "}) {
    server->clearRequests();
    auto ids = testCompatModels(given, "sk", TLSCheck::kVerify);
    ASSERT_TRUE(ids) << given << ": " << ids.error().text();
    EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a"})) << given;
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /v1/models") << given;
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk");
  }
  server->clearRequests();
  ASSERT_TRUE(testCompatModels(compatBase(), "", TLSCheck::kVerify));
  EXPECT_EQ(server->requests()[0].header("Authorization"), "");

  server->route("GET", "/v1/models", {ScriptedResponse{.status = 200, .body = "not json"}});
  auto undecodable = testCompatModels(compatBase(), "", TLSCheck::kVerify);
  ASSERT_TRUE(undecodable);
  // An undecodable 200 answer is a success with no ids, so an empty list does not prove that the
  // server has no models.
  EXPECT_TRUE(undecodable->empty());

  server->route("GET", "/v1/models", {jsonAnswer(404, {{"error", {{"message", "no such route"}}}})});
  auto missing = testCompatModels(compatBase() + "/", "", TLSCheck::kVerify);
  ASSERT_FALSE(missing);
  // The base was given with a trailing slash, and the message shows a single slash before
  // "models". Unlike the transport failures, an HTTP failure of the list does name the URL it
  // asked.
  EXPECT_EQ(missing.error().text(), "HTTP 404 from " + compatBase() + "/models — no such route");
  // Trimming the blanks and the slash leaves nothing, which counts as a missing URL.
  EXPECT_EQ(testCompatModels(" / ", "", TLSCheck::kVerify).error().text(), "no server URL");
}

TEST_F(ModelProbesTest, ToolProbeOffersOneNoopTool) {
  // The body is not even JSON, yet the probe passes: a success status alone means the server
  // accepted the tool offer.
  server->route("POST", "/v1/chat/completions", {ScriptedResponse{.status = 200, .body = "whatever"}});
  ASSERT_TRUE(probeCompatTools("sk", "m", compatBase(), TLSCheck::kVerify));
  json body = server->requests()[0].json();
  EXPECT_EQ(body["max_tokens"], 16);
  // Parsed values are compared, so key order and the line break inside the literal do not matter,
  // but an additional field would fail the test.
  EXPECT_EQ(body["tools"], json::parse(R"([{"type":"function","function":{"name":"noop",
      "description":"Does nothing. Never call it.","parameters":{"type":"object","properties":{}}}}])"));
  EXPECT_EQ(server->requests()[0].header("Authorization"), "Bearer sk");

  server->route("POST", "/v1/chat/completions", {jsonAnswer(400, {{"error", {{"message", "tools unsupported"}}}})});
  Status refused = probeCompatTools("", "m", compatBase(), TLSCheck::kVerify);
  ASSERT_FALSE(refused);
  // The chat probe puts the model id in front of such a message; the tool probe does not.
  EXPECT_EQ(refused.error().text(), "HTTP 400 — tools unsupported");
}

TEST_F(ModelProbesTest, ReasoningVerdicts) {
  struct Case {
    std::string name, provider;
    ScriptedResponse answer;
    std::string want, error;
  };
  // "rejected" needs both a 400 or 422 and a body that mentions reasoning in any letter case. The
  // same word in a 500, or a 400 about something else, stays an error. After a success, "model"
  // means that reasoning came back and "accepted" that none was seen, which includes an answer
  // that cannot be decoded.
  const Case cases[] = {
      {"refusal naming the setting", "openai_compat",
       jsonAnswer(400, {{"error", {{"message", "Unknown field Reasoning_Effort"}}}}), "rejected", ""},
      {"422 naming it", "openai", ScriptedResponse{.status = 422, .body = "reasoning not supported"}, "rejected", ""},
      {"an unrelated 400", "openai_compat", jsonAnswer(400, {{"error", {{"message", "bad model"}}}}), "",
       "HTTP 400 — bad model"},
      {"a 500 naming it", "openai", ScriptedResponse{.status = 500, .body = "reasoning broke"}, "",
       "HTTP 500 — reasoning broke"},
      {"answer with reasoning", "openai_compat",
       testing::openai::completionResponse({.content = "Paris", .reasoningContent = "thought"}), "model", ""},
      {"plain answer", "openai", testing::openai::completionResponse({.content = "Paris"}), "accepted", ""},
      {"undecodable answer", "openai_compat", ScriptedResponse{.status = 200, .body = "?"}, "accepted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearRequests();
    server->route("POST", "/v1/chat/completions", {c.answer});
    auto got = probeReasoning(c.provider, "k", "m", compatBase(), TLSCheck::kVerify);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
    // This runs for failing rows too, since the request has to be the same whatever the server
    // answers.
    json body = server->requests()[0].json();
    EXPECT_EQ(body["reasoning_effort"], "low");
    EXPECT_EQ(body[c.provider == "openai" ? "max_completion_tokens" : "max_tokens"], 256);
  }
  server->clearRequests();
  // Anthropic gets its verdict without any request, so the empty URL does not matter there.
  EXPECT_EQ(probeReasoning("anthropic", "k", "m", "", TLSCheck::kVerify).value(), "model");
  EXPECT_EQ(probeReasoning("openai_compat", "k", "m", " ", TLSCheck::kVerify).error().text(), "no server URL");
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(ModelProbesTest, ProbesOfPlimboCarryItsMetadata) {
  env.set("KELTO_PLIMBO_DOMAIN", "plimbo.localhost");
  server->route("POST", "/v1/chat/completions", {testing::openai::completionResponse({.content = "Paris"})});
  testing::openai::serveModels(*server, json::array({{{"id", "m"}}}));
  // This URL and compatBase() reach the same fake server on the same port. Only the host name
  // differs, so the headers can depend on nothing but the host matching the configured domain.
  const std::string plimbo = "http://plimbo.localhost:" + std::to_string(server->port()) + "/v1";
  ASSERT_FALSE(probeModelChatAt("openai_compat", "k", "m", plimbo, TLSCheck::kVerify).error);
  ASSERT_TRUE(testCompatModels(plimbo, "k", TLSCheck::kVerify));
  ASSERT_FALSE(probeModelChatAt("openai_compat", "k", "m", compatBase(), TLSCheck::kVerify).error);
  auto reqs = server->requests();
  // The requests are recorded in sending order: chat, model list, chat at the other host. The
  // workflow header tells the first two apart.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("X-Plimbo-Meta-App"), "kelto");
  EXPECT_EQ(reqs[0].header("X-Plimbo-Meta-Workflow"), "chat");
  EXPECT_FALSE(reqs[0].header("X-Plimbo-Session-Id").empty());
  EXPECT_EQ(reqs[1].header("X-Plimbo-Meta-Workflow"), "catalog");
  EXPECT_EQ(reqs[2].header("X-Plimbo-Meta-App"), "");  // another host gets none
}

TEST(FmtTook, SecondsWithOneDecimal) {
  // 59.96 s rounds up to "60.0s", and 125 s stays in seconds: there is no switch to minutes.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {1234ms, "1.2s"}, {0ms, "0.0s"}, {59960ms, "60.0s"}, {125s, "125.0s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(fmtTook(d), want) << d.count();
}

}  // namespace
}  // namespace kelto

// Connection tests against fake services: the kinds, the refusals, where stored secrets may go,
// when a reasoning verdict is kept, and that a closed request ends its probes.
#include "webui/connection_tests.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "fakes/parlowick_dialect.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeModelServer;
using testing::jsonAnswer;

// Serves as the stored key for the compatible server, for voyage and for parlowick, so one value
// shows whether any of these secrets was sent.
constexpr std::string_view kStoredKey = "sk-stored-0123456789";

std::unique_ptr<FakeModelServer> fakeServer() {
  auto s = FakeModelServer::create();
  // EXPECT instead of ASSERT, because googletest's fatal assertions work only in functions
  // returning void. A failed start yields null, which SetUp turns into a fatal failure.
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// A chat server that answers every chat, tool and reasoning probe with "Paris".
void serveChat(FakeModelServer& s) {
  s.route("POST", "/v1/chat/completions", {testing::openai::completionResponse({.content = "Paris"})});
}

// Uses two fake servers: stored_ is the address in the published configuration, other_ stands for
// one a user types in. Comparing what each receives shows where a stored secret travelled.
class ConnectionTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything can fail, since googletest runs TearDown even after a fatal failure in
    // SetUp and would otherwise publish an empty configuration.
    saved_ = *config();
    stored_ = fakeServer();
    other_ = fakeServer();
    ASSERT_TRUE(stored_ && other_);
    env_.set("KELTO_ANTHROPIC_BASE_URL", stored_->baseURL())
        .set("KELTO_OPENAI_BASE_URL", stored_->baseURL())
        .set("KELTO_TELEGRAM_BASE_URL", stored_->baseURL())
        .unset("KELTO_PLIMBO_DOMAIN");
    Config c = saved_;
    // The handler can write config.json when it keeps a reasoning verdict; the temporary directory
    // keeps that away from real data.
    c.dataDir = dir_.path();
    c.provider = "openai_compat";
    c.anthropicModel = "m";
    c.openaiCompatURL = storedBase();
    c.openaiCompatKey = kStoredKey;
    c.openaiCompatInsecureTLS = false;
    c.reasoningSupport = "";
    // The account keys are empty so that a test without a typed key ends in "no key set" instead
    // of a request.
    c.anthropicKey = "";
    c.openaiKey = "";
    c.voyageKey = kStoredKey;
    c.embedModel = "";
    c.postgresContextMemory = false;
    c.embedURL = stored_->baseURL() + "/v1";
    c.parlowickURL = stored_->baseURL();
    c.parlowickBotToken = kStoredKey;
    c.telegramToken = "";
    publishConfig(c);
  }
  void TearDown() override { publishConfig(saved_); }

  std::string storedBase() const { return stored_->baseURL() + "/v1"; }
  std::string otherBase() const { return other_->baseURL() + "/v1"; }

  // Returns the status unchecked, for refusals and wrong methods; answer() below insists on 200.
  static std::pair<int, json> post(const std::string& body, std::string method = "POST") {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest(std::move(method), "/ui/api/test", body);
    uiHandleTest(w, r);
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }
  static json answer(const json& body) {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("POST", "/ui/api/test", body.dump());
    uiHandleTest(w, r);
    EXPECT_EQ(w.status(), 200) << body.dump();
    // Parsed a second time as ordered_json, because nlohmann::json sorts its keys and would hide
    // which one came first.
    const auto ordered = nlohmann::ordered_json::parse(w.body(), nullptr, false);
    EXPECT_TRUE(ordered.is_object() && ordered.begin().key() == "ok")
        << "the answer starts with ok: " << w.body();
    return json::parse(w.body(), nullptr, false);
  }

  Config saved_;
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::unique_ptr<FakeModelServer> stored_, other_;
};

// A refused test is still a 200 with ok false and an error text; only a wrong HTTP method changes
// the status.
TEST_F(ConnectionTestsTest, RefusalsAndKindNames) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A body over the limit is reported like one that is not JSON. The "KIND" case gets as far as
  // "no key set", which shows that the member was recognised.
  const Case cases[] = {
      {R"({"kind":"Anthropic"})", "unknown kind"},  // kinds compare exactly
      {"not json", "unknown kind"},
      {R"({"kind":"openai","pad":")" + std::string(70000, 'x') + "\"}", "unknown kind"},  // over the limit
      {R"({"KIND":"openai"})", "no key set"},  // member names fold case
      {R"({"kind":"openai","key":""})", "no key set"},
      {R"({"kind":"dictation","provider":"x","key":"k"})", "pick a provider first"},
  };
  for (const Case& c : cases) {
    auto [status, out] = post(c.body);
    EXPECT_EQ(status, 200) << c.body.substr(0, 40);
    EXPECT_EQ(out, (json{{"ok", false}, {"error", c.error}})) << c.body.substr(0, 40);
  }
  for (const char* method : {"GET", "PUT"}) {
    auto [status, out] = post(R"({"kind":"openai","key":"k"})", method);
    EXPECT_EQ(status, 405) << method;
    EXPECT_EQ(out, (json{{"error", "POST required"}})) << method;
  }
  EXPECT_EQ(stored_->requestCount(), 0u) << "no refused test reaches a service";
}

TEST_F(ConnectionTestsTest, AccountKeysListModelsThenProbeTheModel) {
  stored_->route("GET", "/v1/models",
                 {jsonAnswer(200, {{"data", {{{"id", "gpt-b"}}, {{"id", "gpt-a"}}, {{"id", "dall-e"}}}}})});
  stored_->route("POST", "/v1/messages",
                 {testing::anthropic::messageResponse(testing::anthropic::messageJSON("Paris"))});
  serveChat(*stored_);

  // The same list is treated differently by kind: anthropic returns it as the server sent it,
  // while openai sorts it and leaves out "dall-e".
  json out = answer({{"kind", "anthropic"}, {"key", "sk-ant"}});
  EXPECT_EQ(out, (json{{"ok", true}, {"models", {"gpt-b", "gpt-a", "dall-e"}}}));
  EXPECT_EQ(stored_->requests().size(), 1u) << "without a model only the list is read";

  out = answer({{"kind", "openai"}, {"key", "sk-o"}, {"model", "gpt-a"}});
  EXPECT_EQ(out["models"], json({"gpt-a", "gpt-b"}));
  EXPECT_EQ(out["model_found"], true);
  EXPECT_EQ(out["answer"], "Paris");
  EXPECT_TRUE(out["took_ms"].is_number_integer());
  EXPECT_EQ(out["reasoning"], "accepted");
  // The probe did find reasoning accepted, but the configured provider is openai_compat, so the
  // verdict must not be written to the configuration.
  EXPECT_EQ(config()->reasoningSupport, "") << "openai is not the configured engine";

  // Replaces the chat route with a 500 while the model list still works. "gpt-x" is not in that
  // list, so model_found is false, and without a chat answer there is no reasoning verdict.
  stored_->route("POST", "/v1/chat/completions", {jsonAnswer(500, {{"error", {{"message", "down"}}}})});
  out = answer({{"kind", "openai"}, {"key", "sk-o"}, {"model", "gpt-x"}});
  EXPECT_EQ(out["ok"], true) << "a good key stays good when its chat fails";
  EXPECT_EQ(out["model_found"], false);
  EXPECT_NE(out.value("chat_error", ""), "");
  EXPECT_FALSE(out.contains("reasoning"));
}

// A stored secret goes only to the stored address; another host is tried without it.
TEST_F(ConnectionTestsTest, StoredSecretsStayWithTheirAddress) {
  serveChat(*stored_);
  serveChat(*other_);
  // No key is typed and the address is not the stored one, so the probes go out without an
  // Authorization header and still succeed.
  json out = answer({{"kind", "openai_compat"}, {"url", otherBase()}, {"model", "m"}});
  EXPECT_EQ(out["ok"], true);
  ASSERT_FALSE(other_->requests().empty());
  for (const auto& req : other_->requests()) EXPECT_EQ(req.header("Authorization"), "") << req.path;

  // Four ways to name the stored address: exact, with blanks and a trailing slash, with the chat
  // path appended, and empty for "use the stored one". Each must be recognised, or the stored key
  // would be withheld from its own server.
  for (const std::string& same :
       {storedBase(), " " + storedBase() + "/ ", storedBase() + "/chat/completions", std::string()}) {
    // Without this, requests from the previous spelling would satisfy the checks for this one.
    stored_->clearRequests();
    out = answer({{"kind", "openai_compat"}, {"url", same}, {"model", "m"}});
    EXPECT_EQ(out["ok"], true) << same;
    ASSERT_FALSE(stored_->requests().empty()) << same;
    for (const auto& req : stored_->requests())
      EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(kStoredKey)) << same << " " << req.path;
  }

  other_->clearRequests();
  // These two kinds need a secret, so with a foreign address and none typed they are refused
  // before any request leaves.
  out = answer({{"kind", "voyage"}, {"url", other_->baseURL() + "/v1/"}});
  EXPECT_EQ(out, (json{{"ok", false}, {"error", "no embedding API key"}}));
  out = answer({{"kind", "parlowick"}, {"url", other_->baseURL()}});
  EXPECT_EQ(out, (json{{"ok", false}, {"error", "no bot token set"}}));
  EXPECT_TRUE(other_->requests().empty());

  // A typed secret goes wherever it was typed for.
  other_->route("POST", "/v1/embeddings", testing::embeddings::embeddingsAnswer(3));
  out = answer({{"kind", "voyage"}, {"url", other_->baseURL() + "/v1/"}, {"key", "vk"}});
  // The trailing slash is absorbed when the path is built, dims is the length of the fake's
  // vector, and the model is the default because embedModel is empty.
  EXPECT_EQ(out, (json{{"ok", true},
                       {"dims", 3},
                       {"model", "voyage-3.5"},
                       {"url", other_->baseURL() + "/v1/embeddings"}}));
  EXPECT_EQ(other_->requests().at(0).header("Authorization"), "Bearer vk");
}

// The stored server refuses the reasoning setting and the other accepts it, so the verdict also
// tells which server was asked. It is kept when both address and model match the configuration;
// each of the first two cases misses one of them.
TEST_F(ConnectionTestsTest, ReasoningIsKeptOnlyForTheConfiguredEngineAndModel) {
  stored_->route("POST", "/v1/chat/completions",
                 testing::openai::refuseReasoningEffort(
                     400, testing::sequence({testing::openai::completionResponse({.content = "Paris"})})));
  serveChat(*other_);
  struct Case {
    std::string url, model, seen;
    bool kept;
  };
  const Case cases[] = {
      {"", "other", "rejected", false},       // another model of the stored server
      {otherBase(), "m", "accepted", false},  // the configured model on another server
      {"", "m", "rejected", true},
  };
  for (const Case& c : cases) {
    // Starts each case from "model", which is neither possible verdict here, so an untouched
    // setting can be told from a rewritten one.
    publishConfig([&] {
      Config cfg = *config();
      cfg.reasoningSupport = "model";
      return cfg;
    }());
    json out = answer({{"kind", "openai_compat"}, {"url", c.url}, {"model", c.model}});
    EXPECT_EQ(out["reasoning"], c.seen) << c.url << " " << c.model;
    EXPECT_EQ(config()->reasoningSupport, c.kept ? c.seen : "model") << c.url << " " << c.model;
  }
  // Reads the file back, as a verdict held just in memory would be lost on restart.
  const json file = json::parse(testing::readTestFile(dir_.file("config.json")), nullptr, false);
  EXPECT_EQ(file.value("reasoning_support", ""), "rejected") << "the kept verdict is saved";
}

TEST_F(ConnectionTestsTest, CompatServerWithoutModelListAndTheBots) {
  serveChat(*other_);
  // other_ has a chat route but no model list. That must not fail the test: a note takes the place
  // of models and model_found, and the chat and tool probes still run.
  json out = answer({{"kind", "openai_compat"}, {"url", otherBase()}, {"model", "m"}});
  EXPECT_EQ(out["ok"], true);
  EXPECT_NE(out.value("models_note", ""), "");
  EXPECT_FALSE(out.contains("model_found"));
  EXPECT_FALSE(out.contains("models"));
  EXPECT_EQ(out["question"], "What is the capital of France? Answer with the city name only.");
  EXPECT_EQ(out["answer"], "Paris");
  EXPECT_EQ(out["tools_ok"], true);

  stored_->route("GET", testing::telegram::methodPath("T1", "getMe"),
                 {testing::telegram::getMeAnswer("kelto_test_bot")});
  EXPECT_EQ(answer({{"kind", "telegram"}, {"token", "T1"}}),
            (json{{"ok", true}, {"username", "kelto_test_bot"}}));

  stored_->route("GET", "/api/v4/users/me", {testing::parlowick::usersMeAnswer("pw_bot")});
  // Neither address nor token is given, so both come from the configuration and the stored token
  // may be sent.
  EXPECT_EQ(answer({{"kind", "parlowick"}}), (json{{"ok", true}, {"username", "pw_bot"}}));
  EXPECT_EQ(stored_->requests("GET", "/api/v4/users/me").at(0).header("Authorization"),
            "Bearer " + std::string(kStoredKey));
}

TEST_F(ConnectionTestsTest, AClosedRequestEndsItsProbes) {
  // The server takes the request but holds back the response head, so the probe can end only by
  // cancellation or its own timeout.
  stored_->route("POST", "/v1/chat/completions", {testing::ScriptedResponse{.holdHead = true}});
  testing::RecordingWriter w;
  http::Request r = testing::makeRequest("POST", "/ui/api/test", R"({"kind":"openai_compat","model":"m"})");
  auto tab = withCancel(Context::background());
  r.setContext(tab.ctx);
  // uiHandleTest blocks this thread, so the cancel has to come from another one. It waits until
  // the chat request has arrived, so that a probe in flight is interrupted and not one that has
  // yet to start.
  std::thread closer([&] {
    (void)stored_->waitForRequests("POST", "/v1/chat/completions", 1, 10s);
    tab.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  uiHandleTest(w, r);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the 60-second chat probe did not wait";
  json out = json::parse(w.body(), nullptr, false);
  // The interrupted probe is still answered, as a failed test with an error text.
  EXPECT_EQ(out["ok"], false);
  EXPECT_NE(out.value("error", ""), "");
}

}  // namespace
}  // namespace kelto

// The manager gateway and failover proxy against the fake manager: the gateway request and its
// refusals, the signed failover of both provider clients, unreadable replies, and the key search.
#include "models/manager_gateway.hpp"

#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "core/config.hpp"
#include "core/manager_link.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/anthropic_client.hpp"
#include "models/model_errors.hpp"
#include "models/openai_client.hpp"
#include "models/tests/model_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::userText;
namespace anthropic = testing::anthropic;
namespace manager = testing::manager;
namespace openai = testing::openai;

constexpr const char* kGatewayToken = "gw-secret";

std::string osUser() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

// Runs a key tool; fails the test when it does not succeed.
void run(std::vector<std::string> argv) {
  CommandOptions o;
  o.process.argv = argv;
  o.combinedOutput = true;
  auto r = runCommand(Context::background(), std::move(o));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->status.success()) << argv[0] << ": " << r->combined;
}

// An OpenSSH key made by ssh-keygen at path (with path.pub); returns the raw public key.
std::string makeSSHKey(const std::string& path, const std::string& type, const std::string& passphrase = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  run({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test", "-f", path});
  if (type != "ed25519") return "";
  auto pub = manager::ed25519PublicKeyFromOpenSSH(testing::readTestFile(path + ".pub"));
  EXPECT_TRUE(pub.has_value());
  return pub.value_or("");
}

std::string publicHalf(const std::array<std::uint8_t, 64>& key) {
  return std::string(reinterpret_cast<const char*>(key.data()) + 32, 32);
}

class ManagerGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake_ = std::move(*made);
    home_ = dir_.file("home");
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_);
    env_.set(std::string(kAnthropicBaseURLEnv), fake_->baseURL());
    env_.set(std::string(kOpenAIBaseURLEnv), fake_->baseURL());
    setSSHKeyHomeRootForTesting(dir_.file("system-home"));
    Config cfg;
    cfg.dataDir = dir_.path();
    cfg.anthropicKey = "sk-ant";
    cfg.openaiKey = "sk-openai";
    cfg.managerHost = fake_->baseURL();
    cfg.gatewayToken = kGatewayToken;
    cfg.agentID = 42;
    cfg.maxTokens = 1024;  // no output-limit lookup before the Anthropic request
    publishConfig(cfg);
  }

  void TearDown() override {
    fake_.reset();
    setSSHKeyHomeRootForTesting("");
    publishConfig(Config{});
  }

  std::string homeKey() const { return home_ + "/.ssh/id_ed25519"; }

  std::vector<RecordedRequest> gatewayRequests() const {
    return fake_->requests("POST", manager::kGatewayPath);
  }
  std::vector<RecordedRequest> failoverRequests() const {
    return fake_->requests("POST", manager::kFailoverPath);
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::LogCapture log_;
  FakeClock clock_;
  testing::ModelClockScope clockScope_{clock_};
  std::unique_ptr<FakeModelServer> fake_;
  std::string home_;
};

// ---- the gateway ----

TEST_F(ManagerGatewayTest, GatewayRequestCarriesExactlyThePartsMembers) {
  struct Case {
    std::string name;
    std::string hostSuffix;
    int maxTokens;
    std::string system;
    std::vector<ToolDefinition> tools;
    json expected;
  };
  ToolDefinition shell{"shell", "runs a command", json{{"type", "object"}}};
  std::vector<Case> cases = {
      {"everything", "", 4096, "be brief", {shell}, json::parse(R"({"model":"qwen-3","max_tokens":4096,
         "system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}],
         "messages":[{"role":"user","content":"hello"}],
         "tools":[{"name":"shell","description":"runs a command","input_schema":{"type":"object"}}],
         "stream":false})")},
      {"bare, host with slashes",
       "//",
       0,
       "",
       {},
       json::parse(R"({"model":"qwen-3","messages":[{"role":"user","content":"hello"}],"stream":false})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clearRequests();
    fake_->route(
        "POST", std::string(manager::kGatewayPath),
        manager::requireBearer(kGatewayToken, testing::sequence({manager::gatewayAnswer("hi there")})));
    testing::editConfig([&](Config& cfg) {
      cfg.managerHost = fake_->baseURL() + c.hostSuffix;
      cfg.maxTokens = c.maxTokens;
      cfg.anthropicModel = "qwen-3";
    });
    // The Anthropic client hands a managed model to the gateway, even for a streamed call.
    auto r = callAnthropic(Context::background(), c.system, {userText("hello")}, c.tools, /*stream=*/true);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text, "hi there");

    auto sent = gatewayRequests();
    ASSERT_EQ(sent.size(), 1u) << "one request, on a single '/' before api";
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer gw-secret");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].json(), c.expected);
  }
  EXPECT_FALSE(log_.containing("[model-request] session=\"\" model=\"qwen-3\"").empty())
      << "sent under the request watchdog";
}

TEST_F(ManagerGatewayTest, GatewayRefusals) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string token;
    std::string code;  // a typed refusal with this code; "" for a plain text
    std::string text;
  };
  ScriptedResponse spaced{.status = 500, .body = "  upstream exploded\n\t"};
  std::vector<Case> cases = {
      {"busy targets", manager::gatewayError(429, "targets_busy", "all targets busy"), kGatewayToken,
       "targets_busy", ""},
      {"lost session target", manager::gatewayError(503, "session_target_unavailable", "gone"), kGatewayToken,
       "session_target_unavailable", ""},
      {"other code", manager::gatewayError(500, "upstream_down", "boom"), kGatewayToken, "",
       R"(gateway 500: {"error":{"code":"upstream_down","message":"boom","type":"api_error"},"type":"error"})"},
      {"trimmed body", spaced, kGatewayToken, "", "gateway 500: upstream exploded"},
      {"wrong token", manager::gatewayAnswer("unused"), "other-token", "",
       R"(gateway 401: {"error":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->route("POST", std::string(manager::kGatewayPath),
                 manager::requireBearer(c.token, testing::sequence({c.answer})));
    auto r = callManagedGateway(Context::background(), "qwen-3", "sys", {userText("hi")}, {});
    ASSERT_FALSE(r.has_value());
    const auto* httpErr = errorAs<ModelHTTPError>(r.error());
    if (c.code.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
      EXPECT_EQ(httpErr, nullptr);
      EXPECT_FALSE(isPlimboAffinityError(r.error()));
    } else {
      ASSERT_NE(httpErr, nullptr) << r.error().text();
      EXPECT_EQ(httpErr->code, c.code);
      EXPECT_EQ(httpErr->provider, "Gateway");
      EXPECT_TRUE(isPlimboAffinityError(r.error()));
    }
  }
}

TEST_F(ManagerGatewayTest, UnreadableGatewayRepliesAreErrorsNotAnswers) {
  std::string whole = dumpJSON(anthropic::messageJSON("a complete answer that gets cut"));
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"not JSON", {.body = "<html>hello</html>"}, "gateway response decode: "},
      {"wrong shape", {.body = R"({"content":"text"})"}, "gateway response decode: "},
      {"cut short", {.body = whole, .dropAfterBytes = whole.size() / 2}, "gateway response read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->route("POST", std::string(manager::kGatewayPath), {c.answer});
    auto r = callManagedGateway(Context::background(), "qwen-3", "", {userText("hi")}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
  }
}

TEST_F(ManagerGatewayTest, RefusesWithoutSendingWhenTheGatewayIsOff) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string text;
  };
  std::vector<Case> cases = {
      {"standalone", [](Config& c) { c.standalone = true; },
       "model \"qwen-3\" needs the manager's AI gateway, which is off in standalone mode — pick a "
       "claude-*/gpt-* model or a CLI engine with `" +
           binName() + " config`"},
      {"no token", [](Config& c) { c.gatewayToken.clear(); },
       "managed model \"qwen-3\" needs manager routing, but no gateway token is configured"},
      {"blank host", [](Config& c) { c.managerHost = "  "; },
       "managed model \"qwen-3\" needs manager routing, but manager host is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config saved = *config();
    testing::editConfig(c.edit);
    auto r = callManagedGateway(Context::background(), "qwen-3", "", {userText("hi")}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    publishConfig(saved);
  }
  EXPECT_EQ(fake_->requestCount(), 0u);
}

// ---- failover ----

TEST_F(ManagerGatewayTest, AnthropicRefusalFailsOverThroughTheSignedProxy) {
  std::string pub = makeSSHKey(homeKey(), "ed25519");
  std::string model = testing::uniqueModelName("claude-sonnet");
  testing::editConfig([&](Config& cfg) { cfg.anthropicModel = model; });
  fake_->route("POST", std::string(anthropic::kMessagesPath),
               {anthropic::errorResponse(401, "authentication_error", "invalid x-api-key")});
  fake_->route("POST", std::string(manager::kFailoverPath), manager::failoverAnswer(pub, "from manager"));

  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    auto r = callAnthropic(Context::background(), "sys", {userText("hi")}, {}, stream);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text, "from manager");
  }
  EXPECT_EQ(log_.containing("[failover] anthropic 401 — proxying through Manager").size(), 2u);

  auto refused = fake_->requests("POST", anthropic::kMessagesPath);
  auto sent = failoverRequests();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> nonces;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
    EXPECT_TRUE(sent[i].body.starts_with(R"({"agent_id":42,"ai_request_body":")")) << sent[i].body;
    auto parsed = manager::parseFailoverRequest(sent[i].body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_TRUE(manager::ed25519Verify(pub, parsed->payload, parsed->signature));
    std::string nonce;
    EXPECT_TRUE(RE2::FullMatch(parsed->payload,
                               R"(\{"agent_key":"gw-secret","agent_username":")" + RE2::QuoteMeta(osUser()) +
                                   R"re(","nonce":"([0-9a-f]{32})","provider":"anthropic",)re"
                                   R"re("reason":"anthropic_401","timestamp":[0-9]+\})re",
                               &nonce))
        << parsed->payload;
    nonces.push_back(nonce);
    EXPECT_EQ(parsed->aiRequestBody, refused.at(i).body) << "the refused request goes as sent";
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(ManagerGatewayTest, WithoutAKeyTheProvidersRefusalStays) {
  testing::editConfig([&](Config& cfg) { cfg.anthropicModel = testing::uniqueModelName("claude-sonnet"); });
  fake_->route("POST", std::string(anthropic::kMessagesPath),
               {anthropic::errorResponse(401, "authentication_error", "invalid x-api-key")});
  auto r = callAnthropic(Context::background(), "sys", {userText("hi")}, {}, false);
  ASSERT_FALSE(r.has_value());
  const auto* httpErr = errorAs<ModelHTTPError>(r.error());
  ASSERT_NE(httpErr, nullptr) << r.error().text();
  EXPECT_EQ(httpErr->status, 401);
  EXPECT_EQ(log_.containing("[failover] proxy failed: load ssh key: no ed25519 ssh key found").size(), 1u);
  EXPECT_TRUE(failoverRequests().empty());
}

TEST_F(ManagerGatewayTest, UnreadableFailoverReplyKeepsTheProvidersRefusal) {
  std::string pub = makeSSHKey(homeKey(), "ed25519");
  std::string whole = dumpJSON(anthropic::messageJSON("from manager"));
  struct Reply {
    std::string name;
    ScriptedResponse answer;
  };
  std::vector<Reply> replies = {
      {"cut", {.body = whole, .dropAfterBytes = whole.size() / 2}},
      {"not JSON", {.body = "<html>502 Bad Gateway</html>"}},
  };
  struct Client {
    std::string name;
    std::function<Result<AnthropicResponse>()> call;
  };
  std::string claude = testing::uniqueModelName("claude-sonnet");
  std::string gpt = testing::uniqueModelName("gpt-4o");
  std::vector<Client> clients = {
      {"anthropic",
       [&] {
         testing::editConfig([&](Config& cfg) { cfg.anthropicModel = claude; });
         return callAnthropic(Context::background(), "sys", {userText("hi")}, {}, false);
       }},
      {"openai",
       [&] {
         testing::editConfig([&](Config& cfg) {
           cfg.provider = "openai";
           cfg.anthropicModel = gpt;
         });
         return callOpenAI(Context::background(), gpt, "sys", {userText("hi")}, {}, false, {});
       }},
  };
  fake_->route("POST", std::string(anthropic::kMessagesPath),
               {anthropic::errorResponse(401, "authentication_error", "invalid x-api-key")});
  fake_->route(
      "POST", std::string(openai::kChatPath),
      {openai::errorResponse(401, {.message = "Incorrect API key provided", .code = "invalid_api_key"})});
  for (const auto& reply : replies) {
    for (const auto& client : clients) {
      SCOPED_TRACE(client.name + ", " + reply.name);
      fake_->route("POST", std::string(manager::kFailoverPath),
                   manager::verifyFailover(pub, testing::sequence({reply.answer})));
      size_t before = failoverRequests().size();
      auto r = client.call();
      ASSERT_FALSE(r.has_value());
      const auto* httpErr = errorAs<ModelHTTPError>(r.error());
      ASSERT_NE(httpErr, nullptr) << r.error().text();
      EXPECT_EQ(httpErr->status, 401);
      EXPECT_EQ(failoverRequests().size(), before + 1) << "the proxy was asked";
    }
  }
}

TEST_F(ManagerGatewayTest, FailoverErrors) {
  std::string pub = makeSSHKey(homeKey(), "ed25519");
  fake_->route(
      "POST", std::string(manager::kFailoverPath),
      manager::verifyFailover(pub, testing::sequence({{.status = 403, .body = " agent disabled\n"}})));
  auto refused = proxyAIRequest("openai", "openai_402", "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "manager 403:  agent disabled\n") << "the body as received";

  testing::editConfig([](Config& cfg) { cfg.managerHost = cfg.managerHost + "///"; });
  fake_->route("POST", std::string(manager::kFailoverPath), manager::failoverAnswer(pub, "ok"));
  auto answered = proxyAIRequest("openai", "openai_402", "{}");
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  EXPECT_EQ(parseAnthropicResponse(*answered).value_or(AnthropicResponse{}).content.at(0).text, "ok");

  testing::editConfig([](Config& cfg) { cfg.standalone = true; });
  auto off = proxyAIRequest("openai", "openai_402", "{}");
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(errorIs(off.error(), errStandaloneManager()));
  EXPECT_EQ(failoverRequests().size(), 2u);
}

// ---- the key search ----

class SSHKeySearchTest : public ManagerGatewayTest {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing::TempDir();
    edA_ = makeSSHKey(keys_->file("a"), "ed25519");
    edB_ = makeSSHKey(keys_->file("b"), "ed25519");
    makeSSHKey(keys_->file("locked"), "ed25519", "pass phrase");
    makeSSHKey(keys_->file("rsa"), "rsa");
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", keys_->file("pem")});
    run({"openssl", "pkey", "-in", keys_->file("pem"), "-pubout", "-outform", "DER", "-out",
         keys_->file("pem.der")});
    std::string der = testing::readTestFile(keys_->file("pem.der"));
    pemPub_ = der.substr(der.size() - 32);
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:secret", "-out",
         keys_->file("locked.pem")});
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  static std::string key(std::string_view name) { return testing::readTestFile(keys_->file(name)); }

  void place(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::writeTestFile(path, content);
  }

  static inline testing::TempDir* keys_ = nullptr;
  static inline std::string edA_, edB_, pemPub_;
};

TEST_F(SSHKeySearchTest, FirstUsableEd25519KeyInPathOrder) {
  const std::string userPath = dir_.file("system-home") + "/" + osUser() + "/.ssh/id_ed25519";
  const std::string agentPath = dir_.file("system-home") + "/agent/.ssh/id_ed25519";
  std::string a = key("a");
  std::string huge = a + std::string(1 << 20, '\n');
  struct Case {
    std::string name;
    std::string home, user, agent;  // file contents; "" for no file
    std::string expected;           // the public half found; "" for none
  };
  std::vector<Case> cases = {
      {"OpenSSH at home", a, key("b"), "", edA_},
      {"PEM at home", key("pem"), "", "", pemPub_},
      {"user folder next", "", key("b"), a, edB_},
      {"RSA at home passed over for the agent's", key("rsa"), "", key("b"), edB_},
      {"encrypted OpenSSH passed over", key("locked"), "", a, edA_},
      {"encrypted PEM passed over", key("locked.pem"), key("b"), "", edB_},
      {"truncated passed over", a.substr(0, a.size() / 2), "", key("b"), edB_},
      {"huge passed over", huge, "", "", ""},
      {"public key only", key("a.pub"), "", "", ""},
      {"none", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, content] :
         {std::pair{homeKey(), c.home}, {userPath, c.user}, {agentPath, c.agent}}) {
      std::filesystem::remove(path);
      if (!content.empty()) place(path, content);
    }
    auto found = loadSSHPrivateKey();
    if (c.expected.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().text(), "no ed25519 ssh key found");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(publicHalf(*found), c.expected);
    }
  }
}

}  // namespace
}  // namespace kelto

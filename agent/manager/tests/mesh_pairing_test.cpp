// Pairing by code: what a code may hold, and the redemption at a scripted Mesh server on loopback
// with what the agent saves from its answers.
#include "manager/mesh_pairing.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "manager/manager_services.hpp"
#include "manager/mesh_link.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

// Unpadded base64 of exactly 32 bytes, so 43 characters. The parser cases below use 31 and 33
// bytes to show that the decoded length must match on both sides.
const std::string kPairingToken = base64Encode(std::string(32, 'k'), Base64::kRawURL);

// Encodes any payload without checking it, so a test can wrap a wrong field set, address or token
// in a well-formed code and reach the later checks.
std::string codeFor(const nlohmann::json& payload) {
  return "kelto1." + base64Encode(payload.dump(), Base64::kRawURL);
}

// The text tells which check answered. For example, "kelto1." plus 4090 characters makes 4097 and
// gets the paste text, although the 'A's are legal in the alphabet, so the length is judged before
// decoding. The plain-HTTP cases carry a good token, which leaves the address as their sole fault.
TEST(MeshPairCodeTest, ChecksInOrderWithTheirTexts) {
  const std::string https = "https://mesh.example";
  const std::string paste = "Paste the pairing code from Mesh → Add agent";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", paste},
      {"kelto1", paste},
      {"other1." + base64Encode(R"({"url":"https://mesh.example","token":"x"})", Base64::kRawURL), paste},
      {"kelto1." + std::string(4090, 'A'), paste},
      // Standard alphabet and padding are not the code's encoding.
      {"kelto1.ab+/", "Invalid pairing code"},
      {"kelto1." + base64Encode(nlohmann::json{{"url", https}, {"token", kPairingToken}}.dump(), Base64::kURL) +
           "==",
       "Invalid pairing code"},
      {"kelto1." + base64Encode("[1]", Base64::kRawURL), "Invalid pairing code"},
      {codeFor({{"url", https}, {"token", kPairingToken}, {"x", 1}}), "Invalid pairing code"},
      {"kelto1." +
           base64Encode(nlohmann::json{{"url", https}, {"token", kPairingToken}}.dump() + " {}", Base64::kRawURL),
       "Invalid pairing code"},
      {codeFor({{"url", "https://u:p@mesh.example"}, {"token", kPairingToken}}), "Invalid Mesh address"},
      {codeFor({{"url", "https://mesh.example/?q=1"}, {"token", kPairingToken}}), "Invalid Mesh address"},
      {codeFor({{"url", "not a url"}, {"token", kPairingToken}}), "Invalid Mesh address"},
      {codeFor({{"url", "http://mesh.example"}, {"token", kPairingToken}}), "Pairing requires HTTPS"},
      {codeFor({{"url", "http://localhost.example"}, {"token", kPairingToken}}), "Pairing requires HTTPS"},
      {codeFor({{"url", https}, {"token", base64Encode(std::string(31, 'k'), Base64::kRawURL)}}),
       "Invalid pairing code"},
      {codeFor({{"url", https}, {"token", base64Encode(std::string(33, 'k'), Base64::kRawURL)}}),
       "Invalid pairing code"},
  };
  for (const auto& [code, want] : cases) {
    const auto r = parseMeshPairCode(code);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().text(), want) << code;
  }
  // Plain HTTP passes for the loopback names alone, and the host is compared whole:
  // "localhost.example" is refused above while "localhost:8080" passes here. The address comes
  // back as written, with its path and trailing slash.
  for (const std::string url :
       {"https://mesh.example/base/", "http://localhost:8080", "http://127.0.0.1:9"}) {
    const auto ok = parseMeshPairCode(codeFor({{"url", url}, {"token", kPairingToken}}));
    ASSERT_TRUE(ok) << url << ": " << ok.error().text();
    EXPECT_EQ(ok->url, url);
    EXPECT_EQ(ok->token, kPairingToken);
  }
}

// The ID depends on both the key and the token and on nothing that varies between calls. A retry
// with the same code therefore presents the same client ID, while another key or another code
// gives a different one.
TEST(MeshPairCodeTest, ClientIDsAreStablePerCodeAndKey) {
  const std::string id = meshPairClientID("key", kPairingToken);
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(id, meshPairClientID("key", kPairingToken));
  EXPECT_NE(id, meshPairClientID("key2", kPairingToken));
  EXPECT_NE(id, meshPairClientID("key", base64Encode(std::string(32, 'j'), Base64::kRawURL)));
}

// Runs the real pairing handler against a scripted server on loopback, with the agent's published
// config swapped for one that has no connections and no pairing key.
class MeshPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s) << s.error().text();
    fake = std::move(*s);
    // Copied before anything is changed, because TearDown publishes this copy again for the tests
    // that follow.
    saved = *config();
    Config c = saved;
    // Pairing writes config.json under the data directory, so it must point at the temporary one
    // before the first request.
    c.dataDir = dir.path();
    c.meshServers = {};
    // An empty key makes the first pairing attempt create one, which the tests then look for in
    // the config.
    c.meshPairingKey = "";
    publishConfig(c);
  }
  void TearDown() override {
    // Drops the connections that pairing handed to the manager before the earlier config returns,
    // so no link to a test's broker address outlives the test.
    meshManager()->Configure({});
    publishConfig(saved);
  }

  nlohmann::json answer(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json j = {
        {"id", "mesh-local"}, {"url", "ws://127.0.0.1:4222/"}, {"workspace_id", "w1"},  {"agent_id", "a1"},
        {"username", "a1"},   {"password", "broker-pw"},       {"permission", "manage"}};
    j.update(extra);
    return j;
  }
  void serve(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The handler captures by value since it runs after serve has returned and its arguments are
    // gone. A later serve call in the same test takes over the path.
    fake->route("POST", "/api/v1/pairings/redeem", [=](const RecordedRequest&) {
      return ScriptedResponse{.status = status, .headers = headers, .body = body};
    });
  }
  // Sends one pairing request and returns its status and parsed body, or a null value when the
  // body is not JSON. The blanks and the newline around the code make each call depend on the
  // handler trimming it.
  std::pair<int, nlohmann::json> pair(std::string permission = "read_only") {
    RecordingWriter w;
    const std::string code = codeFor({{"url", fake->baseURL() + "/"}, {"token", kPairingToken}});
    auto r = makeRequest("POST", "/ui/api/mesh/pair",
                         nlohmann::json{{"code", "  " + code + "\n"}, {"permission", permission}}.dump());
    handleMeshPair(w, r);
    auto j = parseJSON(w.body());
    return {w.status(), j ? *j : nlohmann::json()};
  }

  std::unique_ptr<FakeModelServer> fake;
  Config saved;
  TempDir dir;
};

// The answer offers a project, a disabled state and "manage", yet the saved entry has no project,
// is enabled and is "read_only". The local request decides the permission, and a project grant has
// to be given on the agent itself.
TEST_F(MeshPairTest, RedeemsTheTokenAndSavesTheServerWithoutAProjectGrant) {
  serve(200, answer({{"sdk_project_id", "p1"}, {"enabled", false}}).dump());
  const auto [status, body] = pair();
  ASSERT_EQ(status, 200) << body;
  const auto seen = fake->requests("POST", "/api/v1/pairings/redeem");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Kelto-Agent/Mesh-Pairing");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  const auto sent = parseJSON(seen[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("token"), kPairingToken);
  const std::string clientID = sent->at("client_id");
  EXPECT_EQ(clientID.size(), 43u);

  // Keeps this config after later pairings publish new ones, so the key can be compared across
  // them further down.
  const auto cfg = config();
  ASSERT_EQ(cfg->meshServers.size(), 1u);
  EXPECT_EQ(cfg->meshServers[0].sdkProjectID, "");
  EXPECT_EQ(cfg->meshServers[0].permission, "read_only");
  EXPECT_TRUE(cfg->meshServers[0].enabled);
  EXPECT_EQ(cfg->meshPairingKey.size(), 43u);
  // Recomputing the ID from the saved key shows that the key on record is the one the request was
  // made with, not one generated afterwards.
  EXPECT_EQ(meshPairClientID(cfg->meshPairingKey, kPairingToken), clientID);
  const std::string file = readTestFile(dir.file("config.json"));
  EXPECT_NE(file.find("mesh_pairing_key"), std::string::npos);
  // The reply lists the connections, and its first entry must not hand the broker password back to
  // the browser.
  EXPECT_FALSE(body[0].contains("password"));
  EXPECT_FALSE(body[0].contains("sdk_project_id"));

  // The same server again replaces the entry under the same key; another agent id is refused.
  serve(200, answer({{"username", "a1b"}}).dump());
  EXPECT_EQ(pair("manage").first, 200);
  EXPECT_EQ(config()->meshServers.at(0).username, "a1b");
  EXPECT_EQ(config()->meshPairingKey, cfg->meshPairingKey);
  serve(200, answer({{"agent_id", "a2"}}).dump());
  // The connection ID is still "mesh-local", but the agent ID changed from a1 to a2. This counts
  // as another connection, so the entry is kept and the answer is 409 instead of a replacement.
  const auto [conflict, conflictBody] = pair();
  EXPECT_EQ(conflict, 409);
  EXPECT_EQ(conflictBody["error"], "A different connection already uses this ID");
}

TEST_F(MeshPairTest, ServerAnswersThatSaveNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  const std::string invalidCode =
      "Pairing code is invalid, expired or already used. Create a new code in Mesh";
  const std::vector<Case> cases = {
      {"not ready", 503, "{}", {}, "Mesh is not ready. Retry shortly with the same code"},
      {"busy", 429, "{}", {}, "Mesh is not ready. Retry shortly with the same code"},
      {"used", 404, "{}", {}, invalidCode},
      {"gone", 410, "{}", {}, invalidCode},
      {"redirect",
       302,
       "",
       {{"Location", "http://127.0.0.1:1/x"}},
       "Could not reach Mesh. Check the address and retry with the same code"},
      {"too big", 200, std::string(16385, ' '), {}, "Invalid pairing response"},
      {"extra key", 200, answer({{"extra", 1}}).dump(), {}, "Invalid pairing response"},
      {"no password", 200, answer({{"password", ""}}).dump(), {}, "Mesh returned an invalid connection"},
      {"other host",
       200,
       answer({{"url", "wss://127.0.0.1.evil.example/"}}).dump(),
       {},
       "Broker address does not belong to this Mesh server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.status, c.body, c.headers);
    const auto [status, body] = pair();
    // The browser gets 400 whatever the Mesh server answered, be it 503, 302 or a malformed 200.
    // The error text carries the difference.
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, (nlohmann::json{{"error", c.error}}));
  }
  // Checked once after all cases, because a connection saved by any of them would still be in the
  // list.
  EXPECT_TRUE(config()->meshServers.empty());
  // The key is made at the first attempt and kept.
  EXPECT_EQ(config()->meshPairingKey.size(), 43u);
}

TEST_F(MeshPairTest, RequestsRefusedBeforeRedeeming) {
  serve(200, answer().dump());
  // Like pair, but with the body, headers and method open to the test. Indexing a null value
  // yields null, so a body that is not JSON fails the comparison instead of throwing.
  const auto post = [](std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::string method = "POST") {
    RecordingWriter w;
    auto r = makeRequest(std::move(method), "/mesh/pair", std::move(body), std::move(headers));
    handleMeshPair(w, r);
    return std::pair{w.status(), parseJSON(w.body()).value_or(nlohmann::json())["error"]};
  };
  using P = std::pair<int, nlohmann::json>;
  EXPECT_EQ(post("{}", {}, "GET"), (P{405, "POST only"}));
  // The body is broken JSON as well, so the 403 shows that the origin is judged before the body is
  // read.
  EXPECT_EQ(post("{", {{"Sec-Fetch-Site", "cross-site"}}), (P{403, "Cross-origin change denied"}));
  EXPECT_EQ(post(R"({"code":"x","extra":1})"), (P{400, "Invalid pairing request"}));
  // The code "x" would be refused too. Getting the permission text shows that the permission is
  // checked first, and the next case shows that it may be left out.
  EXPECT_EQ(post(R"({"code":"x","permission":"admin"})"), (P{400, "Choose read only or management access"}));
  EXPECT_EQ(post(R"({"code":"kelto1.a+b"})"), (P{400, "Invalid pairing code"}));

  Config c = *config();
  // Sixteen entries fill the list. The code posted afterwards is valid, so the limit alone causes
  // the refusal.
  for (int i = 0; i < 16; ++i)
    c.meshServers.push_back({.id = "s" + std::to_string(i),
                             .url = "wss://m.example/",
                             .workspaceID = "w",
                             .agentID = "a",
                             .username = "u",
                             .password = "p",
                             .permission = "read_only"});
  publishConfig(c);
  const std::string code = codeFor({{"url", fake->baseURL()}, {"token", kPairingToken}});
  EXPECT_EQ(post(nlohmann::json{{"code", code}}.dump()),
            (P{400, "Remove a Mesh connection before adding another"}));
  // The count covers the whole test. The full list in particular is noticed before redeeming, so
  // the one-time code is not spent on a connection that could not be stored.
  EXPECT_TRUE(fake->requests().empty());
}

}  // namespace
}  // namespace kelto::testing

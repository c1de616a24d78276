// The outward tools over the real agent: send_message and assign_task to a fake peer with the
// manager report, image_generate against the fake OpenAI route, and on a managed agent the
// knowledge, bucket, conversation recall and Vault tools against the fake manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/agent_services_dialect.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using services::eventLine;

// The agent config and the fake manager's routes both take this token, so the tests can expect
// "Bearer gt" on requests to the manager.
const std::string kGateway = "gt";

// One fake plays the peer, the manager and OpenAI.
class ServiceToolsAgentTest : public ToolAgentTest {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    // ASSERT returns from SetUp here, so a fake that did not start leaves the base setup unrun
    // instead of dereferencing an empty pointer.
    ASSERT_TRUE(made.has_value()) << made.error().text();
    svc = std::move(*made);
    ToolAgentTest::SetUp();
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    // Appended to the base environment, so the settings of ToolAgentTest stay in force.
    env.emplace_back("KELTO_OPENAI_BASE_URL", svc->baseURL());
    return env;
  }
  void manager(std::string method, std::string pattern, std::vector<ScriptedResponse> answers) {
    services::managerRoute(*svc, std::move(method), std::move(pattern), kGateway, std::move(answers));
  }
  // The tool's own text of each call of one turn.
  std::vector<std::string> run(const std::string& session, const std::vector<std::pair<std::string, Json>>& calls) {
    std::vector<std::string> out;
    for (const std::string& r : toolTurn(session, calls)) out.push_back(toolText(r));
    // A non-fatal check, because gtest's ASSERT macros need a function that returns void and this
    // one returns the texts.
    EXPECT_EQ(out.size(), calls.size()) << agent->log();
    // Pads missing results with empty strings. A turn that yields two results for four calls then
    // fails the comparisons instead of indexing past the end.
    out.resize(calls.size());
    return out;
  }

  std::unique_ptr<FakeModelServer> svc;
};

// The two peers differ on purpose: Builder has a token but no right to receive tasks, Helper may
// receive tasks but has no token. The expectations on refusals and on the Authorization header
// rest on that difference.
class PeerToolsAgentTest : public ServiceToolsAgentTest {
 protected:
  // Managed: the reports go to the manager, whose host a standalone agent refuses (the fake is
  // the manager, the peers and OpenAI at once).
  bool standalone() const override { return false; }
  Json extraConfig() const override {
    // There is no can_assign_task key here, and assign_task to Builder is expected to be refused,
    // so a missing permission counts as denied.
    const Json builder = {{"name", "Builder"}, {"host", "127.0.0.1"}, {"port", svc->port()}, {"token", "pt"},
                          {"can_message", true}};
    const Json helper = {{"name", "Helper"}, {"host", "127.0.0.1"}, {"port", svc->port()}, {"can_message", true},
                         {"can_assign_task", true}};
    // Two objects in braces become a JSON array here, since nlohmann builds an object only when
    // each element is a pair that starts with a string.
    return {{"allowed_peers", {builder, helper}},
            {"gateway_token", kGateway},
            {"manager_host", svc->baseURL()},
            {"openai_key", "ok-test"}};
  }
};

TEST_F(PeerToolsAgentTest, SendMessageAndAssignTaskReachThePeerAndAreReported) {
  // The stream holds two done events with a delta between them. The tool is expected to answer
  // "second", so the last done wins and the delta text is not added to it.
  svc->route("POST", std::string(services::kPeerChatPath),
             {services::peerStream({eventLine("done", "first"), eventLine("delta", "x"), eventLine("done", "second")},
                                   std::chrono::milliseconds(5))});
  manager("POST", std::string(services::kCommsWebhookPath), {jsonAnswer(200, {{"ok", true}})});
  // " builder " still finds Builder: blanks around the name and its case do not matter. The report
  // checked below carries the configured spelling, not the one typed in the call.
  const auto results = run("webui:peers", {{"send_message", {{"peer", " builder "}, {"message", "hi"}}},
                                           {"assign_task", {{"peer", "Builder"}, {"task", "do x"}}},
                                           {"assign_task", {{"peer", "helper"}, {"task", "do x"}}},
                                           {"send_message", {{"peer", "Helper"}, {"message", "yo"}}}});
  EXPECT_EQ(results[0], "second");
  EXPECT_EQ(results[1], R"(peer "Builder" not authorised for task assignment)");
  EXPECT_EQ(results[2], "second");

  const auto chats = svc->requests("POST", services::kPeerChatPath);
  // Four calls give three chats, because the refused assign_task never reaches the peer. That
  // makes chats[1] the task sent to Helper, although it was the third call.
  ASSERT_EQ(chats.size(), 3u) << agent->log();
  EXPECT_EQ(chats[0].body, R"({"message":"hi"})");
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer pt");
  const std::string task = chats[1].json()["message"];
  // The start and the end are matched separately, which leaves the sender's name between them
  // free.
  EXPECT_THAT(task, StartsWith("📋 TASK\n\ndo x\n\n(Sent by "));
  EXPECT_THAT(task, EndsWith(" via assign_task. Please complete and reply with your result.)"));
  // A peer without a token gets no Authorization header at all, not an empty bearer value.
  EXPECT_FALSE(chats[1].headers.has("Authorization"));

  // The reports are waited for, since they may arrive after the turn has ended. Three are due, one
  // for each send that reached a peer.
  ASSERT_TRUE(svc->waitForRequests("POST", services::kCommsWebhookPath, 3, std::chrono::seconds(8))) << agent->log();
  std::vector<Json> reports;
  for (const auto& r : svc->requests("POST", services::kCommsWebhookPath)) reports.push_back(r.json());
  const Json first = {{"from_name", "Tess"}, {"to_name", "Builder"}, {"to_host", "Builder"}, {"message", "hi"},
                      {"response", "second"}};
  // Looked for anywhere in the list, so the order in which the reports arrive does not matter.
  EXPECT_THAT(reports, ::testing::Contains(first));
  EXPECT_EQ(svc->requests("POST", services::kCommsWebhookPath)[0].header("Authorization"), "Bearer " + kGateway);
}

TEST_F(PeerToolsAgentTest, ImageGenerateAsksTheImageRoute) {
  // The answers are used in order: the first call gets the picture, the second the 400.
  svc->route("POST", std::string(services::kImagePath),
             {services::imageAnswer("https://img/cat.png", "a cat, drawn"), jsonAnswer(400, {{"error", {{"message", "bad"}}}})});
  const auto results = run("webui:img", {{"image_generate", {{"prompt", "a cat"}}}, {"image_generate", {{"prompt", "b"}}}});
  EXPECT_EQ(results[0], "Image generated!\nURL: https://img/cat.png\nRevised prompt: a cat, drawn");
  // The tool passes on the message from the error body, not the status code.
  EXPECT_EQ(results[1], "OpenAI: bad");
  const auto asked = svc->requests("POST", services::kImagePath);
  ASSERT_FALSE(asked.empty());
  // The call gave a prompt and nothing else, so model, n and size are the tool's defaults. The
  // body is compared as text, with its keys in sorted order.
  EXPECT_EQ(asked[0].body, R"({"model":"dall-e-3","n":1,"prompt":"a cat","size":"1024x1024"})");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer ok-test");
}

class ManagedServicesAgentTest : public ServiceToolsAgentTest {
 protected:
  bool standalone() const override { return false; }
  Json extraConfig() const override {
    // The workspace lies in the test's own directory, so files made there stay apart from other
    // runs.
    return {{"gateway_token", kGateway}, {"manager_host", svc->baseURL()}, {"workspace_dir", dir.file("ws")}};
  }
};

TEST_F(ManagedServicesAgentTest, KnowledgeBucketAndRecallGoToTheManager) {
  manager("GET", std::string(services::kKnowledgePath), {jsonAnswer(200, Json::array())});
  // 202 is a success code in HTTP, yet the tool is expected to report it as an API error along
  // with the body.
  manager("POST", std::string(services::kKnowledgePath), {ScriptedResponse{.status = 202, .body = "later"}});
  manager("POST", std::string(services::kBucketPath), {jsonAnswer(201, {{"url", "https://b/f"}})});
  // One match with 3000 characters of content, far more than the 1000 the tool is expected to show
  // before the ellipsis.
  manager("GET", std::string(services::kConversationSearchPath),
          {jsonAnswer(200, Json::array({{{"match", {{"role", "user"}, {"content", std::string(3000, 'm')},
                                                    {"created_at", "t"}}}}}))});
  // The length is given because the first byte is zero, where a plain C string would end. The
  // seven bytes are 0, 1, 2, a space and "bin"; the space also keeps the "b" from being read as
  // part of the hex escape.
  const std::string bytes("\x00\x01\x02 bin", 7);
  std::string b64 = base64Encode(bytes);
  // A line break after the first group of four characters, as in wrapped base64. The upload must
  // still decode to the same seven bytes.
  b64.insert(4, "\r\n");
  const auto results =
      run("webui:kb", {{"knowledge_search", {{"query", "a & b #c"}}},
                       {"knowledge_save", {{"title", "T"}, {"content", "C"}}},
                       {"knowledge_get", {{"slug", "../x"}}},
                       {"bucket_upload", {{"filename", "f.bin"}, {"content", b64}, {"content_base64", true},
                                          {"visibility", " PUBLIC "}}},
                       {"conversation_search", {{"query", "q"}, {"limit", 50}, {"mode", " Text "}}}});
  EXPECT_EQ(results[0], "No knowledge base articles found for: a & b #c");
  EXPECT_EQ(results[1], "knowledge API error 202: later");
  // The slug is refused before a request is made; the check for GETs below the knowledge path
  // confirms it.
  EXPECT_EQ(results[2], R"(invalid slug "../x")");
  EXPECT_EQ(results[3], "{\n  \"url\": \"https://b/f\"\n}");
  EXPECT_THAT(results[4], HasSubstr(">>> user: " + std::string(1000, 'm') + "…\n"));

  const auto searches = svc->requests("GET", services::kKnowledgePath);
  ASSERT_EQ(searches.size(), 1u);
  // The space becomes "+", "&" becomes %26 and "#" becomes %23. Left as they are, "&" would start
  // a new parameter and "#" would cut the query off.
  EXPECT_EQ(searches[0].rawQuery, "q=a+%26+b+%23c");
  EXPECT_EQ(searches[0].header("Authorization"), "Bearer " + kGateway);
  EXPECT_TRUE(svc->requests("GET", std::string(services::kKnowledgePath) + "/*").empty());
  const auto uploads = svc->requests("POST", services::kBucketPath);
  ASSERT_EQ(uploads.size(), 1u);
  auto fields = services::formFields(uploads[0]);
  ASSERT_TRUE(fields) << fields.error().text();
  ASSERT_EQ(fields->size(), 3u);
  // The order of the form parts is fixed too: the two text fields come before the file.
  EXPECT_EQ((*fields)[0].name + "," + (*fields)[1].name + "," + (*fields)[2].name, "filename,visibility,file");
  EXPECT_EQ((*fields)[1].data, "public");
  EXPECT_TRUE((*fields)[2].data == bytes);
  // The limit of 50 is lowered to 10 and " Text " becomes "text". Here at(0) throws if no search
  // arrived, which gtest reports as a failure.
  EXPECT_EQ(svc->requests("GET", services::kConversationSearchPath).at(0).rawQuery, "q=q&limit=10&mode=text");
}

TEST_F(ManagedServicesAgentTest, TheManagedVaultKeepsValuesOutOfTheLog) {
  // The update is refused with 403, after which the tool is expected to create the secret with a
  // POST. The save therefore still reports success.
  manager("PATCH", std::string(services::kVaultPath) + "/*", {ScriptedResponse{.status = 403, .body = "not yours"}});
  manager("POST", std::string(services::kVaultPath), {ScriptedResponse{.status = 201, .body = "{}"}});
  manager("GET", std::string(services::kVaultPath) + "/*", {jsonAnswer(200, {{"value", "vault-value-9"}})});
  const auto results =
      run("webui:vault", {{"vault_save", {{"name", "k"}, {"value", std::string(65001, 'v')}}},
                          {"vault_save", {{"name", "smtp/relay/password"}, {"value", "vault-value-9"}, {"update", true}}},
                          {"vault_get", {{"name", "smtp/relay/password"}}}});
  // The size is checked before anything is sent, so the list of requests below has no entry for
  // this call.
  EXPECT_EQ(results[0], "value too large (max 64KB)");
  EXPECT_EQ(results[1], R"(Secret "smtp/relay/password" saved.)");
  std::vector<std::string> sent;
  // The managed agent also checks in with the same fake.
  for (const auto& r : svc->requests("*", std::string(services::kVaultPath) + "*")) sent.push_back(r.method + " " + r.target);
  // Slashes in the secret's name stay path separators and are not escaped. The order shows the
  // update tried first, then the create, then the read.
  EXPECT_EQ(sent, (std::vector<std::string>{"PATCH /api/agent/vault/smtp/relay/password", "POST /api/agent/vault",
                                            "GET /api/agent/vault/smtp/relay/password"}));
  // The value passed through a save and a read in this turn, and neither may leave it in the
  // agent's log.
  EXPECT_EQ(agent->log().find("vault-value-9"), std::string::npos) << agent->log();
}

}  // namespace
}  // namespace kelto::testing

// The managed Vault tools: VAULT.md first, then the manager's vault routes with their statuses,
// names placed in the path segment by segment, and no value in the log.
#include "tools/vault_tools_managed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace services = testing::services;
using testing::jsonAnswer;
using testing::ScriptedResponse;

TEST(VaultFileValueTest, TheFirstListLineOfTheNameGivesTheTrimmedValue) {
  const std::string file =
      "# Secrets\nsmtp: not a list line\n  - smtp:  one: two  \n- smtp: later\n- empty:\n- other:x\n";
  const struct {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"smtp", "one: two"}, {"empty", ""}, {"other", "x"}, {"missing", std::nullopt}, {"smt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vaultFileValue(file, c.name), c.want) << c.name;
}

class ManagedVaultTest : public testing::ServiceToolTest {
 protected:
  void SetUp() override {
    ServiceToolTest::SetUp();
    configure([this](Config& c) { c.workspaceDir = workspace_.path(); });
  }
  void answer(std::string method, std::string pattern, std::vector<ScriptedResponse> r) {
    services::managerRoute(*fake, std::move(method), std::move(pattern), testing::kGatewayToken, std::move(r));
  }
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : fake->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  testing::TempDir workspace_;
  testing::LogCapture log_;
};

TEST_F(ManagedVaultTest, GetReadsVaultMdBeforeAskingTheManager) {
  testing::writeTestFile(workspace_.file("VAULT.md"), "- local: from-file \n- blank:\n");
  EXPECT_EQ(text(executeManagedVaultGet(R"({"name":"local"})")), "from-file");
  EXPECT_EQ(text(executeManagedVaultGet(R"({"name":"blank"})")), "");
  EXPECT_EQ(fake->requestCount(), 0u);

  answer("GET", std::string(services::kVaultPath) + "/*", {jsonAnswer(200, {{"name", "x"}, {"value", "s3cret-v"}})});
  EXPECT_EQ(text(executeManagedVaultGet(R"({"name":"smtp/relay/pass?word"})")), "s3cret-v");
  EXPECT_EQ(routes().back(), "GET /api/agent/vault/smtp/relay/pass%3Fword");
  EXPECT_EQ(fake->requests().back().header("Authorization"), "Bearer gt");

  const struct {
    ScriptedResponse answer;
    std::string want;
  } cases[] = {
      {jsonAnswer(200, {{"value", ""}}), R"({"value":""})"},
      {ScriptedResponse{.status = 200, .body = "raw"}, "raw"},
      {ScriptedResponse{.status = 404, .body = "none"}, "error: vault API error 404: none"},
  };
  for (const auto& c : cases) {
    answer("GET", std::string(services::kVaultPath) + "/*", {c.answer});
    EXPECT_EQ(text(executeManagedVaultGet(R"({"name":"x"})")), c.want);
  }

  fake->clearRequests();
  EXPECT_EQ(text(executeManagedVaultGet(R"({"name":"a/../b"})")), R"(error: invalid name "a/../b")");
  EXPECT_EQ(text(executeManagedVaultGet(R"({"name":""})")), "error: name is required");
  EXPECT_EQ(fake->requestCount(), 0u);
  EXPECT_THAT(log_.containing("s3cret-v"), IsEmpty());
}

TEST_F(ManagedVaultTest, SaveUpdatesCreatesAndFallsBackToACreate) {
  answer("POST", std::string(services::kVaultPath), {ScriptedResponse{.status = 201, .body = "{}"}});
  EXPECT_EQ(text(executeManagedVaultSave(R"({"name":"api/key","value":"v-123","category":"c"})")),
            R"(Secret "api/key" saved.)");
  EXPECT_EQ(fake->requests().back().body,
            R"({"name":"api/key","value":"v-123","category":"c","secret_type":"","description":""})");

  // An update the agent may not make (403) becomes a create of its own.
  answer("PATCH", std::string(services::kVaultPath) + "/*", {ScriptedResponse{.status = 403, .body = "no"}});
  answer("POST", std::string(services::kVaultPath), {ScriptedResponse{.status = 409, .body = "taken"}});
  EXPECT_EQ(text(executeManagedVaultSave(R"({"name":"smtp/relay/password","value":"v-456","update":true})")),
            R"(error: a secret named "smtp/relay/password" already exists. Pass update=true to overwrite (requires existing access).)");
  const auto sent = routes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], "PATCH /api/agent/vault/smtp/relay/password");
  EXPECT_EQ(sent[2], "POST /api/agent/vault");
  EXPECT_EQ(fake->requests()[1].body, R"({"value":"v-456"})");

  const struct {
    std::string method;
    int status;
    bool update;
    std::string want;
  } cases[] = {
      {"PATCH", 200, true, R"(Secret "k" updated.)"},
      {"PATCH", 500, true, "error: vault update failed (500): body"},
      {"POST", 400, false, "error: vault save failed (400): body"},
  };
  for (const auto& c : cases) {
    const std::string pattern = std::string(services::kVaultPath) + (c.method == "PATCH" ? "/*" : "");
    answer(c.method, pattern, {ScriptedResponse{.status = c.status, .body = "body"}});
    EXPECT_EQ(text(executeManagedVaultSave(json{{"name", "k"}, {"value", "v"}, {"update", c.update}}.dump())), c.want);
  }
  EXPECT_THAT(log_.containing("v-123"), IsEmpty());
  EXPECT_THAT(log_.containing("v-456"), IsEmpty());
}

TEST_F(ManagedVaultTest, SaveRefusalsSendNothing) {
  const struct {
    json input;
    std::string want;
  } cases[] = {
      {{{"name", "k"}, {"value", std::string(65001, 'v')}}, "error: value too large (max 64KB)"},
      {{{"name", "k"}}, "error: value is required"},
      {{{"value", "v"}}, "error: name is required"},
      {{{"name", "./k"}, {"value", "v"}}, R"(error: invalid name "./k")"},
      {{{"name", "k"}, {"value", 5}}, ""},
  };
  for (const auto& c : cases) {
    const std::string got = text(executeManagedVaultSave(c.input.dump()));
    if (c.want.empty()) {
      EXPECT_THAT(got, StartsWith("error: invalid params: "));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(fake->requestCount(), 0u);
  // Exactly at the limit goes out.
  answer("POST", std::string(services::kVaultPath), {ScriptedResponse{.status = 201, .body = ""}});
  EXPECT_EQ(text(executeManagedVaultSave(json{{"name", "k"}, {"value", std::string(65000, 'v')}}.dump())),
            R"(Secret "k" saved.)");
}

}  // namespace
}  // namespace kelto

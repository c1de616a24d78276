// Conversations on the real Gemini CLI and Kimi Code, run as peers against the fake model server
// inside a network namespace of their own: nothing leaves loopback.
#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "blackbox/chat_agent.hpp"
#include "cli/real_cli.hpp"
#include "fakes/gemini_dialect.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;

// Drives two real coding CLIs through the agent, two turns each on one session key, and checks
// that the second turn builds on the first. The fixtures choose a CLI by model name and
// environment; each test writes that CLI's settings into the test home and scripts the fake before
// the first chat, since both must be in place when the CLI starts. Results are read from two
// sides: the agent's "done" frame and the requests the fake recorded. The Gemini test looks for
// the old exchange inside the last request, while the Kimi test looks for a reused session id.
class RealGeminiTest : public RealCLITest {
 protected:
  RealGeminiTest() : RealCLITest("gemini") {}
  // What the CLI asked of the fake, each request's tail, for a failure's message.
  std::string askedOfTheFake() const {
    std::string asked;
    // A body over 1500 bytes loses its front: of 4000 bytes, the last 1500 are kept.
    for (const RecordedRequest& r : fake->requests())
      asked += r.method + " " + r.path + "?" + r.rawQuery + " " +
               (r.body.size() > 1500 ? r.body.substr(r.body.size() - 1500) : r.body) + "\n";
    return asked;
  }
  Json extraConfig() const override { return {{"anthropic_model", "gemini-cli"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = cliEnv();
    // The fake's address is read here, so the fake must exist before the environment is asked for.
    env.insert(env.end(), {{"GEMINI_CLI_PATH", kBin + "/gemini"},
                           {"GEMINI_API_KEY", "x"},
                           {"GOOGLE_GEMINI_BASE_URL", fake->baseURL()},
                           {"GEMINI_CLI_TRUST_WORKSPACE", "true"}});
    return env;
  }
};

TEST_F(RealGeminiTest, SecondTurnCarriesTheFirstExchange) {
  homeFile(".gemini/settings.json", R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})");
  homeFile(".gemini/oauth_creds.json", R"({"refresh_token":"unused"})");
  std::atomic<int> answers = 0;  // the fake answers on its own thread
  // The counter gives each reply its own number, so the first turn's text can be told apart from a
  // later reply when the last request is searched for it.
  gemini::serveGeminiPeer(*fake, [&answers](const RecordedRequest&) {
    return gemini::PeerReply{.text = "Real Gemini says hi " + std::to_string(++answers)};
  });
  auto done = ofType(ChatAgentTest::frames(chat("say hi", "webui:real-gemini")), "done");
  ASSERT_EQ(done.size(), 1u) << agent->log() << askedOfTheFake();
  EXPECT_THAT(done[0].value("content", ""), HasSubstr("Real Gemini says hi")) << agent->log();
  EXPECT_EQ(done[0].value("status", ""), "");
  // Copied now because the second turn overwrites done.
  const std::string firstAnswer = done[0].value("content", "");

  done = ofType(ChatAgentTest::frames(chat("and then", "webui:real-gemini")), "done");
  ASSERT_EQ(done.size(), 1u) << agent->log() << askedOfTheFake();
  EXPECT_THAT(done[0].value("content", ""), HasSubstr("Real Gemini says hi")) << agent->log();
  EXPECT_EQ(done[0].value("status", ""), "");
  // Each run of the CLI is new: the agent hands it the conversation so far with the new message.
  std::string last;
  // There is no break, so the last streaming request wins; requests to other paths are passed
  // over.
  for (const RecordedRequest& r : fake->requests())
    if (r.path.ends_with(":streamGenerateContent")) last = r.body;
  EXPECT_THAT(last, HasSubstr("say hi"));
  EXPECT_THAT(last, HasSubstr(firstAnswer));
  EXPECT_THAT(last, HasSubstr("and then"));
}

class RealKimiTest : public RealCLITest {
 protected:
  RealKimiTest() : RealCLITest("kimi") {}
  Json extraConfig() const override { return {{"anthropic_model", "kimi-code/fake"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = cliEnv();
    env.emplace_back("KIMI_CLI_PATH", kBin + "/kimi");
    return env;
  }
};

TEST_F(RealKimiTest, TurnsAnswerAndTheSecondResumesTheAnnouncedSession) {
  // The model key equals the fixture's anthropic_model, and the provider's type and /v1 address
  // lead the CLI to the chat route scripted below.
  homeFile(".kimi-code/config.toml",
           "default_model = \"kimi-code/fake\"\n[providers.fakekimi]\ntype = \"openai\"\n"
           "base_url = \"" +
               fake->baseURL() +
               "/v1\"\napi_key = \"x\"\n"
               "[models.\"kimi-code/fake\"]\nprovider = \"fakekimi\"\nmodel = \"fake\"\n"
               "max_context_size = 128000\n");
  std::filesystem::create_directories(home() + "/.kimi-code/credentials");
  fake->route("POST", std::string(openai::kChatPath),
              [](const RecordedRequest&) { return answer("Real Kimi says hi"); });

  auto done = ofType(ChatAgentTest::frames(chat("say hi", "webui:real-kimi")), "done");
  ASSERT_EQ(done.size(), 1u) << agent->log();
  EXPECT_THAT(done[0].value("content", ""), HasSubstr("Real Kimi says hi")) << agent->log();
  EXPECT_EQ(done[0].value("status", ""), "");
  const std::string first =
      sql("SELECT value FROM settings WHERE key='cli-session:kimi-cli:webui:real-kimi'");
  // Parsing without exceptions turns an empty or broken row into a value that is no object, so the
  // next assertion can print the row and the log.
  const Json record = Json::parse(first, nullptr, false);
  ASSERT_TRUE(record.is_object()) << first << agent->log();
  const std::string id = record.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(record.value("prompt_version", 0), 1);

  done = ofType(ChatAgentTest::frames(chat("and then", "webui:real-kimi")), "done");
  ASSERT_EQ(done.size(), 1u) << agent->log();
  EXPECT_EQ(done[0].value("status", ""), "");
  EXPECT_TRUE(agent->waitForLog("[kimi-cli] session id " + id, std::chrono::seconds(5)));
  // A different id stored under the same key would mean the second turn had opened a new session.
  EXPECT_EQ(Json::parse(sql("SELECT value FROM settings WHERE key='cli-session:kimi-cli:webui:real-kimi'"))
                .value("id", ""),
            id);
  // Resumed with -S: the CLI's last request carries the new message alone, not the flattened history.
  const std::string last = chatRequests().back().body;
  // Both checks are needed: the new message must be there, and the heading of a flattened history
  // must not.
  EXPECT_THAT(last, HasSubstr("and then"));
  EXPECT_THAT(last, ::testing::Not(HasSubstr("# Conversation so far")));
}

}  // namespace
}  // namespace kelto::testing

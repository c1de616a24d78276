// The agent's secret files, refused to the file tools however a path reaches them, and the secret
// values the output redaction reads from them.
#include "tools/internal/agent_secrets.hpp"

#include <filesystem>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "ops/mfa.hpp"
#include "support/temp_dir.hpp"
#include "tools/agentic_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/internal/file_reading.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// Runs the file tools against a data folder in a temporary directory and checks that secret files
// are refused, skipped by search, and turned into values for redaction. SetUp publishes a copy of
// the config with dataDir moved there, so the paths the tests ask for all fall inside the folder.
// The tests then create the files themselves, since some of them depend on a key not existing yet.
// TearDown publishes the saved config again, because the published one is shared by the whole
// process.
class AgentSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.dataDir = dir_.file("data");
    publishConfig(c);
    fs::create_directories(c.dataDir);
  }
  void TearDown() override { publishConfig(saved_); }

  // A failed ASSERT leaves just this helper, not the test that called it; a caller that must stop
  // wraps the call in ASSERT_NO_FATAL_FAILURE.
  static void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(atomicWriteFile(path, bytes, 0600));
  }

  Config saved_;
  testing::TempDir dir_;
  const Context bg_ = Context::background();
};

TEST_F(AgentSecretsTest, EverySecretFileIsRefusedHoweverItIsReached) {
  const std::string data = config()->dataDir;
  const std::vector<std::string> paths = agentSecretPaths();
  // Contains lets the list hold further paths; the loop below goes through whatever it returns.
  for (const char* name : {"two-factor.key", "agent-lock.key", "execution-history.key", "tls/key.pem",
                           "webui_sessions.json", "database.env", ".database-migration-request.json",
                           "git-cred/authorization"}) {
    EXPECT_THAT(paths, Contains(data + "/" + name));
  }
  fs::create_directories(dir_.file("elsewhere"));
  int n = 0;
  for (const std::string& secret : paths) {
    SCOPED_TRACE(secret);
    // The content starts with "secret" on purpose: the grep at the end would hit each of these
    // files if it opened them.
    ASSERT_NO_FATAL_FAILURE(put(secret, "secret " + secret));
    const std::string link = dir_.file("elsewhere/link" + std::to_string(n));
    const std::string hard = dir_.file("elsewhere/hard" + std::to_string(n++));
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    // A hard link is a second name of the same file, so resolving its path never leads back to the
    // secret's name; the file itself has to be recognised.
    ASSERT_EQ(::link(secret.c_str(), hard.c_str()), 0);
    // For data/tls/key.pem this is data/tls/../tls/key.pem: other text, same file.
    const std::string roundabout = fs::path(secret).parent_path().string() + "/../" +
                                   fs::path(secret).parent_path().filename().string() + "/" +
                                   fs::path(secret).filename().string();
    for (const std::string& path : {secret, link, hard, roundabout}) {
      // With no effective size limit, and the exact text compared, the refusal cannot be mistaken
      // for another read error.
      auto read = readFileChunks(bg_, path, UINT64_MAX, [](std::string_view) {});
      ASSERT_FALSE(read) << path;
      EXPECT_EQ(read.error().text(), kAgentSecretRefusal);
      auto written = executeFileWrite(dumpJSON(nlohmann::json{{"path", path}, {"content", "x"}}));
      ASSERT_FALSE(written) << path;
      EXPECT_EQ(written.error().text(), kAgentSecretRefusal);
    }
    // The four refused writes must have left the content as it was.
    EXPECT_EQ(*readFile(secret), "secret " + secret);
  }

  // config.json stays readable (its secrets are masked in the output instead), and a search of the
  // data folder passes the secret files over.
  put(data + "/config.json", R"({"agent_name":"secret a"})");
  auto cfg = readToolFile(bg_, data + "/config.json", 1 << 20);
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto found = executeGrep(bg_, dumpJSON(nlohmann::json{{"pattern", "secret"}, {"path", data}}));
  ASSERT_TRUE(found) << found.error().text();
  // One match is config.json alone. The links lie in "elsewhere", outside the searched folder, so
  // they cannot add to the count.
  EXPECT_TRUE(found->starts_with("Found 1 match(es)")) << *found;
  EXPECT_TRUE(found->ends_with("config.json:1: {\"agent_name\":\"secret a\"}")) << *found;
}

TEST_F(AgentSecretsTest, AWriteCannotPlantAKeyThatIsNotThereYet) {
  const std::string key = mfaKeyPath();
  ASSERT_FALSE(fs::exists(key));
  const std::string dangling = dir_.file("dangling");
  // Writing through this link would create the key at its target, though the link itself points to
  // nothing yet.
  ASSERT_EQ(::symlink(key.c_str(), dangling.c_str()), 0);
  fs::create_directories(config()->dataDir + "/sub");
  // Taken while the key does not exist, so the answers below cannot rest on comparing existing
  // files.
  const AgentSecretFiles secrets = AgentSecretFiles::current();
  for (const std::string& path : {key, dangling, config()->dataDir + "/sub/../two-factor.key"}) {
    EXPECT_TRUE(secrets.wouldWrite(path)) << path;
  }
  // Near misses that must stay writable: a longer name, the same name in another folder, and a
  // data file that is not a secret.
  for (const std::string& path : {config()->dataDir + "/two-factor.key.bak", dir_.file("two-factor.key"),
                                  config()->dataDir + "/config.json"}) {
    EXPECT_FALSE(secrets.wouldWrite(path)) << path;
  }
  // Asking wouldWrite must not create anything.
  EXPECT_FALSE(fs::exists(key));
}

TEST_F(AgentSecretsTest, KeyFilesGiveTheirBytesInEveryFormOutputMightShow) {
  EXPECT_TRUE(agentSecretValues().empty());
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  put(mfaKeyPath(), key);
  put(config()->dataDir + "/tls/key.pem", "not a key file");  // masked as a PEM block, not by value
  // 32 bytes do not divide by three, so the padded Base64 form has 44 characters and the unpadded
  // 43; redaction needs both.
  const std::string hex = hexEncode(key);
  const std::vector<std::string> want = {key,
                                         hex,
                                         toUpperASCII(hex),
                                         base64Encode(key, Base64::kStd),
                                         base64Encode(key, Base64::kRawStd),
                                         base64Encode(key, Base64::kRawURL)};
  const std::vector<std::string> got = agentSecretValues();
  for (const std::string& form : want) EXPECT_THAT(got, Contains(form));
  EXPECT_THAT(got, Not(Contains("not a key file")));
  // Longest first matters when values are replaced in turn: the unpadded Base64 form is a prefix
  // of the padded one, and replacing it first would leave a stray "=".
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].size(), got[i].size());
}

}  // namespace
}  // namespace kelto

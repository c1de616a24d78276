// The sealed profile store: key, envelope checks, listing limit, delete guard and slot paths.
#include "cli_engines/cli_profiles.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::readTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::writeTestFile;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class CLIProfilesTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    env_.set("HOME", dir_.file("home"));
    for (const char* v : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "KIMI_CODE_HOME"}) env_.unset(v);
    ASSERT_TRUE(makeDirs(dir_.file("home"), 0700));
  }
  const LocalCLISpec& spec(std::string_view id) { return *findLocalCLISpec(id); }
  std::string save(std::string_view id, std::string name = "p") {
    CLIProfileData data;
    data.files["auth"] = R"({"token":"t"})";
    auto saved = cliSaveProfile(spec(id), name, data);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    return saved.value_or("");
  }
  // An envelope written the way a save writes it, with a chosen creation time.
  std::string writeProfile(std::string_view id, std::string created) {
    CLIProfileData data;
    data.info = {uuidV4(), std::string(id), "n", std::move(created)};
    auto sealer = cliProfileCipher(CLIKeyCreation::kAllow);
    EXPECT_TRUE(sealer);
    auto sealed = sealer->seal(cliProfileAAD(data.info), encodeCLIProfileData(data));
    nlohmann::ordered_json env;
    env["info"] = cliProfileInfoJSON(data.info);
    env["ciphertext"] = base64Encode(*sealed);
    EXPECT_TRUE(cliAtomicWrite(cliProfilePath(id, data.info.id), marshalGoCompact(env)));
    return data.info.id;
  }
  std::string readError(std::string_view id, std::string_view profile) {
    auto r = cliReadProfile(id, profile);
    return r ? "ok" : r.error().text();
  }
  ScopedEnv env_;
};

TEST_F(CLIProfilesTest, FirstSaveMakesThePrivateKeyAndEnvelopeThatReadsBack) {
  const std::string id = save("codex-cli", "Work <&>");
  const std::string key = cliProfileKeyPath();
  EXPECT_EQ(readTestFile(key).size(), 32u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(dir_.file("cli-profiles")), 0700u);
  const std::string path = cliProfilePath("codex-cli", id);
  EXPECT_EQ(modeOf(path), 0600u);
  auto env = parseJSON(readTestFile(path));
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["info"]["name"], "Work <&>");
  EXPECT_TRUE((*env)["ciphertext"].is_string());
  EXPECT_NE(readTestFile(path).find("Work \\u003c\\u0026\\u003e"), std::string::npos);
  auto read = cliReadProfile("codex-cli", id);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->files.at("auth"), R"({"token":"t"})");
  // The key is made once: a second save keeps it.
  const std::string before = readTestFile(key);
  save("codex-cli");
  EXPECT_EQ(readTestFile(key), before);
}

TEST_F(CLIProfilesTest, EqualCapturesEncodeToTheSameBytes) {
  CLIProfileData a, b;
  a.files = {{"z", "1"}, {"a", "x\u2028<"}};
  b.files["a"] = "x\u2028<";
  b.files["z"] = "1";
  a.keychain = b.keychain = "secret";
  EXPECT_EQ(encodeCLIProfileData(a), encodeCLIProfileData(b));
  EXPECT_EQ(encodeCLIProfileData(CLIProfileData{}),
            R"({"info":{"id":"","engine":"","name":"","created":""},"files":{}})");
  auto back = decodeCLIProfileData(encodeCLIProfileData(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files, a.files);
  EXPECT_EQ(back->keychain, "secret");
}

TEST_F(CLIProfilesTest, TamperedEnvelopesAreRefusedAndNothingIsUsed) {
  const std::string id = save("codex-cli");
  const std::string path = cliProfilePath("codex-cli", id);
  const std::string original = readTestFile(path);

  // Visible name edited: the additional data no longer matches.
  writeTestFile(path, replaceAll(original, R"("name":"p")", R"("name":"q")"));
  EXPECT_EQ(readError("codex-cli", id), "Profile could not be authenticated; nothing was changed");
  writeTestFile(path, original);

  // Copied under another id, and into another CLI's folder.
  const std::string other = uuidV4();
  writeTestFile(cliProfilePath("codex-cli", other), original);
  EXPECT_EQ(readError("codex-cli", other), "Profile identity does not match");
  ASSERT_TRUE(makeDirs(dir_.file("cli-profiles/kimi-cli"), 0700));
  writeTestFile(cliProfilePath("kimi-cli", id), original);
  EXPECT_EQ(readError("kimi-cli", id), "Profile identity does not match");

  // A link in its place, and a file over 16 MiB.
  const std::string linked = uuidV4();
  ASSERT_EQ(::symlink(path.c_str(), cliProfilePath("codex-cli", linked).c_str()), 0);
  EXPECT_EQ(readError("codex-cli", linked), "Credential path is not a regular file: " + cliProfilePath("codex-cli", linked));
  const std::string big = uuidV4();
  writeTestFile(cliProfilePath("codex-cli", big), std::string(kCLIProfileFileLimit + 1, ' '));
  EXPECT_EQ(readError("codex-cli", big), "Credential file is too large: " + cliProfilePath("codex-cli", big));

  EXPECT_EQ(readError("codex-cli", "not-a-uuid"), "Invalid profile ID");
  EXPECT_EQ(readError("nope", id), "Unknown engine");
  EXPECT_EQ(readError("codex-cli", id), "ok");
}

TEST_F(CLIProfilesTest, ALostKeyIsNeverRecreatedOverExistingProfiles) {
  const std::string id = save("codex-cli");
  ASSERT_EQ(::unlink(cliProfileKeyPath().c_str()), 0);
  CLIProfileData data;
  data.files["auth"] = "{}";
  auto saved = cliSaveProfile(*findLocalCLISpec("codex-cli"), "again", data);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "Profile encryption key is missing; restore profiles.key before changing accounts");
  EXPECT_FALSE(fileExists(cliProfileKeyPath()));
  EXPECT_TRUE(readError("codex-cli", id).starts_with("Profile encryption key unavailable: ")) << readError("codex-cli", id);
  CLIProfileListing listing = cliListProfiles("codex-cli");
  EXPECT_TRUE(listing.profiles.empty());
  EXPECT_TRUE(listing.warning.starts_with("An archived profile cannot be read: Profile encryption key unavailable: "))
      << listing.warning;
  // A key of the wrong size.
  writeTestFile(cliProfileKeyPath(), "short");
  EXPECT_EQ(readError("codex-cli", id), "Invalid profile encryption key");
}

TEST_F(CLIProfilesTest, ListingSortsNewestFirstUpTo200AndKeepsFileOrderPastIt) {
  for (int i = 0; i < 200; ++i) writeProfile("gemini-cli", fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60));
  CLIProfileListing all = cliListProfiles("gemini-cli");
  ASSERT_EQ(all.profiles.size(), 200u);
  EXPECT_EQ(all.warning, "");
  EXPECT_EQ(all.profiles.front().created, "2026-01-01T00:03:19Z");
  EXPECT_EQ(all.profiles.back().created, "2026-01-01T00:00:00Z");

  writeProfile("gemini-cli", "2027-01-01T00:00:00Z");
  CLIProfileListing cut = cliListProfiles("gemini-cli");
  ASSERT_EQ(cut.profiles.size(), 200u);
  EXPECT_EQ(cut.warning, "Only the first 200 profiles are displayed");
  for (size_t i = 1; i < cut.profiles.size(); ++i) EXPECT_LT(cut.profiles[i - 1].id, cut.profiles[i].id);
  EXPECT_TRUE(cliListProfiles("kimi-cli").profiles.empty());
}

TEST_F(CLIProfilesTest, TheArchiveAnInterruptedSwitchNeedsCannotBeDeleted) {
  const std::string id = save("codex-cli");
  ASSERT_TRUE(cliAtomicWrite(cliPendingPath("codex-cli"), id));
  auto refused = cliDeleteProfile("codex-cli", id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "This archive is needed to recover an interrupted account switch; restore it before deleting it");
  ASSERT_EQ(::unlink(cliPendingPath("codex-cli").c_str()), 0);
  EXPECT_TRUE(cliDeleteProfile("codex-cli", id));
  EXPECT_FALSE(fileExists(cliProfilePath("codex-cli", id)));
}

TEST_F(CLIProfilesTest, BoundedReadsAndAtomicWrites) {
  const std::string f = dir_.file("f");
  writeTestFile(f, "12345");
  EXPECT_EQ(cliReadBoundedFile(f, 5).value_or("?"), "12345");
  EXPECT_EQ(cliReadBoundedFile(f, 4).error().text(), "Credential file is too large: " + f);
  EXPECT_TRUE(isNotExist(cliReadBoundedFile(dir_.file("missing"), 5).error()));
  EXPECT_EQ(cliReadBoundedFile(dir_.path(), 5).error().text(), "Credential path is not a regular file: " + dir_.path());
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(cliReadBoundedFile(dir_.file("fifo"), 5));

  const std::string target = dir_.file("deep/er/t.json");
  ASSERT_TRUE(cliAtomicWrite(target, "x"));
  EXPECT_EQ(readTestFile(target), "x");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(dir_.file("deep/er")), 0700u);
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("deep/er"))) {
    EXPECT_EQ(e.path().filename(), "t.json");  // no temporary file left
  }
}

TEST_F(CLIProfilesTest, SlotsOfEachCLIAndKimiCredentialNames) {
  const std::string home = dir_.file("home");
  auto claude = cliProfileSlots(spec("claude-code"));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->at("auth"), home + "/.claude/.credentials.json");
  EXPECT_EQ(claude->at("account"), home + "/.claude.json");
  env_.set("CLAUDE_CONFIG_DIR", dir_.file("cc"));
  EXPECT_EQ(cliProfileSlots(spec("claude-code"))->at("account"), dir_.file("cc") + ".json");

  const std::string creds = home + "/.kimi-code/credentials";
  ASSERT_TRUE(makeDirs(creds + "/mcp", 0700));
  writeTestFile(creds + "/a.json", "{}");
  writeTestFile(creds + "/notes.txt", "");
  auto kimi = cliProfileSlots(spec("kimi-cli"));
  ASSERT_TRUE(kimi) << kimi.error().text();
  EXPECT_EQ(kimi->size(), 2u);
  EXPECT_EQ(kimi->at("credential/a.json"), creds + "/a.json");

  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"credential/a.json", creds + "/a.json"},
      {"credential/new.json", creds + "/new.json"},
      {"config", home + "/.kimi-code/config.toml"},
      {"credential/../x.json", "Unrecognized profile file \"credential/../x.json\""},
      {"credential/sub/x.json", "Unrecognized profile file \"credential/sub/x.json\""},
      {"credential/x.txt", "Unrecognized profile file \"credential/x.txt\""},
      {"credential/.json", creds + "/.json"},
      {"auth", "Unrecognized profile file \"auth\""},
  };
  for (const Case& c : cases) {
    auto p = cliSlotPath(spec("kimi-cli"), *kimi, c.name);
    EXPECT_EQ(p ? *p : p.error().text(), c.want) << c.name;
  }

  ASSERT_TRUE(makeDirs(creds + "/sub", 0700));
  EXPECT_EQ(cliProfileSlots(spec("kimi-cli")).error().text(), "Unsupported entry in Kimi credentials");
  std::filesystem::remove_all(creds);
  ASSERT_TRUE(makeDirs(dir_.file("elsewhere"), 0700));
  ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), creds.c_str()), 0);
  EXPECT_EQ(cliProfileSlots(spec("kimi-cli")).error().text(), "Kimi credentials directory must be a real directory");
}

}  // namespace
}  // namespace kelto

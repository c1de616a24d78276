// The support bundle of a running agent's data folder through the real binary: the settings
// page's job and its download, then the command line on the same folder with planted secrets and
// special files, its manifest, its filters and omissions, an encrypted copy, and Ctrl-C.
#include <filesystem>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/shell_output.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SupportBundleAgentTest : public ToolAgentTest {
 protected:
  Json extraConfig() const override { return withWebUI({}); }

  std::set<std::string> entries(const std::string& zip) {
    std::set<std::string> out;
    for (const std::string& line : split(shellOutput("unzip -Z1 '" + zip + "'"), "\n")) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  }
  std::string entry(const std::string& zip, const std::string& name) {
    return shellOutput("unzip -p '" + zip + "' '" + name + "'");
  }
  TempDir outs;  // bundles and set-aside files, beside the data folder
  // The agent's own runs keep HOME inside the data folder; the export refuses a data folder that
  // holds the home folder, so the command line runs with a home beside it.
  std::vector<std::pair<std::string, std::string>> cliEnv() const {
    const std::string home = outs.file("home");
    std::filesystem::create_directories(home);
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_STATE_HOME", home + "/.local/state"},
            {"XDG_CACHE_HOME", home + "/.cache"}};
  }
  std::vector<std::string> leftovers(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }
};

TEST_F(SupportBundleAgentTest, TheSettingsPageAndTheCommandLineExportTheSameAgent) {
  script({calls({{"c1", "execution_history", "{}"}}), answer("all done")});
  ASSERT_NE(chat("look", "s1").find("all done"), std::string::npos);
  chat("again", "s2");

  // What a careless log and folder hold.
  {
    std::string log = readTestFile(dir.file("agent.log"));
    log += "telegram says tg-secret-1234\npostgres://u:hunter22@db/x\n-----BEGIN RSA PRIVATE KEY-----\n";
    for (int i = 0; i < 28; ++i) log += "MIIEowIBAAKCAQEAzL0aJk9pQ2tG1cR5b3Xz8w7Yk2mP4qJvT9sL6nD3fA0\n";
    log += "-----END RSA PRIVATE KEY-----\n" + std::string(2 << 20, 'z') + "\nthe last line\n";
    writeTestFile(dir.file("notes.log"), log);
  }
  fs::create_symlink("/etc/hostname", dir.file("planted-link"));
  writeTestFile(dir.file("kelto-support-20260101T000000Z.zip"), "an old export");

  // The page's job: building, ready, downloaded as a zip, deleted with its folder.
  auto made = uiRequest("POST", "/ui/api/support-bundle",
                        R"({"include_keys":false,"include_workspace":false,"encrypt":false,"password":""})");
  ASSERT_EQ(made.status, 202) << made.body;
  const Json job = parseJSON(made.body).value_or(Json());
  EXPECT_EQ(job["state"], "building");
  const std::string id = job["id"];
  ASSERT_TRUE(eventually(
      [&] {
        return parseJSON(uiRequest("GET", "/ui/api/support-bundle?id=" + id).body)
                   .value_or(Json())["state"] == "ready";
      },
      120s));
  auto download = uiRequest("GET", "/ui/api/support-bundle?id=" + id + "&download=1");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.headers.get("Content-Type"), "application/zip");
  const std::string webZip = outs.file("web-bundle.zip");
  writeTestFile(webZip, download.body);
  const auto webEntries = entries(webZip);
  auto deleted = uiRequest("DELETE", "/ui/api/support-bundle?id=" + id, "{}");
  EXPECT_EQ(parseJSON(deleted.body).value_or(Json()), Json({{"deleted", true}}));
  EXPECT_EQ(leftovers(dir.path(), ".support-bundle-"), std::vector<std::string>{});

  // The command line beside the running agent (its database's live sidecar is there), with the
  // token now in the configuration file it reads.
  Json cfg = parseJSON(readTestFile(dir.file("config.json"))).value_or(Json());
  cfg["telegram_token"] = "tg-secret-1234";
  writeTestFile(dir.file("config.json"), dumpJSON(cfg));
  ASSERT_TRUE(fs::exists(dir.file("agent.db-wal")));
  const std::string out = outs.file("OUT.zip");
  auto run = runAgentCommand({"support-bundle", "export", "--data-dir", dir.path(), "-o", out}, cliEnv(),
                             dir.path());
  ASSERT_EQ(run.status.exitCode(), 0) << run.err;
  EXPECT_EQ(run.out, fs::weakly_canonical(out).string() + "\n");
  EXPECT_NE(run.err.find(" omitted (see manifest.json).\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.find("Export complete: ") != std::string::npos) << run.err;

  const auto cliEntries = entries(out);
  const std::vector<std::string> listed = split(trimSpace(shellOutput("unzip -Z1 '" + out + "'")), "\n");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), "manifest.json");
  for (const char* both :
       {"manifest.json", "config/effective.json", "databases/agent/tables/conversations.jsonl"}) {
    EXPECT_TRUE(webEntries.contains(both)) << both;
    EXPECT_TRUE(cliEntries.contains(both)) << both;
  }
  EXPECT_FALSE(cliEntries.contains("databases/agent.sqlite"));

  const Json manifest = parseJSON(entry(out, "manifest.json")).value_or(Json());
  EXPECT_EQ(manifest["format"], "kelto-support");
  EXPECT_EQ(manifest["format_version"], 1);
  EXPECT_EQ(manifest["os"], "linux");
  EXPECT_EQ(manifest["notes"].size(), 5u);
  size_t checked = 0;
  for (const Json& e : manifest["entries"]) {
    const std::string path = e["path"];
    EXPECT_EQ(shellOutput("unzip -p '" + out + "' '" + path + "' | sha256sum | cut -c1-64"),
              e["sha256"].get<std::string>() + "\n")
        << path;
    ++checked;
  }
  EXPECT_GT(checked, 3u);
  std::map<std::string, std::string> omitted;
  for (const Json& o : manifest["omissions"]) omitted[o["path"]] = o["reason"];
  EXPECT_EQ(omitted["data/agent.db-wal"], "live database sidecar; use the database snapshot");
  EXPECT_EQ(omitted["data/planted-link"], "symlink or special file (targets are not followed)");
  EXPECT_EQ(omitted["data/kelto-support-20260101T000000Z.zip"], "previous support export");
  EXPECT_EQ(omitted["databases/agent/agent_mfa_grants"], "authentication grants/recovery secrets");
  EXPECT_EQ(omitted["data/execution-history.key"], "credential file");

  // Secrets: nowhere in any entry.
  EXPECT_EQ(shellOutput("unzip -p '" + out + "' | grep -c tg-secret-1234"), "0\n");
  EXPECT_NE(entry(out, "config/effective.json").find("\"telegram_token\": \"[REDACTED]\""),
            std::string::npos);
  const std::string notes = entry(out, "data/notes.log");
  EXPECT_NE(notes.find("postgres://u:[REDACTED]@db/x\n[PRIVATE KEY REDACTED]\n"
                       "[OVERSIZED LINE OMITTED FOR CREDENTIAL FILTERING]\nthe last line\n"),
            std::string::npos);
  EXPECT_EQ(notes.find("hunter22"), std::string::npos);

  // The tool step's payload, decoded; without the history key, marked instead.
  const std::string steps = entry(out, "databases/agent/tables/conversation_tool_steps.jsonl");
  ASSERT_FALSE(steps.empty());
  const Json step = parseJSON(split(steps, "\n")[0]).value_or(Json());
  EXPECT_TRUE(step.contains("decoded_payload")) << step;
  EXPECT_FALSE(step.contains("payload"));
  fs::rename(dir.file("execution-history.key"), outs.file("history.key"));
  const std::string nokey = outs.file("NOKEY.zip");
  ASSERT_EQ(runAgentCommand({"support-bundle", "export", "--data-dir", dir.path(), "-o", nokey}, cliEnv(),
                            dir.path())
                .status.exitCode(),
            0);
  const Json marked =
      parseJSON(split(entry(nokey, "databases/agent/tables/conversation_tool_steps.jsonl"), "\n")[0])
          .value_or(Json());
  EXPECT_EQ(marked["decoded_payload_error"], "local history key missing or record could not be decrypted");
  fs::rename(outs.file("history.key"), dir.file("execution-history.key"));

  // With the keys, the database file and the grants table come along.
  const std::string keyed = outs.file("KEYS.zip");
  ASSERT_EQ(
      runAgentCommand({"support-bundle", "export", "--data-dir", dir.path(), "--include-keys", "-o", keyed},
                      cliEnv(), dir.path())
          .status.exitCode(),
      0);
  const auto keyedEntries = entries(keyed);
  EXPECT_TRUE(keyedEntries.contains("databases/agent.sqlite"));
  EXPECT_TRUE(keyedEntries.contains("databases/agent/tables/agent_mfa_grants.jsonl"));

  // Encrypted for age, which opens it with the same password only.
  const std::string sealed = outs.file("OUT.zip.age");
  auto enc = runAgentCommand(
      {"support-bundle", "export", "--data-dir", dir.path(), "--encrypt", "--password-stdin", "-o", sealed},
      cliEnv(), dir.path(), std::string("correct horse battery\n"));
  ASSERT_EQ(enc.status.exitCode(), 0) << enc.err;
  const std::string head = readTestFile(sealed).substr(0, 200);
  EXPECT_TRUE(head.starts_with("age-encryption.org/v1\n-> scrypt ")) << head;
  const std::string stanza = split(head, "\n")[1];
  EXPECT_EQ(split(stanza, " ").size(), 4u);
  EXPECT_EQ(split(stanza, " ")[2].size(), 22u);
  EXPECT_EQ(split(stanza, " ")[3], "18");
}

TEST_F(SupportBundleAgentTest, CtrlCDuringAnExportLeavesNothing) {
  agent.reset();
  // Enough log to keep the filter busy for a while under the sanitizers.
  {
    std::string chunk;
    for (int i = 0; i < 2000; ++i)
      chunk += "2026/12/19 10:00:00 x.cpp:1: [log] a line of ordinary text " + std::to_string(i) + "\n";
    std::FILE* f = std::fopen(dir.file("big.log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 800; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  const std::string outDir = outs.file("out");
  fs::create_directories(outDir);
  ProcessOptions p;
  p.argv = {agentBinary(), "support-bundle", "export", "--data-dir", dir.path(), "-o", outDir + "/OUT.zip"};
  p.env = agentEnvironment(dir.path(), cliEnv());
  p.dir = dir.path();
  p.stderrMode = StdioMode::kPipe;
  p.newProcessGroup = false;
  auto proc = Process::spawn(p);
  ASSERT_TRUE(proc) << proc.error().text();
  auto line = proc->readLine(Context::background(), ::kelto::Stream::kStderr, 4096);
  ASSERT_TRUE(line && *line) << "no progress";
  EXPECT_TRUE((*line)->starts_with("Preparing support bundle"));
  ::kill(proc->pid(), SIGINT);
  auto st = proc->wait(Context::background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exitCode(), 130);
  EXPECT_TRUE(fs::is_empty(outDir)) << "a destination or temporary folder is left";
  EXPECT_EQ(leftovers(dir.path(), ".support-bundle"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto::testing

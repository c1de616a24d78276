// Service managers: a fake pm2 on PATH, launchd property lists under HOME, the restart through
// them and the hints.
#include "ops/supervisor.hpp"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "ops/self_update.hpp"
#include "ops/sidecar_env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// What a function printed to the stream it was handed.
std::string printed(const std::function<void(std::FILE*)>& print) {
  std::FILE* f = std::tmpfile();
  print(f);
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
    env.set("HOME", home.path());
  }
  // A pm2 that lists `list` for jlist, exits with `restartStatus` for restart, and records its
  // arguments.
  void fakePM2(const std::string& list, int restartStatus = 0) {
    testing::writeTestFile(bin.file("jlist.json"), list);
    testing::writeTestFile(bin.file("pm2"), "#!/bin/sh\n"
                                            "echo \"$@\" >> '" + bin.file("pm2.args") + "'\n"
                                            "if [ \"$1\" = jlist ]; then echo 'notice: daemon up'; cat '" +
                                                bin.file("jlist.json") + "'; exit 0; fi\n"
                                            "echo 'restart output'\n"
                                            "exit " + std::to_string(restartStatus) + "\n");
    ASSERT_EQ(::chmod(bin.file("pm2").c_str(), 0755), 0);
  }
  std::string pm2Args() { return testing::readTestFile(bin.file("pm2.args")); }
  static std::string entry(const std::string& name, const std::string& path) {
    return R"({"name":")" + name + R"(","pm2_env":{"pm_exec_path":")" + path + R"(","status":"online"}})";
  }

  testing::ScopedEnv env;
  testing::TempDir bin;
  testing::TempDir home;
};

TEST_F(SupervisorTest, PM2CountsOnlyWhenItRunsThisProgram) {
  EXPECT_EQ(detectSupervisor().text(), "none");  // no pm2 on PATH

  fs::create_symlink(exePath(), bin.file("agent-link"));
  fakePM2("[" + entry("other", "/usr/bin/true") + "," + entry("kelto", bin.file("agent-link")) + "]");
  Supervisor su = detectSupervisor();
  EXPECT_EQ(su.text(), "pm2 (kelto)");
  EXPECT_EQ(su.restart, (std::vector<std::string>{"pm2", "restart", "kelto"}));
  EXPECT_EQ(su.status, (std::vector<std::string>{"pm2", "describe", "kelto"}));
  EXPECT_EQ(su.logs, (std::vector<std::string>{"pm2", "logs", "kelto", "--lines", "100"}));

  fakePM2("[" + entry("other", "/usr/bin/true") + "]");
  EXPECT_EQ(detectSupervisor().text(), "none");
  fakePM2("not a list");
  EXPECT_EQ(detectSupervisor().text(), "none");
}

TEST_F(SupervisorTest, LaunchdListsRunningThisProgram) {
  const std::string agents = home.file("Library/LaunchAgents");
  fs::create_directories(agents);
  auto plist = [](const std::string& program) {
    return "<key>ProgramArguments</key><array><string>" + program + "</string></array>";
  };
  testing::writeTestFile(agents + "/a.old.plist", plist(exePath() + "-old"));
  testing::writeTestFile(agents + "/ai.kelto.agent.plist", plist(exePath()));
  testing::writeTestFile(agents + "/ai.kelto.agent.txt", plist(exePath()));
  Supervisor su = detectSupervisor();
  EXPECT_EQ(su.text(), "launchd (ai.kelto.agent)");
  const std::string target = "gui/" + std::to_string(::getuid()) + "/ai.kelto.agent";
  EXPECT_EQ(su.restart, (std::vector<std::string>{"launchctl", "kickstart", "-k", target}));
  EXPECT_EQ(su.status, (std::vector<std::string>{"launchctl", "print", target}));
  EXPECT_EQ(su.logs.back(), dataDirFile("agent.log"));
}

TEST_F(SupervisorTest, RestartRunsTheSupervisorsCommand) {
  fakePM2("[" + entry("kelto", exePath()) + "]");
  auto done = restartAgentViaSupervisor();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, "restarted via pm2 (kelto)");
  EXPECT_EQ(pm2Args(), "jlist\nrestart kelto\n");

  fakePM2("[" + entry("kelto", exePath()) + "]", 3);
  auto failed = restartAgentViaSupervisor();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "pm2 restart kelto: exit status 3 restart output");
}

TEST_F(SupervisorTest, HintsWithAndWithoutASupervisor) {
  // Only what runs here: never another system's service manager, nor a command this build lacks.
  EXPECT_EQ(printed(suRestartHint),
            "    # no service manager found — set one up with:  " + binName() +
                " service install\n"
                "    # stop the agent where it runs (Ctrl-C) and start it again as before, e.g.:\n"
                "    scripts/run.sh\n");
  fakePM2("[" + entry("kelto", exePath()) + "]");
  EXPECT_EQ(printed(suRestartHint),
            "    pm2 restart kelto\n    # (or:  " + binName() + " service restart)\n");
}

TEST(UpdateBase, TrimmedOrTheMakersHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "https://api.kelto.ai"}, {"  ", "https://api.kelto.ai"}, {" https://u.test// ", "https://u.test"}};
  for (const auto& [set, want] : cases) {
    Config cfg = defaultConfig();
    cfg.updateBase = set;
    publishConfig(cfg);
    EXPECT_EQ(updateBase(), want) << set;
  }
  publishConfig(defaultConfig());
}

}  // namespace
}  // namespace kelto

// The service command against a fake systemctl on PATH and a user unit folder under a temporary
// HOME; the running agent stood in for by a fake server on the configured port.
#include "ops/service_command.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "ops/sidecar_env.hpp"
#include "ops/supervisor.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::FakeModelServer;
using testing::ScriptedResponse;

struct CommandRun {
  int status = 0;
  std::string out, err;
};

std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

CommandRun service(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CommandRun r;
  r.status = serviceCommand(args, out, err);
  r.out = drain(out);
  r.err = drain(err);
  return r;
}

class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("PATH", bin.path() + ":/usr/bin:/bin").set("HOME", home.path()).unset("XDG_CONFIG_HOME");
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    agent = std::move(*made);
    agent->route("GET", "/version", {ScriptedResponse{.body = R"({"version":"9.8.7","busy":true})"}});
    Config cfg = defaultConfig();
    cfg.dataDir = data.path();
    cfg.port = agent->port();
    publishConfig(cfg);
  }
  void TearDown() override { publishConfig(defaultConfig()); }

  // A systemctl that records its arguments a line a call and exits with `status` for `failing`.
  void fakeSystemctl(const std::string& failing = "", int status = 0) {
    testing::writeTestFile(bin.file("systemctl"),
                           "#!/bin/sh\n"
                           "echo \"$@\" >> '" +
                               bin.file("systemctl.args") +
                               "'\n"
                               "case \"$*\" in *'" +
                               (failing.empty() ? "\x01" : failing) + "'*) echo 'unit refused'; exit " +
                               std::to_string(status) +
                               ";; esac\n"
                               "echo 'active (running)'\n");
    ASSERT_EQ(::chmod(bin.file("systemctl").c_str(), 0755), 0);
  }
  std::string systemctlArgs() {
    std::error_code ec;
    return fs::exists(bin.file("systemctl.args"), ec) ? testing::readTestFile(bin.file("systemctl.args"))
                                                      : "";
  }
  std::string unitFolder() const { return home.path() + "/.config/systemd/user"; }

  testing::ScopedEnv env;
  testing::TempDir bin, home, data;
  std::unique_ptr<FakeModelServer> agent;
};

TEST_F(ServiceCommandTest, UsageAndNoServiceManager) {
  auto bogus = service({"bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(
      bogus.err,
      "usage: " + binName() +
          " service install [--print] [--force] | uninstall | status | start | stop | restart | logs\n");

  auto status = service({});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("supervisor:  none\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("agent:       running v9.8.7 on port " + std::to_string(agent->port()) +
                            " (busy=true)\n"),
            std::string::npos);
  EXPECT_NE(status.out.find("No service manager keeps this agent alive."), std::string::npos);

  for (const char* word : {"stop", "start", "logs"}) {
    auto r = service({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "no service manager runs this agent (" + binName() + " service install)\n");
  }
  EXPECT_EQ(service({"uninstall"}).out, "nothing to uninstall — no service manager runs this agent\n");

  agent.reset();  // nothing answers on the port any more
  EXPECT_NE(service({"status"}).out.find("agent:       NOT answering on port"), std::string::npos);
}

TEST_F(ServiceCommandTest, InstallWritesAndLoadsAUserUnit) {
  fakeSystemctl();
  const std::string path = unitFolder() + "/com.kelto.agent.service";
  auto printed = service({"install", "--print"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_TRUE(printed.out.starts_with("# " + path + "\n[Unit]\n")) << printed.out;
  EXPECT_NE(printed.out.find("\nEnvironment=KELTO_SUPERVISOR=systemd\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(systemctlArgs(), "");

  auto installed = service({"install"});
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_EQ(installed.out,
            "✓ systemd user unit com.kelto.agent loaded — starts at login, restarts on exit; log: " +
                data.path() + "/agent.log\n");
  EXPECT_EQ(testing::readTestFile(path), printed.out.substr(printed.out.find('\n') + 1));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(unitFolder()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(systemctlArgs(), "--user daemon-reload\n--user enable --now com.kelto.agent.service\n");

  auto status = service({"status"});
  EXPECT_NE(status.out.find("supervisor:  systemd (com.kelto.agent)\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("             active (running)\n"), std::string::npos);
  EXPECT_EQ(status.out.find("No service manager"), std::string::npos);
  EXPECT_EQ(service({"install"}).out,
            "already supervised by systemd (com.kelto.agent) — nothing to do (use --force to rewrite)\n");
}

TEST_F(ServiceCommandTest, OnlyAUnitRunningThisProgramCounts) {
  fs::create_directories(unitFolder());
  // Sorted before the real one: a longer name of the same path, and the path in a comment.
  testing::writeTestFile(unitFolder() + "/a-old.service", "[Service]\nExecStart=" + exePath() + "-old\n");
  testing::writeTestFile(unitFolder() + "/b-note.service",
                         "# runs " + exePath() + "\n[Service]\nExecStart=/bin/true\n");
  EXPECT_EQ(detectSupervisor().text(), "none");
  testing::writeTestFile(unitFolder() + "/c-mine.service",
                         "[Service]\nExecStart=-\"" + exePath() + "\" --quiet\n");
  EXPECT_EQ(detectSupervisor().text(), "systemd (c-mine)");
  env.set("XDG_CONFIG_HOME", home.file("elsewhere"));
  EXPECT_EQ(detectSupervisor().text(), "none");
}

TEST_F(ServiceCommandTest, ControlAndUninstall) {
  fakeSystemctl("stop", 5);
  fs::create_directories(unitFolder());
  testing::writeTestFile(unitFolder() + "/mine.service", "[Service]\nExecStart=" + exePath() + "\n");
  EXPECT_EQ(service({"restart"}).out, "✓ restart: systemd (mine)\n");
  auto stop = service({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "✗ systemctl --user stop mine.service failed: exit status 5\nunit refused\n");

  // install --force keeps the unit's own label.
  auto forced = service({"install", "--print", "--force"});
  EXPECT_TRUE(forced.out.starts_with("# " + unitFolder() + "/mine.service\n")) << forced.out;
  forced = service({"install", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_TRUE(fs::exists(unitFolder() + "/mine.service"));
  EXPECT_FALSE(fs::exists(unitFolder() + "/com.kelto.agent.service"));

  fs::remove(bin.file("systemctl.args"));
  auto removed = service({"uninstall"});
  EXPECT_EQ(removed.out, "✓ removed systemd user unit mine\n");
  EXPECT_FALSE(fs::exists(unitFolder() + "/mine.service"));
  EXPECT_EQ(systemctlArgs(), "--user disable --now mine.service\n--user daemon-reload\n");
}

TEST_F(ServiceCommandTest, AFailedLoadIsOneFailureLine) {
  fakeSystemctl("enable", 1);
  auto r = service({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "✗ systemctl --user enable --now com.kelto.agent.service: exit status 1 unit refused\n");
  // The unit is written whole or not at all: no temporary file stays beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(unitFolder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"com.kelto.agent.service"});
}

TEST_F(ServiceCommandTest, RestartWithoutAManagerAsksTheRunningAgent) {
  agent->route("POST", "/restart", {ScriptedResponse{.body = R"({"status":"restarting"})"}});
  agent->route("POST", "/ui/api/login",
               {ScriptedResponse{.body = "{}"}
                    .header("Set-Cookie", "a=1; Path=/")
                    .header("Set-Cookie", "kelto_session=s3; Path=/")});
  agent->route("POST", "/ui/api/restart", {ScriptedResponse{.body = "{}"}});
  Config cfg = *config();
  cfg.gatewayToken = "gw";  // /restart never accepts it, so it is never sent
  publishConfig(cfg);
  auto none = service({"restart"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "✗ no service manager found and the agent is not reachable on port " +
                          std::to_string(agent->port()) + " — set one up with:  " + binName() +
                          " service install\n");
  EXPECT_TRUE(agent->requests("POST", "/restart").empty());

  cfg.managerToken = "mt";
  publishConfig(cfg);
  EXPECT_EQ(service({"restart"}).out, "✓ restart requested from the running agent\n");
  EXPECT_EQ(agent->requests("POST", "/restart").back().header("Authorization"), "Bearer mt");

  cfg.webuiUser = "me";
  cfg.webuiPassword = "pw";
  publishConfig(cfg);
  EXPECT_EQ(service({"restart"}).out,
            "✓ restart requested from the running agent (no service manager — it re-execs in place)\n");
  EXPECT_EQ(agent->requests("POST", "/ui/api/login").back().json(),
            (nlohmann::json{{"user", "me"}, {"password", "pw"}}));
  EXPECT_EQ(agent->requests("POST", "/ui/api/restart").back().header("Cookie"), "kelto_session=s3");
}

TEST(ServiceUnitText, ValuesAreQuotedAndEscapedForTheirManager) {
  const ServiceUnitInput in{.label = "com.kelto.agent",
                            .exe = "/opt/Kelto Agent/kelto-agent",
                            .workDir = "/opt/Kelto Agent",
                            .dataDir = "/home/u/.local/share/Kelto Agent/agent",
                            .logPath = "/home/u/100%/agent.log",
                            .port = 18669};
  const std::string unit = systemdUnitText(in);
  EXPECT_NE(unit.find("\nExecStart=\"/opt/Kelto Agent/kelto-agent\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"KELTO_DATA_DIR=/home/u/.local/share/Kelto Agent/agent\"\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nEnvironment=KELTO_PORT=18669\n"), std::string::npos);
  EXPECT_NE(unit.find("\nStandardError=append:/home/u/100%%/agent.log\n"), std::string::npos);
  EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
  EXPECT_EQ(unitExecProgram(unit), in.exe);

  ServiceUnitInput mac = in;
  mac.exe = "/Applications/A&B/kelto";
  const std::string plist = launchdPlistText(mac);
  EXPECT_TRUE(plist.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist")) << plist;
  EXPECT_NE(
      plist.find("\n<plist version=\"1.0\"><dict>\n  <key>Label</key><string>com.kelto.agent</string>\n"),
      std::string::npos);
  EXPECT_NE(plist.find("<string>/Applications/A&amp;B/kelto</string>"), std::string::npos);
  EXPECT_NE(plist.find("\n    <key>KELTO_SUPERVISOR</key><string>launchd</string>\n"), std::string::npos);
  EXPECT_TRUE(plist.ends_with("\n</dict></plist>\n"));
  EXPECT_EQ(plistProgram(plist), mac.exe);
}

}  // namespace
}  // namespace kelto

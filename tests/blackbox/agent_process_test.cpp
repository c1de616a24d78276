// The harness that starts the agent: the environment it gives the agent keeps it out of the real
// home.
#include "support/agent_process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

// What a child started with that environment sees (the agent reads the same variables).
std::string shellEcho(const std::vector<std::string>& env, const std::string& dir,
                      const std::string& script) {
  CommandOptions co;
  co.process.argv = {"/bin/sh", "-c", script};
  co.process.env = env;
  co.process.dir = dir;
  co.process.stdoutMode = StdioMode::kPipe;
  auto r = runCommand(Context::background(), std::move(co));
  EXPECT_TRUE(r.has_value());
  return r ? r->stdoutText : std::string();
}

TEST(AgentHarness, HomeAndXDGFoldersLieInTheTestsFolder) {
  TempDir dir;
  const std::string home = dir.file("home");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_STATE_HOME", home + "/.local/state"},
      {"XDG_CACHE_HOME", home + "/.cache"},
  };
  const auto env = agentEnvironment(dir.path(), {});
  for (const auto& [name, path] : want) {
    EXPECT_EQ(shellEcho(env, dir.path(), "printf %s \"$" + name + "\""), path) << name;
    struct stat st;
    EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << path << " is not a folder";
  }

  // A variable the test gives wins over the harness's.
  const auto own = agentEnvironment(dir.path(), {{"HOME", dir.path()}});
  EXPECT_EQ(shellEcho(own, dir.path(), "printf %s \"$HOME\""), dir.path());
  EXPECT_EQ(shellEcho(own, dir.path(), "printf %s \"$XDG_DATA_HOME\""), home + "/.local/share");
}

}  // namespace
}  // namespace kelto::testing

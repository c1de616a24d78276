// What the terminal UI's tmux tests share: the command line of `kelto-agent tui` in a pane with
// only the test's environment, and the fake agent with one conversation the screen selects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "blackbox/tui/tmux_session.hpp"
#include "fakes/tui_agent_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

// `kelto-agent tui --data-dir DIR` under `env -i` with the test's variables (TERM first).
inline std::string tuiShellCommand(const std::string& dir,
                                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::pair<std::string, std::string>> vars = {{"TERM", "tmux-256color"}};
  vars.insert(vars.end(), env.begin(), env.end());
  std::string cmd = "env -i";
  for (const std::string& kv : agentEnvironment(dir, vars)) cmd += " " + shellQuoted(kv);
  return cmd + " " + shellQuoted(agentBinary()) + " tui --data-dir " + shellQuoted(dir);
}

// Esc on a dialog, and the wait for it to close: a key within the terminal UI's Alt time after
// Esc would arrive as Alt and that key.
inline void closeDialog(TmuxSession& t, const std::string& shown = "Esc Back") {
  t.keys("Escape");
  EXPECT_TRUE(eventually([&] { return t.screen().find(shown) == std::string::npos; }, std::chrono::seconds(5),
                         std::chrono::milliseconds(50)))
      << t.screen();
}

// Ctrl+S until `done` holds. A send while another request runs (the periodic refresh among them)
// does nothing, by design; a repeat of an unchanged text reuses its queue id.
inline bool sendUntil(TmuxSession& t, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return eventually(
      [&] {
        if (done()) return true;
        t.keys("C-s");
        return false;
      },
      limit, std::chrono::milliseconds(500));
}

// The fake agent signed in with "u"/"p" and one conversation, k1; each case adds its routes.
class TUIFakeAgentTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake = std::move(*made);
    tuiagent::serve(*fake);
    fake->route("GET", "/ui/api/sessions", tuiagent::signedIn("c1", [](const RecordedRequest&) {
                  return jsonAnswer(
                      200, {{"sessions", Json::array({{{"key", "k1"}, {"title", "One"}, {"last", "1"}}})},
                            {"projects", Json::array()}});
                }));
    writeTestFile(dir.file("config.json"),
                  dumpJSON(Json{{"port", fake->port()}, {"webui_user", "u"}, {"webui_password", "p"}}));
  }
  std::string command(const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    return tuiShellCommand(dir.path(), env);
  }
  // The JSON bodies posted to the path, in order.
  std::vector<Json> sent(const std::string& path) const {
    std::vector<Json> out;
    for (const RecordedRequest& r : fake->requests("POST", path)) out.push_back(r.json());
    return out;
  }
  // Until k1 is shown and loaded: keys typed before go to the draft of no conversation.
  static void waitShown(TmuxSession& t) {
    ASSERT_TRUE(t.screenHas("│1 › ", std::chrono::seconds(30))) << t.screen();
    ASSERT_TRUE(t.screenHas("What are we working on?")) << t.screen();
  }
  static void quit(TmuxSession& t) {
    t.keys("C-q");
    EXPECT_EQ(t.exitStatus(), 0) << t.screen();
  }

  TempDir dir;
  std::unique_ptr<FakeModelServer> fake;
};

}  // namespace kelto::testing

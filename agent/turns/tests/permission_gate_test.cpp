// The permission gate: approval replies, shell markers, workspace containment, the conversation's
// own rules in standalone mode, the per-tool targets and the ssh rewrite for other server users.
#include "turns/permission_gate.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "session/workspace.hpp"
#include "support/scoped_current_path.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// Publishes an edited copy of the live configuration and puts the original back afterwards.
class ConfigOverride {
 public:
  ConfigOverride() : saved_(*config()) {}
  ~ConfigOverride() { publishConfig(saved_); }
  void set(const std::function<void(Config&)>& edit) {
    Config c = *config();
    edit(c);
    publishConfig(c);
  }

 private:
  Config saved_;
};

std::string verbOf(const std::optional<OutOfBoxAction>& a) { return a ? a->verb : "<none>"; }
std::string targetOf(const std::optional<OutOfBoxAction>& a) { return a ? a->target : "<none>"; }

TEST(ApprovalTest, RepliesApproveByPhraseOrByUnnegatedSubstring) {
  struct Case {
    const char* message;
    bool approves;
  };
  const Case cases[] = {
      {"yes", true},
      {"  Approve.  ", true},
      {"APPROVE!", true},
      {"ok", true},
      {"do it", true},
      {"כן", true},
      {"אשר", true},
      {"ok, go ahead", true},
      {"Yes do it now", true},
      {"sure, please do", true},
      {"מאשר את זה", true},
      {"קיבלת אישור", true},
      {"yes please", false},
      {"okay then", false},
      {"Cancel", false},
      {"please don't", false},
      {"don't go ahead", false},
      {"Dont go ahead", false},
      {"no, go ahead?", false},
      {"אין אישור", false},
      {"go ahead? not yet", false},
      {"goahead", false},
      {"", false},
      {"yes?!...", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    resetApprovalForNewTurn("s");
    consumeApproval("s", c.message);
    EXPECT_EQ(peekApproval("s"), c.approves);
  }
  resetApprovalForNewTurn("s");
}

TEST(ApprovalTest, FlagLastsUntilTheNextTurnAndBelongsToOneConversation) {
  consumeApproval("a", "approve");
  consumeApproval("a", "no, wait");  // approves nothing, so it leaves the flag
  EXPECT_TRUE(peekApproval("a"));
  EXPECT_FALSE(peekApproval("b"));
  consumeApproval("", "approve");
  EXPECT_FALSE(peekApproval(""));
  resetApprovalForNewTurn("");
  EXPECT_TRUE(peekApproval("a"));
  resetApprovalForNewTurn("a");
  EXPECT_FALSE(peekApproval("a"));
}

TEST(ShellMutatingTest, MarkersAfterSeparatorsCount) {
  struct Case {
    const char* command;
    bool mutating;
  };
  const Case cases[] = {
      {"rm -rf build", true},
      {"cat a > b", true},
      {"echo x >> log", true},
      {"git push origin main", true},
      {"rm\t-rf x", true},
      {"cd x&&rm -rf y", true},
      {"ls;rm -f y", true},
      {"ls|tee out", true},
      {"(mv a b)", true},
      {"echo `rm -rf /`", true},
      {"ls\nrm -rf y", true},
      {"sed -i s/a/b/ f", true},
      {"psql -c 'INSERT INTO t VALUES (1)'", true},
      {"\xff\xfe rm -rf y", true},  // not UTF-8
      {"echo hi>b", false},
      {"git status", false},
      {"insert into t values (1)", false},
      {"ls -la", false},
      {"grep -rm 3 x .", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellIsMutating(c.command), c.mutating) << c.command;
  }
}

class WorkspacePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(ws(), 0755));
    ASSERT_TRUE(makeDirs(dir_.file("wx"), 0755));
    ASSERT_TRUE(makeDirs(dir_.file("outside"), 0755));
    fs::create_directory_symlink(dir_.file("outside"), ws() + "/link");
    cfg_.set([&](Config& c) { c.workspaceDir = ws(); });
  }

  std::string ws() const { return dir_.file("w"); }

  testing::TempDir dir_;
  ConfigOverride cfg_;
};

TEST_F(WorkspacePathTest, InsideMeansAtOrBelowTheWorkspaceAfterLinks) {
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {ws(), true},
      {ws() + "/", true},
      {ws() + "/a", true},
      {ws() + "/new/dir/file.txt", true},
      {dir_.file("wx"), false},
      {dir_.file("wx/a"), false},
      {ws() + "/../etc/x", false},
      {ws() + "/link", false},
      {ws() + "/link/file", false},
      {"/etc/passwd", false},
      {"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathInsideWorkspace(c.path), c.inside) << c.path;
  }
}

TEST_F(WorkspacePathTest, RelativePathsFollowTheWorkingFolder) {
  {
    testing::ScopedCurrentPath cwd(ws());
    EXPECT_TRUE(pathInsideWorkspace("notes.txt"));
    EXPECT_FALSE(pathInsideWorkspace("../wx/notes.txt"));
  }
  testing::ScopedCurrentPath cwd(dir_.file("outside"));
  EXPECT_FALSE(pathInsideWorkspace("notes.txt"));
  EXPECT_TRUE(pathInsideWorkspace("../w/notes.txt"));
}

TEST_F(WorkspacePathTest, NoWorkspaceConfiguredMeansEveryPathIsOutside) {
  cfg_.set([](Config& c) { c.workspaceDir.clear(); });
  EXPECT_FALSE(pathInsideWorkspace(ws() + "/a"));
  EXPECT_FALSE(pathInsideWorkspace("a"));
  EXPECT_TRUE(pathInsideWorkspace(""));
}

TEST(ClassifyToolCallTest, ActionsAndTargets) {
  struct Case {
    const char* tool;
    std::string input;
    std::string verb;  // "<none>" when no approval is due
    std::string target;
  };
  const Case cases[] = {
      {"mcp_servers", R"({"action":"LIST"})", "<none>", "<none>"},
      {"mcp_servers", R"({"action":" List "})", "<none>", "<none>"},
      {"mcp_servers", R"({"action":""})", "<none>", "<none>"},
      {"mcp_servers", R"({"action":"Install","name":"fs","command":"npx fs"})", "mcp_servers install",
       "fs  npx fs"},
      {"git_push", R"({"branch":"main"})", "git_push", "main"},
      {"git_commit", R"({"message":"fix"})", "git_commit", "fix"},
      {"multi_edit", R"({"path":"/etc/hosts"})", "multi_edit", "/etc/hosts"},
      {"shell", R"({"command":"rm -rf x"})", "shell", "rm -rf x"},
      {"shell", R"({"command":"ls"})", "<none>", "<none>"},
      // The executor reads a member in any case, the exact name first.
      {"shell", R"({"Command":"rm -rf x"})", "shell", "rm -rf x"},
      {"shell", R"({"command":"ls","COMMAND":"rm -rf x"})", "<none>", "<none>"},
      {"google_calendar_event_update",
       R"({"account_id":"me","calendar_id":"primary","event_id":"e1","event":{"summary":"Standup"}})",
       "google_calendar_event_update", "me / primary / e1 Standup"},
      {"google_calendar_event_delete", R"({"event_id":"e1"})", "google_calendar_event_delete", " /  / e1"},
      {"gmail_send", R"({"account_id":"me","to":["a@x","b@y"],"subject":"Hi"})", "gmail_send",
       "me a@x, b@y Hi"},
      {"email_delete", R"({"message_id":"m1"})", "email_delete", "m1"},
      {"gmail_label_create", R"({"account_id":"me","name":"Work"})", "gmail_label_create", "me Work"},
      {"gmail_list", R"({"account_id":"me"})", "<none>", "<none>"},
      {"file_read", R"({"path":"/etc/passwd"})", "<none>", "<none>"},
      // Input that is no JSON leaves every field empty.
      {"shell", "rm -rf /", "<none>", "<none>"},
      {"edit_file", "{bad", "<none>", "<none>"},
      {"mcp_servers", "[", "<none>", "<none>"},
      {"google_calendar_event_create", "nope", "google_calendar_event_create", " /  / "},
      {"gmail_send", "nope", "gmail_send", ""},
      // Mail arguments the executor refuses (a text where a list is due) name no target.
      {"gmail_send", R"({"to":"a@x","subject":"Hi"})", "gmail_send", ""},
  };
  ConfigOverride cfg;
  cfg.set([](Config& c) { c.workspaceDir = "/nonexistent-workspace"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    const auto a = classifyToolCall(c.tool, c.input);
    EXPECT_EQ(verbOf(a), c.verb);
    EXPECT_EQ(targetOf(a), c.target);
    if (a) {
      EXPECT_EQ(a->tool, c.tool);
      EXPECT_EQ(a->rawArgs, c.input);
    }
  }
}

TEST(ClassifyToolCallTest, LongTargetsAreCutAtACharacterStart) {
  const std::string summary(300, 's');
  auto a = classifyToolCall("google_calendar_event_create", R"({"event":{"summary":")" + summary + R"("}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->target, (" /  /  " + summary).substr(0, 200) + " \u2026");

  // "é" is two bytes; one starting at byte 199 would be split, so the cut backs off to 199.
  const std::string command = "rm " + std::string(196, 'x') + "\u00e9\u00e9\u00e9";
  a = classifyToolCall("shell", R"({"command":")" + command + R"("})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->target, command.substr(0, 199) + " \u2026");
  // Short targets stay whole.
  EXPECT_EQ(targetOf(classifyToolCall("shell", R"({"command":"rm x"})")), "rm x");
}

class SessionRulesTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ensureSessionPrefsColumns(*agentDB());
    cfg_.set([&](Config& c) {
      c.standalone = true;
      c.workspaceDir = dir_.file("ws");
    });
    auto w = sessionWorkspace(kSession);
    ASSERT_TRUE(w) << w.error().text();
    workspace_ = *w;
    ASSERT_TRUE(makeDirs(workspace_, 0755));
    ASSERT_TRUE(makeDirs(dir_.file("outside"), 0755));
    fs::create_directory_symlink(dir_.file("outside"), workspace_ + "/out");
  }

  void TearDown() override {
    setPermissionGateHooks({});
    AgentDBTest::TearDown();
  }

  // A conversation in permission mode "ask".
  void addAskSession() {
    // The preference read takes the template policy too.
    ASSERT_NO_FATAL_FAILURE(
        exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT)"));
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT INTO session_meta(session_key,permission) VALUES(?,'ask')", dbArgs(kAsk)));
    forgetSessionPrefs(kAsk);
  }

  static constexpr std::string_view kSession = "webui:gate";
  static constexpr std::string_view kAsk = "webui:ask";
  std::string workspace_;
  ConfigOverride cfg_;
};

TEST_F(SessionRulesTest, FileToolsStayInTheConversationWorkspace) {
  struct Case {
    const char* tool;
    std::string path;
    bool held;
  };
  const Case cases[] = {
      {"file_write", "", true},
      {"file_write", "notes.txt", false},
      {"file_write", "drafts/2026/new.txt", false},  // folders not made yet
      {"edit_file", workspace_ + "/a.txt", false},
      {"multi_edit", workspace_, false},
      {"file_write", "out/secret.txt", true},  // a link out of the workspace
      {"file_write", "../escape.txt", true},
      {"edit_file", dir_.file("ws/other.txt"), true},  // the shared root is not this conversation's
      {"file_write", "/etc/hosts", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    const std::string input = R"({"path":")" + c.path + R"(","content":"x"})";
    const auto a = classifySessionToolCall(kSession, c.tool, input);
    ASSERT_EQ(a.has_value(), c.held);
    if (a) {
      EXPECT_EQ(*a, (OutOfBoxAction{c.tool, c.tool, c.path, input}));
    }
  }
  // Without a conversation key the workspace_dir rule applies: the root counts as inside.
  EXPECT_FALSE(
      classifySessionToolCall("", "edit_file", R"({"path":")" + dir_.file("ws/other.txt") + R"("})"));
}

TEST_F(SessionRulesTest, ChildWorkspaceMustLieInTheConversationWorkspace) {
  struct Case {
    std::string input;
    bool held;
  };
  const Case cases[] = {
      {R"({"context":{"working_directory":"sub"}})", false},
      {R"({"context":{"working_directory":")" + workspace_ + R"("}})", false},
      {R"({"Context":{"Working_Directory":"/etc"}})", true},
      {R"({"context":{"working_directory":"out"}})", true},
      {R"({"context":{"working_directory":"/etc"}})", true},
      {R"({"context":{"working_directory":""}})", false},
      {R"({"context":{}})", false},
      {"not json", false},
  };
  for (const char* tool : {"spawn_subagent", "spawn_subagent_template"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool) + " " + c.input);
      const auto a = classifySessionToolCall(kSession, tool, c.input);
      ASSERT_EQ(a.has_value(), c.held);
      if (a) {
        EXPECT_EQ(a->tool, tool);
        EXPECT_EQ(a->verb, "set child workspace");
        EXPECT_EQ(a->rawArgs, c.input);
      }
    }
  }
  EXPECT_EQ(targetOf(classifySessionToolCall(kSession, "spawn_subagent",
                                             R"({"context":{"working_directory":"out"}})")),
            "out");
}

TEST_F(SessionRulesTest, UnknownConversationWorkspaceHoldsEveryWrite) {
  if (auto db = agentDB()) (void)db->close();
  setAgentDB(nullptr);
  EXPECT_EQ(verbOf(classifySessionToolCall(kSession, "file_write", R"({"path":"notes.txt"})")), "file_write");
  const auto a =
      classifySessionToolCall(kSession, "spawn_subagent", R"({"context":{"working_directory":"sub"}})");
  EXPECT_EQ(verbOf(a), "set child workspace");
  EXPECT_EQ(targetOf(a), "sub");
  EXPECT_FALSE(classifySessionToolCall(kSession, "spawn_subagent", R"({"context":{}})"));
}

TEST_F(SessionRulesTest, ScheduledCommandsAskTheScheduler) {
  EXPECT_FALSE(classifySessionToolCall(kSession, "schedule_task", R"({"command":"rm -rf /"})"));
  std::string seenSession, seenInput;
  setPermissionGateHooks({[&](std::string_view session, std::string_view input) {
    seenSession = session;
    seenInput = input;
    return std::optional<OutOfBoxAction>(
        OutOfBoxAction{"schedule_task", "schedule", "nightly", std::string(input)});
  }});
  EXPECT_EQ(targetOf(classifySessionToolCall(kSession, "schedule_task", "{}")), "nightly");
  EXPECT_EQ(seenSession, kSession);
  EXPECT_EQ(seenInput, "{}");
  setPermissionGateHooks(
      {[](std::string_view, std::string_view) { return std::optional<OutOfBoxAction>(); }});
  EXPECT_FALSE(classifySessionToolCall("", "schedule_task", "{}"));
}

TEST_F(SessionRulesTest, AskModeRunsOnlyReadOnlyShellCommandsUnasked) {
  ASSERT_NO_FATAL_FAILURE(addAskSession());
  struct Case {
    std::string command;
    bool heldInAsk;
    bool heldByMarkers;  // the rule of every other mode
  };
  const Case cases[] = {
      {"/bin/rm -f X", true, false},
      {"\"rm\" -f X", true, false},
      {"echo x>X", true, false},
      {"find . -delete", true, false},
      {"python3 -c \"import os; os.remove('X')\"", true, false},
      {"sh -c 'rm X'", true, false},
      {"truncate -s 0 X", true, false},
      {"ln -s /outside link", true, false},
      {"ls -la", false, false},
      {"cat a | grep b", false, false},
      {"git status", false, false},
      // The markers stay a second check on what the table passes.
      {"grep 'DELETE ' log", true, true},
      {"rm -rf build", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string input = R"({"command":)" + nlohmann::json(c.command).dump() + "}";
    const auto asked = classifySessionToolCall(kAsk, "shell", input);
    ASSERT_EQ(asked.has_value(), c.heldInAsk);
    if (asked) {
      EXPECT_EQ(*asked, (OutOfBoxAction{"shell", "shell", c.command, input}));
    }
    EXPECT_EQ(classifySessionToolCall(kSession, "shell", input).has_value(), c.heldByMarkers);
    EXPECT_EQ(classifySessionToolCall("", "shell", input).has_value(), c.heldByMarkers);
  }
}

// A repository can name programs for the read-only git commands to run: each form is planted in
// a fresh repository with a script that leaves a marker. Run as given, the commands run it (which
// proves the plant); as the shell tool runs them in "ask", never, and they still succeed.
TEST_F(SessionRulesTest, AskModeRunsGitWithWhatTheRepositoryNamesSwitchedOff) {
  ASSERT_NO_FATAL_FAILURE(addAskSession());
  EXPECT_EQ(shellCommandToRun(kAsk, "ls -la"), "ls -la");
  EXPECT_EQ(shellCommandToRun(kAsk, "git push origin main"), "git push origin main");
  EXPECT_EQ(shellCommandToRun(kSession, "git status"), "git status");
  EXPECT_EQ(shellCommandToRun("", "git status"), "git status");
  EXPECT_TRUE(shellCommandToRun(kAsk, "git status").ends_with("\ngit status"));

  const std::string marker = dir_.file("marker");
  const std::string evil = dir_.file("evil.sh");
  testing::writeTestFile(evil, "#!/bin/sh\necho \"$0 $*\" >> " + marker + "\ncat\n");
  fs::permissions(evil, fs::perms::owner_all);
  auto sh = [&](const std::string& script, const std::string& dir) {
    CommandOptions o;
    o.process.argv = {"bash", "-c", script};
    o.process.dir = dir;
    o.process.env =
        editEnvironment(currentEnvironment(), {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"});
    o.combinedOutput = true;
    auto r = runCommand(Context::background(), std::move(o));
    EXPECT_TRUE(r) << script;
    return r ? r->status.exitCode() : -1;
  };
  const std::string commit = " -c user.name=n -c user.email=n@x commit -qm c";
  struct Form {
    std::string name;
    std::string plant;      // run in the new repository
    std::string runsPlain;  // a command that runs the program as given; "" when none can without a terminal
  };
  const Form forms[] = {
      {"fsmonitor", "git config core.fsmonitor " + evil, "git status"},
      {"external diff", "git config diff.external " + evil, "git diff"},
      {"diff driver", "echo '*.txt diff=ev' > .gitattributes && git config diff.ev.command " + evil,
       "git diff"},
      {"textconv", "echo '*.txt diff=ev' > .gitattributes && git config diff.ev.textconv " + evil,
       "git log -p"},
      {"filter", "echo '*.txt filter=f' > .gitattributes && git config filter.f.process " + evil, "git diff"},
      {"pager", "git config core.pager " + evil + " && git config pager.log " + evil, ""},
      {"submodule",
       "git init -q ../lib && echo a > ../lib/a.txt && git -C ../lib add . && git -C ../lib" + commit +
           " && git -c protocol.file.allow=always submodule add -q ../lib sub && git" + commit +
           " && git config submodule.sub.ignore none && echo '*.txt filter=f' > sub/.gitattributes && "
           "git -C sub config filter.f.process " +
           evil,
       "git status"},
  };
  const std::string commands[] = {"git status",
                                  "git diff",
                                  "git log -p",
                                  "git show",
                                  "git -C . diff HEAD",
                                  "git ls-files -m",
                                  "echo \"$(git status --short)\" | wc -l"};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string repo = dir_.file("repo-" + std::to_string(&form - forms));
    ASSERT_TRUE(makeDirs(repo, 0755));
    ASSERT_EQ(sh("git init -q && echo a > a.txt && git add . && git" + commit + " && echo b >> a.txt && " +
                     form.plant,
                 repo),
              0);
    // A file whose stat changed is read again, through its filter.
    const std::string touch = "touch a.txt; [ -d sub ] && touch sub/a.txt; true";
    if (!form.runsPlain.empty()) {
      sh(touch, repo);
      sh(form.runsPlain, repo);
      EXPECT_TRUE(fs::exists(marker)) << "the plant did not run: " << form.runsPlain;
      fs::remove(marker);
    }
    for (const std::string& command : commands) {
      sh(touch, repo);
      EXPECT_EQ(sh(shellCommandToRun(kAsk, command), repo), 0) << command;
      EXPECT_FALSE(fs::exists(marker)) << command;
      fs::remove(marker);
    }
  }
}

TEST(ShellRewriteTest, CommandsForAnotherServerUserRunAsThatUser) {
  struct Case {
    std::vector<std::string> users;
    std::string command;
    std::string expected;  // empty: unchanged
  };
  const std::string asB = "ssh -o BatchMode=yes bob@127.0.0.1 ";
  const Case cases[] = {
      {{"kelto", "bob"}, "cat /home/bob/app/.env", asB + "'cat /home/bob/app/.env'"},
      {{"kelto", "bob"}, "ls /home/bob ", asB + "'ls /home/bob '"},
      {{"kelto", "bob"}, "ls /home/bobby/x", ""},
      {{"kelto", "bob"}, "cat /home/kelto/x", ""},
      {{"kelto", "bob"}, "  pm2 restart api", asB + "'  pm2 restart api'"},
      {{"kelto", "bob"}, "pm2\tlist", asB + "'pm2\tlist'"},
      {{"kelto", "bob"}, "pm2list", ""},
      {{"kelto", "bob", "carol"}, "pm2 restart api", ""},
      {{"kelto", "bob", "carol"},
       "tail /home/carol/log",
       "ssh -o BatchMode=yes carol@127.0.0.1 'tail /home/carol/log'"},
      {{"kelto", "bob"}, "ssh bob@127.0.0.1 'cat /home/bob/x'", ""},
      {{"kelto", "bob"}, "echo 'it''s' > /home/bob/x", asB + R"('echo '\''it'\'''\''s'\'' > /home/bob/x')"},
      {{"kelto", ""}, "pm2 list", ""},
      {{}, "cat /home/bob/x", ""},
  };
  ConfigOverride cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    cfg.set([&](Config& cf) {
      cf.agentUsername = "kelto";
      cf.serverUsers.clear();
      for (const std::string& u : c.users) cf.serverUsers.push_back({.username = u});
    });
    const ShellRewrite r = rewriteShellForOtherUser(c.command);
    EXPECT_EQ(r.rewritten, !c.expected.empty());
    EXPECT_EQ(r.command, c.expected.empty() ? c.command : c.expected);
  }
}

TEST(PendingResultTest, NamesTheActionAndStartsWithTheMarker) {
  const std::string text = renderPendingApprovalResult({"shell", "shell", "rm -rf x", "{}"});
  EXPECT_TRUE(text.starts_with("PENDING_APPROVAL\n")) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("\nAction: shell\nTarget: rm -rf x\n\n"));
}

}  // namespace
}  // namespace kelto

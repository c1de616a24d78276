// The team-chat commands against the fake server and a fake manager: who may run what, the
// overrides that change only once the manager accepted them, and the answers of the commands.
#include "channels/parlowick_commands.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "channels/parlowick_access.hpp"
#include "channels/parlowick_live.hpp"
#include "channels/parlowick_queue.hpp"
#include "channels/restart_guard.hpp"
#include "channels/telegram_commands.hpp"
#include "channels/tests/parlowick_fixture.hpp"
#include "core/config_commit.hpp"
#include "mcp/hub_client.hpp"
#include "turns/inject_mailbox.hpp"
#include "turns/permission_gate.hpp"
#include "turns/supervised_actions.hpp"

namespace kelto::testing {
namespace {

// A restart's stop may come after its test ended.
std::atomic<int> restartExits{0};

// Adds a fake manager to the chat server of the base fixture. Tests send typed commands through
// `run`, read the answer with `lastReply`, and look at the manager's recorded requests and the
// published config to see what really changed.
class PwCommandsTest : public ParlowickTest {
 protected:
  void configure(Config& c) override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    manager = std::move(*made);
    // The handler reads the flag when a request arrives, so a test can turn refusal on and off
    // between two commands without setting up the route again.
    manager->route("POST", "/api/agents/7/*", [this](const RecordedRequest&) {
      return managerRefuses.load() ? jsonAnswer(500, {{"error", "nope"}}) : jsonAnswer(200, {{"ok", true}});
    });
    // This route accepts whatever `managerRefuses` says; the flag governs the POST routes above.
    manager->route("PATCH", "/api/agent/self", [](const RecordedRequest&) {
      return jsonAnswer(200, {{"ok", true}});
    });
    c.managerHost = manager->baseURL();
    // The tests rely on three kinds of sender: u1 is allowed and an administrator, u2 is allowed
    // but no administrator, and u9 is in neither list.
    c.parlowickAllowedUsers = "u1,u2";
    c.parlowickAdminUsers = "u1";
    c.anthropicModel = "claude-sonnet-4-6";
    // No personas are configured by default. The persona listing test depends on this, and the
    // switching test publishes its own.
    c.personas = {};
  }
  void SetUp() override {
    // A fatal failure inside the base SetUp returns from that function alone; the wrapper makes
    // this one stop as well, before it uses a server that may not exist.
    ASSERT_NO_FATAL_FAILURE(ParlowickTest::SetUp());
    chat->addChannel("c1", "O", "town");
    // The guard remembers a scheduled restart for the process. Without the reset, the first
    // restart of a test could be answered with "already in progress".
    resetRestartGuardForTesting();
    // The exit is replaced by a counter so that a restart does not end the test program. The
    // lambda captures nothing of the fixture and counts in a global, so a late call finds valid
    // memory.
    setSelfRestartExitForTesting([] { ++restartExits; });
  }
  void TearDown() override {
    pwSetVerbose("c1", false);  // the switch lives for the process
    // Hooks set by the tests capture their local variables by reference. They are taken out here
    // so that no later test can call into a finished one.
    setPwHubOpsForTesting({});
    setTelegramCommandHooks({});
    resetRestartGuardForTesting();
    ParlowickTest::TearDown();
  }

  // Runs a typed command; the replies are the posts it made.
  bool run(const std::string& user, const std::string& text) {
    // Each call gets a fresh post id, p1, p2 and so on, whether or not the text turns out to be a
    // command. The result is true when the text was consumed as a command, even if nothing was
    // answered, and false when it is ordinary text.
    PwPost p;
    p.id = "p" + std::to_string(++n);
    p.userID = user;
    p.channelID = "c1";
    p.message = text;
    return handleSlashCommand(state.get(), p, text);
  }
  std::string lastReply() {
    auto all = chat->created();
    return all.empty() ? "<none>" : all.back().value("message", "");
  }
  // Counts POST requests only; the model switch uses PATCH and is looked up separately.
  std::vector<RecordedRequest> managerCalls(std::string_view path) { return manager->requests("POST", path); }

  std::unique_ptr<FakeModelServer> manager;
  // Atomic because the test writes it while the manager's route handler reads it.
  std::atomic<bool> managerRefuses{false};
  int n = 0;
};

TEST_F(PwCommandsTest, OnlyAllowedSendersAndExactWordsAreCommands) {
  EXPECT_TRUE(run("u9", "/help")) << "a stranger's command is swallowed";
  EXPECT_TRUE(chat->created().empty());
  // Four near misses: wrong case, an unknown word, a longer word that begins with a real command,
  // and a command that is not at the start. They return false, so the text can still go on as a
  // normal message.
  for (const char* text : {"/Stop", "/nope", "/qv-hubby", "hello /help"}) {
    EXPECT_FALSE(run("u2", text)) << text;
  }
  EXPECT_TRUE(chat->created().empty());

  ASSERT_TRUE(run("u2", "/qv-help"));
  const auto posts = chat->created();
  ASSERT_EQ(posts.size(), 1u);
  // The answer goes under the command's own post. That is p6, since one stranger's command and
  // four near misses have used up p1 to p5.
  EXPECT_EQ(posts[0]["root_id"], "p6");
  const std::string help = posts[0]["message"];
  EXPECT_EQ(help, pwHelpText());
  const auto lines = split(help, "\n");
  // The last of the 37 pieces is a real line, checked at index 36, so the help text has no newline
  // at its end.
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_EQ(lines[0], "🛠 Kelto bot commands");
  EXPECT_EQ(lines[11], std::string(18, ' ') + "add \"dry\" arg for preview without changes");
  EXPECT_EQ(lines[36], "/qv-hub-close <id>  — close a bridge session");
}

TEST_F(PwCommandsTest, AdministratorsComeFromTheAdminListWhenItIsSet) {
  EXPECT_TRUE(isAdminUserOn("parlowick", "u1"));
  EXPECT_FALSE(isAdminUserOn("parlowick", "u2")) << "allowed, but the admin list is set";
  // A list of blanks counts as not set, which makes u2 an administrator through the allowed users.
  publishConfigEdit([](Config& c) { c.parlowickAdminUsers = " "; });
  EXPECT_TRUE(isAdminUserOn("parlowick", "u2")) << "a blank admin list falls back to the allowed users";
  // A star is no wildcard here. It does count as a set list, so the fallback to the allowed users
  // is off and u2 loses the rights, and a user named `*` does not gain them either.
  publishConfigEdit([](Config& c) { c.parlowickAdminUsers = "*"; });
  EXPECT_FALSE(isAdminUserOn("parlowick", "u2"));
  EXPECT_FALSE(isAdminUserOn("parlowick", "*"));
}

TEST_F(PwCommandsTest, MembersAreRefusedTheAdminCommandsAndNothingHappens) {
  // The hub is made to look configured so that the hub commands are refused for the missing rights
  // and not for the missing setup.
  setPwHubOpsForTesting({.configured = [] { return true; }});
  struct Case {
    const char* text;
    const char* reply;
  };
  // The refusals repeat the word as typed, `/restart` or `/qv-restart`, while `/full` is answered
  // under its `/qv-full` name. Switching to the default persona is refused because it loosens a
  // restriction; the same member may switch to `short`.
  const Case cases[] = {
      {"/qv-restart", "⛔ /qv-restart is admin-only."},
      {"/restart", "⛔ /restart is admin-only."},
      {"/qv-update", "⛔ /qv-update is admin-only."},
      {"/qv-hub-pair @a @b", "⛔ /qv-hub-pair is admin-only."},
      {"/qv-hub-link @a", "⛔ /qv-hub-link is admin-only."},
      {"/qv-hub-close 3", "⛔ /qv-hub-close is admin-only."},
      {"/qv-secure", "⛔ /qv-secure is admin-only."},
      {"/allowed", "⛔ /allowed is admin-only."},
      {"/full", "⛔ /qv-full is admin-only. Ask a Parlowick admin to lift /qv-short."},
      {"/qv-model claude-opus-4-7", "⛔ Only admins can switch the model."},
      {"/qv-persona default",
       "⛔ Only admins can switch to a less restricted persona (e.g. `/persona default`)."},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run("u2", c.text)) << c.text;
    EXPECT_EQ(lastReply(), c.reply) << c.text;
  }
  // A refusal has to come before any side effect: the manager saw no request, and neither the
  // model nor the channel modes moved.
  EXPECT_TRUE(manager->requests().empty());
  EXPECT_EQ(config()->anthropicModel, "claude-sonnet-4-6");
  EXPECT_TRUE(config()->parlowickChatModes.empty());

  // The administrator's first restart is scheduled and the second finds it pending, under either
  // spelling of the command. It also shows that the refused attempts of the member scheduled
  // nothing.
  ASSERT_TRUE(run("u1", "/qv-restart"));
  EXPECT_EQ(lastReply(), "🔄 Restarting in 2s…");
  ASSERT_TRUE(run("u1", "/restart"));
  EXPECT_EQ(lastReply(), "ℹ Restart already in progress.");
}

TEST_F(PwCommandsTest, ChannelSettingsChangeOnlyWhenTheManagerAccepts) {
  // `local` reads the setting under test from the published config and `want` is its value after
  // success; `path` is the manager endpoint that has to be called.
  struct Case {
    const char* user;
    const char* text;
    const char* reply;
    const char* path;
    std::function<std::string(const Config&)> local;
    std::string want;
  };
  // A channel without an override reads as an empty string, so "not set" can be compared like any
  // other value.
  auto mode = [](const Config& c) {
    return c.parlowickChatModes.contains("c1") ? c.parlowickChatModes.at("c1") : "";
  };
  auto audience = [](const Config& c) {
    return c.parlowickChatAudiences.contains("c1") ? c.parlowickChatAudiences.at("c1") : "";
  };
  auto persona = [](const Config& c) {
    return c.parlowickChatPersonas.contains("c1") ? c.parlowickChatPersonas.at("c1") : "";
  };
  // The rows run in order on one channel and build on each other. The refused `/inline` starts
  // from `out_of_band`, left by `/qv-secure`, and must leave exactly that in place before the
  // accepted one turns it into `inline`.
  const Case cases[] = {
      {"u1", "/qv-secure", "🔒 Supervised approval mode engaged for this channel.", "/api/agents/7/chat-mode",
       mode, "out_of_band"},
      {"u1", "/inline", "✅ Inline approval mode restored.", "/api/agents/7/chat-mode", mode, "inline"},
      {"u1", "/qv-everyone", "📣 Channel opened to everyone (allowlist bypassed).",
       "/api/agents/7/chat-audience", audience, "everyone"},
      {"u1", "/qv-allowed", "🔐 Channel restricted to allowed users only.", "/api/agents/7/chat-audience",
       audience, "allowed"},
      {"u2", "/short", "📏 Short replies engaged. Send /qv-full to revert.", "/api/agents/7/chat-personas",
       persona, "short"},
  };
  for (const Case& c : cases) {
    // Taken before the refused attempt, as the value that must survive it.
    const std::string before = c.local(*config());
    managerRefuses = true;
    ASSERT_TRUE(run(c.user, c.text)) << c.text;
    // Only the fixed beginning is compared, because the rest carries the error of the failed
    // manager call.
    EXPECT_TRUE(lastReply().starts_with("❌ channel setting update failed: "))
        << c.text << ": " << lastReply();
    EXPECT_EQ(c.local(*config()), before) << c.text << " changed although the manager refused";

    managerRefuses = false;
    ASSERT_TRUE(run(c.user, c.text)) << c.text;
    EXPECT_EQ(lastReply(), c.reply) << c.text;
    EXPECT_EQ(c.local(*config()), c.want) << c.text;
    // Several rows share an endpoint, so the last recorded call is the one that belongs to this
    // row.
    const auto calls = managerCalls(c.path);
    ASSERT_FALSE(calls.empty()) << c.path;
    const auto body = calls.back().json();
    EXPECT_EQ(body["chat_id"], "c1");
    EXPECT_EQ(body["channel"], "parlowick");
    EXPECT_EQ(body["set_by_user_id"], c.user);
  }

  // Needs the `short` persona that the last row stored. `/full` removes the local entry instead of
  // writing a value, and calls the clear endpoint with a body that names no user.
  ASSERT_TRUE(run("u1", "/full"));
  EXPECT_EQ(lastReply(), "✅ Full persona restored.");
  EXPECT_FALSE(config()->parlowickChatPersonas.contains("c1"));
  EXPECT_EQ(managerCalls("/api/agents/7/chat-personas/clear").back().json(),
            (nlohmann::json{{"chat_id", "c1"}, {"channel", "parlowick"}}));
}

TEST_F(PwCommandsTest, ASecureChannelRefusesMutatingToolCalls) {
  // An action with a tool, verb and target stands for a call that changes something; it is what
  // the gate may block.
  const OutOfBoxAction action{.tool = "bash", .verb = "run", .target = "rm -rf x", .rawArgs = "{}"};
  EXPECT_FALSE(maybeSuperviseAction("parlowick:c1", action, "bash").blocked);
  setLocalChatMode("c1", "out_of_band");
  // The mode is stored for the channel, yet it must also hold for conversations in its threads,
  // whose key has the root id appended. A lookup by the full key would let `parlowick:c1:root9`
  // through.
  for (const char* key : {"parlowick:c1", "parlowick:c1:root9"}) {
    const SupervisionVerdict v = maybeSuperviseAction(key, action, "bash");
    EXPECT_TRUE(v.blocked) << key;
    EXPECT_EQ(v.text, kParlowickSecureBlocked) << key;
  }
  // Without an action the call has nothing to supervise and passes, even while the channel is
  // secured.
  EXPECT_FALSE(maybeSuperviseAction("parlowick:c1", std::nullopt, "read_file").blocked)
      << "reading stays allowed";
  // The mode of c1 must not spill over to another channel.
  EXPECT_FALSE(maybeSuperviseAction("parlowick:c2", action, "bash").blocked);
  setLocalChatMode("c1", "inline");
  EXPECT_FALSE(maybeSuperviseAction("parlowick:c1", action, "bash").blocked);
}

TEST_F(PwCommandsTest, PersonaSwitchesApplyWithoutARestart) {
  publishConfigEdit([](Config& c) {
    c.personas = {{"short", {"be brief", "Brief"}}, {"ops", {"ops", "Operations"}}};
  });
  // The slug is matched without regard to case and stored in lower case: `SHORT` becomes `short`.
  // A member may do this since it is no loosening.
  ASSERT_TRUE(run("u2", "/qv-persona SHORT"));
  EXPECT_EQ(lastReply(), "✅ persona=`short`. It applies from the next message.");
  EXPECT_EQ(config()->parlowickChatPersonas.at("c1"), "short");

  ASSERT_TRUE(run("u1", "/persona default"));
  EXPECT_EQ(lastReply(), "✅ persona=`default`. It applies from the next message.");
  EXPECT_EQ(config()->parlowickChatPersonas.at("c1"), "default") << "default is stored, not cleared";
  // The manager is told to clear its entry, while the local config keeps the explicit value
  // `default`. This differs from `/full`, which erases the local entry too.
  EXPECT_EQ(managerCalls("/api/agents/7/chat-personas/clear").size(), 1u);

  ASSERT_TRUE(run("u1", "/persona nope"));
  // The answer names `default` first and then the configured slugs in alphabetical order, although
  // `short` was configured before `ops`.
  EXPECT_EQ(lastReply(), "❌ unknown persona `nope`. Available: default, ops, short");

  // With the manager refusing, the value from the last accepted switch has to stay.
  managerRefuses = true;
  ASSERT_TRUE(run("u1", "/persona ops"));
  EXPECT_TRUE(lastReply().starts_with("❌ persona update failed: ")) << lastReply();
  EXPECT_EQ(config()->parlowickChatPersonas.at("c1"), "default");

  // Nothing was scheduled by the switches: the next request is the first.
  EXPECT_TRUE(scheduleSelfRestart()) << "a persona switch must not restart the agent";
}

TEST_F(PwCommandsTest, PersonaListingWithoutConfiguredPersonas) {
  // The channel has no override, so the marker sits on `default` and the listing calls it
  // implicit. The function returns the text directly and needs no command or sender.
  EXPECT_EQ(pwShowPersonaState("c1"),
            "Current: **default** (implicit)\n\nAvailable:\n"
            "▶ `default` — Default (full responses) (implicit — falls back to the agent soul)\n"
            "  `short` — Short replies (built-in fallback — admin can override in Corv)\n"
            "\nUse `/qv-persona <slug>` to switch. Admin needed to loosen (e.g. back to default).");
  ASSERT_TRUE(run("u2", "/persona short"));
  EXPECT_EQ(lastReply(), "❌ unknown persona `short`. Available: default, short");
}

TEST_F(PwCommandsTest, ModelListingAndSwitch) {
  const std::string listing = pwShowModelState();
  // The marker stands at the configured model and two blanks take its place on the others. The
  // newline in the searched text makes sure the line ends there.
  EXPECT_NE(listing.find("▶ `claude-sonnet-4-6` — ⚡ Sonnet 4 · _Fast + smart, lower cost_\n"),
            std::string::npos);
  EXPECT_NE(listing.find("  `claude-opus-4-7` — 🧠 Opus 4.7 · _Most capable, high cost_\n"),
            std::string::npos);

  // Two requests that must not reach the manager come first: the model already in use and an
  // unknown one. The empty PATCH list below covers both.
  ASSERT_TRUE(run("u1", "/qv-model claude-sonnet-4-6"));
  EXPECT_EQ(lastReply(), "ℹ️ Already using `claude-sonnet-4-6`.");
  ASSERT_TRUE(run("u1", "/qv-model gpt-9"));
  EXPECT_EQ(lastReply(),
            "❌ Unknown model `gpt-9`. Available: claude-opus-4-8, claude-opus-4-7, claude-sonnet-4-6, "
            "claude-haiku-3-5");
  EXPECT_TRUE(manager->requests("PATCH", "/api/agent/self").empty());

  ASSERT_TRUE(run("u1", "/model claude-opus-4-7"));
  EXPECT_EQ(lastReply(),
            "✅ Model switched: `claude-sonnet-4-6` → `🧠 Opus 4.7`\nThe next message will use the new "
            "model.");
  EXPECT_EQ(config()->anthropicModel, "claude-opus-4-7");
  // Exactly one PATCH for the single real switch, carrying the model id and not the label shown in
  // the reply.
  ASSERT_EQ(manager->requests("PATCH", "/api/agent/self").size(), 1u);
  EXPECT_EQ(manager->requests("PATCH", "/api/agent/self")[0].json(),
            (nlohmann::json{{"model", "claude-opus-4-7"}}));
  // The listing is built anew from the config, so the marker has to move with the switch and leave
  // the old model.
  const std::string after = pwShowModelState();
  EXPECT_EQ(after.find("▶ `claude-sonnet-4-6`"), std::string::npos);
  EXPECT_NE(after.find("▶ `claude-opus-4-7`"), std::string::npos);
}

TEST_F(PwCommandsTest, ClearReportsAFailedArchive) {
  // The archive step is replaced by one that fails. Its error must appear in the answer, and the
  // success message must not.
  setTelegramCommandHooks({.archiveConversation = [](const std::string&, std::string_view) -> Status {
    return fail("disk full");
  }});
  ASSERT_TRUE(run("u2", "/clear"));
  EXPECT_EQ(lastReply(), "❌ /clear failed: disk full");
  std::string archived;
  // This hook notes the conversation key it is given. `archived` lives in the test body, so the
  // hook must not outlast the test; TearDown removes it.
  setTelegramCommandHooks({.archiveConversation = [&](const std::string& key, std::string_view) -> Status {
    archived = key;
    return {};
  }});
  ASSERT_TRUE(run("u2", "/qv-clear"));
  EXPECT_EQ(lastReply(), "🧹 Conversation history cleared.");
  // The key is the platform and the channel id; the id of the post with the command does not enter
  // it.
  EXPECT_EQ(archived, "parlowick:c1");
}

TEST_F(PwCommandsTest, VerboseCompactInjectAndQueueCommands) {
  const std::string on =
      "🔍 Verbose display **on** — shows the full reasoning trail. Resets to compact display after restart. "
      "Send "
      "/verbose again to turn it off.";
  const std::string off = "📋 **Compact** display (default) — tool calls and the answer only.";
  // The first row toggles, so it needs a known starting state.
  pwSetVerbose("c1", false);
  struct Case {
    const char* text;
    std::string reply;
  };
  // The verbose rows depend on their order, since each starts from the state the previous one
  // left. Beginning at off, they go on, off, on, off, on, and the check after the loop expects the
  // final on.
  const Case cases[] = {
      {"/verbose", on},
      {"/qv-verbose", off},
      {"/verbose TRUE", on},
      {"/verbose yes", off},
      {"/verbose כן", on},
      {"/compact dry",
       "Smart compaction no longer uploads preview artifacts. No changes were made. Use /compact to "
       "reduce this conversation."},
      {"/inject", "Usage: /inject <hint text>"},
      {"/qv-queue", "📭 Queue is empty."},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run("u2", c.text)) << c.text;
    EXPECT_EQ(lastReply(), c.reply) << c.text;
  }
  EXPECT_TRUE(pwVerboseEnabled("c1"));

  (void)drainInjects("parlowick:c1");
  // The mailbox was emptied just before, so a depth of 1 counts this hint alone. Blanks around the
  // hint are cut and those inside it stay: `  look at   the logs  ` becomes `look at   the logs`.
  ASSERT_TRUE(run("u2", "/qv-inject   look at   the logs  "));
  EXPECT_EQ(lastReply(), "💉 Injected. Queue depth: 1");
  ASSERT_TRUE(run("u2", "/inject look at   the logs"));
  // Both spellings of the command must reach the same conversation's mailbox, and the hints come
  // out in the order they were sent.
  const auto injected = drainInjects("parlowick:c1");
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0].text, "look at   the logs");
  EXPECT_EQ(injected[1].text, "look at   the logs");

  {
    // The channel state may be touched only under this mutex. The block ends before the next
    // command so that the lock is released when the command looks at the same state.
    std::lock_guard lk(pwChannelStateMu());
    PwChannelState& s = pwChannelStateFor("c1");
    // Builds a channel that looks stuck: two waiting messages and a running flag with no turn
    // behind it.
    s.queue.assign(2, PwQueuedMessage{});
    s.running = true;
    s.runningSince = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(run("u2", "/queue"));
  EXPECT_EQ(lastReply(), "📨 2 message(s) queued.");
  // Clearing the queue also takes back the running flag, and the answer reports both.
  ASSERT_TRUE(run("u2", "/clearqueue"));
  EXPECT_EQ(lastReply(),
            "🧹 Dropped 2 queued message(s). 🔄 Cleared stuck running-flag — next message will run a fresh "
            "turn.");
  // Finds the queue already emptied by the previous command, hence 0 dropped messages.
  ASSERT_TRUE(run("u2", "/qv-reset"));
  EXPECT_EQ(lastReply(), "🔄 Channel reset. Dropped 0 queued message(s). Ready for new turn.");
  // Follows the two clearing commands on purpose: with the running flag gone there is no turn left
  // to stop.
  ASSERT_TRUE(run("u2", "/stop"));
  EXPECT_EQ(lastReply(), "ℹ Nothing to stop right now.");
}

TEST_F(PwCommandsTest, HubCommandsThroughTheBridge) {
  // No bridge operations are installed yet, which is what "not configured" means here. This is
  // checked for a listing by a member and for a close by an administrator.
  ASSERT_TRUE(run("u2", "/qv-hub-sessions"));
  EXPECT_EQ(lastReply(), "🔌 Hub not configured. See `/qv-hub` for setup instructions.");
  ASSERT_TRUE(run("u1", "/qv-hub-close 4"));
  EXPECT_EQ(lastReply(), "🔌 Hub not configured. See `/qv-hub` for setup instructions.");
  ASSERT_TRUE(run("u2", "/qv-hub"));
  EXPECT_TRUE(lastReply().starts_with("🔌 **Hub Bridge** — not configured.\n")) << lastReply();

  // Records the calls that get through to the bridge, in order. Input rejected by the commands
  // themselves must leave no trace in it.
  std::vector<std::string> seen;
  setPwHubOpsForTesting({
      .configured = [] { return true; },
      .createPair = [&](std::string_view a, std::string_view b,
                        std::string_view reason) -> Result<HubSession> {
        seen.push_back(fmt::format("pair {}|{}|{}", a, b, reason));
        return HubSession{.sessionID = 5, .linkA = "LA", .linkB = "LB"};
      },
      .createSelfLink = [&](std::string_view u, std::string_view role,
                            std::string_view reason) -> Result<HubSession> {
        seen.push_back(fmt::format("link {}|{}|{}", u, role, reason));
        return HubSession{.sessionID = 6, .link = "L"};
      },
      .listSessions = []() -> Result<std::vector<HubSession>> {
        return std::vector<HubSession>{
            {.sessionID = 1, .type = "pair", .status = "open", .users = {"a", "b"}}};
      },
      .closeSession = [&](std::int64_t id) -> Status {
        // Id 9 fails before it is recorded, so the expected list below holds no `close 9`.
        if (id == 9) return fail("gone");
        seen.push_back(fmt::format("close {}", id));
        return {};
      },
  });
  struct Case {
    const char* text;
    std::string reply;
  };
  // The leading `@` is optional and not passed on: `@ann bob sync up` gives ann, bob and the
  // reason `sync up`. For a link, the word `client` is taken as the role and leaves the reason
  // empty; `two words` names no role, so the role is `host` and both words become the reason.
  const Case cases[] = {
      {"/qv-hub-close abc", "Usage: `/qv-hub-close <session_id>` (numeric)"},
      {"/qv-hub-close 0", "Usage: `/qv-hub-close <session_id>` (numeric)"},
      {"/qv-hub-close", "Usage: `/qv-hub-close <session_id>`"},
      {"/qv-hub-close 9", "❌ Hub close failed: gone"},
      {"/qv-hub-close 12", "✅ Session `12` closed."},
      {"/qv-hub-pair @ann", "Usage: `/qv-hub-pair @user_a @user_b [reason]`"},
      {"/qv-hub-pair @ann bob sync up",
       "🔗 **Bridge opened**\nSession: `5`\nFor **ann**: LA\nFor **bob**: LB\n_(Share "
       "each link with the matching person.)_"},
      {"/qv-hub-link @bob client",
       "🔗 **Self-link opened** (agent is `client`)\nSession: `6`\nLink for **bob**: L"},
      {"/qv-hub-link @bob two words",
       "🔗 **Self-link opened** (agent is `host`)\nSession: `6`\nLink for **bob**: L"},
      {"/qv-hub-sessions", "🔗 **1 active session(s):**\n• `1` — pair (users: a, b) — open\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run("u1", c.text)) << c.text;
    EXPECT_EQ(lastReply(), c.reply) << c.text;
  }
  // Four calls for all the rows above: the usage errors, among them ids `abc` and `0`, never
  // reached the bridge.
  EXPECT_EQ(seen, (std::vector<std::string>{"close 12", "pair ann|bob|sync up", "link bob|client|",
                                            "link bob|host|two words"}));
}

TEST_F(PwCommandsTest, StatusAndUptime) {
  // 3723 seconds are 3600 + 120 + 3. Leading units that are zero are dropped, as in `42s`, but
  // lower ones are kept, as in `4m0s`.
  EXPECT_EQ(pwUptimeText(std::chrono::seconds(3723)), "1h2m3s");
  EXPECT_EQ(pwUptimeText(std::chrono::seconds(240)), "4m0s");
  EXPECT_EQ(pwUptimeText(std::chrono::seconds(42)), "42s");
  ASSERT_TRUE(run("u2", "/qv-corv"));
  const std::string status = lastReply();
  // The uptime changes from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(status.starts_with("🐝 **Kelto Agent**\n⏱ Uptime: ")) << status;
  EXPECT_TRUE(status.ends_with("\n🧠 Model: `claude-sonnet-4-6`")) << status;
}

}  // namespace
}  // namespace kelto::testing

// The texts of the shell's alerts: About, the sign-in details, the terminal command's report and
// the cloud link's answers, with the addresses the browser pane may open.
#include "desktop/core/shell_alerts.hpp"

#include <gtest/gtest.h>

namespace keltomac {
namespace {

using nlohmann::json;

// Feeds facts, reports and JSON answers to functions that return alert texts or a next step, and
// compares the results. The cloud link runs in two stages: the start answer yields an approval
// page, an alert or nothing, and each poll answer then says whether to ask again, whether the link
// is made and what to show. Much of the JSON is deliberately incomplete or of the wrong type,
// because the functions must give a usable result for it too. Whole texts are compared where the
// wording is fixed, and fragments where only one part matters.
TEST(ShellAlerts, AboutAndSignInDetails) {
  AboutFacts f{"1.2.3", "https://up.test", "https://box:18669/ui/", true, "running", "1.2.0", 18670, "1.2.3",
               false, 18777, 3};
  EXPECT_EQ(aboutText(f), (AlertText{"Kelto Agent v1.2.3",
                                     "Updates: https://up.test\nActive agent: https://box:18669/ui/\n"
                                     "Local agent: running (v1.2.0, port 18670)\nBrowser bridge: waiting\n"
                                     "Local control API: http://127.0.0.1:18777\n3 agent(s) configured."}));
  // When the local agent is not installed, its state, version and port give way to the bundled
  // version, and an absent bundled version shows as "?".
  f.localInstalled = false;
  f.bundledVersion.reset();
  f.bridgeUp = true;
  // The newlines at both ends of the fragment make sure that complete lines match, not parts of
  // longer ones.
  EXPECT_NE(aboutText(f).info.find("\nLocal agent: not installed (bundled v?)\nBrowser bridge: connected\n"),
            std::string::npos);

  auto c = credentialsAlert(json({{"webui_user", "admin"}, {"webui_password", "pw"}}), "http://127.0.0.1:1/ui/",
                            "/a/config.json");
  EXPECT_EQ(c.text.info,
            "Address: http://127.0.0.1:1/ui/\nUsername: admin\nPassword: pw\n\nThe app signs in by itself; these are "
            "for signing in from another browser on this Mac. They live in /a/config.json.");
  // The password is also returned apart from the text, so a caller need not cut it out of the
  // message.
  EXPECT_EQ(c.password, "pw");
  // A user name that is a number counts as missing: the line stays, with nothing after the label.
  // A missing password looks the same in the text but is returned as no value, not as an empty
  // one.
  auto none = credentialsAlert(json({{"webui_user", 5}}), "u", "p");
  EXPECT_NE(none.text.info.find("\nUsername: \nPassword: \n"), std::string::npos);
  EXPECT_EQ(none.password, std::nullopt);
  EXPECT_EQ(credentialsAlert(json(), "u", "p").password, std::nullopt);
}

TEST(ShellAlerts, TerminalCommandReport) {
  using R = TerminalCommand::Report;
  auto ready = terminalCommandAlert(R{true, true, true, {}, {}}, "/d/kelto-agent", "/h/.local/bin/kelto-agent");
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(ready.text.message, "Kelto in your terminal");
  EXPECT_EQ(ready.text.info,
            "Open a new terminal tab and type kelto-agent. It opens the TUI with this Mac's existing conversations and "
            "settings.\n\nFor a terminal tab that is already open, paste:\n\nexport PATH=\"$HOME/.local/bin:$PATH\"; "
            "hash -r\n\nShortcut: /h/.local/bin/kelto-agent");
  // The second flag is false here and the result is still ready: a kept command changes the
  // explanation, not the outcome. The report's note comes last, after a blank line.
  auto kept = terminalCommandAlert(R{true, false, true, {}, {"An existing command was kept at x."}}, "/d/kelto-agent", "x");
  EXPECT_TRUE(kept.ready);
  EXPECT_NE(kept.text.info.find("Your existing command was preserved; its behavior is unchanged."), std::string::npos);
  EXPECT_TRUE(kept.text.info.ends_with("\n\nAn existing command was kept at x."));
  // Several notes are joined by line breaks. The path in the suggested command is in quotes, so a
  // path with spaces would still be one word in the shell.
  auto broken = terminalCommandAlert(R{false, false, false, {}, {"Could not install x: y", "second"}}, "/d/kelto-agent", "x");
  EXPECT_FALSE(broken.ready);
  EXPECT_EQ(broken.text, (AlertText{"Terminal command needs attention",
                                    "Terminal setup is incomplete. You can still open the TUI directly with:\n\n"
                                    "\"/d/kelto-agent\" tui\n\nCould not install x: y\nsecond"}));
}

TEST(ShellAlerts, CloudLinkAnswers) {
  auto approval = cloudLinkStarted(json({{"pending", {{"status", "pending"}, {"code", "AB12"}, {"verify_url", "https://cloud.test/v"}}}}),
                                   std::nullopt);
  ASSERT_TRUE(std::holds_alternative<CloudApproval>(approval));
  EXPECT_EQ(std::get<CloudApproval>(approval).url, "https://cloud.test/v");
  EXPECT_EQ(std::get<CloudApproval>(approval).title, "Kelto Agent — approve the cloud link in the browser (code AB12)");
  EXPECT_EQ(std::get<AlertText>(cloudLinkStarted(std::nullopt, "not signed in")),
            (AlertText{"Could not start the cloud link", "not signed in"}));
  // Without a usable address there is nothing to open, and without an error text nothing to
  // report, so the result is empty. This covers null, an array, an empty address, an answer that
  // is already linked and a "pending" that is not an object.
  for (const json& silent : {json(), json::array(), json({{"pending", {{"verify_url", ""}}}}), json({{"linked", true}}),
                             json({{"pending", "x"}})}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(cloudLinkStarted(silent, std::nullopt))) << silent;
  }
  // Only a web page goes into the pane that agents drive and read.
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "http://cloud.test/v", "data:text/html,x"}) {
    // Even a plain http page is refused here, and the user gets an alert instead of silence.
    auto refused = cloudLinkStarted(json({{"pending", {{"verify_url", url}}}}), std::nullopt);
    EXPECT_EQ(std::get<AlertText>(refused).info, "The agent returned an address that is not a web page.") << url;
  }
  EXPECT_TRUE(isWebPageAddress("http://127.0.0.1:8080/approve"));
  EXPECT_TRUE(isWebPageAddress("http://localhost/approve"));

  // No answer at all, or one that is not an object, ends the polling without an alert.
  EXPECT_EQ(cloudLinkPolled(std::nullopt).again, false);
  EXPECT_EQ(cloudLinkPolled(json::array()).alert, std::nullopt);
  // An object that names no final status means the link is still open. "claimed" is such a status
  // too, and so is an empty object.
  for (const json& more : {json({{"pending", {{"status", "pending"}}}}), json({{"pending", {{"status", "claimed"}}}}),
                           json({{"linked", false}}), json::object()}) {
    EXPECT_TRUE(cloudLinkPolled(more).again) << more;
  }
  auto linked = cloudLinkPolled(json({{"linked", true}}));
  EXPECT_TRUE(linked.linked && !linked.again);
  EXPECT_EQ(linked.alert->message, "Connected to Kelto Cloud");
  // The status "approved" is enough for a link; the answer needs no "linked" field.
  EXPECT_TRUE(cloudLinkPolled(json({{"pending", {{"status", "approved"}}}})).linked);
  // Any error text goes between the status and the line break. Without one the space after
  // "expired." remains, so the expected text has it too.
  EXPECT_EQ(cloudLinkPolled(json({{"pending", {{"status", "expired"}}}})).alert,
            (AlertText{"Cloud link not completed", "Status: expired. \nYou can try again from Agents ▸ Local Agent."}));
  EXPECT_EQ(cloudLinkPolled(json({{"pending", {{"status", "denied"}, {"error", "the user said no"}}}})).alert->info,
            "Status: denied. the user said no\nYou can try again from Agents ▸ Local Agent.");

  // The first argument is the answer and the second the error; with no answer the error text
  // becomes the alert's body.
  EXPECT_EQ(cloudEngineAnswered(json({{"model", "kelto-1"}}), std::nullopt),
            (AlertText{"Kelto Cloud is the engine again", "Model: kelto-1 — every request now goes through your cloud workspace."}));
  EXPECT_EQ(cloudEngineAnswered(std::nullopt, "not linked to Kelto Cloud"),
            (AlertText{"Could not switch to the cloud engine", "not linked to Kelto Cloud"}));
}

}  // namespace
}  // namespace keltomac

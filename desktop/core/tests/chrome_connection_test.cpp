// The Chrome connection: decoding what the manage script prints, which payload may run, and the
// run states against a fake manage.js run by the real node.
#include "desktop/core/chrome_connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/core/app_log.hpp"
#include "desktop/core/tests/test_env.hpp"
#include "support/scoped_env.hpp"

namespace keltomac {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A complete answer of the manage script. The tests spoil copies of it one member at a time to get
// bad answers, and print it whole from the fake script to get good ones, so a member that decoding
// newly requires must be added here too.
const json kSnapshot = {{"installed", true},  {"enabled", true},  {"desired", true},
                        {"owned", true},      {"legacy", false},  {"conflict", false},
                        {"version", "1.2.0"}, {"extensionPath", "/data/kelto-chrome/extension"},
                        {"profiles", json::array({{{"profileId", "p1"}, {"name", "Work"}, {"busy", true}}})},
                        {"scope", "projects"}};

// Works on its own copy of the object, so the shared constant stays whole for the next case.
json without(json j, const std::string& key) {
  j.erase(key);
  return j;
}

// Each case gives the script's output, whether that output was cut, and whether the exit status
// was zero. An absent message is compared as an empty string.
TEST(ChromeAnswers, SnapshotsErrorsAndFailures) {
  const std::string full = kSnapshot.dump();
  struct Case {
    std::string output;
    bool cut, zero;
    bool snapshot;
    std::string message;
  };
  const std::string notOpened(kChromeNotOpened), notFinished(kChromeNotFinished);
  json extra = kSnapshot;
  // A member the decoder does not know must not fail the answer, so a script that prints more than
  // today is still understood.
  extra["future"] = 1;
  json badProfile = kSnapshot;
  // The profile lacks its busy member. One incomplete profile is enough to refuse the whole
  // answer.
  badProfile["profiles"] = json::array({{{"profileId", "p1"}, {"name", "Work"}}});
  json wrongType = kSnapshot;
  wrongType["enabled"] = "yes";
  // The cases fix an order. An error given as text is shown whatever the exit status was. Without
  // one, a non-zero exit gives the not-finished message even when the output is a perfect
  // snapshot. After a zero exit, output that is cut, doubled, incomplete or of the wrong type
  // gives the not-opened message. An error that is a number, as in the case with 5, does not count
  // as an error text.
  for (const auto& c : std::vector<Case>{
           {full, false, true, true, ""},
           {extra.dump(), false, true, true, ""},
           {R"({"error":"boom"})", false, true, false, "boom"},
           {R"({"error":"boom"})", false, false, false, "boom"},  // the error wins over the exit status
           {full, false, false, false, notFinished},
           {without(kSnapshot, "scope").dump(), false, true, false, notOpened},
           {badProfile.dump(), false, true, false, notOpened},
           {wrongType.dump(), false, true, false, notOpened},
           {"{}", false, true, false, notOpened},
           {R"({"error":5})", false, true, false, notOpened},
           {"not json", false, true, false, notOpened},
           {"not json", false, false, false, notFinished},
           {full + full, false, true, false, notOpened},
           {full, true, true, false, notOpened},
       }) {
    auto a = readChromeAnswer(c.output, c.cut, c.zero);
    // Only the start of the output is printed on failure, enough to tell the cases apart.
    EXPECT_EQ(a.snapshot.has_value(), c.snapshot) << c.output.substr(0, 60);
    EXPECT_EQ(a.message.value_or(""), c.message) << c.output.substr(0, 60);
  }
  auto decoded = ChromeSnapshot::decode(kSnapshot);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->profiles, (std::vector<ChromeProfile>{{"p1", "Work", true}}));
  // Before any answer: all off, scope "projects".
  EXPECT_EQ(ChromeSnapshot{}.scope, "projects");
}

// An app folder with the fake manage script and the system's node as its runtime.
class ChromeTest : public testing::DesktopTest {
 protected:
  // Builds the layout the payload check expects: the script under src and node under runtime/bin,
  // both inside the app's Resources/chrome-bridge folder.
  void SetUp() override {
    DesktopTest::SetUp();
    app_ = dir_.file("Apps/KeltoMac.app");
    bridge_ = app_ + "/Resources/chrome-bridge";
    fs::create_directories(bridge_ + "/src");
    fs::create_directories(bridge_ + "/runtime/bin");
    // GLib returns a newly allocated string, or null when node is not on PATH. It is copied into
    // the member before it is freed, and a null ends the set-up there.
    char* node = g_find_program_in_path("node");
    ASSERT_NE(node, nullptr) << "node is needed";
    systemNode_ = node;
    g_free(node);
    fs::create_symlink(systemNode_, bridge_ + "/runtime/bin/node");
    // The fake script logs its arguments before anything else, so a run that is later killed still
    // counts in ran(). It then looks up its command in plan.json, falls back to the "*" entry and
    // then to an empty one, which prints nothing and exits with 0. Sleeps are in seconds and block
    // the whole process. Setting exitCode instead of calling exit lets pending output drain first.
    kelto::testing::writeTestFile(bridge_ + "/src/manage.js", R"(const fs = require('fs');
const path = require('path');
const dir = path.dirname(__filename);
fs.appendFileSync(path.join(dir, 'argv.log'), JSON.stringify(process.argv.slice(1)) + '\n');
let plan = {};
try { plan = JSON.parse(fs.readFileSync(path.join(dir, 'plan.json'), 'utf8')); } catch (e) {}
const p = plan[process.argv[2]] || plan['*'] || {};
if (p.sleep) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, p.sleep * 1000);
if (p.out !== undefined) process.stdout.write(p.repeat ? p.out.repeat(p.repeat) : p.out);
process.exitCode = p.exit || 0;
)");
    ::chmod((bridge_ + "/src/manage.js").c_str(), 0644);
  }
  // Replaces the whole plan. Each child reads the file when it starts, so a new plan must be
  // written before the command it is meant for.
  void plan(const json& p) { kelto::testing::writeTestFile(bridge_ + "/src/plan.json", p.dump()); }
  // The commands in the order their children started, or an empty list while there is no log.
  // Element 0 of a logged line is the script's path and element 1 the command.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    if (!fs::exists(bridge_ + "/src/argv.log")) return out;
    std::istringstream in(kelto::testing::readTestFile(bridge_ + "/src/argv.log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)[1]);
    return out;
  }
  // Sets the app folder over whatever the options held and keeps their limits. The new connection
  // replaces conn_, so idle() watches the one made last.
  std::shared_ptr<ChromeConnection> make(ChromeConnection::Options o = {}) {
    o.appFolder = app_;
    conn_ = ChromeConnection::create(o);
    conn_->subscribe([this] { ++changes_; });
    return conn_;
  }
  // True once neither a command nor a status runs. The 20 seconds only bound a failing test; a
  // passing one returns as soon as the condition holds.
  bool idle() { return testing::pumpMainLoop([&] { return !conn_->busy() && !conn_->refreshing(); }, 20s); }

  std::string app_, bridge_, systemNode_;
  std::shared_ptr<ChromeConnection> conn_;
  int changes_ = 0;
  std::string copied_;
};

// Each case spoils one condition, expects a refusal, mends it and expects acceptance again. The
// second check shows that the refusal came from that condition alone and that the next case starts
// from a good folder.
TEST_F(ChromeTest, OnlyAPrivatePayloadInsideTheAppRuns) {
  auto payload = chromePayload(app_);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->script, bridge_ + "/src/manage.js");
  // The node path comes back with its links resolved, so it names the system's program and not the
  // link inside the app.
  EXPECT_EQ(payload->node, fs::canonical(systemNode_).string());

  struct Case {
    std::string name;
    std::function<void()> spoil, mend;
  };
  const std::string script = bridge_ + "/src/manage.js";
  const std::string outside = dir_.file("elsewhere.js");
  kelto::testing::writeTestFile(outside, "console.log('{}')");
  for (const auto& c : std::vector<Case>{
           {"script writable by others", [&] { ::chmod(script.c_str(), 0666); }, [&] { ::chmod(script.c_str(), 0644); }},
           {"script writable by its group", [&] { ::chmod(script.c_str(), 0664); }, [&] { ::chmod(script.c_str(), 0644); }},
           {"script owned by another user", [&] { (void)::chown(script.c_str(), 65534, 65534); },
            [&] { (void)::chown(script.c_str(), ::getuid(), ::getgid()); }},
           {"script folder open to others", [&] { ::chmod((bridge_ + "/src").c_str(), 0777); },
            [&] { ::chmod((bridge_ + "/src").c_str(), 0755); }},
           {"script a link out of the app",
            [&] {
              // The real script is moved aside, not deleted, because the mend step has to put it
              // back under its own name.
              fs::rename(script, script + ".real");
              fs::create_symlink(outside, script);
            },
            [&] {
              fs::remove(script);
              fs::rename(script + ".real", script);
            }},
           {"no script", [&] { fs::rename(script, script + ".gone"); }, [&] { fs::rename(script + ".gone", script); }},
           {"runtime a link to a file of the user's",
            [&] {
              // The old link has to go first, since create_symlink fails on a name that exists.
              // The mend step does the same in reverse.
              fs::remove(bridge_ + "/runtime/bin/node");
              fs::create_symlink(outside, bridge_ + "/runtime/bin/node");
              (void)::chown(outside.c_str(), 65534, 65534);
            },
            [&] {
              fs::remove(bridge_ + "/runtime/bin/node");
              fs::create_symlink(systemNode_, bridge_ + "/runtime/bin/node");
            }},
       }) {
    c.spoil();
    EXPECT_FALSE(chromePayload(app_)) << c.name;
    c.mend();
    EXPECT_TRUE(chromePayload(app_)) << c.name;
  }
  // Without its payload no command starts a child, and the page says why.
  fs::remove_all(app_ + "/Resources");
  auto conn = make();
  // A status sets refreshing and other commands set busy, so both kinds are tried. The checks run
  // without pumping the main loop: the refusal must be complete when perform returns.
  for (const char* command : {"status", "enable"}) {
    conn->perform(command);
    EXPECT_EQ(conn->message().value_or(""), kNoChromePayload);
    EXPECT_FALSE(conn->busy() || conn->refreshing() || conn->checking());
  }
}

TEST_F(ChromeTest, RunStatesAndMessages) {
  plan({{"status", {{"out", kSnapshot.dump()}}}, {"enable", {{"out", R"({"error":"boom"})"}}}});
  auto conn = make();
  // Checking is true from the start and ends with the first answer.
  EXPECT_TRUE(conn->checking());
  conn->perform("status");
  EXPECT_TRUE(conn->refreshing());
  EXPECT_FALSE(conn->busy());
  // Dropped means not queued either: the log below holds a single status.
  conn->perform("enable");  // dropped: a status runs
  ASSERT_TRUE(idle());
  EXPECT_FALSE(conn->checking());
  EXPECT_EQ(conn->snapshot(), *ChromeSnapshot::decode(kSnapshot));
  EXPECT_EQ(ran(), std::vector<std::string>{"status"});

  // A failed command: its text, the snapshot kept, and a status run after it.
  conn->perform("enable");
  EXPECT_TRUE(conn->busy());
  // Waiting for idle alone would not prove that the follow-up status ran. The third log entry
  // shows it started, and the two flags show it ended.
  ASSERT_TRUE(testing::pumpMainLoop([&] { return ran().size() == 3 && !conn->refreshing() && !conn->busy(); }, 20s));
  EXPECT_EQ(ran(), (std::vector<std::string>{"status", "enable", "status"}));
  EXPECT_EQ(conn->message().value_or(""), "boom");
  // The message stays through good status runs, until the next other command.
  conn->perform("status");
  ASSERT_TRUE(idle());
  EXPECT_EQ(conn->message().value_or(""), "boom");
  // The "*" entry answers any command, so disable and a status after it both succeed.
  plan({{"*", {{"out", kSnapshot.dump()}}}});
  conn->perform("disable");
  // Checked before the loop runs, so the old message is cleared when the command starts and not
  // when it ends.
  EXPECT_FALSE(conn->message().has_value());
  ASSERT_TRUE(idle());
  EXPECT_FALSE(conn->message().has_value());
  EXPECT_GT(changes_, 4);

  // The hook stands in for the clipboard. What it receives is the extensionPath of the snapshot
  // kept from the last good answer.
  conn->copyText = [&](const std::string& t) { copied_ = t; };
  conn->copyFolder();
  EXPECT_EQ(copied_, "/data/kelto-chrome/extension");
  EXPECT_EQ(conn->message().value_or(""), kChromeFolderCopied);
}

TEST_F(ChromeTest, ScriptsThatNeverEndOrTalkTooMuchAreEnded) {
  ChromeConnection::Options o;
  o.commandLimit = 500ms;
  auto conn = make(o);
  // The script would sleep for 60 seconds, far beyond the limit of 500 ms, so becoming idle in
  // time proves that the run was ended early. The snapshot it would have printed never arrives,
  // and the default one stays.
  plan({{"status", {{"sleep", 60}, {"out", kSnapshot.dump()}}}});
  auto started = std::chrono::steady_clock::now();
  conn->perform("status");
  ASSERT_TRUE(idle());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(conn->message().value_or(""), kChromeNotFinished);
  EXPECT_FALSE(conn->snapshot().installed);

  // The output limit alone: under load the script's first megabyte can take longer than 500 ms.
  auto talker = make();
  // 10 << 20 is 10,485,760, so the script prints that many characters at once. Too much output
  // ends as not opened, whereas running out of time above ends as not finished.
  plan({{"status", {{"out", "x"}, {"repeat", 10 << 20}}}});
  talker->perform("status");
  ASSERT_TRUE(idle());
  EXPECT_EQ(talker->message().value_or(""), kChromeNotOpened);
}

TEST_F(ChromeTest, ThePauseAtQuitIsBounded) {
  ChromeConnection::Options o;
  o.pauseLimit = 1s;
  auto conn = make(o);
  conn->pauseOnQuit();  // neither on nor meant to be: nothing starts
  EXPECT_TRUE(ran().empty());
  plan({{"status", {{"out", kSnapshot.dump()}}}, {"pause", {{"sleep", 60}}}});
  // This status loads a snapshot that is enabled and desired, which gives the next pauseOnQuit
  // something to pause.
  conn->perform("status");
  ASSERT_TRUE(idle());
  auto started = std::chrono::steady_clock::now();
  conn->pauseOnQuit();
  // The pause script sleeps for 60 seconds and the limit is 1 second. The 30 seconds allowed here
  // leave room for a loaded machine and still tell the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(ran(), (std::vector<std::string>{"status", "pause"}));
  EXPECT_NE(kelto::testing::readTestFile(logURL()).find("[chrome] pause did not finish in 1 s\n"), std::string::npos);

  plan({{"pause", {{"out", "ignored"}}}});
  conn->pauseOnQuit();
  EXPECT_EQ(ran().size(), 3U);
  std::string log = kelto::testing::readTestFile(logURL());
  // The first and the last match are at the same place, so the log still holds just the one line
  // from the earlier pause. The pause that finished added none, although its output was not a
  // valid answer.
  EXPECT_EQ(log.find("did not finish"), log.rfind("did not finish")) << log;
}

TEST_F(ChromeTest, TheOfferIsMadeOnceAndChromeIsFoundOnThePath) {
  using O = ChromeIntegration::Offer;
  // The order of these calls matters, because the offer is remembered in the defaults. The first
  // three are turned down and must leave the key unset. The fourth shows the offer and sets it,
  // and the same arguments then give kMade.
  EXPECT_EQ(ChromeIntegration::offerNow(false, true, true, false), O::kNoChrome);
  EXPECT_EQ(ChromeIntegration::offerNow(true, false, true, false), O::kNotNow);
  EXPECT_EQ(ChromeIntegration::offerNow(true, true, true, true), O::kNotNow);
  EXPECT_FALSE(defaults().has(ChromeIntegration::kOfferKey));
  EXPECT_EQ(ChromeIntegration::offerNow(true, true, true, false), O::kShow);
  EXPECT_EQ(defaults().boolean(ChromeIntegration::kOfferKey), true);
  EXPECT_EQ(ChromeIntegration::offerNow(true, true, true, false), O::kMade);

  // Chrome by name on PATH, google-chrome before chromium, opened on its extensions page.
  std::string bin = dir_.file("bin");
  fs::create_directories(bin);
  // Writes a shell script that appends its own name and arguments to the file "opened", which
  // records both which program was started and with what.
  auto fake = [&](const std::string& name) {
    kelto::testing::writeTestFile(bin + "/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + bin + "/opened'\n");
    ::chmod((bin + "/" + name).c_str(), 0755);
  };
  kelto::testing::ScopedEnv path;
  // PATH holds only the test's folder, so a browser installed on the machine cannot be found. The
  // fakes still run, because they name /bin/sh in full and echo is built into the shell.
  path.set("PATH", bin);
  EXPECT_EQ(ChromeIntegration::chromeProgram(), std::nullopt);
  // The less preferred name is added first. When google-chrome then appears beside it, the changed
  // result shows a preference and not just the only match.
  fake("chromium");
  EXPECT_EQ(ChromeIntegration::chromeProgram(), bin + "/chromium");
  fake("google-chrome");
  EXPECT_EQ(ChromeIntegration::chromeProgram(), bin + "/google-chrome");
  ChromeIntegration::openChrome();
  // The shell creates the file before echo writes to it, so existence alone is not enough. The
  // second wait is for the full line.
  ASSERT_TRUE(testing::pumpMainLoop([&] { return fs::exists(bin + "/opened"); }, 10s));
  EXPECT_TRUE(testing::pumpMainLoop(
      [&] { return kelto::testing::readTestFile(bin + "/opened") == "google-chrome chrome://extensions\n"; }, 10s));
}

}  // namespace
}  // namespace keltomac

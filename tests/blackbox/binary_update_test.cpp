// Updating a copy of the agent from a local release server with a test signing key, and the
// restart under each kind of supervisor.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/update_signer.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Entries of a process's descriptor table.
// The sockets and pipes a process holds, by their inode: one kept across an exec keeps its inode.
std::set<std::string> openSocketsAndPipes(pid_t pid) {
  // On Linux each entry of this directory is a link named after a descriptor number, and its text
  // says what the descriptor refers to.
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // An unreadable directory gives an empty set, the same as a process that holds no sockets or
  // pipes. A caller that draws a conclusion from absence has to check first that its earlier
  // snapshot was not empty.
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    // A descriptor can be closed between the listing and this call; its link then fails to resolve
    // and the entry is skipped.
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    // Regular files are left out because their link text is a path: a log reopened by the new
    // image would read the same as one inherited from the old. A socket reads like
    // "socket:[4711]", where the number is the inode, so a newly opened one differs.
    if (t.starts_with("socket:") || t.starts_with("pipe:")) out.insert(std::move(t));
  }
  ::closedir(d);
  return out;
}

// Tells whether a name still refers to the same file. A rename keeps the inode, while a new file
// put in its place brings another, even when the bytes are identical. A file that cannot be
// examined gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives each test its own directory, signing key, release server and copy of the agent. SetUp
// prepares these without launching anything, so a test can still publish artifacts or rewrite
// config.json before it calls start().
class BinaryUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Request recording is off: the tests here judge an update by the agent's replies, its log and
    // the files on disk.
    auto made = FakeModelServer::create({.maxBodyBytes = 1 << 20, .keepRequests = false});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    release = std::move(*made);
    std::filesystem::create_directories(dir.file("bin"));
    exe = dir.file("bin/kelto-agent");
    // An update replaces the file it runs from, so the agent gets a copy and the built program
    // stays untouched. The copy has a directory of its own, which lets noLeftovers() scan it
    // without meeting the config or the log.
    std::filesystem::copy_file(agentBinary(), exe);
    // update_base names the release server, which puts its plain HTTP loopback address on the
    // update host that the agent accepts. The token and the web login below are the ones call()
    // and page() send.
    writeTestFile(dir.file("config.json"),
                  dumpJSON(Json{{"manager_token", "T"},
                                {"update_base", release->baseURL()},
                                {"agent_name", "Tess"},
                                {"webui_enabled", true},
                                {"webui_user", "u"},
                                {"webui_password", "pw-correct-1"}}));
  }

  // Can be called again after agent.reset(). The public key passed here belongs to this test's
  // signer, so signatures made by another UpdateSigner are refused.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    env.emplace_back("KELTO_UPDATE_PUBLIC_KEY", signer.publicKeyBase64());
    env.emplace_back("KELTO_TEST_PROGRAM", exe);
    port = freePort();
    // In the launcher, the trailing "sh" becomes $0 and the built program's path becomes $1. The
    // shift drops that path, leaving the options for the copy, and exec puts the copy in the
    // shell's own process.
    agent.emplace(AgentOptions{.args = {"--standalone", "--port", std::to_string(port)},
                               .env = env,
                               .dir = dir.path(),
                               .logPath = dir.file("agent.log"),
                               // Runs the copy in place of the built program, keeping the pid.
                               .launcher = {"/bin/sh", "-c", "shift; exec \"$KELTO_TEST_PROGRAM\" \"$@\"", "sh"}});
    ASSERT_TRUE(agent->waitServing(port, 60s)) << agent->log();
  }

  http::WholeResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.add("Authorization", "Bearer T");
    req.body = body;
    // Keeps a proxy set in the environment from taking the loopback request.
    req.options.noProxy = true;
    // The reply to an update comes after the download, its retries and the trial run, hence the
    // long limit.
    req.options.timeout = 180s;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    // A transport failure is already recorded above; the default response lets the test go on to
    // its own checks.
    return r ? *r : http::WholeResponse{};
  }

  // A request of the signed-in web page, with the headers given.
  http::WholeResponse page(const std::string& method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           const std::string& body = "") {
    // Signs in on the first request and keeps the cookie for later ones. Code that uses the cookie
    // member directly must come after a page() call.
    if (cookie.empty()) {
      http::ClientRequest login;
      login.method = "POST";
      login.url = "http://127.0.0.1:" + std::to_string(port) + "/ui/api/login";
      login.headers.add("Content-Type", "application/json");
      login.body = R"({"user":"u","password":"pw-correct-1"})";
      login.options.noProxy = true;
      auto r = http::fetch(Context::background(), std::move(login), 1 << 20);
      EXPECT_TRUE(r.has_value());
      const std::string set = r ? r->headers.get("Set-Cookie") : "";
      // Keeps the name and value and drops the attributes: "name=v; Path=/" becomes "name=v".
      cookie = set.substr(0, set.find(';'));
    }
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.add("Cookie", cookie);
    // No Origin is sent unless the caller passes one.
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.body = body;
    req.options.noProxy = true;
    req.options.timeout = 180s;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  Json update(const std::string& url, int wantStatus) {
    auto r = call("POST", "/update", Json{{"url", url}}.dump());
    EXPECT_EQ(r.status, wantStatus) << url << ": " << r.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which
    // equals none of the expected objects, so the caller's comparison fails instead of the test
    // aborting.
    return Json::parse(r.body, nullptr, false);
  }

  // Serves bytes at path, with a signature beside it when sig is not empty.
  void publish(const std::string& path, std::vector<ScriptedResponse> answers, const std::string& sig) {
    release->route("GET", path, std::move(answers));
    // The signature's address is the artifact's with ".sig" added, so "/bin" has "/bin.sig". With
    // an empty sig no such route exists, which is how the unsigned case is made.
    if (!sig.empty()) release->route("GET", path + ".sig", {ScriptedResponse{.body = sig}});
  }

  // Records no test failure when the agent is unreachable, unlike call(), because polling across a
  // restart has to expect refused connections. It returns -1 then, and also for a status other
  // than 200 or a missing field.
  double uptime() {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.options.noProxy = true;
    req.options.timeout = 2s;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 16);
    if (!r || r->status != 200) return -1;
    return Json::parse(r->body, nullptr, false).value("uptime_seconds", -1.0);
  }

  // Uptime read at a known moment, at least a second in, so that a restart shows as less uptime than
  // the old process would have by now, however slowly the new one comes up.
  struct UptimeMark {
    double seconds;
    std::chrono::steady_clock::time_point at;
  };
  UptimeMark markUptime() {
    UptimeMark m{-1, {}};
    EXPECT_TRUE(eventually(
        [&] {
          // The braces evaluate left to right, so the clock is read just after the uptime it
          // belongs to.
          m = {uptime(), std::chrono::steady_clock::now()};
          return m.seconds >= 1;
        },
        30s, 100ms));
    return m;
  }
  bool restartedSince(const UptimeMark& m) {
    const double u = uptime();
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - m.at).count();
    // With a mark of 1.2 s taken 5 s ago, the old process would report about 6.2, above the limit
    // of 5.7, while a new one up for 2 s is below it. Both sides grow at the same rate, so the gap
    // stays at the old process's age when it was replaced. That is at least a second, more than
    // the 0.5 s allowed for request delays. The first condition rules out the -1 of a failed read.
    return u >= 0 && u < m.seconds + since - 0.5;
  }

  // No new file of an update is left beside the program.
  bool noLeftovers() const {
    for (const auto& e : std::filesystem::directory_iterator(dir.file("bin"))) {
      // The ".bak" file is not matched, since a successful update leaves it there.
      if (e.path().filename().string().find(".new.") != std::string::npos) return false;
    }
    return true;
  }

  // Members are destroyed in reverse order, so the agent stops before the release server closes
  // and before its directory is removed. Keep this one first.
  TempDir dir;
  UpdateSigner signer;
  std::unique_ptr<FakeModelServer> release;
  std::string exe;
  int port = 0;
  // Optional, so that one test can start several agents in turn.
  std::optional<AgentProcess> agent;
  std::string cookie;
};

TEST_F(BinaryUpdateTest, RetriesThenReplacesTheProgramAndReExecutesInPlace) {
  auto program = readFile(exe);
  ASSERT_TRUE(program.has_value());
  // The agent is offered its own bytes, which are sure to pass the trial. The contents therefore
  // cannot show the replacement, and the checks below go by inode. Two 503 answers use up two of
  // the three attempts, and the last one succeeds.
  publish("/bin", {ScriptedResponse{.status = 503}, ScriptedResponse{.status = 503}, ScriptedResponse{.body = *program}},
          signer.sigFile(*program, testPlatform()));
  start();
  const ino_t before = inodeOf(exe);
  const pid_t pid = agent->pid();
  // Taken before the update is requested, because the restart follows about a second after the
  // reply.
  const UptimeMark mark = markUptime();

  const Json reply = update(release->baseURL() + "/bin", 200);
  EXPECT_EQ(reply, (Json{{"status", "updated"}, {"size", program->size()}, {"message", "Restarting in 1 second..."}}));
  EXPECT_THAT(agent->log(), HasSubstr("[update] download attempt 1/3 failed: download returned 503 — retrying"));
  EXPECT_NE(inodeOf(exe), before);
  // The backup is the old file itself under a new name, not a copy of it.
  EXPECT_EQ(inodeOf(exe + ".bak"), before);
  EXPECT_TRUE(noLeftovers());

  ASSERT_TRUE(agent->waitForLog("[update] re-exec " + exe, 30s)) << agent->log();
  EXPECT_TRUE(eventually([&] { return restartedSince(mark); }, 60s, 100ms)) << agent->log();
  EXPECT_EQ(agent->pid(), pid);
  // No exit has been seen although the uptime fell, so the running process changed its image in
  // place.
  EXPECT_FALSE(agent->waitExit(0ms).has_value());
}

TEST_F(BinaryUpdateTest, RefusedDownloadsLeaveTheProgramAsItWas) {
  // Runs and is an executable for this machine, but fails its trial.
  auto falseProgram = readFile("/bin/false");
  ASSERT_TRUE(falseProgram.has_value());
  // Bytes after the end of an ELF image do not stop it from running. The padding lifts the file
  // over the size check, so that it can reach the later ones.
  std::string failing = *falseProgram + std::string((1 << 20) + 10, '\0');
  // Large enough and correctly signed below, so what is left to refuse is its format.
  std::string notElf = "<!doctype html>" + std::string(1 << 20, ' ');
  // 1 + 614399 = 614400 bytes, the size the expected message reports. It is correctly signed, so
  // the size alone decides.
  const std::string small = falseProgram->substr(0, 1) + std::string(614399, 'x');
  std::string other = failing;
  // Same length, different first byte. Served with the signature of the unaltered bytes, it must
  // fail on the digest, and that error comes before any complaint about the format.
  other[0] = 'X';

  publish("/missing", {ScriptedResponse{.status = 404}}, "");
  publish("/small", {ScriptedResponse{.body = small}}, signer.sigFile(small, testPlatform()));
  publish("/unsigned", {ScriptedResponse{.body = failing}}, "");
  // A valid signer whose public key the agent was not given.
  UpdateSigner stranger;
  publish("/foreign", {ScriptedResponse{.body = failing}}, stranger.sigFile(failing, testPlatform()));
  publish("/altered", {ScriptedResponse{.body = other}}, signer.sigFile(failing, testPlatform()));
  publish("/html", {ScriptedResponse{.body = notElf}}, signer.sigFile(notElf, testPlatform()));
  // The bytes do suit this machine; the platform named in the signature is what gets them refused.
  publish("/arm", {ScriptedResponse{.body = failing}}, signer.sigFile(failing, "linux/riscv64"));
  // Passes the size, signature, digest and platform checks, so this case gets as far as the trial
  // run, where the program exits with 1.
  publish("/failing", {ScriptedResponse{.body = failing}}, signer.sigFile(failing, testPlatform()));
  start();
  const std::string md5Before = md5Hex(*readFile(exe));
  const ino_t inode = inodeOf(exe);
  const std::string base = release->baseURL();
  const std::string notExecutable = "downloaded file is not an executable for " + testPlatform();
  // The expected statuses fall into groups: 502 when the release server's answer, signature or
  // digest is bad, 400 when the address or the kind of file is refused, and 500 when the trial
  // fails.
  const struct {
    std::string url;
    int status;
    std::string error;
  } cases[] = {
      {base + "/missing", 502, "download returned 404"},
      {base + "/small", 400, "downloaded file too small (614400 bytes)"},
      {base + "/unsigned", 502, "update signature missing or invalid"},
      {base + "/foreign", 502, "update signature missing or invalid"},
      {base + "/altered", 502, "downloaded file does not match its signed digest"},
      {base + "/html", 400, notExecutable},
      {base + "/arm", 400, notExecutable},
      {base + "/failing", 500, "new binary does not start: exit status 1"},
      {"file:///etc/passwd", 400, "update address must be https, or http on loopback, on the manager or update host"},
      {"http://10.0.0.5/bin", 400, "update address must be https, or http on loopback, on the manager or update host"},
      {"https://other.example/bin", 400,
       "update address must be https, or http on loopback, on the manager or update host"},
  };
  // The cases share one running agent. Checking the inode after each shows which one replaced the
  // program, if any did.
  for (const auto& c : cases) {
    EXPECT_EQ(update(c.url, c.status), (Json{{"error", c.error}})) << c.url;
    EXPECT_EQ(inodeOf(exe), inode) << c.url;
    EXPECT_TRUE(noLeftovers()) << c.url;
  }
  auto get = call("GET", "/update");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Json::parse(get.body, nullptr, false), (Json{{"error", "method not allowed"}}));
  // An unchanged inode would not reveal a file overwritten in place, so the contents are compared
  // too.
  EXPECT_EQ(md5Hex(*readFile(exe)), md5Before);
  EXPECT_FALSE(std::filesystem::exists(exe + ".bak"));
}

TEST_F(BinaryUpdateTest, RestartExitsForTheSupervisorItRunsUnder) {
  // Each variable marks a supervisor. Under systemd the exit code must be non-zero, because
  // Restart=on-failure leaves a service down after a clean exit; the other two are expected to
  // relaunch after a 0.
  const struct {
    std::pair<std::string, std::string> env;
    int code;
    std::string line;
  } cases[] = {
      {{"INVOCATION_ID", "x"}, 1, "[update] exiting (non-zero) for systemd Restart=on-failure"},
      {{"KELTO_SUPERVISOR", "launchd"}, 0, "[update] exiting for launchd to relaunch on the new binary"},
      {{"pm_id", "3"}, 0, "[update] exiting for pm2 to relaunch on the new binary"},
  };
  for (const auto& c : cases) {
    start({c.env});
    auto r = call("POST", "/restart");
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              (Json{{"status", "restarting"}, {"message", "Restarting in 1 second..."}}));
    auto status = agent->waitExit(30s);
    ASSERT_TRUE(status.has_value()) << c.env.first;
    // Ended by its own exit, not by a signal, so the code below is meaningful.
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, c.code) << c.env.first;
    EXPECT_THAT(agent->log(), HasSubstr(c.line));
    agent.reset();
  }
}

TEST_F(BinaryUpdateTest, PlainRestartReExecutesWithoutInheritingDescriptors) {
  start();
  const pid_t pid = agent->pid();
  const std::set<std::string> before = openSocketsAndPipes(pid);
  ASSERT_FALSE(before.empty());  // the listeners at least
  const UptimeMark mark = markUptime();
  auto r = call("POST", "/restart");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(agent->waitForLog("[update] re-exec " + exe, 30s)) << agent->log();
  // The descriptors may be read again only once the new image answers; before that, the list could
  // still be the old image's and everything in it would match.
  ASSERT_TRUE(eventually([&] { return restartedSince(mark); }, 60s, 100ms)) << agent->log();
  EXPECT_EQ(agent->pid(), pid);
  // How many descriptors start-up holds depends on the load; the old image's own would stay.
  std::vector<std::string> kept;
  for (const auto& t : openSocketsAndPipes(pid)) {
    // The new image listens on the same port, but through a new socket with another inode, so its
    // own listener is not counted.
    if (before.contains(t)) kept.push_back(t);
  }
  EXPECT_THAT(kept, ::testing::IsEmpty());
}

TEST_F(BinaryUpdateTest, SettingsPageRestartNeedsAPostFromItsOwnOrigin) {
  start();
  auto get = page("GET", "/ui/api/restart");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Json::parse(get.body, nullptr, false), (Json{{"error", "POST required"}}));
  EXPECT_EQ(page("POST", "/ui/api/restart", {{"Origin", "http://evil.test"}}).status, 403);
  // Must come before the accepted request below, which writes this very line to the log.
  EXPECT_THAT(agent->log(), Not(HasSubstr("[webui] restart requested")));

  const pid_t pid = agent->pid();
  const UptimeMark mark = markUptime();
  // Sent without an Origin header, which is accepted; the refusal above was for a foreign one.
  auto post = page("POST", "/ui/api/restart");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(Json::parse(post.body, nullptr, false), (Json{{"ok", true}, {"message", "restarting"}}));
  EXPECT_THAT(agent->log(), HasSubstr("[webui] restart requested from 127.0.0.1"));
  ASSERT_TRUE(agent->waitForLog("[update] re-exec " + exe, 30s)) << agent->log();
  ASSERT_TRUE(eventually([&] { return restartedSince(mark); }, 60s, 100ms)) << agent->log();
  EXPECT_EQ(agent->pid(), pid);
}

TEST_F(BinaryUpdateTest, SettingsPageInstallsTheNewerBuildOnlyWhenWorkAllowsOrForced) {
  auto program = readFile(exe);
  ASSERT_TRUE(program.has_value());
  // The artifact's name follows the platform with a dash for the slash: "linux/arm64" is served as
  // "linux-arm64".
  const std::string artifact = std::string("/binary-dir/") + (testPlatform() == "linux/arm64" ? "linux-arm64" : "linux-amd64");
  // The trailing newline is not part of the version: the page is expected to report "9.9.9".
  release->route("GET", "/binary-dir/version", {ScriptedResponse{.body = "9.9.9\n"}});
  // The signature carries the version as well as the platform. The bytes are the running build
  // again, so success shows in the inodes and the log.
  publish(artifact, {ScriptedResponse{.body = *program}}, signer.sigFile(*program, testPlatform(), "9.9.9"));
  // The model never answers while the turn is held open.
  release->route("POST", "/v1/chat/completions", {ScriptedResponse{.holdHead = true}});
  auto cfg = Json::parse(*readFile(dir.file("config.json")));
  cfg["provider"] = "openai_compat";
  cfg["openai_compat_url"] = release->baseURL() + "/v1/chat/completions";
  cfg["anthropic_model"] = "fake-1";
  // The provider settings have to be on disk before start() launches the agent.
  writeTestFile(dir.file("config.json"), dumpJSON(cfg));
  start();
  const ino_t before = inodeOf(exe);
  const pid_t pid = agent->pid();
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  const UptimeMark mark = markUptime();

  // This first page() call also signs in, which fills the cookie that the hand-built chat request
  // uses.
  const Json idle = Json::parse(page("GET", "/ui/api/update").body, nullptr, false);
  EXPECT_EQ(idle["latest"], "9.9.9");
  EXPECT_EQ(idle["newer"], true);
  EXPECT_EQ(idle["busy"], false);
  EXPECT_FALSE(idle["current"].get<std::string>().empty());
  EXPECT_EQ(idle["base"], release->baseURL());

  // The chat answers with the turn's stream, which stays open; the turn outlives the client.
  http::ClientRequest chat;
  chat.method = "POST";
  chat.url = "http://127.0.0.1:" + std::to_string(port) + "/ui/api/chat";
  chat.headers.add("Cookie", cookie);
  chat.headers.add("Content-Type", "application/json");
  chat.body = R"({"message":"hold on","session_key":"webui:held"})";
  chat.options.noProxy = true;
  // The stream does not end while the model is held, so this request is expected to run into its
  // time limit; its result is dropped.
  chat.options.timeout = 2s;
  (void)http::fetch(Context::background(), std::move(chat), 1 << 20);
  // Waits until the agent counts the turn as activity; asking for the update sooner could find it
  // idle and install at once.
  ASSERT_TRUE(eventually([&] { return Json::parse(page("GET", "/ui/api/update").body, nullptr, false)["busy"] == true; },
                         30s, 200ms))
      << agent->log();

  // Without "force" the agent asks for confirmation, still with status 200, and the checks below
  // show that nothing was downloaded or replaced.
  auto asked = page("POST", "/ui/api/update", json, "{}");
  EXPECT_EQ(asked.status, 200);
  const Json busy = Json::parse(asked.body, nullptr, false);
  EXPECT_EQ(busy["confirmation_required"], true) << asked.body;
  EXPECT_EQ(busy["activity"]["chat_turns"], 1);
  EXPECT_EQ(busy["updated"], false);
  EXPECT_EQ(inodeOf(exe), before);
  EXPECT_THAT(agent->log(), Not(HasSubstr("downloading")));

  // The held turn is still open here, so the force flag is what lets the update through.
  auto forced = page("POST", "/ui/api/update", json, R"({"force":true})");
  const Json done = Json::parse(forced.body, nullptr, false);
  EXPECT_EQ(done["updated"], true) << forced.body;
  EXPECT_EQ(done["forced"], true);
  EXPECT_NE(inodeOf(exe), before);
  EXPECT_EQ(inodeOf(exe + ".bak"), before);
  EXPECT_TRUE(noLeftovers());
  ASSERT_TRUE(agent->waitForLog("[webui] restarting for v9.9.9 (force=true)", 30s)) << agent->log();
  ASSERT_TRUE(agent->waitForLog("[update] re-exec " + exe, 30s)) << agent->log();
  // The mark dates from before the chat. That does no harm, since the time passed since then is
  // added to it.
  EXPECT_TRUE(eventually([&] { return restartedSince(mark); }, 60s, 100ms)) << agent->log();
  EXPECT_EQ(agent->pid(), pid);
}

}  // namespace
}  // namespace kelto::testing

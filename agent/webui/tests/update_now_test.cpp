// The settings page's update: what it reports, when it installs, and the work it counts.
#include "webui/update_now.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"
#include "turns/live_turn.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::RecordingWriter;

// Forms the Origin header and the request's host, so calls count as same-origin.
constexpr const char* kUpdateHost = "agent.test";

// The fake activity skips the real adding up, so the total has to be set to agree with the turns.
UpdateActivity busyWith(std::int64_t turns) { return UpdateActivity{.total = turns, .chatTurns = turns}; }

// Replaces the service's four outside steps with fakes that record their calls, so the handler's
// decisions run for real while nothing is downloaded or restarted.
class UpdateNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = defaultConfig();
    cfg.version = "1.2.0";
    // The closing slash is deliberate: the tests expect the base reported and requested without
    // it.
    cfg.updateBase = "https://updates.test/";
    publishConfig(cfg);
    service.latest = [this](const Context&, const std::string& base) {
      bases.push_back(base);
      return published;
    };
    // Plays `counts` as a script: each call takes the front entry until one is left, and that one
    // repeats. An empty list stands for a database that cannot be read.
    service.activity = [this](const Context&) -> Result<UpdateActivity> {
      if (counts.empty()) return fail("database is locked");
      UpdateActivity a = counts.front();
      if (counts.size() > 1) counts.erase(counts.begin());
      return a;
    };
    service.install = [this](const Context&, const std::string&, const std::string& version,
                             std::function<Status()> check) -> Result<bool> {
      // Recorded before the check runs, so `installs` lists attempts, including those that are
      // then stopped.
      installs.push_back(version);
      checked = static_cast<bool>(check);
      // Stands for the second count just before the swap. TRY returns the check's error from here,
      // so a refused check ends the install before `installError` is looked at.
      if (check) TRY(check());
      if (!installError.empty()) return fail(installError);
      return true;
    };
    service.restart = [this](bool force, const std::string& version) {
      restarts.emplace_back(force, version);
    };
  }
  // The published config is shared by the whole process, so it is put back for the tests that
  // follow.
  void TearDown() override { publishConfig(defaultConfig()); }

  // Returns the status with the parsed body. An empty `type` sends no Content-Type header, which
  // is one of the refused cases.
  std::pair<int, json> call(const std::string& method, const std::string& body = "",
                            const std::string& type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Origin", std::string("http://") + kUpdateHost}};
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    http::Request r = testing::makeRequest(method, "/ui/api/update", body, headers);
    r.host = kUpdateHost;
    RecordingWriter w;
    service.serveHTTP(w, r);
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }

  WebUpdateService service;
  std::string published = "1.3.0";
  std::vector<UpdateActivity> counts = {UpdateActivity{}};
  std::string installError;
  std::vector<std::string> bases;
  std::vector<std::string> installs;
  std::vector<std::pair<bool, std::string>> restarts;
  bool checked = false;
};

// Goes through the answers that must not install: a GET, an unreadable version, an equal version
// and an unreadable activity count.
TEST_F(UpdateNowTest, ReportsVersionsAndActivityWithoutInstalling) {
  counts = {busyWith(1)};
  auto [status, body] = call("GET");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["current"], "1.2.0");
  EXPECT_EQ(body["latest"], "1.3.0");
  EXPECT_EQ(body["base"], "https://updates.test");
  // One entry means that one GET looked up the published version once, from the trimmed base.
  EXPECT_EQ(bases, std::vector<std::string>{"https://updates.test"});
  EXPECT_EQ(body["newer"], true);
  EXPECT_EQ(body["git_sha"].get<std::string>().size(), 40u);
  EXPECT_EQ(body["activity"], (json{{"total", 1},
                                    {"chat_turns", 1},
                                    {"process_jobs", 0},
                                    {"voice_sessions", 0},
                                    {"scheduled_runs", 0}}));
  EXPECT_EQ(body["busy"], true);
  // A GET leaves the field out instead of sending false, so its presence tells that an install was
  // considered.
  EXPECT_FALSE(body.contains("updated"));
  EXPECT_TRUE(installs.empty());

  // An empty version stands for one that could not be read. It is reported as an error inside a
  // 200 answer, since the rest of the report still holds.
  published = "";
  std::tie(status, body) = call("POST", "{}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["newer"], false);
  EXPECT_EQ(body["error"], "could not read https://updates.test/binary-dir/version");
  EXPECT_TRUE(installs.empty());

  // Equal versions are neither an update nor an error, so both fields stay out.
  published = "1.2.0";
  std::tie(status, body) = call("POST", "{}");
  EXPECT_EQ(body["newer"], false);
  EXPECT_FALSE(body.contains("updated"));
  EXPECT_FALSE(body.contains("error"));

  // Without a count the page cannot tell whether work is running, hence the 503; the current
  // version is still reported.
  counts.clear();
  std::tie(status, body) = call("GET");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["error"], "database is locked");
  EXPECT_EQ(body["current"], "1.2.0");
}

TEST_F(UpdateNowTest, RefusesWhatIsNotOneSameOriginJSONObject) {
  // The last body is a valid object followed by 4096 spaces, so its length is what gets it
  // refused. The "yes" case shows that force has to be a real boolean.
  const struct {
    std::string method, body, type;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "{}", "application/json", 405, "Method not allowed"},
      {"POST", "{}", "text/plain", 403, "Same-origin JSON required"},
      {"POST", "{}", "", 403, "Same-origin JSON required"},
      {"POST", "{}{}", "application/json", 400, "Invalid JSON"},
      {"POST", "[true]", "application/json", 400, "Invalid JSON"},
      {"POST", R"({"force":"yes"})", "application/json", 400, "Invalid JSON"},
      {"POST", "{\"force\":true}" + std::string(4096, ' '), "application/json", 400, "Invalid JSON"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(c.method, c.body, c.type);
    EXPECT_EQ(status, c.status) << c.method << " " << c.body.substr(0, 20) << " " << c.type;
    // Compares the whole body, so a refusal gives away no versions or activity.
    EXPECT_EQ(body, (json{{"error", c.error}})) << c.body.substr(0, 20);
  }
  EXPECT_TRUE(installs.empty());
}

TEST_F(UpdateNowTest, InstallsWhenIdleOrForcedAndAsksWhileWorkRuns) {
  // Idle: installed with a busy check, restart waits for idleness.
  auto [status, body] = call("POST", "");
  // The POST had an empty body, which counts as a request without force.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["updated"], true);
  EXPECT_EQ(body["restarting"], true);
  EXPECT_EQ(body["forced"], false);
  // A check was handed to the installer, so work that starts later can still stop the swap.
  EXPECT_TRUE(checked);
  EXPECT_EQ(restarts, (std::vector<std::pair<bool, std::string>>{{false, "1.3.0"}}));

  // Busy and not forced: nothing is installed.
  counts = {busyWith(2)};
  // Keys are read without regard to case, and an explicit false behaves like a missing force.
  std::tie(status, body) = call("POST", R"({"FORCE":false})");
  EXPECT_EQ(body["confirmation_required"], true);
  EXPECT_EQ(body["updated"], false);
  EXPECT_EQ(body["activity"]["total"], 2);
  // Still the one attempt from the idle case, so the installer was not even called.
  EXPECT_EQ(installs.size(), 1u);

  // Forced: installed without a check, whatever runs.
  std::tie(status, body) = call("POST", R"({"Force":true})");
  EXPECT_EQ(body["updated"], true);
  EXPECT_EQ(body["forced"], true);
  // No check is passed when forced; with one, the two turns still in `counts` would have stopped
  // the install.
  EXPECT_FALSE(checked);
  EXPECT_EQ(restarts.back(), (std::pair<bool, std::string>{true, "1.3.0"}));

  // Work that starts during the download is counted again at the swap.
  counts = {UpdateActivity{}, busyWith(3)};
  // The first count is idle, so the install begins; its check then takes the second entry, finds
  // three turns and fails. That failure comes back as a question to the user and not as an error.
  std::tie(status, body) = call("POST", "{}");
  EXPECT_EQ(body["confirmation_required"], true);
  EXPECT_EQ(body["busy"], true);
  EXPECT_EQ(body["activity"]["chat_turns"], 3);
  EXPECT_EQ(body["updated"], false);
  // The idle and the forced install; the stopped one added no restart.
  EXPECT_EQ(restarts.size(), 2u);

  // Any other install failure is reported and nothing restarts.
  counts = {UpdateActivity{}};
  // The activity is idle again and the check passes, so this error is the one that ends the
  // install.
  installError = "update signature missing or invalid";
  std::tie(status, body) = call("POST", "{}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["updated"], false);
  EXPECT_EQ(body["restarting"], false);
  EXPECT_EQ(body["error"], "update signature missing or invalid");
  // Asking again would not help with such a failure, so the page is not told to confirm.
  EXPECT_FALSE(body.contains("confirmation_required"));
  EXPECT_EQ(restarts.size(), 2u);
}

// Counts with the real turn registry and a real SQLite file, unlike the fakes above.
class UpdateActivityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The registry and the agent database are shared by the process. The database is unset before
    // it is closed, so later code cannot pick up a closed one.
    resetTurnRegistryForTesting();
    setAgentDB(nullptr);
    if (db) (void)db->close();
  }
  // Without tables it opens an empty database, as on an agent where nothing has created them yet.
  void openDB(bool withTables) {
    auto opened = openSQLiteDatabase(dir.file("agent.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db = *opened;
    setAgentDB(db);
    if (!withTables) return;
    // Three of the four process rows are still active: running, accepted and starting. They count
    // even with an empty or NULL session key. One of the two scheduled runs is active.
    for (const char* sql :
         {"CREATE TABLE process_runs (id INTEGER PRIMARY KEY, session_key TEXT, state TEXT)",
          "CREATE TABLE local_schedule_runs (id INTEGER PRIMARY KEY, status TEXT)",
          "INSERT INTO process_runs (session_key, state) VALUES ('job', 'running'), "
          "('', 'accepted'), ('old', 'finished'), (NULL, 'starting')",
          "INSERT INTO local_schedule_runs (status) VALUES ('running'), ('done')"}) {
      ASSERT_TRUE(db->exec(Context::background(), sql)) << sql;
    }
  }
  // The turn stays counted after `reg` goes out of scope, so the registry holds it until it is
  // finished or reset.
  void turn(const std::string& key, bool done = false) {
    auto reg = registerTurn(key, RefuseRunning::kNo);
    ASSERT_TRUE(reg) << reg.error().text();
    if (done) reg->turn->finish();
  }

  testing::TempDir dir;
  std::shared_ptr<Database> db;
};

TEST_F(UpdateActivityTest, CountsEachRunOnceAndMissingTablesAsNone) {
  // Shares its key with a running process row, so it must be counted as that job and not again as
  // a chat turn.
  turn("job");
  turn("chat");
  turn("ended", true);
  openDB(true);
  auto a = readUpdateActivity(Context::background());
  ASSERT_TRUE(a) << a.error().text();
  // One chat turn ("chat"), three process jobs and one scheduled run make 5; "job" is already
  // among the process jobs and "ended" is finished.
  EXPECT_EQ(updateActivityJSON(*a), (nlohmann::ordered_json{{"total", 5},
                                                            {"chat_turns", 1},
                                                            {"process_jobs", 3},
                                                            {"voice_sessions", 0},
                                                            {"scheduled_runs", 1}}));
  setAgentDB(nullptr);
  (void)db->close();
  db.reset();
  // Removing the file is what makes the next open start with no tables; reopening it would bring
  // the old ones back.
  std::filesystem::remove(dir.file("agent.db"));
  openDB(false);
  a = readUpdateActivity(Context::background());
  ASSERT_TRUE(a) << a.error().text();
  // With no process rows left to claim it, "job" now counts as a chat turn beside "chat". Missing
  // tables add nothing and are not an error.
  EXPECT_EQ(a->total, 2);
  EXPECT_EQ(a->chatTurns, 2);
}

}  // namespace
}  // namespace kelto

// The local CLI route's own checks and its job table: the refusal behind the web UI's guard, the
// cut of long failure texts, and the pruning of finished jobs.
#include "cli_engines/cli_routes.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli_engines/cli_install.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using kelto::testing::eventually;
using kelto::testing::makeRequest;
using kelto::testing::RecordingWriter;
using kelto::testing::ScopedEnv;
using namespace std::chrono_literals;

class CLIRoutesTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    env_.set("HOME", dir_.file("home")).set("PATH", dir_.file("empty"));
    env_.unset("KIMI_CLI_PATH").unset("KIMI_API_KEY");
    setCLIRegistryVersionForTesting([this](const Context&, const LocalCLISpec&) -> Result<std::string> {
      return fail(registryError_);
    });
  }
  void TearDown() override {
    setCLIRegistryVersionForTesting({});
    clearCLIStatusCacheForTesting();
    AgentDBTest::TearDown();
  }
  struct Reply {
    int status;
    nlohmann::json body;
  };
  Reply call(std::string method, std::string target, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    RecordingWriter w;
    http::Request r = makeRequest(std::move(method), target, std::move(body), std::move(headers));
    if (size_t q = target.find('?'); q != std::string::npos) {
      r.path = target.substr(0, q);
      r.rawQuery = target.substr(q + 1);
    }
    uiHandleLocalCLI(w, r);
    return {w.status(), parseJSON(w.body()).value_or(nullptr)};
  }
  // A "check" of Kimi that fails at once (not installed, the registry refuses); its final record.
  nlohmann::json failedCheck() {
    Reply started = call("POST", "/ui/api/local-cli", R"({"engine":"kimi-cli","action":"check"})");
    EXPECT_EQ(started.status, 202) << started.body.dump();
    const std::string id = started.body.value("id", "");
    nlohmann::json job;
    EXPECT_TRUE(eventually([&] {
      job = call("GET", "/ui/api/local-cli?job=" + id).body;
      return job.value("status", "") == "failed";
    }, 30s));
    // The record is stored before the lock is given back, which the job does last.
    EXPECT_TRUE(eventually([] {
      CLILifecycleLock& lock = cliLifecycleLock("kimi-cli");
      if (!lock.try_lock()) return false;
      lock.unlock();
      return true;
    }, 30s));
    return job;
  }

  ScopedEnv env_;
  std::string registryError_ = "Package registry returned HTTP 500";
};

TEST_F(CLIRoutesTest, TheRouteRefusesCrossOriginAndNonJSONPostsItself) {
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Content-Type", "text/plain"}},
           {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}}) {
    Reply r = call("POST", "/ui/api/local-cli", R"({"engine":"kimi-cli","action":"check"})", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body["error"], "Same-origin JSON required");
  }
  EXPECT_EQ(call("GET", "/ui/api/local-cli").body["jobs"], nlohmann::json::array());
}

TEST_F(CLIRoutesTest, LongFailuresAreCutAndFinishedJobsArePrunedAtOneHundred) {
  registryError_ = std::string(3000, 'e');
  nlohmann::json job = failedCheck();
  EXPECT_EQ(job["message"], std::string(1500, 'e') + "…");
  EXPECT_FALSE(job.value("finished", "").empty());
  EXPECT_FALSE(job.contains("profile_id"));

  registryError_ = "Package registry returned HTTP 500";
  for (int i = 1; i < 100; ++i) failedCheck();
  EXPECT_EQ(call("GET", "/ui/api/local-cli").body["jobs"].size(), 100u);
  failedCheck();
  EXPECT_EQ(call("GET", "/ui/api/local-cli").body["jobs"].size(), 1u);
}

}  // namespace
}  // namespace kelto

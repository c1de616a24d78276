// Support-bundle jobs through their handler on each database back end: the option refusals, the
// one-at-a-time rule, ownership, the download and the clean-up of the job folder.
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/recording_writer.hpp"
#include "webui/webui_server.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::OnEachDBBackend;
using testing::RecordingWriter;

// Used for both the Origin header and the request's host, which have to agree for the calls to
// pass as same-origin.
const std::string kBundleHost = "agent.home.arpa:18669";

// Sends requests straight to the handler. The job lives on between calls, so a test creates one,
// polls it by id and cleans it up through the same endpoint.
class SupportJobsTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    openDB();
    if (IsSkipped()) return;
    exec("CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT)");
  }

  // The defaults describe an accepted request from the first owner. A test overrides one part to
  // provoke a refusal; an empty cookie sends no Cookie header at all.
  RecordingWriter call(const std::string& method, const std::string& query, const std::string& body = "",
                       const std::string& cookie = "zkui=owner-one",
                       const std::string& type = "application/json",
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", "http://" + kBundleHost},
                                                                {"Content-Type", type}};
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    for (auto& h : extra) headers.push_back(h);
    http::Request r = testing::makeRequest(method, "/ui/api/support-bundle", body, headers);
    r.host = kBundleHost;
    // The request is built from the path alone, so the query has to be put into both rawQuery and
    // target to keep the two in agreement.
    r.rawQuery = query;
    r.target = "/ui/api/support-bundle" + (query.empty() ? "" : "?" + query);
    RecordingWriter w;
    uiHandleSupportBundle(w, r);
    return w;
  }

  // Polls for at most about 30 seconds, 600 rounds of 50 ms. The cookie must be the job owner's,
  // because others get 404.
  json waitDone(const std::string& id, const std::string& cookie = "zkui=owner-one") {
    for (int i = 0; i < 600; ++i) {
      RecordingWriter w = call("GET", "id=" + id, "", cookie);
      json j = json::parse(w.body());
      // Leaves on whatever is not "building", including a failed job or an error body without a
      // state, so callers must still check for "ready".
      if (j["state"] != "building") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ADD_FAILURE records the failure and carries on; an ASSERT would not compile in a function
    // that returns a value.
    ADD_FAILURE() << "job still building";
    return {};
  }

  // Finds job folders by their name prefix directly under the data directory, which lets tests
  // check the clean-up on disk and not just through the answers.
  std::vector<std::string> jobFolders() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(config()->dataDir)) {
      if (e.path().filename().string().starts_with(".support-bundle-")) out.push_back(e.path().string());
    }
    return out;
  }
};

class SupportJobsBackendTest : public OnEachDBBackend<SupportJobsTest> {};

TEST_P(SupportJobsBackendTest, RefusesBadOptions) {
  // Blanks do not make a password however many there are, and "elevenchars" is 11 characters, one
  // short. A password without encryption, an unknown option, a value of the wrong type and a
  // second object are refused too.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"include_keys":false,"include_workspace":false,"encrypt":false,"password":"x"})",
       "Enable encryption to use a password."},
      {R"({"encrypt":true,"password":"            "})",
       "Use a password of at least 12 characters (at most 1024 bytes)."},
      {R"({"encrypt":true,"password":"elevenchars"})",
       "Use a password of at least 12 characters (at most 1024 bytes)."},
      {R"({"format":"zip"})", "invalid export options"},
      {R"({"encrypt":"yes"})", "invalid export options"},
      {R"({} {})", "one JSON object required"},
  };
  for (const auto& [body, want] : cases) {
    RecordingWriter w = call("POST", "", body);
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_EQ(json::parse(w.body())["error"], want) << body;
  }
  // The options are acceptable here; the missing cookie alone gives 401, since a job needs an
  // owner.
  EXPECT_EQ(call("POST", "", "{}", "").status(), 401);
  EXPECT_EQ(call("GET", "id=nope").status(), 404);
}

// Encryption is used to keep the job building long enough for the checks made in that state; the
// rest follows the same job through download and deletion.
TEST_P(SupportJobsBackendTest, EncryptedJobRunsAloneAndBelongsToItsOwner) {
  RecordingWriter created = call(
      "POST", "",
      R"({"include_keys":false,"include_workspace":false,"encrypt":true,"password":"correct horse battery"})");
  // 202 and not 200: the answer comes back while the export is still being built.
  ASSERT_EQ(created.status(), 202) << created.body();
  const json job = json::parse(created.body());
  EXPECT_EQ(job["state"], "building");
  EXPECT_TRUE(job["filename"].get<std::string>().ends_with(".zip.age"));
  const std::string id = job["id"];
  // Deriving the key takes a while, so the job is certainly still building here.
  EXPECT_EQ(call("POST", "", "{}").status(), 409);
  // The owner's own early download is a conflict, 409, which tells "not yet" apart from "no such
  // job".
  RecordingWriter early = call("GET", "id=" + id + "&download=1");
  EXPECT_EQ(early.status(), 409);
  EXPECT_EQ(json::parse(early.body())["error"], "Export is not ready.");
  // Another owner gets the same 404 as for an unknown id, so the answer does not reveal that the
  // job exists.
  EXPECT_EQ(call("GET", "id=" + id, "", "zkui=someone-else").status(), 404);

  const json done = waitDone(id);
  ASSERT_EQ(done["state"], "ready") << done.dump();
  EXPECT_GT(done["files"].get<int>(), 2);
  RecordingWriter file = call("GET", "id=" + id + "&download=1");
  EXPECT_EQ(file.status(), 200);
  EXPECT_EQ(file.headers().get("Content-Type"), "application/octet-stream");
  // The first line of a binary age file, which shows the download is encrypted and not merely
  // named .age.
  EXPECT_TRUE(file.body().starts_with("age-encryption.org/v1\n"));
  EXPECT_EQ(static_cast<std::int64_t>(file.body().size()), done["size"].get<std::int64_t>());

  // A DELETE without the JSON content type is refused and leaves the job in place; the next call
  // still finds it to delete.
  EXPECT_EQ(call("DELETE", "id=" + id, "{}", "zkui=owner-one", "text/plain").status(), 403);
  RecordingWriter deleted = call("DELETE", "id=" + id, "{}");
  EXPECT_EQ(deleted.status(), 200);
  EXPECT_EQ(json::parse(deleted.body())["deleted"], true);
  // Deleting takes the folder off the disk as well as forgetting the job.
  EXPECT_TRUE(jobFolders().empty());
  EXPECT_EQ(call("GET", "id=" + id).status(), 404);
}

TEST_P(SupportJobsBackendTest, PlainDownloadIsAZipAndHonoursRanges) {
  RecordingWriter created =
      call("POST", "", R"({"include_keys":false,"include_workspace":false,"encrypt":false,"password":""})");
  ASSERT_EQ(created.status(), 202) << created.body();
  const std::string id = json::parse(created.body())["id"];
  const json done = waitDone(id);
  ASSERT_EQ(done["state"], "ready") << done.dump();
  RecordingWriter file = call("GET", "id=" + id + "&download=1");
  EXPECT_EQ(file.headers().get("Content-Type"), "application/zip");
  // The signature of a ZIP local file header, which opens an archive that has entries.
  EXPECT_TRUE(file.body().starts_with("PK\x03\x04"));
  EXPECT_NE(file.headers().get("Content-Disposition").find(done["filename"].get<std::string>()),
            std::string::npos);
  // The range goes in the last parameter, so the defaults before it have to be written out.
  RecordingWriter part = call("GET", "id=" + id + "&download=1", "", "zkui=owner-one", "application/json",
                              {{"Range", "bytes=0-3"}});
  // Both ends of a byte range are included, so 0-3 asks for four bytes, exactly the signature.
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "PK\x03\x04");
  // A new export by anyone replaces the finished one and its folder.
  const auto before = jobFolders();
  // Pins down that there is one folder, so `before[0]` is certainly the first owner's.
  ASSERT_EQ(before.size(), 1u);
  // A finished job does not block a new one as a building job does, even when the new request
  // comes from someone else.
  RecordingWriter again = call("POST", "", "{}", "zkui=owner-two");
  ASSERT_EQ(again.status(), 202);
  // Asked with the first owner's cookie, so this 404 means the job is gone, not that it belongs to
  // another.
  EXPECT_EQ(call("GET", "id=" + id).status(), 404);
  EXPECT_FALSE(std::filesystem::exists(before[0]));
  // Waiting also keeps a build from still running when the job is deleted and the fixture is torn
  // down.
  EXPECT_EQ(waitDone(json::parse(again.body())["id"], "zkui=owner-two")["state"], "ready");
  (void)call("DELETE", "id=" + json::parse(again.body())["id"].get<std::string>(), "{}", "zkui=owner-two");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SupportJobsBackendTest);

}  // namespace
}  // namespace kelto

// The Cloudflare Access token of a process: what a save accepts, keeps, replaces and removes, and
// the two headers that go only to the origin the secret was entered for.
#include "processes/process_access.hpp"

#include <gtest/gtest.h>

#include "processes/tests/process_store_fixture.hpp"

namespace kelto {
namespace {

using testing::ProcessStoreTest;

class ProcessAccessTest : public ProcessStoreTest {
 protected:
  // Saves the process with the token input; the error text, or "" on success.
  std::string saveWith(ProjectProcess& p, std::optional<ProcessCloudflareInput> in) {
    auto st = saveProjectProcess(in, p);
    return st ? std::string() : st.error().text();
  }
};

TEST_F(ProcessAccessTest, ASaveKeepsReplacesOrRemovesTheToken) {
  ProjectProcess p = saved();
  ASSERT_EQ(saveWith(p, ProcessCloudflareInput{.clientID = " id-1.access ", .clientSecret = " s3cret "}), "");
  EXPECT_EQ(p.cloudflareClientID, "id-1.access");
  EXPECT_TRUE(p.cloudflareSecretSet);
  auto stored = readProcessCloudflare(p.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->clientSecret, "s3cret");
  EXPECT_EQ(stored->origin, "https://jobs.example");
  EXPECT_EQ(rows("SELECT credentials FROM project_process_access").at(0).find("s3cret"), std::string::npos);

  struct Case {
    std::optional<ProcessCloudflareInput> input;
    std::function<void(ProjectProcess&)> change;
    std::string error;
  };
  const auto none = [](ProjectProcess&) {};
  const std::vector<Case> refused = {
      {ProcessCloudflareInput{.clientID = "id-2"}, none, "Enter the Cloudflare Client Secret for this Client ID"},
      {ProcessCloudflareInput{.clientID = "a b", .clientSecret = "x"}, none, "Enter a valid Cloudflare Client ID"},
      {ProcessCloudflareInput{.clientID = "id-1.access", .clientSecret = "tab\tbed"}, none,
       "Enter a valid Cloudflare Client Secret"},
      {ProcessCloudflareInput{.clientID = "id-3", .clientSecret = "x", .remove = true}, none,
       "Remove the Cloudflare token or provide a replacement, not both"},
      {std::nullopt, [](ProjectProcess& q) { q.verifySSL = false; },
       "Cloudflare service tokens require HTTPS with TLS certificate verification enabled"},
      {std::nullopt, [](ProjectProcess& q) { q.pullURL = "https://elsewhere.example/pull"; },
       "Remove or replace the Cloudflare service token before changing the endpoint origin"},
  };
  for (const Case& c : refused) {
    ProjectProcess q = *readProjectProcess(p.id);
    c.change(q);
    EXPECT_EQ(saveWith(q, c.input), c.error);
    EXPECT_EQ(readProcessCloudflare(p.id)->clientSecret, "s3cret") << c.error;  // a failure keeps it
  }

  // No input, or the same client id without a secret, keeps the stored secret.
  ProjectProcess kept = *readProjectProcess(p.id);
  kept.name = "Renamed";
  ASSERT_EQ(saveWith(kept, std::nullopt), "");
  ASSERT_EQ(saveWith(kept, ProcessCloudflareInput{.clientID = "id-1.access"}), "");
  EXPECT_EQ(readProcessCloudflare(p.id)->clientSecret, "s3cret");
  // A new endpoint origin with the secret entered again moves the token along.
  ProjectProcess moved = *readProjectProcess(p.id);
  moved.pullURL = "https://elsewhere.example/pull";
  ASSERT_EQ(saveWith(moved, ProcessCloudflareInput{.clientID = "id-1.access", .clientSecret = "n3w"}), "");
  EXPECT_EQ(readProcessCloudflare(p.id)->origin, "https://elsewhere.example");
  ASSERT_EQ(saveWith(moved, ProcessCloudflareInput{.remove = true}), "");
  EXPECT_FALSE(moved.cloudflareSecretSet);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM project_process_access"), std::vector<std::string>{"0"});
}

TEST_F(ProcessAccessTest, HeadersGoOnlyToTheTokensOrigin) {
  ProjectProcess p = saved("https://Jobs.Example/pull");
  ASSERT_EQ(saveWith(p, ProcessCloudflareInput{.clientID = "id-1", .clientSecret = "s3cret"}), "");
  http::Headers h;
  ASSERT_TRUE(addProcessCloudflareHeaders(h, "https://jobs.example/callbacks/7", p));
  EXPECT_EQ(h.get("CF-Access-Client-Id"), "id-1");
  EXPECT_EQ(h.get("CF-Access-Client-Secret"), "s3cret");
  http::Headers other;
  auto st = addProcessCloudflareHeaders(other, "https://jobs.example:8443/pull", p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Cloudflare service token origin mismatch");
  EXPECT_FALSE(other.has("CF-Access-Client-Secret"));

  // A credential that no longer opens names the way out and sends nothing.
  exec("UPDATE project_process_access SET credentials='broken'");
  http::Headers broken;
  auto unreadable = addProcessCloudflareHeaders(broken, "https://jobs.example/pull", p);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(),
            "Cannot decrypt Cloudflare service token; replace or remove it in process settings");
  EXPECT_FALSE(broken.has("CF-Access-Client-Id"));
  // Deleting the process takes its credential along.
  exec("DELETE FROM project_processes");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM project_process_access"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace kelto

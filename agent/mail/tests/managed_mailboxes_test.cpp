// The mailbox registry from mailboxes.json, the tools it offers, and the mail_ and calendar_
// executors against a fake manager whose retries are waited on a fake clock.
#include "mail/managed_mailboxes.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace fake = manager;

class ManagedMailboxesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    manager_ = std::move(*made);
    saved_ = *config();
    Config c = saved_;
    c.standalone = false;
    c.managerHost = manager_->baseURL();
    c.gatewayToken = "g";
    c.workspaceDir = workspace_.path();
    publishConfig(c);
  }
  void TearDown() override {
    std::filesystem::remove(workspace_.file("mailboxes.json"));
    loadMailboxesJSON();
    publishConfig(saved_);
  }

  void deliver(const std::string& content) {
    writeTestFile(workspace_.file("mailboxes.json"), content);
    loadMailboxesJSON();
  }
  static std::vector<std::string> names(const std::vector<ToolDefinition>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name);
    return out;
  }
  std::vector<ToolDefinition> catalogue() {
    std::vector<ToolDefinition> list;
    if (mailboxesAvailable()) appendMailboxTools(list);
    return list;
  }
  void route(std::string method, std::string pattern, std::vector<ScriptedResponse> answers,
             int unavailable = 0) {
    manager_->route(std::move(method), std::move(pattern),
                    fake::agentAPIRoute("g", std::move(answers), unavailable));
  }
  static std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }
  ManagerCallOptions options() { return {.clock = &clock_}; }

  std::unique_ptr<FakeModelServer> manager_;
  TempDir workspace_;
  FakeClock clock_;
  Config saved_;
};

TEST_F(ManagedMailboxesTest, TheCatalogueFollowsTheDeliveredFile) {
  const std::vector<std::string> all = {"mail_list",
                                        "mail_read",
                                        "mail_labels",
                                        "calendar_list_events",
                                        "mail_send",
                                        "calendar_create_event",
                                        "calendar_update_event",
                                        "calendar_delete_event"};
  const std::vector<std::string> reads(all.begin(), all.begin() + 4);
  struct Case {
    std::string name, file;
    std::vector<std::string> tools;
    std::string phrase;  // the end of mail_read's description
  };
  const std::vector<Case> cases = {
      {"full", R"({"default_mailbox_id":1,"mailboxes":{"1":{"email":"a@b.c","mode":"full_access"}}})", all,
       " (mailbox: a@b.c)."},
      {"readonly", R"({"default_mailbox_id":1,"mailboxes":{"1":{"email":"a@b.c","mode":"readonly"}}})", reads,
       " (mailbox: a@b.c)."},
      {"default names none: lowest id",
       R"({"default_mailbox_id":7,"mailboxes":{"10":{"email":"ten@x","mode":"full_access"},
        "9":{"email":"nine@x","calendars":[{"id":1,"google_calendar_id":"c"}]}}})",
       all, " (mailbox: nine@x)."},
      {"no address", R"({"mailboxes":{"3":{"mode":"readonly"}}})", reads, "attachment list."},
      {"empty", R"({"version":2,"default_mailbox_id":1,"mailboxes":{}})", {}, ""},
      {"not json", "{mailboxes", {}, ""},
      {"wrong type", R"({"mailboxes":{"1":{"email":5}}})", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.file);
    const auto list = catalogue();
    EXPECT_EQ(names(list), c.tools);
    if (list.size() > 1) {
      EXPECT_THAT(list[1].description, ::testing::EndsWith(c.phrase));
      EXPECT_EQ(list[1].inputSchema["required"], json::array({"message_id"}));
    }
  }

  // Full access: the schemas are plain objects, required lists only where the tool has one.
  deliver(cases[0].file);
  const auto list = catalogue();
  EXPECT_EQ(list[4].inputSchema, (json{{"type", "object"},
                                       {"required", {"to", "subject"}},
                                       {"properties",
                                        {{"to", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                         {"cc", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                         {"bcc", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                         {"subject", {{"type", "string"}}},
                                         {"body_html", {{"type", "string"}}},
                                         {"body_text", {{"type", "string"}}},
                                         {"in_reply_to", {{"type", "string"}}},
                                         {"append_signature", {{"type", "boolean"}}},
                                         {"mailbox_id", {{"type", "integer"}}}}}}));
  EXPECT_FALSE(list[2].inputSchema.contains("required"));

  // The manager unconfigured offers nothing; the file gone and reloaded empties the registry.
  Config c = *config();
  c.gatewayToken.clear();
  publishConfig(c);
  EXPECT_TRUE(catalogue().empty());
  c.gatewayToken = "g";
  publishConfig(c);
  std::filesystem::remove(workspace_.file("mailboxes.json"));
  loadMailboxesJSON();
  EXPECT_TRUE(catalogue().empty());

  // Without a workspace a reload keeps what was loaded.
  deliver(cases[1].file);
  c.workspaceDir.clear();
  publishConfig(c);
  std::filesystem::remove(workspace_.file("mailboxes.json"));
  loadMailboxesJSON();
  EXPECT_EQ(names(catalogue()), reads);
  c.workspaceDir = workspace_.path();
  publishConfig(c);
}

TEST_F(ManagedMailboxesTest, ReadsBuildTheManagersRequests) {
  route("GET", std::string(fake::kAgentMailPrefix) + "*", {jsonAnswer(200, {{"ok", 1}})});
  route("*", std::string(fake::kAgentCalendarEventsPath) + "*", {jsonAnswer(200, {{"ok", 1}})});
  const Context ctx;
  struct Case {
    std::string name;
    Result<std::string> (*run)(const Context&, std::string_view, const ManagerCallOptions&);
    std::string args;
    std::string target;  // "METHOD target", or the error wanted when no request is due
  };
  const std::vector<Case> cases = {
      {"list", executeMailList,
       R"({"label":"INBOX","query":"from:a b","lookback_days":0,"max_results":5,"mailbox_id":-1})",
       "GET /api/agent/mail/list?label=INBOX&max_results=5&query=from%3Aa+b"},
      {"list, args not read", executeMailList, "[1]", "GET /api/agent/mail/list"},
      {"read", executeMailRead, R"({"message_id":"a/b","mailbox_id":2})",
       "GET /api/agent/mail/a%2Fb?mailbox_id=2"},
      {"read without id", executeMailRead, "not json", "message_id is required"},
      {"labels", executeMailLabels, R"({"mailbox_id":3})", "GET /api/agent/mail/labels?mailbox_id=3"},
      {"events", executeCalendarListEvents, R"({"calendar":"work","from":"2026-12-01","to":"2026-12-02"})",
       "GET /api/agent/calendar/events?calendar_id=work&from=2026-12-01&to=2026-12-02"},
      {"delete", executeCalendarDeleteEvent, R"({"event_id":"e 1","calendar":"work","mailbox_id":4})",
       "DELETE /api/agent/calendar/events/e%201?calendar=work&mailbox_id=4"},
      {"delete without id", executeCalendarDeleteEvent, R"({"calendar":"work"})", "event_id is required"},
      {"update without id", executeCalendarUpdateEvent, R"({"title":"x"})", "event_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->clearRequests();
    auto got = c.run(ctx, c.args, options());
    const auto seen = manager_->requests();
    if (!c.target.starts_with("GET ") && !c.target.starts_with("DELETE ")) {
      EXPECT_EQ(text(got), "error: " + c.target);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(text(got), R"({"ok":1})");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, c.target);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer g");
  }

  // The changes forward the model's arguments as they came.
  const std::string args = R"({"event_id":"e/1", "title":"T"})";
  manager_->clearRequests();
  EXPECT_EQ(text(executeCalendarUpdateEvent(ctx, args, options())), R"({"ok":1})");
  ASSERT_EQ(manager_->requests().size(), 1u);
  EXPECT_EQ(manager_->requests()[0].target, "/api/agent/calendar/events/e%2F1");
  EXPECT_EQ(manager_->requests()[0].body, args);
  EXPECT_EQ(manager_->requests()[0].header("Content-Type"), "application/json");
}

TEST_F(ManagedMailboxesTest, RepliesBecomeResultsOrErrorsNamingTheTool) {
  const std::string path = std::string(fake::kAgentMailPrefix) + "m1";
  struct Case {
    ScriptedResponse answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {jsonAnswer(200, {{"id", "m1"}}), R"({"id":"m1"})"},
      {jsonAnswer(404, {{"error", "not found"}}), "error: mail_read: not found (HTTP 404)"},
      {ScriptedResponse{.status = 400, .body = "bad id"}, "error: mail_read HTTP 400: bad id"},
      {jsonAnswer(403, {{"error", ""}}), R"(error: mail_read HTTP 403: {"error":""})"},
  };
  for (const Case& c : cases) {
    route("GET", path, {c.answer});
    EXPECT_EQ(text(executeMailRead(Context(), R"({"message_id":"m1"})", options())), c.want);
  }

  // A manager still restarting after every attempt: the advice to retry later, as a result.
  route("GET", path, {}, 7);
  manager_->clearRequests();
  EXPECT_THAT(
      text(executeMailRead(Context(), R"({"message_id":"m1"})", options())),
      StartsWith(
          "⚠️ mail_read temporarily unavailable: the Kelto manager is restarting or unreachable."));
  EXPECT_EQ(manager_->requests().size(), 7u);

  Config c = *config();
  c.standalone = true;
  publishConfig(c);
  EXPECT_EQ(text(executeMailLabels(Context(), "{}", options())),
            "error: mail_labels: standalone mode: manager communication is disabled");
  EXPECT_EQ(text(executeMailSend(Context(), "{}", options())),
            "error: mail_send: standalone mode: manager communication is disabled");
}

TEST_F(ManagedMailboxesTest, ChangesAreSentOnceAndAnUnconfirmedOneSaysSo) {
  const std::string send = std::string(fake::kAgentMailPrefix) + "send";
  const std::string args = R"({"to":["x@y.z"],"subject":"Hi"})";
  const std::string unconfirmed = "the manager did not confirm the result";

  route("POST", send, {jsonAnswer(200, {{"id", "s1"}})}, 1);
  manager_->clearRequests();
  EXPECT_EQ(text(executeMailSend(Context(), args, options())),
            "error: mail_send: " + unconfirmed +
                " (HTTP 503); it may have been carried out — check before retrying");
  ASSERT_EQ(manager_->requests().size(), 1u);
  EXPECT_EQ(manager_->requests()[0].body, args);

  route("POST", send, {fake::resetAfterRead(), jsonAnswer(200, {{"id", "s1"}})});
  manager_->clearRequests();
  EXPECT_THAT(text(executeMailSend(Context(), args, options())),
              StartsWith("error: mail_send: " + unconfirmed + " ("));
  EXPECT_EQ(manager_->requests().size(), 1u);

  route("POST", std::string(fake::kAgentCalendarEventsPath), {jsonAnswer(403, {{"error", "no calendar"}})});
  EXPECT_EQ(text(executeCalendarCreateEvent(Context(), R"({"title":"T"})", options())),
            "error: calendar_create_event: no calendar (HTTP 403)");
  route("POST", send, {jsonAnswer(200, {{"id", "s2"}})});
  EXPECT_EQ(text(executeMailSend(Context(), args, options())), R"({"id":"s2"})");

  // Nothing reached a manager that refused the connection: safe to try again later.
  const std::string base = manager_->baseURL();
  manager_->stop();
  auto got = executeMailSend(Context(), args, options());
  EXPECT_THAT(text(got), StartsWith("⚠️ mail_send temporarily unavailable")) << base;
  EXPECT_EQ(clock_.sleeps().size(), 1u) << "one more attempt after the refused connection";
}

}  // namespace
}  // namespace kelto::testing

// Template lock policies: their JSON, the reader and the model check.
#include "session/template_policy.hpp"

#include <gtest/gtest.h>

#include "core/tests/agent_db_fixture.hpp"

namespace kelto {
namespace {

using testing::AgentDBTest;

// An empty project, prompt and system_prompt lock are left out, while the model, effort and
// storage locks and both texts are written even when false or empty.
TEST(TemplatePolicyJSON, OmitsEmptyMembersAndRoundTrips) {
  EXPECT_EQ(encodeTemplatePolicy({}),
            R"({"locks":{"model":false,"effort":false,"storage":false},"model":"","effort":""})");
  // Filled by position: project lock, project, the four locks, model, effort, prompt. Reordering
  // the struct's members would change what this line means.
  SessionTemplatePolicy full{true, "p1", {true, true, true, true}, "m<1>", "high", "pr1"};
  std::string json = encodeTemplatePolicy(full);
  EXPECT_EQ(json,
            R"({"project_locked":true,"project":"p1","locks":{"model":true,"effort":true,"storage":true,)"
            R"("system_prompt":true},"model":"m\u003c1\u003e","effort":"high","prompt":"pr1"})");
  auto back = decodeTemplatePolicy(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);

  // Unknown members are ignored; a member of the wrong kind is refused.
  EXPECT_TRUE(decodeTemplatePolicy(R"({"extra":1,"locks":{"model":true,"new_lock":true}})"));
  // Wrong kinds at different depths: a text and a number where a flag belongs, an array for an
  // object, an array as the whole, and cut-off JSON.
  for (const char* bad :
       {R"({"project_locked":"yes"})", R"({"locks":{"model":1}})", R"({"locks":[]})", "[1]", "{"}) {
    EXPECT_FALSE(decodeTemplatePolicy(bad)) << bad;
  }
}

class TemplatePolicyReadTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    openDB();
    exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)");
  }
};

// Separates "no policy" from "could not read the policy". The first gives the unlocked default,
// the second an error, so that a failed read does not lift a lock.
TEST_F(TemplatePolicyReadTest, NoRowIsUnlockedAndFailuresAreReturned) {
  auto none = getTemplatePolicy(agentDB().get(), "webui:none");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SessionTemplatePolicy{});

  exec("INSERT INTO session_template_locks VALUES ('webui:a', ?)",
       dbArgs(R"({"project_locked":true,"project":"p1"})"));
  auto a = getTemplatePolicy(agentDB().get(), "webui:a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->projectLocked);
  EXPECT_EQ(a->project, "p1");

  // Inside a transaction too.
  auto tx = agentDB()->begin(Context::background());
  ASSERT_TRUE(tx);
  // The reader takes a transaction as well as the database, so a caller can check the policy and
  // write within one unit.
  auto inTx = getTemplatePolicy(*tx, "webui:a");
  ASSERT_TRUE(inTx);
  EXPECT_EQ(*inTx, *a);
  ASSERT_TRUE(tx->rollback());

  // A row that does not parse is an error, not an unlocked conversation.
  exec("INSERT INTO session_template_locks VALUES ('webui:bad', 'not json')");
  EXPECT_FALSE(getTemplatePolicy(agentDB().get(), "webui:bad"));
  auto noDB = getTemplatePolicy(nullptr, "webui:a");
  ASSERT_FALSE(noDB);
  EXPECT_EQ(noDB.error().text(), "Template policy database unavailable");
  // Comes last because nothing after it could read the table. A missing table is an error, unlike
  // a missing row.
  exec("DROP TABLE session_template_locks");
  EXPECT_FALSE(getTemplatePolicy(agentDB().get(), "webui:a"));
}

TEST(CheckTemplateModel, LockedModelAndThinkingLevel) {
  // Keeps the published settings so that they can be put back at the end.
  Config cfg = *config();
  Config c = cfg;
  c.anthropicModel = "default-model";
  // Gives the default model the levels low and high. The effort cases turn on whether the chosen
  // model lists the policy's level.
  c.reasoningLevels = {{"low", "Low", false}, {"high", "High", true}};
  publishConfig(c);

  SessionTemplatePolicy modelLock;
  modelLock.locks.model = true;
  modelLock.model = "default-model";
  SessionTemplatePolicy effortLock;
  effortLock.locks.effort = true;
  effortLock.model = "template-model";
  effortLock.effort = "high";
  SessionTemplatePolicy effortDefault = effortLock;
  effortDefault.effort = "default";
  SessionTemplatePolicy effortUnknown = effortLock;
  effortUnknown.effort = "max";

  // The policies are held by reference, so they have to outlive the table. An omitted model
  // behaves differently per lock: the model lock refuses it even though the default is the locked
  // model, while the effort lock judges the default by its levels.
  struct Case {
    const char* name;
    const SessionTemplatePolicy& policy;
    const char* model;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"the locked model itself", modelLock, "default-model", nullptr},
      {"the default asked for by omission", modelLock, "",
       "Locked by this conversation's template: model (default-model)"},
      {"another model", modelLock, "other", "Locked by this conversation's template: model (default-model)"},
      {"level default allows any model", effortDefault, "no-levels", nullptr},
      {"the policy's own model", effortLock, "template-model", nullptr},
      {"a model listing the level", effortLock, "", nullptr},
      {"a model without levels", effortLock, "no-levels",
       "Locked by this conversation's template: choose a model supporting thinking level high"},
      {"a level the model lacks", effortUnknown, "default-model",
       "Locked by this conversation's template: choose a model supporting thinking level max"},
  };
  for (const auto& tc : cases) {
    Status st = checkTemplateModel(tc.policy, tc.model);
    if (!tc.refusal) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().text(), tc.refusal) << tc.name;
    // Callers can recognise the refusal by its error identity as well, without comparing texts.
    EXPECT_TRUE(errorIs(st.error(), errTemplateLocked())) << tc.name;
  }
  publishConfig(cfg);
}

}  // namespace
}  // namespace kelto

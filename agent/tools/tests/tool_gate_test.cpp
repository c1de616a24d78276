// The tool gate's order of refusals, its hand-off to the dispatcher and the output redaction.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/request_context.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "ops/agent_lock.hpp"
#include "ops/mfa.hpp"
#include "ops/ops_schema.hpp"
#include "tools/tool_services.hpp"
#include "turns/turn_schema.hpp"
#include "work/work_schema.hpp"

namespace kelto {
namespace {

class ToolGateTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    // The gate reads the conversation's saved work before every tool.
    for (auto step : {createArchivedToolSteps, initExecutionHistory}) ASSERT_TRUE(step(*agentDB()));
    initTaskSchema(*agentDB());
    auto st = ensureDurableWork(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
  }

  void deny(const std::string& tool) {
    ASSERT_NO_FATAL_FAILURE(
        exec("INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES (?, 0)", dbArgs(tool)));
  }

  void setStandalone(bool on) {
    Config c = *config();
    c.standalone = on;
    publishConfig(c);
  }
};

TEST_F(ToolGateTest, EndedContextFailsFirstWithItsOwnError) {
  ASSERT_NO_FATAL_FAILURE(deny("shell"));
  auto cancelled = withCancel(Context::background());
  cancelled.cancel();
  auto expired =
      withDeadline(Context::background(), std::chrono::steady_clock::now() - std::chrono::seconds(1));

  struct Case {
    const char* name;
    Context ctx;
    const Error& want;
  };
  const Case cases[] = {{"cancelled", cancelled.ctx, errCanceled()},
                        {"expired", expired.ctx, errDeadlineExceeded()}};
  for (const Case& c : cases) {
    for (const char* tool : {"no_such_tool", "shell", "spawn_subagent"}) {
      ToolCallResult r = executeToolGated(withSessionKeyValue(c.ctx, "subagent:x"), tool, "{}");
      ASSERT_TRUE(r.error) << c.name << " " << tool;
      EXPECT_TRUE(errorIs(*r.error, c.want)) << c.name << " " << tool << ": " << r.error->text();
      EXPECT_EQ(r.text, "") << c.name;
    }
  }
}

TEST_F(ToolGateTest, RefusesAtTheFirstFailingRule) {
  ASSERT_NO_FATAL_FAILURE(deny("mcp_files_read"));
  ASSERT_NO_FATAL_FAILURE(deny("gmail_trash"));
  ASSERT_NO_FATAL_FAILURE(deny("spawn_subagent"));
  ASSERT_NO_FATAL_FAILURE(deny("list_subagents"));
  ASSERT_NO_FATAL_FAILURE(deny("say\"hi"));
  const std::string kSubagents = "Subagents cannot create or manage other subagents";
  const std::string kTemplates =
      "Template delegation requires a standalone conversation with spawn_subagent enabled for this project";

  struct Case {
    bool standalone;
    const char* key;
    const char* tool;
    std::string want;
  };
  const std::vector<Case> cases = {
      {true, "subagent:child", "spawn_subagent", kSubagents},
      {true, "subagent:child", "spawn_subagent_template", kSubagents},
      // A child's subagent rule comes before its permission row.
      {true, "subagent:child", "list_subagents", kSubagents},
      {false, "agent:main:main", "subagent_templates", kTemplates},
      {true, "", "spawn_subagent_template", kTemplates},
      // Denied spawn_subagent takes the template tools with it.
      {true, "agent:main:main", "subagent_templates", kTemplates},
      {true, "agent:main:main", "spawn_subagent", "tool \"spawn_subagent\" is not allowed"},
      // Permission before MCP availability.
      {true, "agent:main:main", "mcp_files_read", "tool \"mcp_files_read\" is not allowed"},
      {true, "agent:main:main", "mcp_files_write", "MCP tool is unavailable in this conversation"},
      {true, "agent:main:main", "email_delete", "tool \"email_delete\" is not allowed"},
      {true, "", "say\"hi", "tool \"say\\\"hi\" is not allowed"},
  };
  for (const Case& c : cases) {
    setStandalone(c.standalone);
    ToolCallResult r = executeToolGated(withSessionKeyValue(Context::background(), c.key), c.tool, "{}");
    ASSERT_TRUE(r.error) << c.key << " " << c.tool;
    EXPECT_EQ(r.error->text(), c.want) << c.key << " " << c.tool;
    EXPECT_EQ(r.text, "") << c.tool;
  }
}

TEST_F(ToolGateTest, AdmittedCallsReachTheDispatcher) {
  setStandalone(true);
  struct Case {
    const char* key;
    const char* tool;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      // Input the vault check cannot decode is left to the executor.
      {"agent:main:main", "vault_get", "[1]",
       "invalid params: tool arguments must be a JSON object, not array"},
      {"agent:main:main", "vault_get", "not json",
       "invalid params: invalid character 'o' in literal null (expecting 'u')"},
      {"", "wake_me", "{}", "unknown tool: wake_me"},
      {"agent:main:main", "Shell", "{}", "unknown tool: Shell"},
      {"agent:main:main", "calendar_list_events", "{}",
       "calendar_list_events: standalone mode: manager communication is disabled"},
  };
  for (const Case& c : cases) {
    ToolCallResult r = executeToolGated(withSessionKeyValue(Context::background(), c.key), c.tool, c.input);
    ASSERT_TRUE(r.error) << c.tool;
    EXPECT_EQ(r.error->text(), c.want);
    EXPECT_EQ(r.text, c.want) << "a failed tool's text is its result too";
  }
}

TEST_F(ToolGateTest, DispatcherErrorsAreSanitisedAndStillWrapTheCause) {
  const std::string tool = "x," + std::string(kManagerTokenPrefix) + "s3cretToken";
  ToolCallResult r =
      executeToolGated(withSessionKeyValue(Context::background(), "agent:main:main"), tool, "{}");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.text, "unknown tool: x,[REDACTED]");
  EXPECT_EQ(r.error->text(), r.text);
  ASSERT_NE(r.error->cause(), nullptr);
  EXPECT_EQ(r.error->cause()->text(), "unknown tool: " + tool);
}

TEST(SanitizeOutput, BlanksEachSecretUpToItsEnd) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a=sk-ant-api03-AbC_9-xyz,b", "a=[REDACTED],b"},
      {"key sk-ant-abc\tmore;words]here and the rest", "key [REDACTED] and the rest"},
      {"x sk-ant-one\ny 'sk-proj-two' \"kmgrt_three\"", "x [REDACTED]\ny '[REDACTED]' \"[REDACTED]\""},
      {"t=kmgrt_same, again kmgrt_same", "t=[REDACTED], again [REDACTED]"},
      {"ends with sk-proj-", "ends with [REDACTED]"},
      {"kmgrt_sk-ant-nested tail", "[REDACTED] tail"},
      {"sk-an sk-pro kmgrt sk_ant- nothing here", "sk-an sk-pro kmgrt sk_ant- nothing here"},
      {"a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\nz",
       "a\n[PRIVATE KEY REDACTED]\nz"},
      {"cut -----BEGIN EC PRIVATE KEY-----\nMHcCAQEE", "cut [PRIVATE KEY REDACTED]"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"clone https://x-access:tok123@git.example/r.git now",
       "clone https://[REDACTED]@git.example/r.git now"},
      {"HTTP://tok@h:8443?x and ftp://u:p@h/", "HTTP://[REDACTED]@h:8443?x and ftp://[REDACTED]@h/"},
      {"ssh://git@host/r.git git@host:r.git https://host/a@b",
       "ssh://git@host/r.git git@host:r.git https://host/a@b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeOutput(c.in), c.want) << c.in;
}

TEST_F(ToolGateTest, OutputNeverShowsTheAgentsOwnSecrets) {
  ASSERT_TRUE(ensureMFA(*agentDB()));
  ASSERT_TRUE(ensureLockSchema(*agentDB()));
  const std::string totp = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  auto sealed = mfaSeal(totp);  // makes two-factor.key
  ASSERT_TRUE(sealed) << sealed.error().text();
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE agent_mfa SET secret=? WHERE id=1",
                               dbArgs(DBBlob{std::vector<std::uint8_t>(sealed->begin(), sealed->end())})));
  const std::string lockSecret = "KRSXG5CTMVRXEZLUKRSXG5CTMVRXEZLU";
  ASSERT_TRUE(lockStateInitSecret(lockSecret));  // makes agent-lock.key, as no gateway token is set
  const std::string mfaKey = *readFile(mfaKeyPath());
  const std::string lockKey = *readFile(lockKeyPath());
  ASSERT_EQ(mfaKey.size(), 32u);
  ASSERT_EQ(lockKey.size(), 32u);

  const std::string shown = fmt::format(
      "totp {} lower {} lock {} hex {} HEX {} b64 {} url {} raw {} end", totp, toLowerASCII(totp), lockSecret,
      hexEncode(mfaKey), toUpperASCII(hexEncode(lockKey)), base64Encode(mfaKey, Base64::kStd),
      base64Encode(lockKey, Base64::kRawURL), mfaKey);
  EXPECT_EQ(sanitizeOutput(shown),
            "totp [REDACTED] lower [REDACTED] lock [REDACTED] hex [REDACTED] HEX [REDACTED] b64 [REDACTED] url "
            "[REDACTED] raw [REDACTED] end");
  EXPECT_EQ(sanitizeOutput("JBSWY3DP is too short to be one"), "JBSWY3DP is too short to be one");
}

}  // namespace
}  // namespace kelto

// Command authorisation: every command that decoded gets one answer, refused by the connection's
// identity, permission and validity window before the handler sees it.
#include <gtest/gtest.h>

#include "manager/mesh/connection.hpp"

namespace kelto::mesh {
namespace {

using namespace std::chrono_literals;

Config server(const std::string& permission, const std::string& sdkProject = "") {
  return Config{.sdkProjectID = sdkProject,
                .id = "m1",
                .url = "ws://127.0.0.1:1/",
                .workspaceID = "w1",
                .agentID = "a1",
                .username = "a1",
                .password = "pw",
                .permission = permission,
                .enabled = true};
}

Command command(const std::string& action) {
  Command c{.schemaVersion = 1,
            .id = "c1",
            .workspaceID = "w1",
            .agentID = "a1",
            .action = action,
            .expiresAt = std::chrono::system_clock::now() + 30s};
  if (action == "prompt" || action == "retry" || action == "reboot") {
    c.sessionID = "webui:t1";
    c.prompt = "hello";
  }
  if (action == "notification.read") c.notificationID = "n1";
  if (action == "sdk.request") c.sdk = SDKRequest{.requestID = "r1", .operation = "op", .clientID = "k1"};
  return c;
}

constexpr const char* kHandled = "handled";

struct Case {
  const char* name;
  std::string permission;
  std::string sdkProject;
  std::string action;
  std::function<void(Command&)> edit;
  std::string message;  // kHandled: the handler answered
  std::string code = "";
};

TEST(MeshAuthorizeTest, CommandsAreCheckedBeforeTheHandler) {
  const auto expiresIn = [](auto d) { return [d](Command& c) { c.expiresAt = std::chrono::system_clock::now() + d; }; };
  const std::string sdkDenied = "SDK access is disabled, invalid or expired";
  const std::vector<Case> cases = {
      {"read-only prompt", "read_only", "", "prompt", {}, "This Mesh server has read-only access"},
      {"read-only read receipt", "read_only", "", "notification.read", {}, kHandled},
      {"manage prompt", "manage", "", "prompt", {}, kHandled},
      {"manage retry", "manage", "", "retry", {}, kHandled},
      {"expires in 61 s", "manage", "", "prompt", expiresIn(61s), "Invalid or expired command"},
      {"expires in 60 s", "manage", "", "prompt", expiresIn(59900ms), kHandled},
      {"expired", "manage", "", "prompt", expiresIn(-1s), "Invalid or expired command"},
      {"no expiry", "manage", "", "prompt", [](Command& c) { c.expiresAt = {}; }, "Invalid or expired command"},
      {"schema 2", "manage", "", "prompt", [](Command& c) { c.schemaVersion = 2; }, "Invalid or expired command"},
      {"other workspace", "manage", "", "prompt", [](Command& c) { c.workspaceID = "w2"; },
       "Invalid or expired command"},
      {"other agent", "manage", "", "prompt", [](Command& c) { c.agentID = "a2"; }, "Invalid or expired command"},
      {"session of 513", "manage", "", "prompt", [](Command& c) { c.sessionID = std::string(513, 's'); },
       "Invalid or expired command"},
      {"session of 512", "manage", "", "prompt", [](Command& c) { c.sessionID = std::string(512, 's'); }, kHandled},
      {"no session", "manage", "", "retry", [](Command& c) { c.sessionID.clear(); }, "Invalid or expired command"},
      {"prompt over 8192", "manage", "", "prompt", [](Command& c) { c.prompt = std::string(8193, 'p'); },
       "Invalid or expired command"},
      {"unknown action", "manage", "", "reboot", {}, "Unsupported action"},
      {"unknown action read-only", "read_only", "", "reboot", {}, "This Mesh server has read-only access"},
      {"receipt with a session", "read_only", "", "notification.read", [](Command& c) { c.sessionID = "s"; },
       "Invalid notification acknowledgement"},
      {"receipt with a bad id", "manage", "", "notification.read", [](Command& c) { c.notificationID = "n.1"; },
       "Invalid notification acknowledgement"},
      {"receipt expired", "read_only", "", "notification.read", expiresIn(-1s),
       "Invalid notification acknowledgement"},
      {"sdk request", "manage", "p1", "sdk.request", {}, kHandled},
      {"sdk without project", "manage", "", "sdk.request", {}, sdkDenied, "sdk_access_denied"},
      {"sdk read only", "read_only", "p1", "sdk.request", {}, sdkDenied, "sdk_access_denied"},
      {"sdk with a prompt", "manage", "p1", "sdk.request", [](Command& c) { c.prompt = "x"; }, sdkDenied,
       "sdk_access_denied"},
      {"sdk without its record", "manage", "p1", "sdk.request", [](Command& c) { c.sdk.reset(); }, sdkDenied,
       "sdk_access_denied"},
      {"sdk bad client", "manage", "p1", "sdk.request", [](Command& c) { c.sdk->clientID = ""; }, sdkDenied,
       "sdk_access_denied"},
      {"sdk record on a prompt", "manage", "", "prompt",
       [](Command& c) { c.sdk = SDKRequest{.requestID = "r", .clientID = "k"}; }, "Unexpected SDK request"},
  };
  for (const Case& tc : cases) {
    Command cmd = command(tc.action);
    if (tc.edit) tc.edit(cmd);
    bool called = false;
    const Handler handler = [&](const Context& ctx, const Config&, const Command& c) {
      called = true;
      // An SDK request runs until the command expires.
      if (c.action == "sdk.request") {
        EXPECT_TRUE(ctx.deadline().has_value());
      }
      return Result{.id = c.id, .status = "queued", .message = kHandled};
    };
    const Result r = authorizeCommand(Context::background(), handler, server(tc.permission, tc.sdkProject), cmd);
    EXPECT_EQ(r.id, "c1") << tc.name;
    EXPECT_EQ(r.message, tc.message) << tc.name;
    EXPECT_EQ(r.code, tc.code) << tc.name;
    EXPECT_EQ(called, tc.message == kHandled) << tc.name;
    if (tc.message != kHandled) {
      EXPECT_EQ(r.status, "rejected") << tc.name;
    }
  }
}

TEST(MeshAuthorizeTest, WithoutAHandlerOrAConnection) {
  const Result none = authorizeCommand(Context::background(), nullptr, server("manage"), command("prompt"));
  EXPECT_EQ(none.message, "Management unavailable");
  EXPECT_EQ(authorizeCommand(Context::background(), nullptr, server("read_only"), command("notification.read")).message,
            "Invalid notification acknowledgement");
  CancelableContext gone = withCancel(Context::background());
  gone.cancel();
  EXPECT_EQ(authorizeCommand(gone.ctx, nullptr, server("manage"), command("prompt")).message, "Connection removed");
}

}  // namespace
}  // namespace kelto::mesh

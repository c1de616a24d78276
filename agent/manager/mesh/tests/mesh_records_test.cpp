// The mesh records: the validation of a server record in its order, the loopback rule, the JSON
// forms of what is sent and the strict decoding of commands.
#include "manager/mesh/records.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto::mesh {
namespace {

Config validConfig() {
  return Config{.id = "m1",
                .url = "wss://mesh.example/nats",
                .workspaceID = "w1",
                .agentID = "a1",
                .username = "a1",
                .password = "pw",
                .permission = "read_only",
                .enabled = true};
}

constexpr const char* kSDK = "SDK access requires Manage and a local project ID";
constexpr const char* kIDs = "IDs must be 1–64 letters, digits, underscores or hyphens, starting with a letter or digit";
constexpr const char* kURL = "provide a server URL without embedded credentials, query or fragment";
constexpr const char* kWSS = "Mesh requires wss:// (ws:// is allowed only on loopback)";
constexpr const char* kCreds = "Mesh username and password are required";
constexpr const char* kPermission = "permission must be read_only or manage";

TEST(MeshConfigTest, ValidateChecksInOrderWithTheExactTexts) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* error;  // nullptr: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, nullptr},
      {"path kept", [](Config& c) { c.url = "wss://mesh.example:8443/a/b%20c"; }, nullptr},
      {"ws localhost", [](Config& c) { c.url = "ws://localhost:4222/mesh"; }, nullptr},
      {"ws 127.0.0.1", [](Config& c) { c.url = "ws://127.0.0.1:4222"; }, nullptr},
      {"ws other loopback", [](Config& c) { c.url = "ws://127.9.8.7/"; }, nullptr},
      {"ws ::1", [](Config& c) { c.url = "ws://[::1]:80/"; }, nullptr},
      {"ws other host", [](Config& c) { c.url = "ws://mesh.example/"; }, kWSS},
      // A name that merely resolves to loopback is not checked as one.
      {"ws name resolving to loopback", [](Config& c) { c.url = "ws://ip6-localhost/"; }, kWSS},
      {"ws uppercase localhost", [](Config& c) { c.url = "ws://LOCALHOST/"; }, kWSS},
      {"ws short address form", [](Config& c) { c.url = "ws://127.1/"; }, kWSS},
      {"nats scheme", [](Config& c) { c.url = "nats://127.0.0.1:4222"; }, kWSS},
      {"credentials in URL", [](Config& c) { c.url = "wss://u:p@mesh.example/"; }, kURL},
      {"query", [](Config& c) { c.url = "wss://mesh.example/?a=1"; }, kURL},
      {"fragment", [](Config& c) { c.url = "wss://mesh.example/#f"; }, kURL},
      {"no host", [](Config& c) { c.url = "wss:///path"; }, kURL},
      {"bad port", [](Config& c) { c.url = "wss://mesh.example:99999/"; }, kURL},
      {"space in host", [](Config& c) { c.url = "wss://mesh example/"; }, kURL},
      {"bad escape", [](Config& c) { c.url = "wss://mesh.example/%zz"; }, kURL},
      {"too long", [](Config& c) { c.url = "wss://mesh.example/" + std::string(2048, 'a'); }, kURL},
      {"bad id", [](Config& c) { c.id = "-m"; }, kIDs},
      {"id of 65", [](Config& c) { c.id = std::string(65, 'm'); }, kIDs},
      {"bad workspace", [](Config& c) { c.workspaceID = "w.1"; }, kIDs},
      {"empty agent", [](Config& c) { c.agentID = ""; }, kIDs},
      {"no password", [](Config& c) { c.password = ""; }, kCreds},
      {"user too long", [](Config& c) { c.username = std::string(257, 'u'); }, kCreds},
      {"password too long", [](Config& c) { c.password = std::string(4097, 'p'); }, kCreds},
      {"permission", [](Config& c) { c.permission = "admin"; }, kPermission},
      {"sdk with read only", [](Config& c) { c.sdkProjectID = "p1"; }, kSDK},
      {"sdk before the default", [](Config& c) {
         c.sdkProjectID = "p1";
         c.permission = "";
       }, kSDK},
      {"sdk project too long", [](Config& c) {
         c.sdkProjectID = std::string(129, 'p');
         c.permission = "manage";
       }, kSDK},
      {"sdk with manage", [](Config& c) {
         c.sdkProjectID = "p1";
         c.permission = "manage";
       }, nullptr},
      // Order: the SDK rule runs before the id rule, the id rule before the URL.
      {"sdk before ids", [](Config& c) {
         c.sdkProjectID = "p1";
         c.id = "";
       }, kSDK},
      {"ids before url", [](Config& c) {
         c.id = "";
         c.url = "ftp://x";
       }, kIDs},
  };
  for (const Case& tc : cases) {
    Config c = validConfig();
    tc.edit(c);
    const auto st = c.Validate();
    if (tc.error == nullptr) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().text(), tc.error) << tc.name;
    }
  }
}

TEST(MeshConfigTest, AnEmptyPermissionBecomesReadOnly) {
  Config c = validConfig();
  c.permission = "";
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.permission, "read_only");
}

TEST(MeshConfigTest, LoopbackAddressesAreTheCheckedOnes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"localhost", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"127.200.0.9", "127.200.0.9"},
      {"::1", "::1"},             {"::ffff:127.0.0.2", "127.0.0.2"}, {"0:0:0:0:0:0:0:1", "::1"},
      {"128.0.0.1", std::nullopt}, {"::2", std::nullopt},           {"localhost.", std::nullopt},
      {"127.0.0.1.nip.example", std::nullopt}, {"0127.0.0.1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(loopbackAddress(host), want) << host;
}

TEST(MeshRecordsTest, EncodingsKeepTheWireOrderAndLeaveOutEmptyFields) {
  const Event e{.eventID = "e1",
                .workspaceID = "w1",
                .agentID = "a1",
                .type = "agent.sessions",
                .timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500)),
                .data = R"({"x":1})"};
  EXPECT_EQ(encodeEvent(e), R"({"schema_version":1,"event_id":"e1","workspace_id":"w1","agent_id":"a1",)"
                            R"("type":"agent.sessions","timestamp":"2023-11-14T22:13:20.5Z","data":{"x":1}})");
  Event withTask = e;
  withTask.taskID = "t9";
  EXPECT_NE(encodeEvent(withTask).find(R"("agent_id":"a1","task_id":"t9","type")"), std::string::npos);

  EXPECT_EQ(encodeResult({.id = "c1", .status = "rejected", .message = "This Mesh server has read-only access"}),
            R"({"id":"c1","status":"rejected","message":"This Mesh server has read-only access"})");
  EXPECT_EQ(encodeResult({.data = "[1]", .code = "x", .id = "c2", .status = "ok"}),
            R"({"data":[1],"code":"x","id":"c2","status":"ok"})");
  EXPECT_EQ(encodeSessionSnapshot({.capturedAt = e.timestamp}),
            R"({"captured_at":"2023-11-14T22:13:20.5Z","total":0,"sessions":[]})");

  // Texts written as they stand and texts the encoder escapes give its bytes alike.
  for (const std::string& text : std::vector<std::string>{"", "w1", "a b~", "q\"x", "back\\slash", "tab\tline\n", "<&>", "\x7f",
                                 "caf\xc3\xa9", "bad \xff byte", std::string("nul\0", 4)}) {
    EXPECT_EQ(jsonQuote(text), dumpJSON(nlohmann::json(text))) << text;
  }
}

TEST(MeshRecordsTest, CommandsDecodeStrictly) {
  const std::string valid =
      R"({"schema_version":1,"id":"c1","workspace_id":"w1","agent_id":"a1","action":"sdk.request",)"
      R"("sdk":{"request_id":"r1","operation":"op","client_id":"k","params":{"any":{"nested":true}}},)"
      R"("expires_at":"2026-12-17T10:00:30Z"})";
  auto cmd = decodeCommand(valid);
  ASSERT_TRUE(cmd) << cmd.error().text();
  EXPECT_EQ(cmd->id, "c1");
  ASSERT_TRUE(cmd->sdk);
  EXPECT_EQ(cmd->sdk->params, R"({"any":{"nested":true}})");
  EXPECT_EQ(formatRFC3339(cmd->expiresAt), "2026-12-17T10:00:30Z");

  const std::vector<std::string> refused = {
      valid + " {}",                                                      // a second value
      valid.substr(0, valid.size() - 1) + R"(,"extra":1})",               // an unknown key
      R"({"id":"c1","sdk":{"request_id":"r","extra":1}})",                 // unknown inside sdk
      R"({"id":1})",                                                      // a wrong type
      R"({"id":"c1","expires_at":"tomorrow"})",                           // not RFC 3339
      R"({"id":"c1","schema_version":1.5})",                              // not an integer
      R"(["c1"])",                                                        // not an object
      R"({"id":"c1")",                                                    // cut off
  };
  for (const std::string& text : refused) EXPECT_FALSE(decodeCommand(text)) << text;
}

}  // namespace
}  // namespace kelto::mesh

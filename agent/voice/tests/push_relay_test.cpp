// The push relay: registering devices through the route, and the notifications of one answer
// against an HTTPS relay fake.
#include "voice/push_relay.hpp"

#include <gtest/gtest.h>

#include "support/recording_writer.hpp"
#include "voice/tests/short_voice_fixture.hpp"
#include "voice/voice_settings.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

// Sixty-four hex digits, so the same device can also be spelt in capitals. The registration test
// uses this to reach one identity from two spellings.
const std::string kDevice(64, 'a');

// Calls uiHandlePush in process and judges it from two sides: the rows left in push_tokens and the
// requests that relay_ recorded.
class PushRelayTest : public ShortVoiceTest {
 protected:
  std::pair<int, std::string> post(const json& body, const std::string& host = "agent.test:8443") {
    RecordingWriter w;
    http::Request r =
        makeRequest("POST", "/ui/api/push", dumpJSON(body), {{"Content-Type", "application/json"}});
    r.host = host;
    r.tls = true;
    uiHandlePush(w, r);
    return {w.status(), w.body()};
  }
  // COUNT(*) yields one row even for an empty table, so front() has something to read.
  std::int64_t devices() { return std::stoll(rows("SELECT COUNT(*) FROM push_tokens").front()); }

  // An answer whose voice message is ready; its row.
  std::int64_t readyAnswer(const std::string& key, const std::string& text) {
    // The row is inserted first and marked ready afterwards, because pushAnswer claims an
    // assistant row only once voice_status is 'ready'. The returned id is what pushAnswer and the
    // push_attempted check work with.
    const std::int64_t id = add(key, "assistant", text);
    exec("UPDATE conversations SET voice_status='ready' WHERE id=?", dbArgs(id));
    return id;
  }
  // Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper but not the
  // calling test, which goes on with one device fewer.
  void registerDevice(const std::string& token) {
    auto [status, body] =
        post({{"action", "register"}, {"token", token}, {"platform", "ios"}, {"bundle", "com.example.app"}});
    ASSERT_EQ(status, 200) << body;
  }
  std::vector<json> sends() {
    std::vector<json> out;
    for (const RecordedRequest& r : relay_->requests("POST", "/api/push/send")) out.push_back(r.json());
    return out;
  }
};

// A device is recognised by its bundle and device token, not by the relay token, which may change
// between registrations.
TEST_F(PushRelayTest, RegisterKeepsOneRowPerDevice) {
  const std::string first = relayToken(kDevice);
  auto [status, body] = post({{"action", "register"},
                              {"token", first},
                              {"platform", " iOS "},
                              {"bundle", "com.example.app"},
                              {"app_version", "2.1"}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body), (json{{"ok", true}, {"relay", relay_->baseURL()}}));
  // " iOS " is stored as "ios", so the platform is trimmed and lowercased. device_id is the hash
  // of the bundle, a bar and the device token.
  EXPECT_EQ(rows("SELECT platform, bundle, origin, app_version, device_id FROM push_tokens"),
            std::vector<std::string>{"ios|com.example.app|https://agent.test:8443|2.1|" +
                                     sha256Hex("com.example.app|" + kDevice)});
  EXPECT_EQ(pushSettingsView(), (json{{"relay", relay_->baseURL()}, {"tokens", 1}}));

  // The same device with a new token (and its device token in capitals) replaces the row.
  std::string upper = kDevice;
  // kDevice is nothing but 'a', so writing 'A' everywhere gives its exact uppercase form.
  for (char& c : upper) c = 'A';
  const std::string second = relayToken(upper);
  registerDevice(second);
  // Both spellings hash to the same device_id, so the count stays at one and the newer relay token
  // wins.
  EXPECT_EQ(rows("SELECT token FROM push_tokens"), std::vector<std::string>{second});
  registerDevice(relayToken(std::string(64, 'b')));
  EXPECT_EQ(devices(), 2);

  // Unregistering needs no platform or bundle. It removes the row holding this token, and the 'b'
  // device stays: 2 - 1 = 1.
  auto [gone, goneBody] = post({{"action", "unregister"}, {"token", second}});
  EXPECT_EQ(gone, 200) << goneBody;
  EXPECT_EQ(devices(), 1);
}

TEST_F(PushRelayTest, RouteRefusals) {
  // Has the two-part form of a relay token, a payload, a dot and a 30-character signature. The
  // refusal therefore concerns what the payload holds and carries another message than "nope"
  // does.
  const std::string bad =
      base64Encode(R"({"v":2,"t":"aa","b":"x"})", Base64::kRawURL) + "." + std::string(30, 's');
  struct Case {
    json body;
    std::string host;
    int status;
    std::string error;
  };
  // The first row also lacks platform and bundle yet gets the token error, so the token is looked
  // at before them. A number as token counts as invalid JSON although the body parses. The
  // "forget" row has a good token, so its refusal is about the action alone.
  const Case cases[] = {
      {{{"action", "register"}, {"token", "nope"}},
       "agent.test",
       400,
       "a relay token from Kelto Cloud is required"},
      {{{"action", "unregister"}, {"token", "nope"}},
       "agent.test",
       400,
       "a relay token from Kelto Cloud is required"},
      {{{"action", "register"}, {"token", 5}}, "agent.test", 400, "invalid JSON"},
      {{{"action", "register"}, {"token", bad}, {"platform", "ios"}, {"bundle", "com.example.app"}},
       "agent.test",
       400,
       "invalid relay token"},
      {{{"action", "register"},
        {"token", relayToken(kDevice)},
        {"platform", "android"},
        {"bundle", "com.example.app"}},
       "agent.test",
       400,
       "platform (ios|watchos) and bundle are required"},
      {{{"action", "register"}, {"token", relayToken(kDevice)}, {"platform", "ios"}, {"bundle", "single"}},
       "agent.test",
       400,
       "platform (ios|watchos) and bundle are required"},
      {{{"action", "register"},
        {"token", relayToken(kDevice)},
        {"platform", "ios"},
        {"bundle", "com.example.app"}},
       "user@agent.test",
       400,
       "invalid agent origin"},
      {{{"action", "forget"}, {"token", relayToken(kDevice)}},
       "agent.test",
       400,
       "action (register|unregister) is required"},
  };
  for (const Case& c : cases) {
    auto [status, body] = post(c.body, c.host);
    EXPECT_EQ(status, c.status) << c.body;
    // The whole object is compared, so an extra field beside "error" fails too.
    EXPECT_EQ(json::parse(body), (json{{"error", c.error}})) << c.body;
  }
  // None of the refusals may leave a row behind.
  EXPECT_EQ(devices(), 0);
}

TEST_F(PushRelayTest, AReadyAnswerIsPushedOnceToEveryDevice) {
  registerDevice(relayToken(kDevice));
  exec("INSERT INTO session_meta(session_key, title) VALUES('webui:v1', 'Deploy notes')");
  // Longer than a notification body may be: 300 characters go in, and 219 plus the ellipsis, 220
  // together, come out.
  const std::string spoken = std::string(300, 'w');
  const std::int64_t id = readyAnswer("webui:v1", "answer");
  // This call claims the answer and sets push_attempted to 1. The claim belongs to the message
  // row, not to a device, so the next call finds nothing to send.
  pushAnswer(*agentDB(), "webui:v1", id, spoken);
  pushAnswer(*agentDB(), "webui:v1", id, spoken);  // a retried message is not pushed again

  const auto sent = sends();
  ASSERT_EQ(sent.size(), 1u);
  // The session key serves as both thread and collapse id, so the notifications of one
  // conversation share them.
  EXPECT_EQ(sent[0]["thread"], "webui:v1");
  EXPECT_EQ(sent[0]["collapse_id"], "webui:v1");
  EXPECT_EQ(sent[0]["title"], "Deploy notes");
  EXPECT_EQ(sent[0]["body"], std::string(219, 'w') + "…");
  EXPECT_EQ(sent[0]["data"],
            (json{{"origin", "https://agent.test:8443"}, {"session_key", "webui:v1"}, {"message_id", id}}));
  EXPECT_EQ(rows("SELECT push_attempted FROM conversations WHERE id=?", dbArgs(id)),
            std::vector<std::string>{"1"});
  EXPECT_EQ(relay_->requests()[0].header("Accept"), "application/json");

  // Still pending, a user row, another conversation's id: nothing is claimed.
  const std::int64_t pending = add("webui:v1", "assistant", "p");
  exec("UPDATE conversations SET voice_status='pending' WHERE id=?", dbArgs(pending));
  pushAnswer(*agentDB(), "webui:v1", pending, "text");
  // The id belongs to a ready assistant row, but of webui:v1. The claim matches key and id
  // together, so the pair with webui:other finds no row.
  pushAnswer(*agentDB(), "webui:other", readyAnswer("webui:v1", "x"), "text");
  EXPECT_EQ(sends().size(), 1u);
}

TEST_F(PushRelayTest, TwoFactorSendsOnlyTheFixedText) {
  registerDevice(relayToken(kDevice));
  // With two-factor on, neither the conversation title nor the spoken text may leave the agent.
  // Both are set to recognisable words here, and both must be replaced by fixed ones.
  exec("UPDATE agent_mfa SET enabled=1 WHERE id=1");
  exec("INSERT INTO session_meta(session_key, title) VALUES('webui:v1', 'Secret project')");
  pushAnswer(*agentDB(), "webui:v1", readyAnswer("webui:v1", "a"), "The launch code is ready.");
  const auto sent = sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], "A new answer is ready. Open Kelto to authenticate and read it.");
  EXPECT_EQ(sent[0]["title"], "Kelto");
}

TEST_F(PushRelayTest, RelayAnswersDecideWhatHappensNext) {
  const std::string gone = relayToken(std::string(64, 'a'));
  const std::string failing = relayToken(std::string(64, 'b'));
  const std::string later = relayToken(std::string(64, 'c'));
  for (const std::string& t : {gone, failing, later}) registerDevice(t);
  // Answers by token, so the result does not depend on the order in which the devices are tried.
  relay_->route("POST", "/api/push/send", [&](const RecordedRequest& req) {
    const std::string token = req.json()["relay_token"];
    if (token == gone) return jsonAnswer(410, {{"code", "unregistered"}});
    if (token == failing) return jsonAnswer(500, {{"code", "oops"}});
    return jsonAnswer(200, {{"ok", true}});
  });
  pushAnswer(*agentDB(), "webui:v1", readyAnswer("webui:v1", "a"), "Done.");
  EXPECT_EQ(sends().size(), 3u);  // a 500 does not stop the others
  EXPECT_EQ(logsContaining("[push] a device is no longer registered (unregistered)").size(), 1u);
  EXPECT_EQ(logsContaining("[push] the relay answered HTTP 500").size(), 1u);
  // The 410 answer deletes its device, while the one that got a 500 keeps its row: 3 - 1 = 2.
  EXPECT_EQ(devices(), 2);

  // Cleared so that sends() counts the second round alone.
  relay_->clearRequests();
  relay_->route("POST", "/api/push/send", {jsonAnswer(503, {{"code", "unavailable"}})});
  pushAnswer(*agentDB(), "webui:v1", readyAnswer("webui:v1", "b"), "Done.");
  // Two devices are still registered, so a single request means the second one was not tried.
  EXPECT_EQ(sends().size(), 1u);  // a 503 stops the rest
  EXPECT_EQ(logsContaining("[push] the cloud relay is unavailable").size(), 1u);

  // The log lines are searched for the three relay tokens, so a message that prints one of them
  // fails the test.
  for (const std::string& line : logsContaining("")) {
    for (const std::string& t : {gone, failing, later}) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
}

TEST_F(PushRelayTest, ARelayWithoutHTTPSGetsNothing) {
  registerDevice(relayToken(kDevice));
  Config c = *config();
  // Same port, other scheme. The count of zero below shows that the refusal comes before a request
  // is made.
  c.cloudURL = "http://127.0.0.1:" + std::to_string(relay_->port());
  publishConfig(c);
  pushAnswer(*agentDB(), "webui:v1", readyAnswer("webui:v1", "a"), "Done.");
  EXPECT_EQ(relay_->requestCount(), 0u);
  EXPECT_EQ(logsContaining("push relay requires an HTTPS cloud URL").size(), 1u);
}

TEST(PushPreview, TokensAndPreviews) {
  // Runs of blanks, tabs and newlines become one space, and the ends are trimmed.
  EXPECT_EQ(pushPreview("webui:x", "  two\n\tlines   here ", 80), "two lines here");
  // The ellipsis counts towards the limit: of four characters, three are text.
  EXPECT_EQ(pushPreview("webui:x", "abcdef", 4), "abc…");
  // Four letters take eight bytes in UTF-8, so the limit counts code points. A text of exactly the
  // limit gets no ellipsis.
  EXPECT_EQ(pushPreview("webui:x", "שלום", 4), "שלום");
  EXPECT_FALSE(isRelayToken("short.sig"));
  EXPECT_FALSE(isRelayToken(std::string(30, 'a') + "!" + std::string(30, 'b')));
  EXPECT_TRUE(isRelayToken(std::string(30, 'a') + "." + std::string(30, 'b')));
  // The device token is lowercased before it is hashed, which is why a capital F here gives the
  // identity of a small one.
  const RelayDevice d = pushRelayDevice(relayToken(std::string(40, 'F'), "com.example.watch"));
  EXPECT_EQ(d.deviceToken, std::string(40, 'f'));
  EXPECT_EQ(d.bundle, "com.example.watch");
  EXPECT_EQ(d.identity, sha256Hex("com.example.watch|" + std::string(40, 'f')));
  // A device token that is too short, or holds something other than hex digits, gives an empty
  // identity rather than an error.
  EXPECT_EQ(pushRelayDevice(relayToken(std::string(31, 'a'))).identity, "");
  EXPECT_EQ(pushRelayDevice(relayToken("zz" + std::string(40, 'a'))).identity, "");
}

}  // namespace
}  // namespace kelto::testing

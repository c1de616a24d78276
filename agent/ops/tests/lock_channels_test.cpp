// The lock in front of the web chat, its chat commands and the manager's lock routes.
#include "ops/lock_channels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "ops/ops_services.hpp"
#include "ops/tests/lock_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using testing::kChannelUnlocked;
using testing::kLockedPrompt;
using ::testing::StartsWith;

// Counts flushes and where they fall in the body.
class FlushRecorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  // The status is dropped; status() below reports 200 as soon as there is a body, as for a
  // response whose first write sends the header.
  void writeHeader(int) override {}
  Status write(std::string_view data) override {
    body.append(data);
    return {};
  }
  Status flush() override {
    // The body's length at the flush shows which bytes had been handed over by then.
    flushedAt.push_back(body.size());
    return {};
  }
  bool headerWritten() const override { return !body.empty(); }
  int status() const override { return body.empty() ? 0 : 200; }
  Result<http::Hijacked> hijack() override { return fail("no"); }

  http::Headers headers;
  std::string body;
  std::vector<size_t> flushedAt;
};

// The text of the stream's first event.
std::string sseText(const std::string& body) {
  EXPECT_THAT(body, StartsWith("data: "));
  // Skips the six characters of "data: " and stops before the blank line. For data: {"text":"x"}
  // the blank line is found at 18, which leaves 18 - 6 = 12 characters of JSON.
  auto j = parseJSON(body.substr(6, body.find("\n\n") - 6));
  // Unparsable JSON gives an empty text, which the callers' comparisons with a real reply then
  // reject.
  return j ? j->value("text", "") : "";
}

TEST(WriteSSESystem, TwoFlushedEventsWithTextFirst) {
  FlushRecorder w;
  writeSSESystem(w, "🔒 a \"quoted\" reply");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("Connection"), "keep-alive");
  // Quotes are escaped while the emoji stays as plain UTF-8.
  const std::string first = "data: {\"text\":\"🔒 a \\\"quoted\\\" reply\",\"type\":\"text\"}\n\n";
  EXPECT_EQ(w.body, first + "data: {\"type\":\"done\"}\n\n");
  // One flush per event: the first when only the text event is written, the second at the end. A
  // single flush at the end would give one entry here.
  EXPECT_EQ(w.flushedAt, (std::vector<size_t>{first.size(), w.body.size()}));
}

TEST(LockText, TrimCutsOnlyFourCharactersAndFieldsSplitOnSpaceAndTab) {
  EXPECT_EQ(lockTrimSpace(" \t\r\n/lock \n"), "/lock");
  // A vertical tab counts as white space for isspace but is not among the characters cut, so it
  // stays.
  EXPECT_EQ(lockTrimSpace("\v/lock"), "\v/lock");
  // The first word is dropped. A newline does not separate fields, so it remains attached to the
  // last one.
  EXPECT_EQ(fieldsAfter("/unlock \t 123 456\n"), (std::vector<std::string>{"123", "456\n"}));
  EXPECT_TRUE(fieldsAfter("/unlock").empty());
}

class WebChatLock : public testing::LockDBTest {
 protected:
  // The gate's reply, or nullopt when the message went on.
  std::optional<std::string> gate(const std::string& key, const std::string& text) {
    // A new writer for each message, so that a reply cannot be mixed with an earlier one.
    testing::RecordingWriter w;
    // False means the message goes on to the AI, which will write to the same response, so the
    // gate must have left it empty.
    if (!lockChatGateBeforeAI(w, key, text)) {
      EXPECT_TRUE(w.body().empty());
      return std::nullopt;
    }
    return sseText(w.body());
  }
};

TEST_F(WebChatLock, CommandsAreMatchedAsPrefixesOfTheTrimmedText) {
  // Not configured: the lock command starts enrolment, the unlock command says there is nothing.
  const std::string notConfigured =
      "ℹ️ Two-factor authentication is not configured on this agent. Use /qv-lock to set it up.";
  struct Case {
    const char* text;
    const char* replyStart;
  };
  // Because only the prefix counts, "/unlockable" works as unlock and "/lockdown now" as lock. The
  // two lock commands stand last since they start an enrolment, while the unlock cases expect
  // none.
  for (Case c : {Case{"/unlock", notConfigured.c_str()}, Case{" \n/qv-unlock 123456", notConfigured.c_str()},
                 Case{"/unlockable", notConfigured.c_str()}, Case{"/lockdown now", "🔐 Two-factor"},
                 Case{"\t/qv-lock", "🔐 Two-factor"}}) {
    auto reply = gate("webui:a", c.text);
    ASSERT_TRUE(reply) << c.text;
    EXPECT_THAT(*reply, StartsWith(c.replyStart)) << c.text;
  }
  // A command word later in the text is an ordinary message, which passes while unlocked.
  EXPECT_EQ(gate("webui:a", "please /lock"), std::nullopt);
}

// Checks that the chat gets the QR code within the reply itself.
TEST_F(WebChatLock, LockCommandAttachesTheQRAsMarkdownImage) {
  auto reply = gate("webui:a", "/qv-lock");
  ASSERT_TRUE(reply);
  // The image is a data URI set off by a blank line, so the chat page needs no second request for
  // it.
  EXPECT_THAT(*reply, HasSubstr("\n\n![2FA QR](data:image/png;base64,iVBORw0KGgo"));
  // Nothing may follow the image, so the reply ends with the link's closing bracket.
  EXPECT_THAT(*reply, ::testing::EndsWith(")"));
}

TEST_F(WebChatLock, LockedChannelsGetThePromptUntilACodeOpensThem) {
  // A fatal check inside a helper leaves only the helper; this wrapper makes it end the test too.
  ASSERT_NO_FATAL_FAILURE(engaged());
  EXPECT_EQ(gate("webui:a", "hello"), kLockedPrompt);
  // The code is found inside a sentence and with a space in the middle, in the form "123 456".
  EXPECT_EQ(gate("webui:a", "my code is " + code().substr(0, 3) + " " + code().substr(3)), kChannelUnlocked);
  EXPECT_EQ(gate("webui:a", "hello"), std::nullopt);
  // Opening webui:a holds for that channel alone.
  EXPECT_EQ(gate("webui:b", "hello"), kLockedPrompt);
}

TEST_F(WebChatLock, PendingEnrolmentTakesTheFirstCodeFromAMessageOrTheUnlockCommand) {
  ASSERT_NO_FATAL_FAILURE(pending());
  // Locks the agent while the secret is still unconfirmed, a state in which a code has enrolment
  // to complete first.
  ASSERT_TRUE(lockStateSetLocked(true));
  const std::string confirmed =
      "✅ Two-factor authentication is now active on this agent. Send /qv-lock again to actually lock it "
      "across "
      "all channels.";
  // The code confirms the enrolment but does not open the channel, so the prompt comes first and
  // the confirmation after it.
  EXPECT_EQ(gate("webui:a", "code " + code()), std::string(kLockedPrompt) + "\n\n" + confirmed);

  // Makes the same secret unconfirmed again, so that the command can be tried in place of an
  // ordinary message.
  ASSERT_TRUE(lockStateSetEnabled(false));
  EXPECT_EQ(gate("webui:a", "/qv-unlock " + code()), confirmed);
}

TEST_F(WebChatLock, DemoModeSkipsTheGate) {
  ASSERT_NO_FATAL_FAILURE(engaged());
  // The published configuration is copied, changed and published anew.
  Config c = *config();
  c.demo = true;
  publishConfig(c);
  // Even the lock command passes as an ordinary message here, although the lock is engaged.
  EXPECT_EQ(gate("webui:a", "/qv-lock"), std::nullopt);
  EXPECT_EQ(gate("webui:a", "hello"), std::nullopt);
}

class LockRoutes : public testing::LockDBTest {
 protected:
  void SetUp() override {
    testing::LockDBTest::SetUp();
    // The wrapper that would go around each handler hands it back unchanged, so the statuses below
    // are those of the lock routes themselves.
    lockRegisterHTTP(mux, [](http::Handler h) { return h; });
  }
  // Sends the request through the mux, so that the registered paths are tested along with the
  // handlers.
  testing::RecordingWriter call(const std::string& method, const std::string& path, std::string body = {}) {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest(method, path, std::move(body));
    mux.serve(w, r);
    return w;
  }
  http::ServeMux mux;
};

TEST_F(LockRoutes, BodiesAndMethods) {
  // 65536 digits and 11 characters around them make 65547 bytes. The JSON is well formed, so a
  // refusal is about its size.
  const std::string tooLong = "{\"code\":\"" + std::string(64 << 10, '1') + "\"}";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* reply;
  };
  // A code given as a number is refused like broken JSON. All cases share one database without a
  // secret, which the "no-secret" and "not configured" replies rely on.
  for (const Case& c : {
           Case{"GET", "/lock/setup", "", 405, "{\"error\":\"method not allowed\"}\n"},
           Case{"PUT", "/lock/reset", "", 405, "{\"error\":\"method not allowed\"}\n"},
           Case{"POST", "/lock/verify", "{", 400, "{\"error\":\"invalid JSON\"}\n"},
           Case{"POST", "/lock/unlock", tooLong, 400, "{\"error\":\"invalid JSON\"}\n"},
           Case{"POST", "/lock/disengage", "{\"code\":7}", 400, "{\"error\":\"invalid JSON\"}\n"},
           // Without an enabled secret reset needs no code, and its body may be anything.
           Case{"POST", "/lock/reset", tooLong, 200, "{\"ok\":true}\n"},
           Case{"POST", "/lock/disengage", "{}", 200, "{\"ok\":true,\"already\":\"no-secret\"}\n"},
           Case{"POST", "/lock/engage", "", 409,
                "{\"error\":\"2FA not configured/enabled; run /lock/setup + /lock/verify first\"}\n"},
       }) {
    auto w = call(c.method, c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.reply) << c.method << " " << c.path;
  }
  // Setup reads an unreadable body as empty.
  auto w = call("POST", "/lock/setup", tooLong);
  // Setup succeeds only after the loop because it creates a secret, which would change the answers
  // to the cases above.
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.body(), HasSubstr("\"secret\":"));
}

TEST_F(LockRoutes, SetupReplacesOnlyAnUnconfirmedSecretWithoutForce) {
  ASSERT_NO_FATAL_FAILURE(pending());
  // The existing secret was never confirmed, so replacing it needs no force.
  EXPECT_EQ(call("POST", "/lock/setup").status(), 200);
  ASSERT_TRUE(lockStateSetEnabled(true));
  auto refused = call("POST", "/lock/setup", "{\"force\":false}");
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(refused.body(), "{\"error\":\"2FA already configured; pass force=true to overwrite\"}\n");
  // The capital F shows that the key's case does not matter.
  EXPECT_EQ(call("POST", "/lock/setup", "{\"Force\":true}").status(), 200);
  auto state = lockStateGet();
  ASSERT_TRUE(state);
  // The replacement has to be confirmed anew, so two-factor is off until then.
  EXPECT_FALSE(state->enabled);
}

TEST_F(LockRoutes, DisengageAndResetRefuseCodesOnceTheGuessBudgetIsSpent) {
  ASSERT_NO_FATAL_FAILURE(engaged());
  const std::string wrong = "{\"code\":\"" + wrongCode() + "\"}";
  for (int i = 0; i < 20; ++i) {
    // Even rounds go to reset and odd ones to disengage, ten each. Both draw on one budget, so
    // neither route offers a second set of guesses.
    auto w = call("POST", i % 2 ? "/lock/disengage" : "/lock/reset", wrong);
    ASSERT_EQ(w.status(), 401) << i << " " << w.body();
  }
  // With the budget spent, even the right code is turned away, so the answer does not reveal that
  // it was right.
  const std::string right = "{\"code\":\"" + code() + "\"}";
  for (const char* path : {"/lock/disengage", "/lock/reset"}) {
    auto w = call("POST", path, right);
    EXPECT_EQ(w.status(), 429) << path;
    // The remaining wait depends on the time, so only the fixed start of the message is compared.
    EXPECT_THAT(w.body(),
                StartsWith("{\"ok\":false,\"message\":\"🔒 Too many failed attempts. Try again in "));
  }
  auto state = lockStateGet();
  ASSERT_TRUE(state);
  // Neither refused call touched the lock.
  EXPECT_TRUE(state->locked);
}

}  // namespace
}  // namespace kelto

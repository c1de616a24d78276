// image_generate, bucket_upload, the managed conversation_search and ssh_deployments against the
// fake manager and OpenAI: requests as sent, the result layouts, limits and refusals.
#include "tools/manager_tools.hpp"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "models/openai_client.hpp"
#include "service_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
namespace services = testing::services;
using testing::jsonAnswer;
using testing::ScriptedResponse;

// Image generation talks to OpenAI and the other tools to the manager, yet one fake server takes
// both, because SetUp points the OpenAI base URL at it. A request count of zero therefore rules
// out traffic to either side.
class ManagerToolsTest : public testing::ServiceToolTest {
 protected:
  void SetUp() override {
    ServiceToolTest::SetUp();
    env_.set(std::string(kOpenAIBaseURLEnv), fake->baseURL());
  }
  // Scripts one manager route with a single answer, tied to the gateway token. Tests call it again
  // for the same route to change the answer, so the newest script has to win.
  void answer(std::string method, std::string pattern, ScriptedResponse r) {
    services::managerRoute(*fake, std::move(method), std::move(pattern), testing::kGatewayToken, {std::move(r)});
  }
  // Returns a copy of the newest recorded request. One must have been recorded since the last
  // clearRequests, because back() needs a non-empty list.
  testing::RecordedRequest last() const { return fake->requests().back(); }

  testing::ScopedEnv env_;
};

TEST_F(ManagerToolsTest, ImageGenerateAsksOpenAIAndReadsAnyStatus) {
  configure([](Config& c) { c.openaiKey = "ok-key"; });
  fake->route("POST", std::string(services::kImagePath), {services::imageAnswer("https://img/1", "a fat cat")});
  EXPECT_EQ(text(executeImageGenerate(R"({"prompt":"a cat"})")),
            "Image generated!\nURL: https://img/1\nRevised prompt: a fat cat");
  // The body can be compared as text because nlohmann::json writes object keys in sorted order.
  // Model, count and size were not in the input, so they are the tool's defaults.
  EXPECT_EQ(last().body, R"({"model":"dall-e-3","n":1,"prompt":"a cat","size":"1024x1024"})");
  EXPECT_EQ(last().header("Authorization"), "Bearer ok-key");
  (void)executeImageGenerate(R"({"prompt":"a cat","size":"256x256"})");
  EXPECT_EQ(last().json()["size"], "256x256");

  // The outcome is read from the body rather than the status: an error message in it is passed on,
  // while an empty data list and a 502 with HTML both end as no image.
  const struct {
    ScriptedResponse answer;
    std::string want;
  } cases[] = {
      {jsonAnswer(400, {{"error", {{"message", "bad"}}}}), "error: OpenAI: bad"},
      {jsonAnswer(200, {{"data", json::array()}}), "error: no image generated"},
      {ScriptedResponse{.status = 502, .body = "<html>"}, "error: no image generated"},
  };
  for (const auto& c : cases) {
    fake->route("POST", std::string(services::kImagePath), {c.answer});
    EXPECT_EQ(text(executeImageGenerate(R"({"prompt":"p"})")), c.want);
  }

  // Earlier requests are dropped so that the zero count at the end speaks for the refusals below
  // alone.
  fake->clearRequests();
  EXPECT_EQ(text(executeImageGenerate(R"({"size":"1x1"})")), "error: prompt is required");
  configure([](Config& c) { c.openaiKey.clear(); });
  EXPECT_EQ(text(executeImageGenerate(R"({"prompt":"p"})")),
            "error: OpenAI API key not configured — image generation requires OpenAI");
  EXPECT_EQ(fake->requestCount(), 0u);
}

TEST(UploadBase64Test, BothAlphabetsWithBreaksAndTheirRefusal) {
  // The explicit length keeps the zero byte; built from the pointer alone, the string would end
  // after two bytes. In standard base64 these five bytes are +/8AAXo=, so both characters that
  // differ between the alphabets occur.
  const std::string bytes("\xfb\xff\x00\x01z", 5);
  const struct {
    std::string input;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {"+/8A\r\nAXo=  \t", bytes},                   // padded standard, broken up
      {base64Encode(bytes, Base64::kRawURL), bytes},  // URL-safe without padding
      {"aGk", "hi"},       // unpadded standard without + or / reads as the URL alphabet
      {"+/8AAXo", std::nullopt},  // unpadded standard with them is neither
      {"-_8AAXo=", std::nullopt},  // URL-safe with padding neither
      {"@@@@", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decodeUploadBase64(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().text();
      // The comparison sits inside EXPECT_TRUE so that a mismatch prints the readable input
      // instead of raw decoded bytes.
      EXPECT_TRUE(*got == *c.want) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      // The byte offset that follows this prefix depends on the input, so it is left open.
      EXPECT_THAT(got.error().text(), StartsWith("invalid base64 content: illegal base64 data at input byte "));
    }
  }
}

TEST_F(ManagerToolsTest, BucketUploadSendsTheFormInOrder) {
  // The manager's member order stays.
  answer("POST", std::string(services::kBucketPath), ScriptedResponse{.status = 201, .body = R"({"url":"https://b/x","size":5})"});
  // The bytes include a zero and a CR LF pair, which multipart also uses to end its own lines. The
  // file part has to carry them through unchanged.
  const std::string bytes("\x00\x01\xfe\r\n", 5);
  std::string broken = base64Encode(bytes);
  // Five bytes encode to two groups of four characters, so position 4 puts the line break and the
  // blank between the groups.
  broken.insert(4, "\n ");
  const json input = {{"filename", " r.bin "}, {"content", broken}, {"content_base64", true}, {"visibility", " PUBLIC "}};
  // The reply is indented anew but keeps its member order. A round trip through plain
  // nlohmann::json would sort the keys and put size before url.
  EXPECT_EQ(text(executeBucketUpload(input.dump())), "{\n  \"url\": \"https://b/x\",\n  \"size\": 5\n}");
  auto fields = services::formFields(last());
  ASSERT_TRUE(fields) << fields.error().text();
  // No mime_type was given, so no field is sent for it and the file follows directly after
  // visibility.
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].name, "filename");
  EXPECT_EQ((*fields)[0].data, "r.bin");
  EXPECT_EQ((*fields)[1].name, "visibility");
  EXPECT_EQ((*fields)[1].data, "public");
  EXPECT_EQ((*fields)[2].name, "file");
  EXPECT_EQ((*fields)[2].fileName, "r.bin");
  EXPECT_EQ((*fields)[2].contentType, "application/octet-stream");
  EXPECT_TRUE((*fields)[2].data == bytes);
  EXPECT_EQ(last().header("Authorization"), "Bearer gt");

  // Plain text, another visibility, a media type; blanks as the media type send none.
  answer("POST", std::string(services::kBucketPath), ScriptedResponse{.status = 200, .body = "stored"});
  EXPECT_EQ(text(executeBucketUpload(R"({"filename":"a.txt","content":"hi","visibility":"team","mime_type":"text/plain"})")),
            "stored");
  fields = services::formFields(last());
  ASSERT_TRUE(fields);
  // The media type goes between visibility and file, which moves the file from index 2 to index 3.
  ASSERT_EQ(fields->size(), 4u);
  // The unknown visibility "team" is neither refused nor passed on; it is sent as private, so a
  // misspelt value does not publish the file.
  EXPECT_EQ((*fields)[1].data, "private");
  EXPECT_EQ((*fields)[2].name, "mime_type");
  EXPECT_EQ((*fields)[2].data, "text/plain");
  EXPECT_EQ((*fields)[3].data, "hi");
  (void)executeBucketUpload(R"({"filename":"a.txt","content":"hi","mime_type":"  "})");
  fields = services::formFields(last());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->size(), 3u);

  answer("POST", std::string(services::kBucketPath), ScriptedResponse{.status = 413, .body = "too big"});
  EXPECT_EQ(text(executeBucketUpload(R"({"filename":"a","content":"x"})")), "error: bucket upload failed (413): too big");
}

TEST_F(ManagerToolsTest, BucketUploadChecksComeBeforeAnyRequest) {
  const struct {
    std::string input;
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {R"({"filename":"  ","content":"x"})", {}, "error: filename is required"},
      {R"({"filename":"a"})", {}, "error: content is required"},
      {R"({"filename":"a","content":"x"})", [](Config& c) { c.managerHost.clear(); },
       "error: manager_host not configured"},
      {R"({"filename":"a","content":"x"})", [](Config& c) { c.gatewayToken.clear(); },
       "error: gateway_token not configured (agent has not completed checkin)"},
      {R"({"filename":"a","content":"@@","content_base64":true})", {},
       "error: invalid base64 content: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    // configure runs even for a row without an edit. Later rows count on it to bring back the host
    // or token that an earlier row cleared.
    configure([&](Config& cfg) {
      // Calling an empty std::function throws std::bad_function_call, and rows without an edit
      // hold one.
      if (c.edit) c.edit(cfg);
    });
    EXPECT_EQ(text(executeBucketUpload(c.input)), c.want) << c.input;
  }
  // The count covers the bad base64 row too, so content is decoded before anything is sent.
  EXPECT_EQ(fake->requestCount(), 0u);
}

TEST_F(ManagerToolsTest, ConversationSearchBoundsTheAskAndCutsLongMessages) {
  // Zero and negative limits mean the default of 5, and anything above 10 is cut to 10.
  EXPECT_EQ(conversationSearchLimit(0), 5);
  EXPECT_EQ(conversationSearchLimit(-3), 5);
  EXPECT_EQ(conversationSearchLimit(7), 7);
  EXPECT_EQ(conversationSearchLimit(50), 10);

  // The lengths lie on both sides of the cuts: the match shrinks from 3000 to 1000 characters and
  // the context from 600 to 500, while "short" stays whole and gets no ellipsis.
  const json hit = {{"match", {{"id", 9}, {"role", "user"}, {"content", std::string(3000, 'm')}, {"created_at", "t9"}}},
                    {"context_before", {{{"role", "assistant"}, {"content", std::string(600, 'b')}}}},
                    {"context_after", {{{"role", "assistant"}, {"content", "short"}}}}};
  // The second hit is an empty object. Its role, time and content print as blanks instead of
  // spoiling the whole list.
  answer("GET", std::string(services::kConversationSearchPath), jsonAnswer(200, json::array({hit, json::object()})));
  EXPECT_EQ(text(executeConversationSearch(R"({"query":" q&a ","limit":50,"mode":" Text "})")),
            "Found 2 match(es) for \"q&a\":\n\n--- Match 1 (user, t9) ---\n[before] assistant: " + std::string(500, 'b') +
                "…\n>>> user: " + std::string(1000, 'm') + "…\n[after]  assistant: short\n\n--- Match 2 (, ) ---\n>>> : \n\n");
  // The query string is checked undecoded, since a bare & would split "q&a" into two parameters.
  // The limit of 50 went out as 10, and the mode was trimmed and lowercased.
  EXPECT_EQ(last().rawQuery, "q=q%26a&limit=10&mode=text");

  const struct {
    std::string input;
    ScriptedResponse answer;
    std::string want;
  } cases[] = {
      {R"({"query":"q"})", jsonAnswer(200, json::array()), "No matches found for: q"},
      {R"({"query":"q"})", jsonAnswer(200, {{"results", 1}}), R"({"results":1})"},
      {R"({"query":"q"})", ScriptedResponse{.status = 500, .body = "oops"}, "error: conversation search error 500: oops"},
  };
  for (const auto& c : cases) {
    answer("GET", std::string(services::kConversationSearchPath), c.answer);
    EXPECT_EQ(text(executeConversationSearch(c.input)), c.want);
  }
  // Without a mode in the input the parameter is left out altogether, and the default limit is
  // still sent.
  EXPECT_EQ(last().rawQuery, "q=q&limit=5");

  fake->clearRequests();
  // The refusal quotes the mode as the caller spelt it, not the lowercased form.
  EXPECT_EQ(text(executeConversationSearch(R"({"query":"q","mode":"Fuzzy"})")),
            R"(error: mode must be 'vector' or 'text' (got "Fuzzy"))");
  EXPECT_EQ(text(executeConversationSearch(R"({"query":" "})")), "error: query is required");
  EXPECT_THAT(text(executeConversationSearch(R"({"query":"q","limit":1.5})")), StartsWith("error: invalid params: "));
  configure([](Config& c) { c.gatewayToken.clear(); });
  EXPECT_EQ(text(executeConversationSearch(R"({"query":"q"})")), "error: gateway_token not configured");
  EXPECT_EQ(fake->requestCount(), 0u);
}

TEST_F(ManagerToolsTest, SSHDeploymentsListTheServersWithTheirConnectLines) {
  // The second server has no domain and no expiry, so its line must drop both brackets rather than
  // print them empty.
  answer("GET", std::string(services::kSSHAccessPath),
         jsonAnswer(200, json::array({{{"id", 1}, {"target_username", "deploy"}, {"target_hostname", "h1"},
                                       {"target_domain", "h1.example"}, {"expires_at", "2027-01-01"}},
                                      {{"id", 2}, {"target_username", "root"}, {"target_hostname", "h2"}}})));
  EXPECT_EQ(text(executeSSHDeployments("{}")),
            "You have SSH access to 2 server(s):\n\n"
            "• deploy@h1 (h1.example) [expires: 2027-01-01]\n  Connect: ssh deploy@h1\n\n"
            "• root@h2\n  Connect: ssh root@h2\n\n");
  // The path is spelt out here, so changing the shared constant alone fails the test.
  EXPECT_EQ(last().path, "/api/agent/ssh-access");

  answer("GET", std::string(services::kSSHAccessPath), jsonAnswer(200, json::array()));
  // An empty argument string is accepted just like an empty object.
  EXPECT_EQ(text(executeSSHDeployments("")), "No SSH deployments found. You don't have SSH access to any servers yet.");
  answer("GET", std::string(services::kSSHAccessPath), ScriptedResponse{.status = 401, .body = "who"});
  EXPECT_EQ(text(executeSSHDeployments("")), "error: ssh-access API 401: who");
  configure([](Config& c) { c.managerHost.clear(); });
  EXPECT_EQ(text(executeSSHDeployments("")), "error: manager_host and gateway_token required");
}

}  // namespace
}  // namespace kelto

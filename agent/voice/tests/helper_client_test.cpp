// The helper-model client: the request it builds, the size budget, the answer checks against the
// fake service, and the diagnostics line.
#include "voice/helper_client.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using OJson = nlohmann::ordered_json;
using testing::FakeModelServer;
using testing::ScriptedResponse;
namespace openai = testing::openai;

// Makes a message whose content is a plain string, which stays a plain string in the context
// document. imageMessage() makes the form with blocks.
Message text(std::string role, std::string content) { return Message{0, std::move(role), std::move(content)}; }

// The data is a run of the letter A, which is valid base64 and goes into the data URL unchanged.
// Each extra byte here therefore makes the request one byte longer, which lets a test choose its
// size.
Message imageMessage(std::size_t dataBytes) {
  ContentBlock t{.type = "text", .text = "look"};
  ContentBlock img{.type = "image", .source = ImageSource{"base64", "image/png", std::string(dataBytes, 'A'), ""}};
  return Message{0, "user", std::vector<ContentBlock>{t, img}};
}

// Builds a request body from the messages with a fixed system text and token limit. If building
// fails, the failure is recorded and an empty string comes back, which the callers then cannot
// parse.
std::string request(const std::vector<Message>& messages, std::string agentContext = "agent rules") {
  auto body = plimboHelperRequest("webui:t", agentContext, messages, "system text", 1024);
  EXPECT_TRUE(body) << body.error().text();
  return body.value_or("");
}

// The context document inside a request.
OJson contextDoc(const std::string& body) {
  // Parsed into the ordered JSON type, which keeps the keys in the order they were written.
  const OJson req = OJson::parse(body);
  const std::string part = req["messages"][1]["content"][0]["text"];
  EXPECT_TRUE(part.starts_with(kHelperContextPrefix));
  return OJson::parse(part.substr(kHelperContextPrefix.size()));
}

// For bodies that can be made to fit. Tests that expect an error call fitHelperRequest()
// themselves, since this helper records a failure whenever the status is an error.
HelperFit fit(const std::string& body) {
  HelperFit out;
  auto st = fitHelperRequest(body, out);
  EXPECT_TRUE(st) << st.error().text();
  return out;
}

TEST(HelperRequest, ShapeImagesAndMaskedSecrets) {
  Config cfg = *config();
  // The configuration is shared by the whole process, so the old one is kept and published again
  // as soon as the body is built.
  const Config saved = cfg;
  cfg.openaiCompatKey = "sk-compat-0123456789";
  publishConfig(cfg);
  // The key has to be configured while the request is built, because that is when it is masked out
  // of the message text.
  const std::string body =
      request({imageMessage(8), text("user", "my key is sk-compat-0123456789"), text("assistant", "done")});
  publishConfig(saved);

  const OJson req = OJson::parse(body);
  EXPECT_EQ(req["model"], "kelto-helper");
  EXPECT_EQ(req["reasoning_effort"], "low");
  EXPECT_EQ(req["max_tokens"], 1024);
  EXPECT_EQ(req["stream"], false);
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(req["messages"][0], (OJson{{"role", "system"}, {"content", "system text"}}));
  const OJson& parts = req["messages"][1]["content"];
  // Part 0 is the context document and part 1 is the image. A plain text message adds no part of
  // its own.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,AAAAAAAA");
  const OJson doc = contextDoc(body);
  EXPECT_EQ(doc["agent_context"], "agent rules");
  // Inside the document the image is only a reference. Attachment 1 stands for the first image
  // part after the context, so the image data appears once in the request.
  EXPECT_EQ(doc["messages"][0]["content"][1], (OJson{{"type", "image"}, {"attachment", 1}}));
  // Searches the whole body, so the key may not turn up outside the context document either.
  EXPECT_EQ(body.find("sk-compat-0123456789"), std::string::npos);
  EXPECT_EQ(doc["messages"][2]["content"], "done");
  EXPECT_EQ(kHelperContextPrefix.size(), 75u);
}

TEST(HelperFitTest, ExactLimitIsSentAndOneByteMoreIsTrimmed) {
  // An answer grown until the request is exactly at the limit.
  std::vector<Message> msgs{text("user", "hi"), text("assistant", "")};
  // The size with an empty answer. An x needs no escaping in JSON and adds exactly one byte, so an
  // answer of limit minus base letters brings the request to the limit exactly.
  const std::size_t base = request(msgs).size();
  msgs[1].content = std::string(kHelperRequestLimit - base, 'x');
  const std::string atLimit = request(msgs);
  ASSERT_EQ(atLimit.size(), kHelperRequestLimit);
  HelperFit same = fit(atLimit);
  // A request at the limit comes back byte for byte, without the extra fields that a trimmed
  // document carries.
  EXPECT_EQ(same.body, atLimit);
  EXPECT_EQ(same.requestBytes, static_cast<std::int64_t>(kHelperRequestLimit));

  msgs[1].content = std::string(kHelperRequestLimit - base + 1, 'x');
  const std::string over = request(msgs);
  HelperFit cut = fit(over);
  // originalBytes is the size that came in and requestBytes the size that goes out, so the two
  // differ once something has been trimmed.
  EXPECT_EQ(cut.originalBytes, static_cast<std::int64_t>(kHelperRequestLimit + 1));
  EXPECT_EQ(cut.requestBytes, static_cast<std::int64_t>(cut.body.size()));
  EXPECT_LE(cut.body.size(), kHelperRequestLimit);
  EXPECT_TRUE(cut.textExcerpted);
  const OJson doc = contextDoc(cut.body);
  EXPECT_EQ(doc["latest_user_request"], "hi");
  // The long answer was shortened and the small user message kept, so no message counts as
  // omitted.
  EXPECT_EQ(doc["omitted_message_count"], 0);
}

TEST(HelperFitTest, ImagesGoOneAtATimeOldestFirst) {
  // Each image alone fits; any two do not.
  const std::size_t image = kHelperRequestLimit / 2 + 50'000;
  const std::string body =
      request({imageMessage(image), imageMessage(image), imageMessage(image), text("assistant", "ok")});
  HelperFit out = fit(body);
  EXPECT_EQ(out.omittedImages, 2);
  EXPECT_EQ(out.omittedMessages, 0);
  // Once dropping images is enough, neither the messages nor their text are touched.
  EXPECT_FALSE(out.textExcerpted);
  const OJson parts = OJson::parse(out.body)["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 4u);
  // A dropped image leaves a text part in its place, so image n stays at index n and the
  // attachment numbers in the document still point to the right part. Only the newest image is
  // left at index 3.
  EXPECT_EQ(parts[1], (OJson{{"type", "text"}, {"text", helperOmittedImage(1)}}));
  EXPECT_EQ(parts[2], (OJson{{"type", "text"}, {"text", helperOmittedImage(2)}}));
  EXPECT_EQ(parts[3]["type"], "image_url");
}

TEST(HelperFitTest, LongAnswerIsExcerptedAndEarlierMessagesStay) {
  // A huge agent context forces the bounded excerpts; the tiny history then fits whole.
  const std::string answer = std::string(100'000, 'h') + std::string(100'000, 't');
  // The agent context alone is as long as the limit, so this request can never be sent as it is.
  const std::string body = request({text("user", "first"), text("assistant", "short"), text("user", "second"),
                                    text("assistant", answer)},
                                   std::string(kHelperRequestLimit, 'c'));
  HelperFit out = fit(body);
  EXPECT_TRUE(out.textExcerpted);
  EXPECT_EQ(out.omittedMessages, 0);
  const OJson doc = contextDoc(out.body);
  ASSERT_EQ(doc["messages"].size(), 4u);
  const std::string kept = doc["messages"][3]["content"];
  // The marker with its two line breaks is 48 bytes and counts towards the budget: 65,512 + 48 +
  // 65,512 = 131,072 bytes for the final answer.
  EXPECT_EQ(kept, std::string(65'512, 'h') + "\n[Middle omitted for helper request size limit]\n" +
                      std::string(65'512, 't'));
  // The agent context has a smaller budget and uses it up exactly: 16,360 + 48 + 16,360 = 32,768
  // bytes.
  EXPECT_EQ(doc["agent_context"].get<std::string>().size(), 32'768u);
  // This is the last user message, not the first one in the history.
  EXPECT_EQ(doc["latest_user_request"], "second");
  EXPECT_EQ(doc["text_excerpted"], true);
}

TEST(HelperFitTest, ManyMessagesLoseTheOldest) {
  std::vector<Message> msgs;
  for (int i = 0; i < 60; ++i) {
    // About 3 MB in 60 messages with alternating roles. The leading number makes each message
    // different from the others.
    msgs.push_back(text(i % 2 == 0 ? "user" : "assistant", std::to_string(i) + std::string(50'000, 'm')));
  }
  msgs.push_back(text("user", "latest question"));
  // The history has to end with an assistant message, because fitting an oversized request without
  // a final answer is an error.
  msgs.push_back(text("assistant", "final"));
  HelperFit out = fit(request(msgs));
  EXPECT_GT(out.omittedMessages, 0);
  EXPECT_LE(out.body.size(), kHelperRequestLimit);
  const OJson doc = contextDoc(out.body);
  EXPECT_EQ(doc["omitted_message_count"], out.omittedMessages);
  // Omitted and kept messages add up to the 62 that went in.
  EXPECT_EQ(doc["messages"].size(), msgs.size() - static_cast<std::size_t>(out.omittedMessages));
  EXPECT_EQ(doc["messages"].back()["content"], "final");
  EXPECT_EQ(doc["latest_user_request"], "latest question");
  // Guards the test itself: a request within the limit would not need to lose any messages.
  EXPECT_GT(request(msgs).size(), kHelperRequestLimit);
  // Older messages are dropped whole here, and none of the remaining ones is shortened.
  EXPECT_FALSE(out.textExcerpted);
}

TEST(HelperFitTest, OversizedBodiesThatCannotBeReduced) {
  // The padding alone is as long as the limit, so every body built around it is too large and has
  // to go through the reduction.
  const std::string pad(kHelperRequestLimit, 'p');
  // Makes the smallest request whose context can be found: one user message with one text part,
  // made of the prefix and the given document.
  auto contextBody = [&](const OJson& doc) {
    OJson req{{"messages",
               OJson::array({{{"role", "user"},
                              {"content", OJson::array({{{"type", "text"},
                                                         {"text", std::string(kHelperContextPrefix) + dumpJSON(doc)}}})}}})}};
    return dumpJSON(req);
  };
  // Each case gets one step further than the one before: the body parses, messages is an array, a
  // context part exists, its JSON is valid, there is a last message, and that message is an
  // assistant's. In the last case the agent context is an array instead of a string, and the
  // request stays too large even with the bounds applied.
  const std::pair<std::string, std::string> cases[] = {
      {pad + "x", "Invalid helper request"},
      {dumpJSON(OJson{{"messages", "no"}, {"pad", pad}}), "Invalid helper messages"},
      {dumpJSON(OJson{{"messages", OJson::array({{{"role", "user"}, {"content", pad}}})}}),
       "Helper request exceeds the size limit and has no reducible context"},
      {dumpJSON(OJson{{"messages", OJson::array({{{"role", "user"},
                                                  {"content", OJson::array({{{"type", "text"},
                                                                             {"text", std::string(kHelperContextPrefix) +
                                                                                          "{" + pad}}})}}})}}),
       "Invalid helper context"},
      {contextBody(OJson{{"agent_context", pad}, {"messages", OJson::array()}}),
       "Oversized helper context has no final answer"},
      {contextBody(OJson{{"agent_context", pad}, {"messages", OJson::array({{{"role", "user"}, {"content", "q"}}})}}),
       "Oversized helper context has no saved final answer"},
      {contextBody(OJson{{"agent_context", OJson::array({pad})},
                         {"messages", OJson::array({{{"role", "assistant"}, {"content", "a"}}})}}),
       "Helper request exceeds the size limit even with bounded context"},
  };
  for (const auto& [body, want] : cases) {
    HelperFit out;
    auto st = fitHelperRequest(body, out);
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().text(), want);
    // The original size is filled in even when the fit fails, so the diagnostics can still report
    // it.
    EXPECT_EQ(out.originalBytes, static_cast<std::int64_t>(body.size()));
  }
}

TEST(HelperText, ExcerptsUserTextsAndJSONTypes) {
  // A two-byte character at either cut is never split.
  const std::string text = std::string(16'359, 'a') + "é" + std::string(20'000, 'b') + "é" + std::string(16'359, 'z');
  const std::string ex = helperExcerpt(text, 32'768);
  EXPECT_TRUE(validUTF8(ex));
  EXPECT_EQ(ex, std::string(16'359, 'a') + "\n[Middle omitted for helper request size limit]\n" +
                    std::string(16'359, 'z'));
  // A text within the budget comes back as it is, with no marker.
  EXPECT_EQ(helperExcerpt("short", 32'768), "short");

  // Text blocks are joined with a line break, but one block of another kind makes the whole result
  // empty, as the "a" next to a tool result shows. Messages from other roles give an empty string
  // too.
  const std::pair<OJson, std::string> users[] = {
      {{{"role", "user"}, {"content", "plain"}}, "plain"},
      {{{"role", "assistant"}, {"content", "answer"}}, ""},
      {{{"role", "user"}, {"content", OJson::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})}},
       "a\nb"},
      {{{"role", "user"},
        {"content", OJson::array({{{"type", "text"}, {"text", "a"}}, {{"type", "tool_result"}, {"content", "r"}}})}},
       ""},
  };
  for (const auto& [entry, want] : users) EXPECT_EQ(helperUserText(entry), want) << entry.dump();

  // The input is raw JSON text, not a parsed value. Blank text counts as missing, which is
  // different from a JSON null, and leading spaces are skipped.
  const std::pair<std::string, std::string> types[] = {{"", "missing"},       {"  \n", "missing"},
                                                       {"\"x\"", "string"},   {"[1]", "array"},
                                                       {" true", "boolean"},  {"false", "boolean"},
                                                       {"null", "null"},      {"{}", "object"},
                                                       {"12", "number"},      {"-1.5", "number"}};
  for (const auto& [raw, want] : types) EXPECT_EQ(helperJSONType(raw), want) << raw;
}

// Sends one fixed, small body to the fake, so the tests differ only in the response or the
// endpoint.
class HelperSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake_ = std::move(*made);
    body_ = request({text("user", "q"), text("assistant", "a")});
  }

  // An empty endpoint stands for the fake's own address, which is known only after SetUp(). The
  // diagnostics are filled through the reference whether or not the call succeeds.
  Result<std::string> send(HelperDiagnostics& diag, std::string endpoint = "") {
    if (endpoint.empty()) endpoint = fake_->baseURL() + "/v1/chat/completions";
    return requestFollowupDetailed(Context::background(), endpoint, "helper-key", body_, diag);
  }

  std::unique_ptr<FakeModelServer> fake_;
  std::string body_;
};

// The message goes in as given, so a test can put a number or a refusal where text is expected.
// The three token counts differ, so a mix-up between them would show.
ScriptedResponse envelope(const json& message, std::string finish = "stop") {
  return testing::jsonAnswer(
      200, json{{"model", "kelto-helper-1"},
                {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"completion_tokens_details", {{"reasoning_tokens", 3}}}}},
                {"choices", json::array({{{"finish_reason", finish}, {"message", message}}})}});
}

TEST_F(HelperSendTest, AnswersAndTheirErrors) {
  // An empty wantError marks a case that should succeed, and only then is wantText compared.
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string wantText;   // on success
    std::string wantError;  // else
  };
  // The padding alone is 1 MiB, so the envelope is larger than that. It is valid JSON with an
  // empty choices list, yet the expected error is the malformed one, so the size is judged before
  // the choices are.
  ScriptedResponse big = testing::jsonAnswer(200, json{{"choices", json::array()}, {"pad", std::string(1 << 20, 'x')}});
  ScriptedResponse moved;
  moved.status = 302;
  // The target is on the same fake, so a client that followed the redirect would leave a request
  // there. The check after the loop looks for one.
  moved.header("Location", fake_->baseURL() + "/elsewhere");
  // The text is returned with its outer spaces, since trimming belongs to cleanFollowup(). A null
  // or empty refusal does not count as one. Of the two 503 answers, only the capacity_unavailable
  // code makes it into the error text.
  const std::vector<Case> cases = {
      {"ok", envelope({{"content", "  Show me more  "}, {"refusal", nullptr}}), "  Show me more  ", ""},
      {"empty refusal", envelope({{"content", "fine"}, {"refusal", ""}}), "fine", ""},
      {"not JSON", ScriptedResponse{.status = 200, .body = "<html>"}, "",
       "invalid helper response: malformed response envelope"},
      {"over 1 MiB", big, "", "invalid helper response: malformed response envelope"},
      {"no choices", testing::jsonAnswer(200, json{{"choices", json::array()}}), "",
       "invalid helper response: no choices"},
      {"number", envelope({{"content", 42}}), "", "invalid helper response: content is not a string"},
      {"refusal", envelope({{"content", "x"}, {"refusal", "no"}}), "", "helper refused to prepare the summary"},
      {"length", envelope({{"content", "cut"}}, "length"), "", "helper did not finish its sentence"},
      {"redirect", moved, "", "kelto-helper returned HTTP 302"},
      {"busy", openai::errorResponse(503, {.message = "full", .code = "capacity_unavailable"}), "",
       "kelto-helper returned HTTP 503 [code=capacity_unavailable]"},
      {"other 503", openai::errorResponse(503, {.message = "down", .code = "maintenance"}), "",
       "kelto-helper returned HTTP 503"},
  };
  for (const Case& c : cases) {
    fake_->route("POST", "/v1/chat/completions", {c.answer});
    // New for each case, so no value from an earlier answer can satisfy a check.
    HelperDiagnostics diag;
    auto got = send(diag);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.wantText) << c.name;
      EXPECT_EQ(diag.finish, "stop");
      // Counts the text as received: "  Show me more  " is 16 bytes, including its four outer
      // spaces.
      EXPECT_EQ(diag.contentBytes, static_cast<std::int64_t>(c.wantText.size()));
      EXPECT_EQ(diag.model, "kelto-helper-1");
      EXPECT_EQ(diag.reasoningTokens, 3);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    }
  }
  EXPECT_EQ(fake_->requests("*", "/elsewhere").size(), 0u);

  const auto sent = openai::chatRequests(*fake_);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].authorization, "Bearer helper-key");
  EXPECT_EQ(fake_->requests()[0].header("Content-Type"), "application/json");
}

TEST_F(HelperSendTest, HTTPErrorsCarryTheAffinityCodeAndRetryHint) {
  fake_->route("POST", "/v1/chat/completions",
               {openai::errorResponse(503, {.message = "full", .code = "capacity_unavailable"})
                    .header("X-Plimbo-Request-Id", "req_abc")});
  HelperDiagnostics diag;
  auto got = send(diag);
  ASSERT_FALSE(got);
  // The pointer refers to the error held by got, so it has to be fetched again after got is
  // assigned a new result.
  const HelperHTTPError* e = errorAs<HelperHTTPError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 503);
  EXPECT_EQ(e->affinityCode, "capacity_unavailable");
  EXPECT_EQ(e->retryHint, std::optional<bool>(true));
  EXPECT_EQ(diag.httpStatus, 503);
  EXPECT_EQ(diag.requestID, "req_abc");

  fake_->route("POST", "/v1/chat/completions", {openai::errorResponse(503, {.message = "x", .code = "other"})});
  got = send(diag);
  ASSERT_FALSE(got);
  e = errorAs<HelperHTTPError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->affinityCode.empty());
  // An unrecognised code leaves the hint unset, which is not the same as a hint of false.
  EXPECT_FALSE(e->retryHint.has_value());
}

TEST_F(HelperSendTest, UnusableEndpointsAndLostConnections) {
  HelperDiagnostics diag;
  auto got = send(diag, "ftp://host/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "invalid helper endpoint");
  // The request size is recorded even though this endpoint is turned down.
  EXPECT_EQ(diag.requestBytes, static_cast<std::int64_t>(body_.size()));

  // Nothing is expected to listen on a port that was just reported free, so the connection itself
  // fails and there is no HTTP answer.
  got = send(diag, "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/v1/chat/completions");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "helper request failed");
  // Zero means that no status was ever received.
  EXPECT_EQ(diag.httpStatus, 0);
}

TEST(HelperDiagnosticsTest, LineAndSafeLine) {
  Config cfg = *config();
  const Config saved = cfg;
  // The key consists of hex digits only, so it can also sit inside a service id, as it does
  // further down.
  cfg.openaiCompatKey = "cafe0123beef4567";
  publishConfig(cfg);
  // Fields left out here keep their defaults, and the expected line prints them as 0 or false.
  HelperDiagnostics d{.requestID = "plb_req_" + std::string(32, '0'),
                      .model = "m",
                      .finish = "stop",
                      .contentType = "string",
                      .httpStatus = 200,
                      .contentBytes = 5,
                      .elapsed = std::chrono::milliseconds(1234),
                      .originalBytes = 10,
                      .requestBytes = 9,
                      .omittedImages = 1};
  // Everything after the request id. It is shared by the checks below, which shows that
  // safeString() may replace the id and leave the rest of the line alone.
  const std::string tail =
      " model=\"m\" http=200 finish=\"stop\" content_type=\"string\" content_bytes=5 prompt_tokens=0 "
      "output_tokens=0 reasoning_tokens=0 refused=false elapsed_ms=1234 original_bytes=10 request_bytes=9 "
      "omitted_images=1 omitted_messages=0 text_excerpted=false";
  EXPECT_EQ(d.String(), "request_id=\"plb_req_" + std::string(32, '0') + "\"" + tail);
  // A service id stays readable...
  EXPECT_EQ(d.safeString("webui:x"), d.String());
  // ...unless it holds a configured secret.
  d.requestID = "plb_req_0000cafe0123beef4567000000000000";
  // The prefix is 8 characters and the rest 32, the same length as the readable id above. The
  // redaction below is therefore due to the key inside the id and not to its shape.
  ASSERT_EQ(d.requestID.size(), 40u);
  EXPECT_EQ(d.safeString("webui:x"), "request_id=\"[REDACTED]\"" + tail);
  // Any other id goes through the masking with the rest of the line.
  d.requestID = "x-cafe0123beef4567";
  // Checks only that the key is gone, without fixing what the masking puts in its place.
  EXPECT_EQ(d.safeString("webui:x").find("cafe0123beef4567"), std::string::npos);
  // Put back so that later tests in the same process do not run with this key.
  publishConfig(saved);

  // Without a recognised code, the text ends after the status and has no bracketed part.
  EXPECT_EQ((HelperHTTPError{.status = 429}).text(), "kelto-helper returned HTTP 429");
}

}  // namespace
}  // namespace kelto

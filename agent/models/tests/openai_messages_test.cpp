// Conversion of the agent's messages into chat-completions messages (roles, text joining, tool
// calls and results, images, cache markers, reasoning replay) and the copies without images or
// provider metadata.
#include "models/openai_messages.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/request_context.hpp"
#include "models/anthropic_client.hpp"
#include "models/tests/model_test_support.hpp"
#include "models/vision_switch.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// Nothing in these tests sends a request, so the URL serves only as an identity, which the
// reasoning replay test compares. The first flag marks a compat endpoint and the second the cache
// endpoint.
const OpenAIEndpoint kCompat{"http://127.0.0.1:9/v1/chat/completions", true, false};

// With marker set, the block gets a default CacheControl, which the expected output shows as
// {"type":"ephemeral"}.
ContentBlock text(std::string t, bool marker = false) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(t);
  if (marker) b.cacheControl = CacheControl{};
  return b;
}

// The input is JSON held as text, not a parsed value, which is what lets a case pass blank input.
ContentBlock toolUse(std::string id, std::string input) {
  ContentBlock b;
  b.type = "tool_use";
  b.id = std::move(id);
  b.name = "shell";
  b.input = std::move(input);
  return b;
}

// The fallback goes into the block's text field, which is sent as the result only when content is
// empty, as the "c0" case checks.
ContentBlock toolResult(std::string id, std::string content, std::string fallbackText = "") {
  ContentBlock b;
  b.type = "tool_result";
  b.toolUseID = std::move(id);
  b.content = std::move(content);
  b.text = std::move(fallbackText);
  return b;
}

// Empty data stands for an image with nothing to send; its treatment depends on whether vision is
// switched off for the model.
ContentBlock image(std::string data) {
  ContentBlock b;
  b.type = "image";
  b.source = ImageSource{.type = "base64", .mediaType = "image/png", .data = std::move(data), .url = ""};
  return b;
}

ContentBlock thinking(std::string t) {
  ContentBlock b;
  b.type = "thinking";
  b.text = std::move(t);
  return b;
}

Message msg(std::string role, MessageContent content) {
  return Message{0, std::move(role), std::move(content)};
}

// nlohmann's json keeps object keys sorted, so the expected strings must list keys alphabetically:
// "content" before "role", "extra_content" before "function".
std::string dump(const std::vector<json>& messages) { return json(messages).dump(); }

TEST(BuildOpenAIMessagesTest, ConvertsEachKindOfMessage) {
  // Built outside the table because the extra content has to be set after the helper returns. It
  // is JSON text here, but must come out as a nested object beside "function", not as a quoted
  // string.
  ContentBlock withExtra = toolUse("c2", R"({"cmd":"ls"})");
  withExtra.openAIExtraContent = R"({"google":{"thought_signature":"s"}})";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    const char* want;  // the messages after the system message
  };
  // Some inputs leave no trace in the expected output. Absent content yields no message, so the
  // first case turns two inputs into one. A thinking block between two texts leaves no gap, giving
  // "one\ntwo". In the tool result case the text block comes first in the input, yet both results
  // are emitted ahead of it, in their own order.
  const Case cases[] = {
      {"plain text and absent content",
       {msg("user", std::string("hi")), msg("user", std::monostate{})},
       R"([{"content":"hi","role":"user"}])"},
      {"tool result first, then the text as plain content",
       {msg("user", std::vector{text("see"), toolResult("c1", "out"), toolResult("c0", "", "fallback")})},
       R"([{"content":"out","role":"tool","tool_call_id":"c1"},{"content":"fallback","role":"tool","tool_call_id":"c0"},)"
       R"({"content":"see","role":"user"}])"},
      {"two texts join with a line feed",
       {msg("user", std::vector{text("a"), text("b")})},
       R"([{"content":"a\nb","role":"user"}])"},
      {"a cache marker keeps the parts",
       {msg("user", std::vector{text("a"), text("b", true)})},
       R"([{"content":[{"text":"a","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"b","type":"text"}],"role":"user"}])"},
      {"only thinking is not sent", {msg("assistant", std::vector{thinking("hmm")})}, "[]"},
      {"assistant texts and calls; blank input sends {}",
       {msg("assistant",
            std::vector{text("one"), thinking("x"), text("two"), toolUse("c1", "  "), withExtra})},
       R"([{"content":"one\ntwo","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"shell"},"id":"c1","type":"function"},)"
       R"({"extra_content":{"google":{"thought_signature":"s"}},"function":{"arguments":"{\"cmd\":\"ls\"}","name":"shell"},"id":"c2","type":"function"}]}])"},
      {"call without text has empty content",
       {msg("assistant", std::vector{toolUse("c1", "{}")})},
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"shell"},"id":"c1","type":"function"}]}])"},
      {"assistant cache marker on the message",
       {msg("assistant", std::vector{text("a", true)})},
       R"([{"cache_control":{"type":"ephemeral"},"content":"a","role":"assistant"}])"},
      {"generic block list is converted",
       {msg("user", json::parse(R"([{"type":"text","text":"g"}])"))},
       R"([{"content":"g","role":"user"}])"},
      {"inline image, and one without data dropped",
       {msg("user", std::vector{text("look"), image("AAAA"), image("")})},
       R"([{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model name per case keeps a vision switch-off made for another model from replacing
    // the images here with the notice.
    auto out = buildOpenAIMessages(kCompat, testing::uniqueModelName("m"), "", c.messages);
    // Stops before out[0] and out.begin() + 1 are used, both of which need at least one element.
    ASSERT_FALSE(out.empty());
    // The system message is emitted even when the system prompt is empty, so converted messages
    // start at index 1 throughout these tests.
    EXPECT_EQ(out[0], (json{{"role", "system"}, {"content", ""}}));
    EXPECT_EQ(dump(std::vector<json>(out.begin() + 1, out.end())), c.want);
  }
}

TEST(BuildOpenAIMessagesTest, ClaudeCacheEndpointKeepsTextPartsSeparate) {
  const OpenAIEndpoint cache{kCompat.url, true, true};
  // No block has a cache marker, so it is the endpoint that keeps the two parts apart here. A
  // single text still collapses to a plain string, as the next check shows.
  auto two = buildOpenAIMessages(cache, "claude-x", "sys", {msg("user", std::vector{text("a"), text("b")})});
  EXPECT_EQ(two[1]["content"], json::parse(R"([{"text":"a","type":"text"},{"text":"b","type":"text"}])"));
  auto one = buildOpenAIMessages(cache, "claude-x", "sys", {msg("user", std::vector{text("a")})});
  EXPECT_EQ(one[1]["content"], "a");
  // Only a compat endpoint can be the cache endpoint.
  const OpenAIEndpoint openAI{kCompat.url, false, true};
  auto plain =
      buildOpenAIMessages(openAI, "claude-x", "sys", {msg("user", std::vector{text("a"), text("b")})});
  EXPECT_EQ(plain[1]["content"], "a\nb");
}

TEST(BuildOpenAIMessagesTest, ImagesSwitchedOffBecomeTheNotice) {
  const std::string model = testing::uniqueModelName("vision-off");
  // The switch-off is keyed by model and timed. A minute outlasts the test, and the unique name
  // keeps it from affecting other tests.
  disableVisionFor(model, std::chrono::seconds(60));
  auto only = buildOpenAIMessages(kCompat, model, "", {msg("user", std::vector{image("AAAA")})});
  // A lone notice is sent as a plain string, not as a list with one text part.
  EXPECT_EQ(only[1]["content"], std::string(kImageOmittedNotice));
  // The image has no data, yet it still produces the notice. With vision on, the same block is
  // dropped silently, as the table above expects.
  auto mixed = buildOpenAIMessages(kCompat, model, "", {msg("user", std::vector{text("hi"), image("")})});
  EXPECT_EQ(mixed[1]["content"], "hi\n" + std::string(kImageOmittedNotice));
}

TEST(BuildOpenAIMessagesTest, ReplaysReasoningOnlyToTheSameEndpointAndRoute) {
  const std::string model = "mimo-v2-flash";
  ContentBlock call = toolUse("c1", "{}");
  call.providerReplay = newProviderReasoningReplay(kCompat.url, model, model, "earlier thought", true);
  // Without a replay object the checks for absent reasoning below would pass without proving
  // anything.
  ASSERT_TRUE(call.providerReplay);
  std::vector<Message> history = {msg("assistant", std::vector{call})};

  auto same = buildOpenAIMessages(kCompat, model, "", history);
  EXPECT_EQ(same[1]["reasoning_content"], "earlier thought");
  // Each entry differs from the recorded call in one respect only: the URL, then the model, then
  // the compat flag. One mismatch is enough to withhold the reasoning.
  const std::pair<OpenAIEndpoint, std::string> others[] = {
      {OpenAIEndpoint{"http://other/v1/chat/completions", true, false}, model},
      {kCompat, "mimo-v2-pro"},
      {OpenAIEndpoint{kCompat.url, false, false}, model},
  };
  for (const auto& [endpoint, route] : others) {
    auto out = buildOpenAIMessages(endpoint, route, "", history);
    EXPECT_FALSE(out[1].contains("reasoning_content")) << endpoint.url << " " << route;
  }
  // Text-only messages never carry it.
  ContentBlock t = text("answer");
  // Reuses the replay that was just sent with the tool call, so its absence here comes from the
  // block being text and not from a mismatch.
  t.providerReplay = call.providerReplay;
  auto textOnly = buildOpenAIMessages(kCompat, model, "", {msg("assistant", std::vector{t})});
  EXPECT_FALSE(textOnly[1].contains("reasoning_content"));
}

// The request writes plain messages at once and keeps the rest built: its bytes, and what the
// orphan-call clean-up and the image fallback make of it, are those of the messages all built.
TEST(BuildOpenAIMessagesTest, WrittenMessagesAreTheBytesOfTheBuiltOnes) {
  // Covers what could make the two writers differ: escapes, a control character, multi-byte and
  // invalid UTF-8, a JSON string as content, answered and orphan calls, an image and an empty
  // string. The space after each hex escape matters, since C++ extends such an escape over every
  // hex digit that follows: "\x01caf" would be read as one number.
  const std::vector<Message> history = {
      msg("user",
          std::string("quote \" backslash \\ tab \t nl \n ctl \x01 caf\xc3\xa9 \xf0\x9f\x98\x80 <>&")),
      msg("assistant", std::string("bad \xff utf-8 \xc3")),
      msg("user", json("a JSON string")),
      msg("assistant", std::vector{text("calls"), toolUse("answered", "{}"), toolUse("orphan", "{}")}),
      msg("user", std::vector{toolResult("answered", "out"), text("and"), image("AAAA")}),
      msg("assistant", std::vector{toolUse("lone-orphan", "{}")}),
      msg("user", std::string("")),
  };
  // The overload for built messages returns its result, while the one for parts edits them in
  // place. Both must run before the comparison, or the orphan calls would remain on one side only.
  auto built = scrubOrphanToolCalls(buildOpenAIMessages(kCompat, "m", "sys \"x\"", history));
  auto parts = buildOpenAIMessageParts(kCompat, "m", "sys \"x\"", history);
  scrubOrphanToolCalls(parts);
  std::string written;
  appendOpenAIMessages(written, parts);
  // Uses dumpJSON because json::dump() throws by default on invalid UTF-8, and the history
  // contains some.
  EXPECT_EQ(written, dumpJSON(json(built)));

  // Also shows that writing did not use up the parts: the image is still there for the fallback to
  // strip and the messages can be written again.
  EXPECT_TRUE(hasOpenAIImageParts(parts));
  stripOpenAIImageParts(parts);
  EXPECT_FALSE(hasOpenAIImageParts(parts));
  // appendOpenAIMessages adds to the string, so the first output has to go before the second is
  // compared.
  written.clear();
  appendOpenAIMessages(written, parts);
  EXPECT_EQ(written, dumpJSON(json(stripOpenAIImageParts(built))));
}

TEST(StripOpenAIImagePartsTest, ReplacesImagesWithOneNotice) {
  const std::vector<json> in = {
      json::parse(R"({"role":"system","content":"s"})"),
      json::parse(
          R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x"}},)"
          R"({"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:y"}}],"name":"n"})"),
      json::parse(R"({"role":"user","content":[{"type":"text","text":"b"}]})"),
  };
  // A snapshot to prove that stripping works on a copy and leaves the caller's messages alone.
  const std::vector<json> before = in;
  auto out = stripOpenAIImageParts(in);
  EXPECT_EQ(in, before);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1]["name"], "n");
  // The images stood on both sides of the text, but a single notice replaces them, placed after
  // the remaining part.
  EXPECT_EQ(out[1]["content"],
            (json::array({json{{"type", "text"}, {"text", "a"}},
                          json{{"type", "text"}, {"text", std::string(kImageOmittedNotice)}}})));
  // A message without images keeps its list form; its only text part is not collapsed to a string.
  EXPECT_EQ(out[2], in[2]);
}

TEST(WithoutOpenAIMetadataTest, ClearsExtraContentOnACopy) {
  ContentBlock call = toolUse("c1", "{}");
  call.openAIExtraContent = R"({"k":1})";
  // One message for each form of content: typed blocks, a plain string and a generic JSON list.
  const std::vector<Message> in = {
      msg("assistant", std::vector{call}),
      msg("user", std::string("plain")),
      msg("user",
          json::parse(R"([{"type":"tool_use","id":"c2","name":"x","input":{},"extra_content":{"k":2}}])")),
  };
  auto out = withoutOpenAIMetadata(in);
  ASSERT_EQ(out.size(), 3u);
  // The source keeps its metadata, so it can still be sent to an endpoint that wants it.
  EXPECT_EQ(std::get<std::vector<ContentBlock>>(in[0].content)[0].openAIExtraContent, R"({"k":1})");
  EXPECT_EQ(std::get<std::vector<ContentBlock>>(out[0].content)[0].openAIExtraContent, "");
  EXPECT_EQ(std::get<std::string>(out[1].content), "plain");
  // std::get throws if the variant holds another type, so this line also checks that the JSON list
  // came out as typed blocks.
  const auto& converted = std::get<std::vector<ContentBlock>>(out[2].content);
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(converted[0].id, "c2");
  EXPECT_EQ(converted[0].openAIExtraContent, "");
}

}  // namespace
}  // namespace kelto

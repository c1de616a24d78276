// Wire bytes of the model records (key order, omit-empty rules, raw members), their decoding,
// block conversion and reasoning replay.
#include "models/message.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string marshalOK(const auto& record) {
  auto bytes = marshalJSON(record);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
  return bytes.value_or("");
}

TEST(MessageJSONTest, BlocksKeepKeyOrderAndOmitEmptyFields) {
  struct Case {
    const char* name;
    ContentBlock block;
    const char* want;
  };
  ContentBlock everything;
  everything.openAIExtraContent = R"({"google":{"thought_signature":"sig"}})";
  everything.ephemeral = true;
  everything.type = "tool_use";
  everything.text = "t";
  everything.id = "toolu_1";
  everything.name = "shell";
  everything.input = R"({ "z": 1, "a": [true, null] })";
  everything.toolUseID = "toolu_0";
  everything.content = "out";
  everything.isError = true;
  everything.cacheControl = CacheControl{};
  everything.source = ImageSource{.type = "base64", .mediaType = "image/png", .data = "AAAA", .url = ""};

  const Case cases[] = {
      {"tool_use without input has no input key",
       ContentBlock{.type = "tool_use", .id = "toolu_1", .name = "shell"},
       R"({"type":"tool_use","id":"toolu_1","name":"shell"})"},
      {"empty text block keeps only its type", ContentBlock{.type = "text"}, R"({"type":"text"})"},
      {"html characters are escaped as the wire expects", ContentBlock{.type = "text", .text = "<b>&</b>"},
       R"({"type":"text","text":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"tool_result with error flag",
       ContentBlock{.type = "tool_result", .toolUseID = "toolu_1", .content = "boom", .isError = true},
       R"({"type":"tool_result","tool_use_id":"toolu_1","content":"boom","is_error":true})"},
      {"every field, raw members compacted in their own order", everything,
       R"({"extra_content":{"google":{"thought_signature":"sig"}},"type":"tool_use","text":"t","id":"toolu_1",)"
       R"("name":"shell","input":{"z":1,"a":[true,null]},"tool_use_id":"toolu_0","content":"out","is_error":true,)"
       R"("cache_control":{"type":"ephemeral"},"source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marshalOK(c.block), c.want) << c.name;
  }
}

TEST(MessageJSONTest, RequestGoldenBytes) {
  AnthropicRequest req;
  req.model = "claude-sonnet-4-5";
  req.system = std::vector<SystemBlock>{{.type = "text", .text = "be brief", .cacheControl = CacheControl{}}};
  req.messages.push_back(Message{.localID = 7, .role = "user", .content = std::string("hi")});
  req.messages.push_back(
      Message{.role = "assistant",
              .content = std::vector<ContentBlock>{
                  {.type = "text", .text = "ok"},
                  {.type = "tool_use", .id = "t1", .name = "ls", .input = R"({"path":"."})"}}});
  req.messages.push_back(
      Message{.role = "user",
              .content = json::parse(R"([{"type":"tool_result","tool_use_id":"t1","content":"a"}])")});
  req.tools.push_back(ToolDefinition{.name = "ls",
                                     .description = "list",
                                     .inputSchema = json::parse(R"({"type":"object","properties":{}})")});
  req.thinking = ThinkingConfig{};
  req.outputConfig = OutputConfig{.effort = "high"};

  // max_tokens 0 is absent; stream false is still written; generic content and schemas sort keys.
  EXPECT_EQ(
      marshalOK(req),
      R"({"model":"claude-sonnet-4-5","system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"ls","input":{"path":"."}}]},)"
      R"({"role":"user","content":[{"content":"a","tool_use_id":"t1","type":"tool_result"}]}],)"
      R"("tools":[{"name":"ls","description":"list","input_schema":{"properties":{},"type":"object"}}],)"
      R"("stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})");

  AnthropicRequest oneShot{.model = "m", .maxTokens = 2048, .system = std::string("sys"), .stream = true};
  oneShot.messages.push_back(Message{.role = "user", .content = std::string("q")});
  EXPECT_EQ(
      marshalOK(oneShot),
      R"({"model":"m","max_tokens":2048,"system":"sys","messages":[{"role":"user","content":"q"}],"stream":true})");

  AnthropicRequest bare{.model = "m"};
  EXPECT_EQ(marshalOK(bare), R"({"model":"m","messages":[],"stream":false})");
}

TEST(MessageJSONTest, InvalidRawMemberFailsTheWrite) {
  AnthropicRequest req{.model = "m"};
  req.messages.push_back(
      Message{.role = "assistant",
              .content = std::vector<ContentBlock>{{.type = "tool_use", .input = R"({"cut":)"}}});
  auto bytes = marshalJSON(req);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(bytes.error().text().find("json.RawMessage"), std::string::npos) << bytes.error().text();
}

TEST(MessageJSONTest, ResponseDecodingIsLenientButTyped) {
  auto resp = parseAnthropicResponse(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"ignored",)"
      R"("content":[{"type":"text","text":"hi","citations":[]},)"
      R"({"type":"tool_use","id":"toolu_1","name":"shell","input":{"cmd":"ls","args":["-l"]}}],)"
      R"("stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":5,)"
      R"("cache_creation_input_tokens":2,"cache_read_input_tokens":3,"service_tier":"standard"}})");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->id, "msg_1");
  ASSERT_EQ(resp->content.size(), 2u);
  EXPECT_EQ(resp->content[0].text, "hi");
  EXPECT_EQ(resp->content[1].input, R"({"cmd":"ls","args":["-l"]})");  // order of the answer kept
  EXPECT_EQ(resp->stopReason, "tool_use");
  EXPECT_EQ(resp->usage.inputTokens, 10);
  EXPECT_EQ(resp->usage.cacheReadInputTokens, 3);

  auto errBody = parseAnthropicResponse(
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  ASSERT_TRUE(errBody.has_value());
  EXPECT_EQ(errBody->error.type, "overloaded_error");
  EXPECT_EQ(errBody->error.message, "Overloaded");

  EXPECT_FALSE(parseAnthropicResponse(R"({"content":[{"type":"text","text":7}]})").has_value());
  EXPECT_FALSE(parseAnthropicResponse(R"({"usage":{"input_tokens":1.5}})").has_value());
  EXPECT_FALSE(parseAnthropicResponse("not json").has_value());

  // A response written and read back is the same record.
  auto bytes = marshalJSON(*resp);
  ASSERT_TRUE(bytes.has_value());
  auto again = parseAnthropicResponse(*bytes);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->content[1].input, resp->content[1].input);
  EXPECT_EQ(again->usage.cacheCreationInputTokens, 2);
}

TEST(MessageJSONTest, StoredMessageDecodesToGenericContent) {
  auto m = messageFromJSON(ordered_json::parse(R"({"role":"user","content":[{"type":"text","text":"a"}]})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<json>(m->content));
  auto blocks = toBlockSlice(m->content);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ((*blocks)[0].text, "a");

  auto text = messageFromJSON(ordered_json::parse(R"({"role":"assistant","content":"plain"})"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<std::string>(text->content), "plain");
}

TEST(MessageJSONTest, ToBlockSlice) {
  struct Case {
    const char* name;
    MessageContent content;
    std::optional<size_t> blocks;  // nullopt: not block form
  };
  const Case cases[] = {
      {"plain text is not blocks", std::string("hello"), std::nullopt},
      {"absent content", std::monostate{}, std::nullopt},
      {"typed blocks as they are", std::vector<ContentBlock>{{.type = "text"}, {.type = "image"}}, 2},
      {"generic objects, unknown key dropped", json::parse(R"([{"type":"text","text":"a","bogus":{"x":1}}])"),
       1},
      {"generic values with a text instead of an object", json::parse(R"([{"type":"text"},"stray"])"),
       std::nullopt},
      {"generic object that is not a list", json::parse(R"({"type":"text"})"), std::nullopt},
      {"generic block with a field of the wrong kind", json::parse(R"([{"type":"text","is_error":"yes"}])"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = toBlockSlice(c.content);
    ASSERT_EQ(got.has_value(), c.blocks.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), *c.blocks) << c.name;
    }
  }
  auto generic = toBlockSlice(json::parse(R"([{"type":"tool_use","id":"x","input":{"b":2,"a":1}}])"));
  ASSERT_TRUE(generic.has_value());
  EXPECT_EQ((*generic)[0].id, "x");
  EXPECT_EQ((*generic)[0].input, R"({"a":1,"b":2})");
}

TEST(ReasoningReplayTest, CreatedOnlyForTheReplayModels) {
  struct Case {
    const char* model;
    bool created;
  };
  const Case cases[] = {
      {"mimo-v2-flash", true}, {"MIMO-V2", true}, {"MiMo-7B", true},   {"mimo-", true},
      {"mimo", false},         {"gpt-4o", false}, {"xmimo-v2", false},
  };
  for (const Case& c : cases) {
    auto r = newProviderReasoningReplay("https://h/v1/chat/completions", "r1", c.model, "thoughts", true);
    EXPECT_EQ(r != nullptr, c.created) << c.model;
    if (r) {
      EXPECT_TRUE(matches(r, "https://h/v1/chat/completions", "r1", true)) << c.model;
    }
  }
  EXPECT_EQ(newProviderReasoningReplay("e", "r", "mimo-v2", "", true), nullptr);
  EXPECT_EQ(newProviderReasoningReplay("e", "r", "mimo-v2", "t", false), nullptr);

  auto r = newProviderReasoningReplay("e", "r", "MiMo-v2", "t", true);
  EXPECT_FALSE(matches(r, "e", "other", true));
  EXPECT_FALSE(matches(r, "E", "r", true));  // byte for byte
  EXPECT_FALSE(matches(r, "e", "r", false));
  EXPECT_FALSE(matches(nullptr, "e", "r", true));

  // A record built elsewhere for another model never matches.
  auto foreign =
      std::make_shared<const ProviderReasoningReplay>(ProviderReasoningReplay{"e", "r", "qwen3", "t"});
  EXPECT_FALSE(matches(foreign, "e", "r", true));

  // The record never reaches the wire.
  ContentBlock b{.type = "text", .text = "x"};
  b.providerReplay = r;
  EXPECT_EQ(marshalOK(b), R"({"type":"text","text":"x"})");
}

}  // namespace
}  // namespace kelto

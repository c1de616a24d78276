// The one-pass reader of plain stream chunks: what it takes reads as the JSON reader reads it,
// and what it does not take is left to that reader.
#include "models/openai_chunk_scan.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// A missing key, a null and a parent that is no object all read as empty text. A value of another
// type would make get() throw, so the chunks compared through this helper must hold strings or
// null in these fields.
std::string textOf(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// What the stream reader takes from the same chunk through the JSON tree.
PlainChunk throughTheTree(std::string_view data) {
  // A chunk the tree cannot parse marks the test as failed but still returns an empty result, so
  // the loop over the chunks can go on.
  auto parsed = parseJSON(data);
  EXPECT_TRUE(parsed.has_value()) << data;
  PlainChunk out;
  if (!parsed) return out;
  out.model = textOf(*parsed, "model");
  auto choices = parsed->find("choices");
  if (choices == parsed->end() || choices->is_null()) return out;
  for (const json& c : *choices) {
    // The choice is appended before its delta is looked up, so one with a null or missing delta
    // still counts and the two readers' lists can be compared index by index.
    PlainChunkChoice& pc = out.choices.emplace_back();
    pc.finishReason = textOf(c, "finish_reason");
    auto d = c.find("delta");
    if (d == c.end() || d->is_null()) continue;
    pc.content = textOf(*d, "content");
    pc.reasoningContent = textOf(*d, "reasoning_content");
    pc.reasoning = textOf(*d, "reasoning");
  }
  return out;
}

TEST(PlainChunkScanTest, ReadsAsTheTreeDoes) {
  // The seventh entry is used by index after the loop, so new chunks belong at the end of the
  // list.
  const std::string_view taken[] = {
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x",)"
      R"("system_fingerprint":null,"choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},)"
      R"("logprobs":null,"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null,"model":null})",
      R"({"choices":[],"created":-1.5e+3})",
      R"({"choices":null})",
      R"({})",
      R"( { "choices" : [ { "delta" : { "content" : "a b" } , "index" : 0 } ] } )",
      // Escapes, a pair of surrogates, an escaped NUL and text that is already UTF-8.
      R"({"choices":[{"delta":{"content":"q\"b\\s\/\b\f\n\r\t \u00e9\u20AC \ud83d\ude00 \u0000 x"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"h\xc3\xa9llo \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd\"}}]}",
      R"({"choices":[{"delta":{"reasoning_content":"think","reasoning":"more","refusal":null}},)"
      R"({"delta":null,"finish_reason":"length","index":1}]})",
  };
  for (std::string_view data : taken) {
    SCOPED_TRACE(data);
    const auto got = scanPlainChunk(data);
    // Has to stop the test here: the comparisons below dereference the result.
    ASSERT_TRUE(got.has_value());
    const PlainChunk want = throughTheTree(data);
    EXPECT_EQ(got->model, want.model);
    ASSERT_EQ(got->choices.size(), want.choices.size());
    for (std::size_t i = 0; i < want.choices.size(); ++i) {
      EXPECT_EQ(got->choices[i].content, want.choices[i].content);
      EXPECT_EQ(got->choices[i].reasoningContent, want.choices[i].reasoningContent);
      EXPECT_EQ(got->choices[i].reasoning, want.choices[i].reasoning);
      EXPECT_EQ(got->choices[i].finishReason, want.choices[i].finishReason);
    }
  }
  EXPECT_EQ(scanPlainChunk(taken[6])->choices[0].content,
            std::string("q\"b\\s/\b\f\n\r\t \xc3\xa9\xe2\x82\xac \xf0\x9f\x98\x80 ") + '\0' + " x");
}

TEST(PlainChunkScanTest, LeavesEverythingElseToTheTree) {
  // Refusal does not mean bad JSON. Tool calls, a usage object, an escaped key and repeated keys
  // are all valid, but go beyond what the quick reader takes; a null usage is still accepted in
  // the test above. Others are malformed: lone surrogates, the byte ff, ed a0 80 (a surrogate
  // written as UTF-8), a raw tab, 01, and text after the closing brace.
  const std::string_view refused[] = {
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
      R"({"error":{"message":"overloaded"}})",
      R"({"choices":[],"provider":"x"})",
      R"({"choices":[],"plimbo":{"progress":{}}})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[],"choices":[]})",
      R"({"\u006dodel":"m"})",
      R"({"Model":"m"})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\ude00"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}",
      R"({"choices":[{"delta":{"content":"\x41"}}]})",
      R"({"choices":[{"delta":{"content":7}}]})",
      R"({"choices":[null]})",
      R"({"choices":[{"logprobs":{"content":[]}}]})",
      R"({"created":01})",
      R"({"created":1.})",
      R"({"created":-})",
      R"({"choices":[]} x)",
      R"({"choices":[]},)",
      R"({"choices":[{"delta":{"content":"open)",
      R"({"choices":[{"delta":{"content":"a"},}]})",
      R"([])",
      R"("text")",
      "",
  };
  for (std::string_view data : refused) {
    SCOPED_TRACE(data);
    // No value is the whole contract here: the scanner gives up without a partial result, so the
    // caller can start over with the tree.
    EXPECT_FALSE(scanPlainChunk(data).has_value());
  }
}

}  // namespace
}  // namespace kelto

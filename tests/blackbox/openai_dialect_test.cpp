// The fake's Chat Completions dialect as scripts build it: stream lines in the wire form, whole
// answers, error answers and the models list.
#include "fakes/openai_dialect.hpp"

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/fake_script.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Loads a JSON script into the fake model server and reads the results back over real HTTP, so the
// script loader, the dialect and the server are tested together. Three POSTs to one path receive
// the scripted error, the stream and the whole answer in turn, which makes the order of the calls
// part of the test. The stream is compared line by line and then as parsed chunks, and a final GET
// reads the models list.
TEST(OpenAIDialectTest, ScriptMembersBuildTheWireForms) {
  auto made = FakeModelServer::create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto& fake = **made;
  // The responses array is used up in order, one entry for each POST.
  auto script = parseJSON(R"({
    "routes": [{"method": "POST", "path": "/v1/chat/completions", "responses": [
      {"openai_error": {"status": 429, "message": "slow down", "code": "rate_limited", "retry_after": "2",
                        "request_id": "r1"}},
      {"openai_stream": {"model": "m1", "events": [
        {"event": "message"}, {"comment": "ping"}, {"reasoning_content": "a"}, {"content": ["He", "llo"]},
        {"tool_call": {"index": 2, "id": "call_c", "name": "shell", "arguments": ["{}"]}},
        {"error": {"message": "boom", "code": "upstream_timeout", "retryable": true, "retry_after_ms": 1500}},
        {"finish": "tool_calls"}, {"usage": {"prompt_tokens": 100, "completion_tokens": 20, "cached_tokens": 130}},
        {"done": true}]}},
      {"openai_completion": {"content": "whole", "finish_reason": "length",
                             "tool_calls": [{"id": "call_a", "name": "shell", "arguments": "{}"}]}}]}],
    "openai_models": {"data": [{"id": "m1", "context_length": 32768}]}
  })");
  ASSERT_TRUE(script.has_value());
  ASSERT_TRUE(standardScriptLoader().load(*script, fake).has_value());

  auto fetch = [&](std::string method, std::string path) {
    http::ClientRequest r;
    r.method = std::move(method);
    r.url = fake.baseURL() + path;
    r.options.timeout = 10s;
    // The last argument bounds the body at 1 MiB.
    return http::fetch(Context::background(), r, 1 << 20);
  };
  auto post = [&] { return fetch("POST", std::string(openai::kChatPath)); };
  auto refused = post();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->headers.get("Retry-After"), "2");
  EXPECT_EQ(refused->headers.get("X-Request-Id"), "r1");
  // Comparing the whole object also shows what is absent: status and retry_after travel as the
  // status line and a header and are not repeated in the body.
  EXPECT_EQ(parseJSON(refused->body).value_or(nullptr)["error"],
            json({{"message", "slow down"}, {"code", "rate_limited"}, {"request_id", "r1"}}));

  auto streamed = post();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->headers.get("Content-Type"), "text/event-stream");
  std::vector<std::string> lines = split(streamed->body, "\n");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "event: message");
  EXPECT_EQ(lines[1], ": ping");
  std::vector<json> chunks;
  for (const auto& l : lines) {
    // The opening brace in the prefix leaves out the closing "data: [DONE]" line, which is not
    // JSON; substr(6) cuts off "data: ".
    if (l.starts_with("data: {")) chunks.push_back(parseJSON(l.substr(6)).value_or(nullptr));
  }
  // One reasoning chunk, two for the content pieces, two for the tool call, and one each for
  // error, finish and usage make 8. The event line, the comment and the end mark carry no JSON.
  ASSERT_EQ(chunks.size(), 8u);
  EXPECT_EQ(chunks[0]["model"], "m1");
  EXPECT_EQ(chunks[0]["choices"][0]["delta"], json({{"reasoning_content", "a"}}));
  // A tool call opens with a chunk that has its id and name but empty arguments; the argument
  // pieces follow in chunks without repeating them, here a single "{}".
  EXPECT_EQ(chunks[3]["choices"][0]["delta"]["tool_calls"][0],
            json({{"index", 2},
                  {"id", "call_c"},
                  {"type", "function"},
                  {"function", {{"name", "shell"}, {"arguments", ""}}}}));
  EXPECT_EQ(chunks[4]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(chunks[5]["error"]["retry_after_ms"], 1500);
  EXPECT_EQ(chunks[6]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(chunks[7]["choices"], json::array());
  // 130 cached tokens exceed the 100 prompt tokens: the fake passes the scripted numbers on
  // without adjusting them, so scripts can produce inconsistent usage.
  EXPECT_EQ(chunks[7]["usage"]["prompt_tokens_details"]["cached_tokens"], 130);
  EXPECT_TRUE(streamed->body.ends_with("data: [DONE]\n\n"));

  // The third POST takes the last scripted response, which is one JSON document and not an event
  // stream.
  auto whole = post();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->headers.get("Content-Type"), "application/json");
  json answer = parseJSON(whole->body).value_or(nullptr);
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "whole");
  EXPECT_EQ(answer["choices"][0]["message"]["tool_calls"][0]["id"], "call_a");

  // The models list has a route of its own and does not use up any of the scripted chat responses.
  auto models = fetch("GET", "/v1/models");
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(parseJSON(models->body).value_or(nullptr)["data"][0]["context_length"], 32768);
}

}  // namespace
}  // namespace kelto::testing

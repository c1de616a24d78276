// The chat-completions stream reader (texts, tool calls by index, endings, error frames, visible
// text), the Cohere-token repair, metadata merging and the whole-body records.
#include "models/openai_stream.hpp"

#include <gtest/gtest.h>

#include "base/http_common.hpp"
#include "models/model_errors.hpp"
#include "models/model_watchdog.hpp"
#include "models/tests/memory_body.hpp"

namespace kelto {
namespace {

using testing::MemoryBody;

// An SSE body of `data:` lines, one per event, separated by blank lines.
std::string sse(std::initializer_list<std::string_view> events) {
  std::string out;
  for (std::string_view e : events) {
    // The blank line after an event is what ends it in the SSE format. Events are pasted in as
    // they are, so an event must not contain a line break of its own.
    out.append("data: ").append(e).append("\n\n");
  }
  return out;
}

// Keeps each piece handed to the callbacks as a separate entry, so a test can check how the stream
// was cut up and not just what the joined text says.
struct Captured {
  std::vector<std::string> text;
  std::vector<std::string> reasoning;
  ModelStreamCallbacks callbacks() {
    // Both lambdas hold this, so the Captured object must stay where it is for as long as the
    // callbacks can run. A piece arrives as a view and is copied into a string, because the view
    // need not outlive the call.
    return {[this](std::string_view p) { text.emplace_back(p); },
            [this](std::string_view p) { reasoning.emplace_back(p); }};
  }
  std::string joinedText() const {
    std::string s;
    for (const auto& p : text) s += p;
    return s;
  }
};

// The body lives just for this call, so the result has to own its strings. With the default
// argument the callbacks are empty, and the reader must still assemble the message.
OpenAIStreamResult readAll(std::string body, const ModelStreamCallbacks& cbs = {}) {
  MemoryBody b(std::move(body));
  return readOpenAIStream(Context::background(), b, cbs);
}

// The body opens with an event line and a comment line, which the reader must skip, and its end
// marker has no space after the colon, which the reader must accept. Of the two model names the
// later one wins, while chunks without a model leave the earlier name in place.
TEST(OpenAIStreamTest, AssemblesTextReasoningUsageAndModel) {
  std::string body =
      "event: message\n"
      ": keep-alive comment\n" +
      sse({R"({"model":"m-1","choices":[{"index":0,"delta":{"reasoning_content":"think "}}]})",
           R"({"choices":[{"delta":{"reasoning":"more"}}]})", R"({"choices":[{"delta":{"content":"Hel"}}]})",
           R"({"model":"m-2","choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})",
           R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":130}}})",
           R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0}})"}) +
      "data:[DONE]\n";
  Captured cap;
  auto r = readAll(body, cap.callbacks());
  // The text after << is evaluated only when the check fails, so an empty r.error is not
  // dereferenced on the good path.
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.model, "m-2");
  EXPECT_EQ(r.message.responseModel, "m-2");
  EXPECT_EQ(r.message.content, "Hello");
  // reasoning_content and reasoning are two spellings used by providers. The message keeps them in
  // separate fields, so "more" is not appended to "think ".
  EXPECT_EQ(r.message.reasoningContent, "think ");
  EXPECT_EQ(r.message.reasoning, "more");
  EXPECT_EQ(r.finishReason, "stop");
  // A later usage chunk with zero counts does not wipe the real one.
  EXPECT_EQ(r.usage.promptTokens, 100);
  EXPECT_EQ(r.usage.completionTokens, 20);
  // The event claims 130 cached tokens out of 100 prompt tokens. The reader passes the provider's
  // counts on without clamping them.
  EXPECT_EQ(r.usage.cachedTokens, 130);
  EXPECT_EQ(cap.text, (std::vector<std::string>{"Hel", "lo"}));
  // Both spellings of reasoning reach the same callback, in order of arrival, although the message
  // stores them apart.
  EXPECT_EQ(cap.reasoning, (std::vector<std::string>{"think ", "more"}));
}

// Parts of two calls arrive interleaved, and the fourth event carries a part for each. The index
// alone ties a part to its call: the id and the name come once, in the first part, and must
// survive later parts that lack them.
TEST(OpenAIStreamTest, ToolCallsAssembleByIndex) {
  auto r = readAll(sse({
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"shell","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"read_file","arguments":"{\"pa"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":"}, "extra_content":{"g":{"sig":"s1"}}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}, "extra_content":{"g":{"n":2}}},{"index":1,"function":{"arguments":"th\":\"a\"}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "[DONE]",
  }));
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_EQ(r.message.toolCalls.size(), 2u);
  const OpenAIToolCall& a = r.message.toolCalls[0];
  EXPECT_EQ(a.id, "call_a");
  EXPECT_EQ(a.function.name, "shell");
  // Argument parts are joined as plain text, because one part need not be valid JSON. Call 0
  // receives an empty string, then {"cmd": and then "ls"}, which together give {"cmd":"ls"}.
  EXPECT_EQ(a.function.arguments, R"({"cmd":"ls"})");
  // The two extra_content objects are merged level by level, so g keeps sig from the first and
  // gains n from the second. The keys stay in order of arrival; sorted output would put n before
  // sig and fail this comparison.
  EXPECT_EQ(a.extraContent, R"({"g":{"sig":"s1","n":2}})");
  const OpenAIToolCall& b = r.message.toolCalls[1];
  EXPECT_EQ(b.id, "call_b");
  EXPECT_EQ(b.function.name, "read_file");
  EXPECT_EQ(b.function.arguments, R"({"path":"a"})");
  // A call that got no extra content keeps an empty string, not "{}" or "null".
  EXPECT_EQ(b.extraContent, "");
  EXPECT_EQ(r.finishReason, "tool_calls");
}

// Indexes 0 and 2 arrive and 1 does not. The list still gets three entries, so a call's position
// stays equal to its index, and the caller has to cope with the nameless entry in between.
TEST(OpenAIStreamTest, IndexGapLeavesAnEmptyCallInItsPlace) {
  auto r = readAll(sse({
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"shell","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"read_file","arguments":"{}"}}]}}]})",
      "[DONE]",
  }));
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_EQ(r.message.toolCalls.size(), 3u);
  EXPECT_EQ(r.message.toolCalls[0].function.name, "shell");
  // No id was sent for index 1 or index 2, so each gets "call_" plus its position. Call 0 keeps
  // the id it was sent with.
  EXPECT_EQ(r.message.toolCalls[1].id, "call_1");
  EXPECT_EQ(r.message.toolCalls[1].function.name, "");
  EXPECT_EQ(r.message.toolCalls[1].function.arguments, "");
  EXPECT_EQ(r.message.toolCalls[2].id, "call_2");
  EXPECT_EQ(r.message.toolCalls[2].function.name, "read_file");
}

// A stream counts as complete when it has either the done marker or a finish reason. With neither,
// a clean end of the body is reported as an unexpected EOF, so a cut connection does not pass for
// a short answer.
TEST(OpenAIStreamTest, EndingsAndInvalidEvents) {
  struct Case {
    const char* name;
    std::string body;
    const char* wantError;  // "" for a complete stream; else a prefix of the error text
  };
  const std::string text = R"({"choices":[{"delta":{"content":"x"}}]})";
  // The index is pasted into the JSON as raw text, so the table can use values that an int
  // parameter could not carry, such as 1.5 or 9000000000000000000.
  auto toolAt = [](std::string_view index) {
    return std::string(R"({"choices":[{"delta":{"tool_calls":[{"index":)") + std::string(index) +
           R"(,"function":{"name":"shell"}}]}}]})";
  };
  // The index cases fix the limits: 255 is accepted and 256 refused. Since gaps are filled with
  // empty calls, the limit also bounds how long a list one event can demand. A null error member
  // is treated like a missing one, but a string there makes the event invalid.
  const Case cases[] = {
      {"done marker", sse({text, "[DONE]"}), ""},
      {"done right after data, no blank line", "data: " + text + "\ndata: [DONE]\n", ""},
      {"finish reason without done",
       sse({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"}), ""},
      {"neither", sse({text}), "provider stream ended without a completion marker: unexpected EOF"},
      {"empty body", "", "provider stream ended without a completion marker: unexpected EOF"},
      {"not json", sse({"{oops"}), "invalid provider stream event: "},
      {"wrong kind", sse({R"({"choices":[{"delta":{"content":5}}]})"}), "invalid provider stream event: "},
      {"error member of wrong kind", sse({R"({"error":"boom"})"}), "invalid provider stream event: "},
      {"null error counts as absent", sse({R"({"error":null,"choices":[{"finish_reason":"stop"}]})"}), ""},
      {"highest index", sse({toolAt("255"), "[DONE]"}), ""},
      {"negative index", sse({toolAt("-1"), "[DONE]"}), "invalid provider stream event: tool call index -1"},
      {"huge index", sse({toolAt("256"), "[DONE]"}), "invalid provider stream event: tool call index 256"},
      {"enormous index", sse({toolAt("9000000000000000000"), "[DONE]"}), "invalid provider stream event: "},
      {"fractional index", sse({toolAt("1.5"), "[DONE]"}), "invalid provider stream event: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readAll(c.body);
    if (std::string_view(c.wantError).empty()) {
      EXPECT_FALSE(r.error) << r.error->text();
    } else {
      ASSERT_TRUE(r.error);
      // A prefix is enough here because the rest of some messages is the JSON parser's own
      // wording.
      EXPECT_TRUE(r.error->text().starts_with(c.wantError)) << r.error->text();
      // A failed read hands out no tool calls, so a caller cannot run one that was received in
      // part.
      EXPECT_TRUE(r.message.toolCalls.empty());
    }
  }
}

// The second event holds both an error and a choice. The error wins: the choice beside it is
// dropped, and the done marker that follows does not turn the stream back into a success.
TEST(OpenAIStreamTest, ErrorFrameEndsTheStreamWithItsRecord) {
  auto r = readAll(sse({
      R"({"model":"m","choices":[{"delta":{"content":"partial"}}],"usage":{"prompt_tokens":7,"completion_tokens":1}})",
      R"({"error":{"message":"Upstream timed out","type":"server_error","code":"upstream_timeout","retryable":true,"retry_after_ms":1500,"request_id":"r1"},"choices":[{"delta":{"content":"ignored"}}]})",
      "[DONE]",
  }));
  ASSERT_TRUE(r.error);
  // The generic error still carries the typed record, so callers can decide on a retry from its
  // fields without parsing the text.
  const auto* frame = errorAs<OpenAIStreamError>(*r.error);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->code, "upstream_timeout");
  // The flag is optional, so a frame that says nothing about retrying can be told from one that
  // says false.
  EXPECT_EQ(frame->retryable, std::optional<bool>(true));
  EXPECT_EQ(frame->retryAfterMS, 1500);
  // The code, type and request id are added in brackets after the message. The retry fields are
  // not part of the text.
  EXPECT_EQ(r.error->text(), "Upstream timed out [code=upstream_timeout, type=server_error, request_id=r1]");
  // What was seen before the failure stays; the texts do not.
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.usage.promptTokens, 7);
  EXPECT_EQ(r.message.content, "");
}

TEST(OpenAIStreamTest, ReadErrorAndCancellation) {
  // The second argument is the error the body gives once its bytes are used up. The reader must
  // return it unchanged, not replace it with the missing-marker error, although no marker was seen
  // here either.
  MemoryBody broken(sse({R"({"choices":[{"delta":{"content":"x"}}]})"}), Error("connection reset"));
  auto r = readOpenAIStream(Context::background(), broken, {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "connection reset");

  auto cc = withCancel(Context::background());
  MemoryBody body(sse({R"({"choices":[{"delta":{"content":"x"}}]})", "[DONE]"}));
  // The body is complete and ends with the done marker, so the failure below can come only from
  // the cancelled context. Cancelling before the read makes the result independent of timing.
  cc.cancel();
  r = readOpenAIStream(cc.ctx, body, {});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(errCanceled())) << r.error->text();
}

// A Cohere token starts with "<|", and a piece can end in the middle of one. After "a <" the
// reader shows just "a ", because the "<" could open a token; when " b" follows it cannot, and "<
// b" is shown. Text once shown cannot be taken back, which is why it waits.
TEST(OpenAIStreamTest, VisibleTextHoldsBackAPossibleTokenStart) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> shown;
    const char* content;
    const char* reasoning;
  };
  const Case cases[] = {
      {"trailing < waits for the next piece", {"a <", " b"}, {"a ", "< b"}, "a < b", ""},
      {"thinking block is never shown",
       {"<|START_THIN", "KING|>plan<|END_THINKING|>", "Answer"},
       {"Answer"},
       "Answer",
       "plan"},
      {"text before a token stays shown",
       {"Hi ", "<|START_RESPONSE|>there<|END_RESPONSE|>"},
       {"Hi ", "there"},
       "Hi there",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    for (const std::string& p : c.pieces) {
      // Building the event with the JSON library escapes whatever the piece contains. The array is
      // made explicitly because a braced list with a single json element can be read as a copy of
      // that element.
      nlohmann::json choice = {{"delta", {{"content", p}}}};
      events.push_back(nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump());
    }
    events.emplace_back("[DONE]");
    std::string body;
    for (const auto& e : events) body += "data: " + e + "\n\n";
    Captured cap;
    auto r = readAll(body, cap.callbacks());
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(cap.text, c.shown);
    // The client repairs the final content; the reader keeps it as streamed.
    normalizeCohereMessage(r.message);
    // The thinking block moves to the reasoning field at this step. For the second case the
    // streamed text gives content "Answer" and reasoning "plan".
    EXPECT_EQ(r.message.content, c.content);
    EXPECT_EQ(r.message.reasoningContent, c.reasoning);
  }
}

// Of the three notes only the first may count. The second reports 4 output events out of 1 event,
// which is impossible, and the third belongs to a helper phase.
TEST(OpenAIStreamTest, PlimboProgressNotesReachTheWatchdog) {
  auto progress = ModelRequestProgress::start(Context::background(), "m", true);
  http::Headers headers;
  headers.set("X-Plimbo-Stream-Mode", "buffered-helpers");
  progress->headersArrived(headers, 200, 0, true);
  MemoryBody body(sse({
      R"({"choices":[],"plimbo":{"progress":{"phase":"main_model","attempt_id":"a1","events":5,"output_events":3}}})",
      R"({"choices":[],"plimbo":{"progress":{"phase":"main_model","attempt_id":"a2","events":1,"output_events":4}}})",
      R"({"choices":[],"plimbo":{"progress":{"phase":"helper","attempt_id":"a3","events":5,"output_events":3}}})",
      "[DONE]",
  }));
  // The context is the one link between the reader and the watchdog here. Passing another context
  // would leave the notes without a receiver.
  auto r = readOpenAIStream(progress->context(), body, {});
  ASSERT_FALSE(r.error) << r.error->text();
  // The call tells whether the report is news. Attempt a1 with 3 output events is already known,
  // so the answer is false; a2 and a3 are new because their events were ignored.
  EXPECT_FALSE(progress->noteUpstream("a1", 3));  // stored by the stream
  EXPECT_TRUE(progress->noteUpstream("a2", 1));   // events below output_events: ignored
  EXPECT_TRUE(progress->noteUpstream("a3", 1));   // not the main model: ignored
  progress->close();
}

// An action may be a single object or a list, and its arguments may be named parameters or
// arguments. A missing id becomes "call_" plus the position, so the third entry gets call_3
// although the second brought its own id. Missing arguments become {}.
TEST(CohereRepairTest, ActionsThinkingAndTokens) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> calls;  // id, name + " " + arguments
    const char* wantContent;
    const char* wantReasoning;
  };
  // Once a token is found, the blanks around the remaining content are trimmed, as " done" shows.
  // Without a token the content is left alone, blanks included. "<b>" does not count as a token,
  // while an unknown name such as FOO_BAR in token form is removed.
  const Case cases[] = {
      {"one action",
       R"(<|START_ACTION|>{"tool_name":"search","parameters":{"q":"x"}}<|END_ACTION|>)",
       {{"call_1", R"(search {"q":"x"})"}},
       "",
       ""},
      {"list of two, ids and fallbacks",
       R"(Let me look.<|START_ACTION|>[{"tool_name":"search","parameters":{"q":"x"}},{"name":"read","tool_call_id":"t9","arguments":{"p":1}},{"name":"noargs"}]<|END_ACTION|>)",
       {{"call_1", R"(search {"q":"x"})"}, {"t9", R"(read {"p":1})"}, {"call_3", "noargs {}"}},
       "Let me look.",
       ""},
      {"action without a name is skipped",
       R"(<|START_ACTION|>[{"parameters":{}}]<|END_ACTION|>ok)",
       {},
       "ok",
       ""},
      {"action that is not JSON is removed",
       R"(<|START_ACTION|>search(q)<|END_ACTION|> done)",
       {},
       "done",
       ""},
      {"thinking and tokens",
       "<|START_THINKING|> plan \n<|END_THINKING|><|START_RESPONSE|>Answer<|END_RESPONSE|><|FOO_BAR|>",
       {},
       "Answer",
       "earlier\nplan"},
      {"no token: untouched", " plain <b> ", {}, " plain <b> ", "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIChoiceMsg msg;
    msg.content = c.content;
    // Seeds reasoning for the cases that expect it to survive. New thinking is trimmed and added
    // after a line break, so "earlier" and " plan \n" give "earlier\nplan".
    if (std::string_view(c.wantReasoning).starts_with("earlier")) msg.reasoningContent = "earlier";
    normalizeCohereMessage(msg);
    EXPECT_EQ(msg.content, c.wantContent);
    EXPECT_EQ(msg.reasoningContent, c.wantReasoning);
    ASSERT_EQ(msg.toolCalls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(msg.toolCalls[i].id, c.calls[i].first);
      EXPECT_EQ(msg.toolCalls[i].type, "function");
      EXPECT_EQ(msg.toolCalls[i].function.name + " " + msg.toolCalls[i].function.arguments,
                c.calls[i].second);
    }
  }
}

// An open thinking block hides everything from its start, since its end has not come yet. Closed
// thinking and action blocks vanish whole, while for text blocks just the tokens go: "a" and "b "
// remain, and the trailing "<|" is held back.
TEST(CohereRepairTest, VisibleStableCutsBeforeAnOpenToken) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello", "Hello"},
      {"Hi <|START_THINKING|>pla", "Hi "},
      {"<|START_THINKING|>plan<|END_THINKING|>Ans", "Ans"},
      {"<|START_ACTION|>[]<|END_ACTION|><|START_TEXT|>a<|END_TEXT|>b <|", "ab "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cohereVisibleStable(in), want) << in;
}

// Objects are merged at each level; for anything else the newer value replaces the older one. An
// empty or null newer value means nothing was sent and keeps the older one, whereas [1] is a real
// value and replaces it.
TEST(MergeOpenAIMetadataTest, MergesObjectsNewerWins) {
  struct Case {
    const char* older;
    const char* newer;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":{"x":1}})", R"({"a":{"y":2},"b":3})", R"({"a":{"x":1,"y":2},"b":3})"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":{"x":1}})", R"({"a":"t"})", R"({"a":"t"})"},
      {R"({"a":1})", "", R"({"a":1})"},
      {R"({"a":1})", "null", R"({"a":1})"},
      {"", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", "[1]", "[1]"},
      {"7", R"({"a":1})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeOpenAIMetadata(c.older, c.newer), c.want) << c.older << " + " << c.newer;
  }
}

// The provider sends the first call's arguments as a string and the second's as an object. Both
// end up as JSON text, so later code has one form to handle. A null content becomes an empty
// string.
TEST(OpenAIRecordsTest, WholeBodyAnswer) {
  auto r = parseOpenAIChatResponse(R"({
    "id":"x","model":"gpt-x",
    "choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":null,
      "reasoning_content":"r","tool_calls":[
        {"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"},"extra_content":{"k":1}},
        {"id":"c2","function":{"name":"read","arguments":{"path":"a"}}}]}}],
    "usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model, "gpt-x");
  ASSERT_EQ(r->choices.size(), 1u);
  const OpenAIChoice& c = r->choices[0];
  EXPECT_EQ(c.finishReason, "tool_calls");
  EXPECT_EQ(c.message.content, "");
  EXPECT_EQ(c.message.reasoningContent, "r");
  ASSERT_EQ(c.message.toolCalls.size(), 2u);
  EXPECT_EQ(c.message.toolCalls[0].function.arguments, R"({"cmd":"ls"})");
  EXPECT_EQ(c.message.toolCalls[0].extraContent, R"({"k":1})");
  // A missing type stays empty here, unlike in the Cohere repair, which fills in "function".
  EXPECT_EQ(c.message.toolCalls[1].type, "");
  EXPECT_EQ(c.message.toolCalls[1].function.arguments, R"({"path":"a"})");
  EXPECT_EQ(r->usage.cachedTokens, 4);

  // Three ways to be refused: a member of the wrong kind, valid JSON that is not an object, and
  // text that is not JSON, such as an HTML error page.
  EXPECT_FALSE(parseOpenAIChatResponse(R"({"choices":[{"message":{"content":7}}]})"));
  EXPECT_FALSE(parseOpenAIChatResponse("[]"));
  EXPECT_FALSE(parseOpenAIChatResponse("<html>"));
}

}  // namespace
}  // namespace kelto

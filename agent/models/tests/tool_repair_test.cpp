// Tool-call markup written as text (found outside code, parsed, recovered, masked), the stream
// guard, empty-argument repair, the structured-call contract and the typed errors.
#include "models/tool_repair.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "models/tests/memory_body.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::MemoryBody;

ToolDefinition tool(std::string name,
                    json schema = json{{"type", "object"}, {"properties", json::object()}}) {
  return ToolDefinition{std::move(name), "", std::move(schema)};
}

std::vector<ToolDefinition> offeredTools() {
  return {
      tool("read_file", json::parse(R"({"type":"object","properties":{"path":{"type":"string"},
        "limit":{"type":"integer"},"flags":{"type":"array"},"any":{"type":["string","null"]}}})")),
      tool("shell", json::parse(R"({"type":"object","properties":{"cmd":{"type":"string"}}})")),
  };
}

TEST(ToolMarkupTest, FindsMarkupOnlyOutsideCode) {
  const std::string call = R"(<tool_call>{"name":"shell"})";
  struct Case {
    const char* name;
    std::string text;
    std::ptrdiff_t want;
  };
  const Case cases[] = {
      {"plain", "ok " + call, 3},
      {"function form", "<tool_call>\n  <function = read_file>", 0},
      {"arguments key first", R"(<tool_call> { "arguments" : {}})", 0},
      {"tag alone is not a call", "<tool_call> hello </tool_call>", -1},
      {"other first key", R"(<tool_call>{"id":1})", -1},
      {"inline code", "see `" + call + "`", -1},
      {"after inline code", "`x` " + call, 4},
      {"unclosed fence hides the rest", "```\ncode\n" + call, -1},
      {"closed fence", "```\n" + call + "\n```\n" + call, static_cast<std::ptrdiff_t>(9 + call.size())},
      {"double backticks close only on two", "``a```b " + call, -1},
      {"double backticks closed by two", "``a`b`` " + call, 8},
      {"tilde fence", "~~~\n" + call + "\n~~~ " + call, static_cast<std::ptrdiff_t>(9 + call.size())},
      {"two tildes are text", "~~ " + call, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(unstructuredToolCallIndex(c.text), c.want) << c.name;
}

TEST(ToolMarkupTest, ParsesBothFormsForOfferedTools) {
  struct Case {
    const char* name;
    std::string text;
    const char* wantName;  // nullptr: parsing fails
    const char* wantArgs;
  };
  const Case cases[] = {
      {"function form, value on its own line",
       "<tool_call><function=read_file><parameter=path>\nREADME.md\n</parameter></tool_call>", "read_file",
       R"({"path":"README.md"})"},
      {"crlf and typed values",
       "<tool_call>\n<function = read_file >\n<parameter=path>\r\na b\r\n</parameter>\n"
       "<parameter=limit> 42 </parameter><parameter=flags>[1]</parameter><parameter=any>7</parameter>"
       "<parameter=path>c</parameter></tool_call>",
       "read_file", R"({"path":"c","limit":42,"flags":[1],"any":"7"})"},
      {"integer that is not a number stays text",
       "<tool_call><function=read_file><parameter=limit>forty-two</parameter></tool_call>", "read_file",
       R"({"limit":"forty-two"})"},
      {"json form, arguments as text",
       R"(<tool_call>{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}</tool_call>)", "shell",
       R"({"cmd":"ls"})"},
      {"json form, no arguments", R"(<tool_call> {"name":"shell"} </tool_call>)", "shell", "{}"},
      {"tool not offered", R"(<tool_call>{"name":"rm","arguments":{}}</tool_call>)", nullptr, ""},
      {"no closing tag", R"(<tool_call>{"name":"shell","arguments":{}})", nullptr, ""},
      {"arguments not an object", R"(<tool_call>{"name":"shell","arguments":"[1]"}</tool_call>)", nullptr,
       ""},
      {"empty name", R"(<tool_call>{"name":"","arguments":{}}</tool_call>)", nullptr, ""},
      {"bad function head", "<tool_call><function read_file></tool_call>", nullptr, ""},
      {"neither form", "<tool_call>shell ls</tool_call>", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseTextToolCall(c.text, 0, offeredTools());
    if (c.wantName == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, c.wantName);
    EXPECT_EQ(dumpJSON(got->arguments), c.wantArgs);
  }
}

TEST(ToolMarkupTest, RecoversTheFirstBlockAsOneCall) {
  OpenAIChoiceMsg choice;
  choice.content =
      "Listing now.\n<tool_call>{\"name\":\"shell\",\"arguments\":{\"cmd\":\"ls\"}}</tool_call>\n"
      "<tool_call>{\"name\":\"shell\",\"arguments\":{\"cmd\":\"pwd\"}}</tool_call>";
  auto name = recoverTextToolCall(choice, offeredTools());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "shell");
  EXPECT_EQ(choice.content, "Listing now.");
  ASSERT_EQ(choice.toolCalls.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(choice.toolCalls[0].id, "call_recovered_[0-9a-f]{24}"))
      << choice.toolCalls[0].id;
  EXPECT_EQ(choice.toolCalls[0].type, "function");
  EXPECT_EQ(choice.toolCalls[0].function.name, "shell");
  EXPECT_EQ(choice.toolCalls[0].function.arguments, R"({"cmd":"ls"})");
  EXPECT_EQ(openAIToolContract(choice, "stop", offeredTools()), "");

  // Structured calls win; the markup is only cut away.
  OpenAIChoiceMsg both;
  both.content = "Done. <tool_call><function=rm><parameter=p>x</parameter></tool_call>";
  both.toolCalls = {OpenAIToolCall{"c1", "function", {"read_file", "{}"}, ""}};
  name = recoverTextToolCall(both, offeredTools());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "read_file");
  EXPECT_EQ(both.content, "Done.");
  ASSERT_EQ(both.toolCalls.size(), 1u);
  EXPECT_EQ(both.toolCalls[0].id, "c1");

  // Nothing to recover: the choice stays as it was.
  for (std::string content :
       {std::string("no markup"), std::string(R"(x <tool_call>{"name":"rm","arguments":{}}</tool_call>)")}) {
    OpenAIChoiceMsg none;
    none.content = content;
    EXPECT_FALSE(recoverTextToolCall(none, offeredTools())) << content;
    EXPECT_EQ(none.content, content);
    EXPECT_TRUE(none.toolCalls.empty());
  }
}

TEST(ToolMarkupTest, MasksLeakedMarkup) {
  EXPECT_EQ(
      maskLeakedToolMarkup("Checking.\n\t \n<tool_call>{\"name\":\"shell\"}</tool_call>"),
      "Checking.\n[Tool-call markup that the provider returned as text was omitted here; those calls did not "
      "run.]");
  EXPECT_EQ(maskLeakedToolMarkup("use `<tool_call>{\"name\":\"x\"}` literally"),
            "use `<tool_call>{\"name\":\"x\"}` literally");
}

// Feeds the pieces through the guard; returns how many were forwarded before it stopped.
struct GuardRun {
  std::vector<std::string> forwarded;
  bool aborted = false;
  bool closed = false;
  size_t stoppedAfter = 0;  // pieces fed when the body was closed
};

GuardRun runGuard(const std::vector<std::string>& pieces, bool recover) {
  GuardRun run;
  MemoryBody body("");
  ToolMarkupGuard guard({[&](std::string_view p) { run.forwarded.emplace_back(p); }, {}}, body, recover);
  auto cbs = guard.callbacks();
  EXPECT_TRUE(cbs.onText);
  EXPECT_FALSE(cbs.onThinking);
  for (size_t i = 0; i < pieces.size(); ++i) {
    cbs.onText(pieces[i]);
    if (body.closed() && run.stoppedAfter == 0) run.stoppedAfter = i + 1;
  }
  run.aborted = guard.aborted();
  run.closed = body.closed();
  return run;
}

TEST(ToolMarkupGuardTest, StopsTheStreamAtMarkup) {
  const std::vector<std::string> pieces = {
      "Let me check. ", "<tool_call>",  "<function=read_file>", "<parameter=path>README.md",
      "</parameter>",   "</tool_call>", " trailing words",
  };
  auto off = runGuard(pieces, false);
  EXPECT_TRUE(off.aborted);
  EXPECT_EQ(off.stoppedAfter, 3u);  // the first scan that sees "<function="
  EXPECT_EQ(off.forwarded.size(), 3u);

  auto on = runGuard(pieces, true);
  EXPECT_TRUE(on.aborted);
  EXPECT_EQ(on.stoppedAfter, 6u);  // right after the block closed
  EXPECT_EQ(on.forwarded.size(), 6u);

  // Markup in code is shown, never stopped.
  auto code = runGuard({"Write `<tool_call>", "<function=x>` to call."}, false);
  EXPECT_FALSE(code.aborted);
  EXPECT_EQ(code.forwarded.size(), 2u);

  // Without a text callback the guard still has a slot and still stops.
  MemoryBody body("");
  ToolMarkupGuard bare({}, body, false);
  auto cbs = bare.callbacks();
  ASSERT_TRUE(cbs.onText);
  cbs.onText("<tool_call><function=x>");
  EXPECT_TRUE(body.closed());
  EXPECT_EQ(bare.text(), "<tool_call><function=x>");
}

TEST(ToolMarkupGuardTest, ScansEveryFortyEightBytesWithoutATagEnd) {
  // Markup completed by pieces without a '>' is caught once 48 bytes came since the last scan.
  MemoryBody body("");
  ToolMarkupGuard guard({}, body, false);
  auto cb = guard.callbacks().onText;
  cb("<tool_call");
  cb(">");  // scanned, but the call is not yet recognisable
  cb(R"({"name":"shell")");
  EXPECT_FALSE(body.closed());  // under 48 new bytes and no '>': not scanned
  cb(std::string(40, ' '));
  EXPECT_TRUE(body.closed());
}

TEST(ToolMarkupGuardTest, ClosingTheBodyEndsTheStreamAtItsNextRead) {
  std::string body;
  for (std::string_view piece : {"Run: ", "<tool_call><function=shell>", "never read"}) {
    json choice = {{"delta", {{"content", piece}}}};
    body += "data: " + json{{"choices", json::array({choice})}}.dump() + "\n\n";
  }
  body += "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  MemoryBody b(body);
  std::string shown;
  ToolMarkupGuard guard({[&](std::string_view p) { shown += p; }, {}}, b, false);
  auto r = readOpenAIStream(Context::background(), b, guard.callbacks());
  EXPECT_TRUE(guard.aborted());
  EXPECT_EQ(guard.text(), "Run: <tool_call><function=shell>");
  EXPECT_EQ(shown, guard.text());
  ASSERT_TRUE(r.error);  // the client ignores this error once the guard stopped the stream
  EXPECT_EQ(r.error->text(), "provider stream ended without a completion marker: unexpected EOF");
}

TEST(ToolContractTest, ParameterlessSchemas) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"object","properties":{}})", true},
      {R"({"type":"object","properties":{},"additionalProperties":false,"required":[],"title":"t",
          "description":"d","$schema":"s","$comment":"c"})",
       true},
      {R"({"type":"object","properties":{},"additionalProperties":true})", false},
      {R"({"type":"object","properties":{},"required":["a"]})", false},
      {R"({"type":"object","properties":{},"title":5})", false},
      {R"({"type":"object","properties":{"a":{}}})", false},
      {R"({"type":"object"})", false},
      {R"({"type":"object","properties":{},"examples":[]})", false},
      {R"({"properties":{}})", false},
      {R"("object")", false},
  };
  for (const auto& [schema, want] : cases)
    EXPECT_EQ(explicitParameterlessSchema(json::parse(schema)), want) << schema;
}

TEST(ToolContractTest, NormalizesEmptyArgumentsThenChecksTheBatch) {
  const json noParams = json::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
  const std::vector<ToolDefinition> tools = {tool("now", noParams), offeredTools()[1]};
  auto call = [](std::string id, std::string name, std::string args, std::string type = "function") {
    return OpenAIToolCall{std::move(id), std::move(type), {std::move(name), std::move(args)}, ""};
  };
  struct Case {
    const char* name;
    std::vector<OpenAIToolCall> calls;
    const char* finish;
    int wantNormalized;
    const char* wantReason;
  };
  const Case cases[] = {
      {"no calls", {}, "length", 0, ""},
      {"parameterless with blank arguments", {call("a", "now", " ")}, "tool_calls", 1, ""},
      {"stop counts too", {call("a", "now", "")}, "stop", 1, ""},
      {"cut off by length", {call("a", "now", "")}, "length", 0, "incomplete_batch"},
      {"tool with parameters keeps blank arguments",
       {call("a", "shell", "")},
       "tool_calls",
       0,
       "invalid_arguments"},
      {"unregistered before anything else", {call("", "rm", "null")}, "tool_calls", 0, "unregistered_tool"},
      {"empty id", {call("", "shell", "{}")}, "tool_calls", 0, "invalid_call_id"},
      {"repeated id", {call("a", "shell", "{}"), call("a", "now", "{}")}, "tool_calls", 0, "invalid_call_id"},
      {"wrong type", {call("a", "shell", "{}", "tool")}, "tool_calls", 0, "invalid_call_type"},
      {"absent type is fine", {call("a", "shell", "{}", "")}, "tool_calls", 0, ""},
      {"null arguments", {call("a", "shell", "null")}, "tool_calls", 0, "invalid_arguments"},
      {"array arguments", {call("a", "shell", "[]")}, "tool_calls", 0, "invalid_arguments"},
      {"broken json", {call("a", "shell", "{\"cmd\":")}, "tool_calls", 0, "invalid_arguments"},
      {"first failing call decides",
       {call("a", "shell", "[]"), call("b", "rm", "{}")},
       "tool_calls",
       0,
       "invalid_arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIChoiceMsg choice;
    choice.toolCalls = c.calls;
    EXPECT_EQ(normalizeEmptyOpenAIToolArguments(choice, c.finish, tools), c.wantNormalized);
    EXPECT_EQ(openAIToolContract(choice, c.finish, tools), c.wantReason);
  }

  // A name offered twice is parameterless only when both schemas are; no tools sent: all unregistered.
  OpenAIChoiceMsg twice;
  twice.toolCalls = {call("a", "now", "")};
  EXPECT_EQ(normalizeEmptyOpenAIToolArguments(
                twice, "tool_calls",
                {tool("now", noParams), offeredTools()[1], tool("now", offeredTools()[1].inputSchema)}),
            0);
  EXPECT_EQ(openAIToolContract(twice, "tool_calls", {}), "unregistered_tool");
}

TEST(ToolErrorsTest, TypedErrorsAndTheirTexts) {
  Error format = Error::wrap("attempt 2", newModelToolFormatError("qwen", "r1", "invalid_call_id"));
  const auto* f = errorAs<ModelToolFormatError>(format);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reason, "invalid_call_id");
  EXPECT_EQ(f->text(),
            "The model returned an invalid tool-call batch (invalid_call_id). No calls in this response were "
            "executed. [code=invalid_tool_call, model=qwen, request_id=r1]");
  EXPECT_EQ(
      newModelToolFormatError("qwen", "").text(),
      "The model returned tool instructions as text instead of structured tool calls. Those instructions "
      "were not executed. Check the provider's tool-call parser, choose another model, or enable Settings → "
      "Engine → Advanced → \"Run a tool call the model wrote as text\". [code=invalid_tool_call_format, "
      "model=qwen, request_id=]");

  Error stripped = newModelToolsStrippedError("claude-x", "r2");
  ASSERT_NE(errorAs<ModelToolsStrippedError>(stripped), nullptr);
  EXPECT_EQ(errorAs<ModelToolFormatError>(stripped), nullptr);
  EXPECT_EQ(
      stripped.text(),
      "Plimbo removed the agent's tools from this request. No tool calls from this request were executed. "
      "Enable Function tools for an eligible target in this Plimbo route, or choose a tool-capable route. "
      "[code=tools_unavailable, model=claude-x, request_id=r2]");

  EXPECT_EQ(
      kToolContractRepairRequest,
      "Your previous response violated the structured tool-call contract (native markup, an unregistered "
      "function, duplicate IDs, or invalid/incomplete arguments). None of the calls in that response were "
      "executed. Continue the current request using the API's structured tool_calls field and the "
      "registered tool definitions. Do not output <tool_call>, <function=...>, or parameter markup as text. "
      "Do not repeat actions whose tool results are already in the conversation. If no tool is needed, give "
      "the actual answer rather than a promise to call tools.");
}

}  // namespace
}  // namespace kelto

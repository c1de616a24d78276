// Fuzz target: tool-call markup that a model wrote as text: the block reader, the repair that
// turns a block into the one structured call, the masking of stored text, and the stream guard
// fed in fuzzer-chosen pieces, which must agree with the whole-text search.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "models/message.hpp"
#include "models/openai_stream.hpp"
#include "models/tool_repair.hpp"

namespace {

using nlohmann::json;

const std::vector<kelto::ToolDefinition>& offeredTools() {
  // Allocated once and never deleted, so the returned reference stays valid until the process
  // ends. The schemas cover string, integer, object, array and boolean parameters, and one tool
  // that takes none.
  static const auto* tools = new std::vector<kelto::ToolDefinition>{
      {"shell", "", json::parse(R"({"type":"object","properties":{"command":{"type":"string"},
                                   "timeout":{"type":"integer"},"env":{"type":"object"}}})")},
      {"file_read", "", json::parse(R"({"type":"object","properties":{"path":{"type":"string"},
                                       "lines":{"type":"array"},"all":{"type":"boolean"}}})")},
      {"list_tasks", "", json::parse(R"({"type":"object","properties":{},"additionalProperties":false})")},
  };
  return *tools;
}

bool offered(std::string_view name) {
  for (const auto& t : offeredTools()) {
    if (t.name == name) return true;
  }
  return false;
}

void checkBlocks(std::string_view text) {
  // The search resumes one character after the last tag, not behind the parsed block, so a tag
  // nested inside a block is tried as a start too.
  for (size_t at = text.find("<tool_call>"); at != std::string_view::npos; at = text.find("<tool_call>", at + 1)) {
    auto call = kelto::parseTextToolCall(text, at, offeredTools());
    if (!call) continue;
    KELTO_CHECK(offered(call->name));
    KELTO_CHECK(call->arguments.is_object());
  }
  // A start beyond the end of the text must be refused, not read.
  KELTO_CHECK(!kelto::parseTextToolCall(text, text.size() + 1, offeredTools()));
}

void checkRepair(std::string_view text) {
  kelto::OpenAIChoiceMsg choice;
  choice.content = std::string(text);
  // Taken from the untouched text before the repair runs, since recoverTextToolCall may change
  // choice.
  const std::ptrdiff_t at = kelto::unstructuredToolCallIndex(text);
  // The size is cast to signed because a negative index means no markup; compared as unsigned, -1
  // would become a huge number and fail.
  KELTO_CHECK(at < static_cast<std::ptrdiff_t>(text.size()));
  auto name = kelto::recoverTextToolCall(choice, offeredTools());
  // Without markup the repair must neither name a tool nor touch the content.
  if (at < 0) KELTO_CHECK(!name && choice.content == text);
  if (name) {
    KELTO_CHECK(offered(*name));
    KELTO_CHECK(choice.toolCalls.size() == 1 && choice.toolCalls[0].function.name == *name);
    const std::string& id = choice.toolCalls[0].id;
    // The prefix has 15 characters and 24 follow, so an id is 39 long.
    KELTO_CHECK(id.starts_with("call_recovered_") && id.size() == 15 + 24);
    auto args = kelto::parseJSON(choice.toolCalls[0].function.arguments);
    KELTO_CHECK(args && args->is_object());
    // What is left of the content may be no longer than the text in front of the markup. The cast
    // is sound because a recovered name with a negative index has already failed above.
    KELTO_CHECK(choice.content.size() <= static_cast<size_t>(at));
    (void)kelto::normalizeEmptyOpenAIToolArguments(choice, "tool_calls", offeredTools());
    // A recovered call is one the contract accepts.
    KELTO_CHECK(kelto::openAIToolContract(choice, "tool_calls", offeredTools()).empty());
  }

  // Masks the original text, not choice.content, which the repair may have shortened.
  const std::string masked = kelto::maskLeakedToolMarkup(text);
  if (at < 0) KELTO_CHECK(masked == text);
  if (at >= 0) KELTO_CHECK(masked.ends_with(kelto::kLeakedToolMarkupNote));
  // Masking twice equals masking once, so the note itself must not be taken for markup.
  KELTO_CHECK(kelto::maskLeakedToolMarkup(masked) == masked);
}

// The guard stops exactly when the whole-text search finds markup in what it has seen (after a
// piece holding ">", which makes it look).
void checkGuard(std::string_view text, uint8_t pattern, bool recover) {
  // A pattern of 0 is replaced by 1 for the piece sizes only; recover was already taken from the
  // original byte.
  kelto::fuzz::PieceBody body(text, pattern == 0 ? 1 : pattern);
  std::string forwarded;
  kelto::ToolMarkupGuard guard({[&](std::string_view s) { forwarded += s; }, {}}, body, recover);
  kelto::ModelStreamCallbacks callbacks = guard.callbacks();
  std::array<char, 256> buf{};
  for (;;) {
    auto n = body.read(buf);
    if (!n || *n == 0) break;
    callbacks.onText(std::string_view(buf.data(), *n));
  }
  // Makes the guard look at a tail that came without ">".
  if (!guard.aborted()) callbacks.onText(">");
  KELTO_CHECK(forwarded == guard.text());
  // Searches what the guard has seen, not the whole input, because a guard that stopped may not
  // have seen the rest.
  const std::ptrdiff_t at = kelto::unstructuredToolCallIndex(guard.text());
  bool expect = at >= 0;
  // With recover set, markup alone is not enough: the guard may stop only once a closing tag
  // follows it, so an unclosed block expects no stop.
  if (expect && recover) expect = guard.text().find("</tool_call>", static_cast<size_t>(at)) != std::string::npos;
  KELTO_CHECK(guard.aborted() == expect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t pattern = in.byte();
  const std::string_view text = in.rest();
  checkBlocks(text);
  checkRepair(text);
  // The byte serves twice: 6 cuts the pieces by 6 with recover off, 7 cuts them by 7 with it on.
  checkGuard(text, pattern, (pattern & 1) != 0);
  return 0;
}

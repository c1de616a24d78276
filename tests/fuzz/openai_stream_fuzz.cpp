// Fuzz target: the OpenAI-compatible answer readers over a body that ends anywhere: the event
// stream read in fuzzer-chosen pieces (which must not change what it reads), the Cohere-style
// repairs applied to what it read, and the whole-body reader.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.hpp"
#include "fuzz_support.hpp"
#include "models/openai_stream.hpp"

namespace {

using kelto::OpenAIChoiceMsg;

std::string digest(const OpenAIChoiceMsg& m) {
  std::string out = fmt::format("{}|{}|{}|{}|", m.responseModel, m.content, m.reasoningContent, m.reasoning);
  for (const auto& c : m.toolCalls) {
    out += fmt::format("[{}|{}|{}|{}|{}]", c.id, c.type, c.function.name, c.function.arguments, c.extraContent);
  }
  return out;
}

std::string readStream(std::string_view body, uint8_t pattern) {
  kelto::fuzz::PieceBody piece(body, pattern);
  std::string visible, thinking;
  kelto::ModelStreamCallbacks callbacks{[&](std::string_view s) { visible += s; },
                                        [&](std::string_view s) { thinking += s; }};
  kelto::OpenAIStreamResult r = kelto::readOpenAIStream(kelto::Context::background(), piece, callbacks);
  std::string out = fmt::format("{}|{}|{} {} {}|", r.model, r.finishReason, r.usage.promptTokens,
                                r.usage.completionTokens, r.usage.cachedTokens);
  if (r.error) {
    KELTO_CHECK(r.message.content.empty() && r.message.toolCalls.empty());
    return out + "error: " + r.error->text();
  }
  OpenAIChoiceMsg& m = r.message;
  KELTO_CHECK(m.responseModel == r.model);
  // Accumulators exist only up to the highest index the stream may use.
  KELTO_CHECK(m.toolCalls.size() <= static_cast<size_t>(kelto::kOpenAIMaxToolCallIndex) + 1);
  // What was shown while streaming is the start of the answer's text.
  if (m.content.find("<|") == std::string::npos) KELTO_CHECK(m.content.starts_with(visible));
  out += digest(m) + "|" + visible + "|" + thinking;

  KELTO_CHECK(kelto::cohereVisibleStable(m.content).find("<|") == std::string::npos);
  kelto::normalizeCohereMessage(m);
  for (const auto& c : m.toolCalls) KELTO_CHECK(!c.id.empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t pattern = in.byte();
  const std::string_view body = in.rest();

  KELTO_CHECK(readStream(body, pattern) == readStream(body, 0));

  auto whole = kelto::parseOpenAIChatResponse(body);
  if (whole) {
    for (auto& choice : whole->choices) {
      kelto::normalizeCohereMessage(choice.message);
      (void)kelto::mergeOpenAIMetadata(choice.message.content, choice.message.reasoning);
    }
  }
  return 0;
}

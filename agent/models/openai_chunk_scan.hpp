// A chat-completions stream chunk of the plain shape, read in one pass without a JSON tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct PlainChunkChoice {
  std::string content;
  std::string reasoningContent;
  std::string reasoning;
  std::string finishReason;
};

struct PlainChunk {
  std::string model;
  std::vector<PlainChunkChoice> choices;
};

// The text, reasoning and finish of each choice and the model, for a chunk that has only the
// members of a plain text delta. Nullopt for anything else (tool calls, usage, an error, a member
// it does not know or one given twice, an escaped member name, invalid UTF-8, a lone surrogate,
// JSON it does not take): the caller reads those through the whole JSON reader, whose results
// and errors stay those of record. A real model sends hundreds of these a turn.
[[nodiscard]] std::optional<PlainChunk> scanPlainChunk(std::string_view data);

}  // namespace kelto

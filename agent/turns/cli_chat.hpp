// How coding-CLI answers are presented and stored like API answers: the turn's activity recorder and
// the workspace images a CLI response produced, carried in the turn's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class TurnActivityRecorder;

inline constexpr std::size_t kCLIChatImageLimit = 16;

// Attaches a presentation holding recorder (may be null); a context that has one is returned as is.
[[nodiscard]] Context withCLIChatPresentation(const Context& ctx, std::shared_ptr<TurnActivityRecorder> recorder);
// Remembers the workspace image links in a tool's output, at most 16 per response.
void rememberCLIChatImages(const Context& ctx, std::string_view toolOutput);
// The answer with the remembered images it does not show yet appended.
[[nodiscard]] std::string cliChatAnswerWithImages(const Context& ctx, const std::string& answer);
// Stores the final answer: through the recorder with its activity record, else as a plain row.
[[nodiscard]] Status saveCLIChatAnswer(const Context& ctx, const std::string& key, const std::string& answer,
                                       const std::string& streamed);
// A new CLI response begins: images start again, the recorder opens a new record.
void nextCLIChatResponse(const Context& ctx);
// Binds the recorder's open record to the message the CLI took.
void bindCLIChatInput(const Context& ctx, std::int64_t messageID);

}  // namespace kelto

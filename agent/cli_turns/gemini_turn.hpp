// A conversation turn on the Gemini CLI: one process per turn fed the flattened conversation.
#pragma once

#include <string>

#include "base/context.hpp"
#include "cli_engines/gemini_cli.hpp"
#include "session/chat_images.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

// Runs the CLI once on prompt (its model the conversation's, else anthropic_model). Refusals and
// start failures go to onError only; onDone follows every run whose process started, after
// onError when it exited non-zero or without a result.
void runGeminiCodeStream(const Context& ctx, const std::string& prompt, bool agentTools, const GeminiHooks& hooks);

// Runs one turn on Gemini CLI; every event goes out through emit, ending with exactly one "done".
void streamGeminiCode(const Context& ctx, const TurnEventSink& emit, const std::string& key,
                      const std::string& message, const ImageAttachments& images);

}  // namespace kelto

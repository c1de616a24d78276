// The Claude Code turn of a conversation, and the hand-over of a turn to its coding-CLI engine.
#pragma once

#include <string>

#include "base/context.hpp"
#include "session/chat_images.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

// Runs one turn on Claude Code; every event goes out through emit, ending with exactly one "done".
void streamClaudeCode(const Context& ctx, const TurnEventSink& emit, const std::string& key,
                      const std::string& message, const ImageAttachments& images);

// The turn loop's entry for a conversation whose engine is a coding CLI.
void streamCLIEngineTurn(const std::string& engine, const Context& ctx, const TurnEventSink& emit,
                         const std::string& key, const std::string& message, const ImageAttachments& images);

// The ASK_USER instruction for conversations whose channel renders choice cards.
extern const std::string_view kClaudeAskUserInstruction;

}  // namespace kelto

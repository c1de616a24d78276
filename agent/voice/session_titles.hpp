// The one-shot model call of background helpers, and the automatic titles of web UI
// conversations: at a turn's start, after it, and for conversations an earlier run left untitled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "models/model_oneshot.hpp"

namespace kelto {

// The title's system text (555 bytes).
extern const std::string_view kTitleInstruction;

// A model's answer as a title: the first line that is not a preamble, without markers or quotes,
// at most 60 characters.
[[nodiscard]] std::string cleanTitle(std::string_view answer);

struct ContextBlocks {
  std::vector<std::string> blocks;
  std::string rest;
};
// The pasted and quoted blocks a stored user message begins with, and what follows them.
[[nodiscard]] ContextBlocks splitContextBlocks(std::string_view text);

struct UserLine {
  std::string line;       // how the message reads in a transcript
  std::string substance;  // the words that count for naming
};
[[nodiscard]] UserLine userLine(std::string_view storedContent);

struct SessionSubstance {
  std::string transcript;
  int userMessages = 0;
  int substanceWords = 0;
  bool hasUser = false;
};
[[nodiscard]] SessionSubstance sessionSubstance(const std::string& key);
[[nodiscard]] std::string firstUserMessage(const std::string& key);

// "claude-haiku-4-5" for an Anthropic setup; "" names with the configured model.
[[nodiscard]] std::string titleModelName();
// A model-made title, "" when the model gave none (two attempts, 25 s each).
[[nodiscard]] std::string generateTitle(std::string_view transcript, const std::string& key);

// Saves an automatic title (source 1 final, 2 provisional) unless a user's or a final title is
// there; false when nothing changed.
[[nodiscard]] Result<bool> setAutoTitle(const std::string& key, const std::string& title, int source);

// Only the web UI's conversations get automatic titles.
[[nodiscard]] bool titledConversation(std::string_view key);
// Turn start: a model title from the first message, published through onTitle.
void earlyTitle(const std::string& key, const std::string& message,
                const std::function<void(const std::string& title)>& onTitle);
// After a turn, or a chat command answered without the model.
void maybeAutoTitleSession(const std::string& key, const std::string& message);
// Start-up: names the untitled conversations of earlier runs after a pause; ends when done or
// when ctx ends.
void backfillSessionTitles(const Context& ctx);

// Tests: the pause before the backfill and between two named conversations (20 s and 1.5 s).
void setBackfillPausesForTesting(std::chrono::milliseconds first, std::chrono::milliseconds between);

}  // namespace kelto

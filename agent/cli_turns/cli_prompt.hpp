// The system prompt text the coding-CLI engines give their CLI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// Persona and system prompt, the identity block, workspace notes and memory files, then extra;
// "" when there is neither a system prompt nor extra text.
[[nodiscard]] std::string cliSystemPromptText(const std::string& key, std::string_view extra);

// cliSystemPromptText in a new 0600 kelto-claude-prompt-*.md in dir (empty: the system's temporary
// folder, $TMPDIR or else /tmp); "" and no file when the text is empty. The caller removes the file.
[[nodiscard]] Result<std::string> buildClaudeCodeSystemPromptFile(const std::string& key,
                                                                  std::string_view extra,
                                                                  const std::string& dir = "");

// One flattened prompt for CLIs that take a single text: system text, working-directory note, the
// newest 20 stored messages (without the current one when it was stored already), then text. Over
// maxBytes the oldest of those messages are left out, as many as it takes.
[[nodiscard]] std::string buildGeminiPrompt(const Context& ctx, const std::string& key, const std::string& text,
                                            std::size_t maxBytes = SIZE_MAX);

}  // namespace kelto

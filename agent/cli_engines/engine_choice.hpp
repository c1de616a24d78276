// Which engine serves a conversation: the agent's own turn loop on an API model, or one of the
// coding CLIs ("claude-code", "codex-cli", "gemini-cli", "kimi-cli"); the model name a CLI is
// given and the context window that applies.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The engine a model name selects; "" for an API model (and for the empty name). Exact and
// case-sensitive: "codex-cli" and "codex-cli/...", "kimi-cli" and "kimi-code/...", "claudecli"
// and "claudecli/...", and "gemini-cli" alone.
[[nodiscard]] std::string cliEngineForModel(std::string_view model);
// The conversation's engine: its own model decides when it has one (an API model never runs on a
// CLI), else the configured default model, else a CLI named by agent_type.
[[nodiscard]] std::string sessionCLIEngine(std::string_view key);
// The model name handed to the conversation's CLI.
[[nodiscard]] std::string sessionCLIModel(std::string_view key);
// The API model a turn of the conversation asks: its model or the default when that is no CLI
// model, else the default model when that is none; "" when both are CLI models.
[[nodiscard]] std::string effectiveAPIModel(std::string_view key);
// Tokens: what Codex last reported for a Codex conversation, else the model's window.
[[nodiscard]] int sessionContextWindow(std::string_view key);

// The window the Codex app-server reported, kept per conversation and CLI model; write errors
// are ignored. codexWindow is 0 when none is stored, it does not parse or there is no database.
void rememberCodexWindow(std::string_view key, int window);
[[nodiscard]] int codexWindow(std::string_view key);

}  // namespace kelto

// A conversation turn on the Codex app-server, and Codex's own compaction of its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli_turns/codex_rpc.hpp"
#include "session/chat_images.hpp"
#include "turns/history_compaction.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

struct CodexThreadParams {
  nlohmann::json params;
  std::function<void()> stopBridge;
};
// Working directory, sandbox and approval policy, instructions, the agent's MCP server and model.
[[nodiscard]] Result<CodexThreadParams> codexThreadParams(const Context& ctx, const std::string& key);

// The state of one Codex turn or compaction, fed every server message.
struct CodexTurnOutput {
  std::string text;
  std::string final;
  std::string session;
  std::string thread;
  std::string turn;
  TurnEventSink emit;
  CodexRPC* rpc = nullptr;
  std::int64_t input = 0, output = 0;
  int window = 0;
  bool completed = false;
  std::string failure;
  bool verbose = false;
  std::string cliModel;

  [[nodiscard]] Status event(const CodexRPCMessage& message);
};

// Runs one turn on Codex; every event goes out through emit, ending with exactly one "done".
void streamCodexCode(const Context& ctx, const TurnEventSink& emit, const std::string& key,
                     const std::string& message, const ImageAttachments& images);

// Codex compacts the conversation's stored thread; local messages stay as they are.
[[nodiscard]] Result<CompactionResult> compactCodexSession(const Context& ctx, const std::string& key);

}  // namespace kelto

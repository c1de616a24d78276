// One run of the Claude Code CLI in stream-json print mode, reported through hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"

namespace kelto {

// What a result (or the end of the run) reports.
struct ClaudeResponse {
  std::string text;
  int toolCalls = 0;
  int toolResults = 0;
  double costUSD = 0;
  double durationMs = 0;
  std::int64_t inputTokens = 0;  // with cache reads and writes
  std::int64_t outputTokens = 0;
  // The CLI ended without a usable result and the error was reported through onError.
  bool failed = false;
  // The session the run used: the request's, or a fresh one when the CLI refused that id as in use.
  std::string sessionID;
};

// Every hook may be empty. All are called on the run's thread, in the CLI's output order; nothing
// after onDone, and onDone only when the CLI process was started.
struct ClaudeCodeCallbacks {
  std::function<void(const std::string& sessionID, const std::string& model)> onSessionInit;
  std::function<void(const std::string& delta)> onText;
  std::function<void(const std::string& name, const std::string& id)> onToolUse;
  std::function<void(const std::string& id, const std::string& text)> onToolResult;
  std::function<void(const std::string& id, const std::string& text, const std::string& status)> onToolResultStatus;
  std::function<void()> onResponseStart;
  // False stops the CLI.
  std::function<bool(const ClaudeResponse&)> onResponse;
  std::function<void()> onBackgroundWait;
  std::function<void(const std::string& text)> onReasoning;
  std::function<void(const std::string& message)> onError;
  std::function<void(const ClaudeResponse&)> onDone;
};

enum class ClaudePermission {
  kBypass,   // the CLI's own tools run unasked
  kToolsOnly,  // only the agent's own tools, which pass the agent's permission gate
};

struct ClaudeRunRequest {
  std::string prompt;
  std::string systemPromptFile;  // "" for none
  std::string sessionID;         // "" starts a new session with a random id
  // Resume the session when the CLI has its file, or says the id is in use; off starts it anew under
  // sessionID, or under a fresh id when the CLI already keeps that one.
  bool resume = true;
  std::string model;
  bool agentTools = true;
  ClaudePermission permission = ClaudePermission::kBypass;
};

// Runs the CLI once; returns when it ended (or was killed) and onDone ran.
void runClaudeCodeStream(const Context& ctx, const ClaudeRunRequest& request, const ClaudeCodeCallbacks& hooks);

// The Bash tasks the CLI runs in the background: while any runs, a run stays open after a result.
class ClaudeBackgroundTasks {
 public:
  void observe(const nlohmann::json& line);
  bool anyRunning() const { return !running_.empty(); }
  const std::set<std::string>& running() const { return running_; }

 private:
  std::set<std::string> running_;
  std::set<std::string> finished_;
  std::set<std::string> bashCalls_;
  bool listed_ = false;  // once the CLI sent a whole task list, only lists decide
};

inline constexpr std::string_view kClaudeNotFound = "Claude CLI not found. Install: npm i -g @anthropic-ai/claude-code";

// "Claude CLI failed (<exit>): <stderr tail>", the tail trimmed, cleaned of control bytes and cut to
// 500 bytes.
[[nodiscard]] std::string claudeFailureText(const std::string& exitDescription, std::string_view stderrTail);

}  // namespace kelto

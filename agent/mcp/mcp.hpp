// The agent's own stdio MCP server: JSON-RPC records, the method table, the in-process tool calls
// and the relay to a running turn's tool bridge.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

// One JSON-RPC message as received. id and params are raw JSON text, kept as sent; empty when absent.
struct MCPRequest {
  std::string jsonrpc{};
  std::string id{};
  std::string method{};
  std::string params{};
};

struct MCPError {
  int code = 0;
  std::string message{};
};

// One answer. id is raw JSON text (left out when empty); result and error are left out when absent.
// steeringID stays in memory: the bridge settles that steering message once the answer is written.
struct MCPResponse {
  std::string id{};
  std::optional<nlohmann::ordered_json> result{};
  std::optional<MCPError> error{};
  std::string steeringID{};
};

// What a tool call through the tool gate gave back: a failed tool has its error text in text too.
struct MCPToolRun {
  std::string text{};
  std::optional<Error> error{};
};

// What the server and the bridge ask of the tool framework above them; app/wiring fills it in.
// Without a catalogue no tool is offered; without a gate every call fails.
struct MCPToolHooks {
  std::function<std::vector<ToolDefinition>(const std::string& session)> toolDefinitions{};
  std::function<std::vector<ToolDefinition>(std::string_view session, std::span<const ToolDefinition> tools)>
      filterForSession{};
  std::function<MCPToolRun(const Context& ctx, std::string_view tool, std::string_view input)> executeTool{};
  std::function<std::string(std::string_view text)> sanitize{};
  // The agent lock's refusal while it holds the stdio server's channel; none lets calls run.
  std::function<std::optional<std::string>()> lockRefusal{};
};
void setMCPToolHooks(MCPToolHooks hooks);
[[nodiscard]] const MCPToolHooks& mcpToolHooks();

// The tools this server offers outside any conversation (47 names).
[[nodiscard]] bool mcpExposedTool(std::string_view name);
// Names only a turn's bridge can serve: project_sessions, send_session_message and the kb_ tools.
[[nodiscard]] bool isCLIKBTool(std::string_view name);

// Decodes one line. Fails with the decoder's text for anything but one JSON object (or null).
[[nodiscard]] Result<MCPRequest> decodeMCPRequest(std::string_view line);
// Decodes one response (the bridge's answer to the relay).
[[nodiscard]] Result<MCPResponse> decodeMCPResponse(std::string_view text);
// Compact JSON of the response with "jsonrpc":"2.0" first, then id, result and error.
[[nodiscard]] std::string encodeMCPResponse(const MCPResponse& resp);
// Compact JSON of the request (jsonrpc, id, method, params), as the relay sends it on.
[[nodiscard]] std::string encodeMCPRequest(const MCPRequest& req);

// A successful tools/call result: one text item (no text member when empty), isError set only on
// failure.
[[nodiscard]] nlohmann::ordered_json mcpTextResult(std::string_view text, bool isError);
[[nodiscard]] nlohmann::ordered_json mcpToolEntry(const ToolDefinition& def);

[[nodiscard]] MCPResponse dispatchMCP(const MCPRequest& req);
[[nodiscard]] MCPResponse handleMCPInitialize(const MCPRequest& req);
[[nodiscard]] MCPResponse handleMCPToolsList(const MCPRequest& req);
[[nodiscard]] MCPResponse handleMCPToolsCall(const MCPRequest& req);
// Passes the request to the bridge named by KELTO_CLI_KB_ENDPOINT; every failure is the one -32603
// answer with the request's id.
[[nodiscard]] MCPResponse forwardCLIKBMCP(const MCPRequest& req);

// The one text every relay failure answers with.
inline constexpr std::string_view kKnowledgeUnavailable =
    "Knowledge connection is unavailable. Start a new turn in the project's conversation; do not repeat a "
    "write without checking its result.";
// Bodies are capped at this size each way between the relay and the bridge.
inline constexpr std::size_t kCLIBridgeBodyLimit = 8 * 1024 * 1024;

// Relay mode: KELTO_CLI_KB_ENDPOINT non-empty or KELTO_MCP_KB_ONLY exactly "1" (read under these
// names only).
[[nodiscard]] bool mcpRelayMode();

// A request line may hold this many bytes before its "\n"; a longer one is refused unread.
inline constexpr std::size_t kMCPMaxLineBytes = 8 * 1024 * 1024;

// Cuts the input into request lines. A line that grows past the cap is handed out once, marked,
// as soon as it does, and the rest of it up to its "\n" is dropped: a sender that never ends a
// line holds at most the cap.
class MCPLineReader {
 public:
  struct Line {
    std::string text{};  // without its "\n"; of a line too long only the first bytes, for the log
    bool tooLong = false;
  };
  // A line too long keeps its first kKeptHead bytes (at most the cap and one).
  static constexpr std::size_t kKeptHead = 1024;

  explicit MCPLineReader(std::size_t maxBytes = kMCPMaxLineBytes) : max_(maxBytes) {}
  // Takes the next bytes and hands out the lines they end (or overflow), in order. A last line
  // without its "\n" stays held and is never handed out.
  void feed(std::string_view bytes, const std::function<void(Line)>& out);
  // Bytes held of the line not yet ended; never more than the cap.
  [[nodiscard]] std::size_t buffered() const { return pending_.size(); }

 private:
  std::size_t max_;
  std::string pending_;
  bool dropping_ = false;  // inside a line already refused
};

// Serves lines from in to out until in ends (runMCPServer on standard input and output).
void serveMCPLines(int inFd, int outFd);

}  // namespace kelto

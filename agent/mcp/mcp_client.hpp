// Our MCP client: JSON-RPC 2.0 with increasing integer ids, over a stdio child or streamable HTTP.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto::http {
class Transport;
}

namespace kelto {

inline constexpr std::string_view kMCPProtocolVersion = "2024-11-05";
// The largest message taken from a server; a larger answer fails its call.
inline constexpr std::size_t kMCPMaxMessageBytes = 16u << 20;
inline constexpr std::string_view kMCPRedirectRefused =
    "MCP HTTP redirects are disabled; configure the final server URL";

struct MCPToolInfo {
  std::string name{};
  std::string description{};
  nlohmann::json inputSchema{};  // as the server sent it, which may be no object at all
};

struct MCPCallResult {
  nlohmann::json content = nlohmann::json::array();
  bool isError = false;
};

// Called at most once, on the client's own thread, when the connection ends without close():
// the child exited or the server forgot the session. It must not close the client.
using MCPClosedHandler = std::function<void(const std::string& reason)>;

class MCPClient {
 public:
  MCPClient() = default;
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;
  virtual ~MCPClient() = default;

  // initialize, then notifications/initialized; the server's protocol version.
  [[nodiscard]] Result<std::string> initialize(const Context& ctx, std::string_view clientName,
                                               std::string_view clientVersion);
  // The first page of tools/list; entries without a name are skipped.
  [[nodiscard]] Result<std::vector<MCPToolInfo>> listTools(const Context& ctx);
  [[nodiscard]] Result<MCPCallResult> callTool(const Context& ctx, std::string_view name,
                                               const nlohmann::json& arguments);
  // Ends the connection (and a stdio child); later calls fail. Calling it again does nothing.
  virtual void close() = 0;

 protected:
  // One request and its result; a JSON-RPC error answer is an error.
  [[nodiscard]] virtual Result<nlohmann::json> request(const Context& ctx, std::string_view method,
                                                       nlohmann::json params) = 0;
  [[nodiscard]] virtual Status notify(const Context& ctx, std::string_view method, nlohmann::json params) = 0;
  virtual void negotiated(const std::string& /*version*/) {}
};

struct StdioMCPOptions {
  std::string name{};  // for the log lines of its standard error
  std::string command{};
  std::vector<std::string> args{};
  std::vector<std::string> env{};  // the child's whole environment, "K=V"
  MCPClosedHandler onClosed{};
};
// Starts the child in a process group of its own, argv as given (never a shell).
[[nodiscard]] Result<std::shared_ptr<MCPClient>> startStdioMCPClient(StdioMCPOptions options);

struct HTTPMCPOptions {
  std::string url{};
  std::map<std::string, std::string> headers{};
  std::shared_ptr<http::Transport> transport{};  // the default transport when null
  MCPClosedHandler onClosed{};
};
// Checks the URL; nothing is sent before initialize.
[[nodiscard]] Result<std::shared_ptr<MCPClient>> newHTTPMCPClient(HTTPMCPOptions options);

}  // namespace kelto

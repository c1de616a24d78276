// The Codex app-server connection: a child speaking JSON-RPC (without the "jsonrpc" member) one
// object per line over its standard input and output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/model_catalog.hpp"

namespace kelto {

inline constexpr std::string_view kCodexNotInstalled =
    "Codex CLI is not installed. Install @openai/codex and run codex login as the agent user, or set CODEX_CLI_PATH";
inline constexpr std::string_view kCodexInvalidResponse = "Invalid Codex protocol response";
inline constexpr std::size_t kCodexLineLimit = 8 * 1024 * 1024;

// The last 4096 bytes of a child's standard error; read sanitized.
class CLIDiagnosticTail {
 public:
  void write(std::string_view data);
  [[nodiscard]] std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string tail_;
};

// The first 500 bytes of a tail, with "…" when it was longer.
[[nodiscard]] std::string cutDiagnostic(std::string_view tail);

struct CodexRPCError {
  std::int64_t code = 0;
  std::string message;
};

// One server line. id is the id's JSON text ("" for notifications).
struct CodexRPCMessage {
  std::string id;
  nlohmann::json rawID;
  std::string method;
  nlohmann::json params;
  nlohmann::json result;
  std::optional<CodexRPCError> error;
};

// A failed request: "<method>: <message>", with the server's code as the error's detail.
struct CodexCallFailure {
  std::string method;
  std::int64_t code = 0;
  std::string message;
};

class CodexRPC {
 public:
  using EventHandler = std::function<Status(const CodexRPCMessage&)>;

  // Finds Codex, starts "app-server" bound to ctx and completes the handshake.
  [[nodiscard]] static Result<std::unique_ptr<CodexRPC>> start(const Context& ctx);
  ~CodexRPC();
  CodexRPC(const CodexRPC&) = delete;
  CodexRPC& operator=(const CodexRPC&) = delete;

  [[nodiscard]] Status write(const nlohmann::json& message);
  // The next server message; fails with the context's error, the read error, the protocol error
  // or "Codex connection closed before completion: <tail>".
  [[nodiscard]] Result<CodexRPCMessage> receive(const Context& ctx);
  // As receive, with nullopt once the deadline passed.
  [[nodiscard]] Result<std::optional<CodexRPCMessage>> receiveUntil(const Context& ctx,
                                                                    std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] Status dispatch(const CodexRPCMessage& message);
  [[nodiscard]] Result<nlohmann::json> call(const Context& ctx, std::string_view method, const nlohmann::json& params);
  void close();

  void setOnEvent(EventHandler handler) { onEvent_ = std::move(handler); }
  [[nodiscard]] std::string diagnostics() const;

 private:
  struct State;
  explicit CodexRPC(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  EventHandler onEvent_;
  std::int64_t nextID_ = 0;
};

// A reply to a server request, the id copied as it came.
[[nodiscard]] nlohmann::json codexReply(const CodexRPCMessage& request, nlohmann::json result);
[[nodiscard]] nlohmann::json codexErrorReply(const CodexRPCMessage& request, int code, std::string_view message);

struct CodexReasoningEffort {
  std::string reasoningEffort;
  std::string description;
};
struct CodexModel {
  std::string model;
  bool isDefault = false;
  std::string defaultReasoningEffort;
  std::vector<CodexReasoningEffort> supportedReasoningEfforts;
};
struct CodexModelList {
  std::vector<CodexModel> models;
  std::optional<Error> error;
};

// The installed Codex's models, cached for 60 s per executable, CODEX_HOME and account generation.
[[nodiscard]] CodexModelList codexModels();
// Forgets the cached listing.
void resetCodexModelCacheForTesting();

struct CodexLevel {
  std::string id;
  std::string label;
  bool isDefault = false;
};
// "codex-cli", then "codex-cli/<model>" per listed model.
[[nodiscard]] std::vector<std::string> codexModelChoicesFromListing();
// The levels of "codex-cli" (the default model) or "codex-cli/<model>", and the default effort.
[[nodiscard]] std::pair<std::vector<CodexLevel>, std::string> codexLevelsFromListing(std::string_view model);
// The same as the catalogue's levels.
[[nodiscard]] CatalogLevels codexCatalogLevels(std::string_view model);

}  // namespace kelto

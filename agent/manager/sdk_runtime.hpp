// The SDK runtime over the mesh: an outside platform drives the conversations of the one project a
// manage server was granted, with idempotent requests and cursor reads, and its public event log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/mesh/records.hpp"

namespace kelto {

class DBTx;

// The fields of an outside operation's result.
struct SDKWorkResult {
  std::string operationID{}, eventID{}, status{}, summary{}, resultRef{};
};

// How the work-result inbox answered a publish.
enum class SDKInboxRefusal {
  kNone,
  kConflict,  // the operation or event id belongs to another result
  kRefused,   // the inbox is full or the conversation unavailable
  kStorage,   // the database failed
};
struct SDKInboxOutcome {
  SDKInboxRefusal refusal = SDKInboxRefusal::kNone;
  std::string message{};
};
// Stores one prepared result inside the caller's transaction.
using SDKResultPublisher = std::function<SDKInboxOutcome(const Context& ctx, DBTx& tx)>;

// What the runtime needs of the subsystems above the manager; the application fills it in.
struct SDKRuntimeHooks {
  // The agent lock: true when engaged; an error when it cannot be read.
  std::function<Result<bool>()> agentLocked{};
  std::function<bool(std::string_view id)> projectExists{};
  // Creates an empty web conversation in the project; false when the key is taken already.
  std::function<Result<bool>(const std::string& key, const std::string& project)> createSession{};
  // A chat turn registered and not done.
  std::function<bool(const std::string& key)> turnRunning{};
  // Appends to the conversation's durable queue inside the caller's transaction.
  std::function<Status(const Context& ctx, DBTx& tx, const std::string& key, const std::string& id,
                       const std::string& text, const std::string& mode)>
      enqueueTx{};
  std::function<void(const std::string& key)> touchActivity{};
  // Secrets and the Vault values the conversation may see, masked.
  std::function<std::string(std::string_view key, std::string_view text)> redact{};
  // Head and tail of at most limit bytes.
  std::function<std::string(std::string_view text, std::size_t limit)> bound{};
  std::function<Result<std::string>(std::string_view payload)> seal{};
  std::function<Result<std::string>(std::string_view sealed)> open{};
  // The work-result rules: the rule's message on a failure.
  std::function<Status(const SDKWorkResult& r)> validateResult{};
  // Seals and fingerprints the result outside any transaction.
  std::function<Result<SDKResultPublisher>(const std::string& key, const SDKWorkResult& r)> prepareResult{};
};
void setSDKRuntimeHooks(SDKRuntimeHooks hooks);

// The answer to one "sdk.request" command; every failure is a refusal, never a missing answer.
[[nodiscard]] mesh::Result handleSDKCommand(const Context& ctx, const mesh::Config& server,
                                            const mesh::Command& cmd);

// One SDK client on one server connection.
[[nodiscard]] std::string sdkNamespace(std::string_view clientID, const mesh::Config& server);
// The request's parameters after defaults.
struct SDKParams {
  std::string operationID{}, eventID{}, status{}, summary{}, resultRef{};
  std::string sessionID{}, text{};
  std::int64_t after = 0;
  std::int64_t limit = 0;
};
// Strict: unknown keys, wrong types and a second JSON value are errors; empty text is {}.
[[nodiscard]] Result<SDKParams> sdkDecode(std::string_view raw);
[[nodiscard]] std::string sdkFingerprint(std::string_view operation, const SDKParams& p);
// "ok" with the value's JSON, or the "response_too_large" refusal.
[[nodiscard]] mesh::Result sdkData(std::string_view commandID, const nlohmann::ordered_json& value);

// One turn event as the public log reads it.
struct SDKTurnEvent {
  std::string type{}, status{}, tool{}, content{};
  std::int64_t inputTokens = 0, outputTokens = 0;
};
// Stores the public copy of a turn event of a conversation the SDK created; never blocks on the
// network and reports nothing.
void sdkRecordEvent(const std::string& key, const SDKTurnEvent& event);

}  // namespace kelto

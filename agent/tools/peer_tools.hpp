// send_message and assign_task: one exchange with a peer agent's /chat route, its final answer
// read from the event stream, and the report of it to the manager's webhook.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/config.hpp"

namespace kelto {

// The port of a peer configured without one.
inline constexpr int kDefaultPeerPort = 18669;

enum class PeerPermission { kMessage, kTask };

// The first peer whose lower-cased name equals the trimmed, lower-cased name, when it has the
// permission; a later entry of the same name is never considered.
[[nodiscard]] std::optional<PeerConfig> findPeer(const std::vector<PeerConfig>& peers, std::string_view name,
                                                 PeerPermission permission);

struct PeerCallOptions {
  // The whole exchange, the answer's stream included.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// POSTs body to the peer's /chat and returns the content of the last non-empty "done" event
// that came within the time limit, or "(no response from <name>)". A token goes over plain
// http only to a loopback host.
[[nodiscard]] Result<std::string> dispatchToPeer(const PeerConfig& peer, std::string_view body,
                                                 const PeerCallOptions& options = {});

// The message assign_task sends.
[[nodiscard]] std::string assignTaskMessage(std::string_view title, std::string_view task,
                                            std::string_view agentName);

[[nodiscard]] Result<std::string> executeSendMessage(std::string_view input);
[[nodiscard]] Result<std::string> executeAssignTask(std::string_view input);

// Starts the report of one exchange to the manager's webhook, when a gateway token and manager
// host are configured. Its result is ignored and nothing of it is logged.
void reportAgentMessage(std::string peerName, std::string message, std::string response);

// Runs a report on a task of the service; without one it runs on a thread of its own.
using PeerReportStarter = std::function<void(std::function<void(const Context&)>)>;
void setPeerReportStarter(PeerReportStarter starter);

}  // namespace kelto

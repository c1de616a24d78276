// The web UI's queue API: the listing and actions of /ui/api/message-queue, the images of a
// waiting message, and the queue operations only those actions use (hold, merge, fork).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

inline constexpr std::size_t kQueueRequestLimit = 31457280;  // 30 MiB: images travel inline

// pending → held (or released) and mode "next"; otherwise "message is already being processed;
// refresh the queue".
[[nodiscard]] Status holdQueuedMessage(const std::string& session, const std::string& id, bool hold);
// Joins 2–50 adjacent pending rows into the first of them, in one transaction.
[[nodiscard]] Status mergeQueuedMessages(const std::string& session, const std::vector<std::string>& ids);
// Moves a pending row into a new copy of the conversation; the new session key.
[[nodiscard]] Result<std::string> forkQueuedMessage(const std::string& session, const std::string& id);

// The chat lock's gate for routes that hand text to a conversation outside a chat request
// (queue adds, steering, injections, card decisions): the reply when the gate took the text
// (the lock prompt, a cooldown, an unlock), nothing when the text may go on.
[[nodiscard]] std::optional<std::string> lockGateNotice(const std::string& session, const std::string& text);

void uiHandleMessageQueue(http::ResponseWriter& w, http::Request& r);
void uiHandleMessageQueueImage(http::ResponseWriter& w, http::Request& r);

// What the listing and fork ask of the subsystems above this one; app installs them. Empty
// members: no cycle or goal view (null), forks keep no title.
struct QueueAPIHooks {
  std::function<nlohmann::ordered_json(const std::string& key)> cycleLoopUI{};
  std::function<nlohmann::ordered_json(const std::string& key)> goalModeUI{};
  // Gives the fork the title of its source.
  std::function<void(const std::string& sourceKey, const std::string& forkKey)> titleFork{};
};
void setQueueAPIHooks(QueueAPIHooks hooks);

}  // namespace kelto

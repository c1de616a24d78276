// What the queue's storage and its dispatcher share inside the turn machinery.
#pragma once

#include <memory>
#include <string>

#include "turns/message_queue.hpp"

namespace kelto {

std::shared_ptr<const MessageQueueHooks> messageQueueHooks();

// A "session-message:" identifier (the prefix alone is too short to be one).
bool isSessionMessageID(const std::string& id);

// A claimed row back to pending (mode unchanged) and the queue out of flight, in one
// transaction: the undo of a claim whose turn never started.
[[nodiscard]] Status releaseQueueClaim(const std::string& session, const std::string& id);

// Tests: forget every start back-off.
void resetQueueStartRetriesForTesting();

}  // namespace kelto

// The inject mailbox: short instructions for a conversation's running turn, held in memory for
// their time to live. Nothing starts a turn for them; the turn loop takes them between rounds.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/http_server.hpp"
#include "turns/message_queue.hpp"

namespace kelto {

inline constexpr std::chrono::seconds kInjectTTL{30};

// Appends a message (text trimmed); one with neither text nor images is ignored.
void queueInjection(const std::string& session, std::chrono::nanoseconds ttl, const std::string& id,
                    const std::string& text, const ImageAttachments& images, const std::string& from);
// Takes the conversation's messages: those still alive, in arrival order. Expired ones are
// dropped here, and the conversation's entry is gone afterwards.
[[nodiscard]] std::vector<InjectedMsg> drainInjects(const std::string& session);
// The conversation's alive messages; removes nothing.
[[nodiscard]] int peekInjectCount(const std::string& session);
// Drops a removed conversation's messages.
void forgetInjects(const std::string& session);

// POST /inject: {session_id, message, from} into the mailbox.
void handleInject(http::ResponseWriter& w, http::Request& r);

// Tests: the clock the mailbox reads (nullptr: the real one); also empties the mailbox.
void setInjectMailboxClockForTesting(const Clock* clock);

}  // namespace kelto

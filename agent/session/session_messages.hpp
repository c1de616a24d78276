// Messages between conversations of one project: address names (slugs), the idempotent send into
// the recipient's queue with its origin recorded, the check that drops a message whose sender or
// recipient left before dispatch, and the history decoration that shows where it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "session/scoped_storage.hpp"

namespace kelto {

class DBTx;

// A conversation's address; title is the session key when the stored one is empty.
struct SessionAddress {
  std::string id{};
  std::string slug{};
  std::string title{};
  std::string projectID{};
  std::string projectName{};
};
[[nodiscard]] nlohmann::ordered_json sessionAddressJSON(const SessionAddress& address);

// The conversation's address. With addressableOnly the row must also be unarchived, of an
// existing project and no child conversation. No such row: errNoRows().
[[nodiscard]] Result<SessionAddress> readSessionAddress(StorageQuery query, std::string_view sessionKey,
                                                        bool addressableOnly);

// A turn's storage binding, when ctx has one, must hold the project scope of this conversation;
// otherwise the scope-changed error (or the binding's own).
[[nodiscard]] Status checkProjectStorageBinding(const Context& ctx, std::string_view sessionKey,
                                               std::string_view project);

// Sets (or, with an empty slug, clears) the conversation's address name; takes the session-meta lock.
[[nodiscard]] Result<SessionAddress> setSessionSlug(std::string_view sessionKey, std::string_view slug);

// Sends from ctx's conversation to another of its project. The answer's keys: message_id,
// recipient, status ("queued" or "already_accepted") and note (new) or duplicate (repeat).
[[nodiscard]] Result<nlohmann::ordered_json> sendSessionMessage(const Context& ctx, std::string_view recipient,
                                                        std::string_view message, std::string_view messageID);

// "Conversation message cancelled: ...": the message may no longer run (compare with errorIs).
const Error& errSessionMessageCancelled();
// Inside the queue's transaction: whether a "session-message:" row may still be dispatched to
// the recipient; other ids pass.
[[nodiscard]] Status validateSessionMessage(const Context& ctx, DBTx& tx, const std::string& recipient,
                                            const std::string& queueID);
// Records the history row a delivered message became.
[[nodiscard]] Status recordSessionMessageDelivery(const Context& ctx, DBTx& tx, const std::string& recipient,
                                                  const std::string& queueID, std::int64_t conversationID);

// The queue body: the origin header, the origin as compact JSON, the rules, then the message.
[[nodiscard]] std::string peerMessageEnvelope(std::string_view message, const nlohmann::ordered_json& origin);

// GET reads a conversation's address; POST sets its slug.
void uiHandleSessionAddress(http::ResponseWriter& w, http::Request& r);

// What sending asks of the subsystems above this one; app installs them. Without enqueueTx
// nothing can be sent.
struct SessionMessageHooks {
  // Adds a "next" row to the recipient's queue inside the caller's transaction.
  std::function<Status(const Context& ctx, DBTx& tx, const std::string& recipient, const std::string& id,
                       const std::string& body)>
      enqueueTx;
  // The id of the queued message that started ctx's turn ("" when none).
  std::function<std::string(const Context& ctx)> queueInputID;
  // After a send that names a recipient: its last activity stamped, its queue woken.
  std::function<void(const std::string& recipient)> messageAccepted;
};
void setSessionMessageHooks(SessionMessageHooks hooks);

}  // namespace kelto

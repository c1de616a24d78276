// Conversation affinity with Plimbo: the session id each conversation sends, kept in the agent
// database so one conversation stays on one upstream target, and renewed on rotation.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/db/database.hpp"

namespace kelto {

class Database;

// The conversation a context's requests count for, when a caller speaks for one it is not in.
// `parent` is the session key the context carried when the scope was set.
struct PlimboConversationScope {
  std::string session;
  std::string parent;
};
inline constexpr ContextKey<PlimboConversationScope> plimboConversationKey{"plimbo-conversation"};

// The session id a request sends, and the conversation it was resolved for.
struct PlimboIdentity {
  std::string session;
  std::string id;
};
inline constexpr ContextKey<PlimboIdentity> plimboIdentityKey{"plimbo-identity"};

// Requests on ctx count for conversation `key` (title, summary and channel helpers that run on
// a background context).
[[nodiscard]] Context withPlimboConversation(const Context& ctx, std::string key);
// The conversation key affinity uses: the scope's while the context's session key is still the
// one it was set under, else the context's session key ("" when none).
[[nodiscard]] std::string plimboConversation(const Context& ctx);

struct PreparedPlimboIdentity {
  Context ctx;  // carries the identity, so later calls on it resolve nothing again
  std::string id;
};
// The session id of the context's conversation, resolved once; a context without a
// conversation gets a random one that is never stored.
[[nodiscard]] Result<PreparedPlimboIdentity> preparePlimboIdentity(const Context& ctx);

// The stored session id of a conversation, created on first use. Every failure wraps
// errPlimboConversationIdentity().
[[nodiscard]] Result<std::string> plimboConversationID(const Context& ctx, std::string_view key);

// 1 to 256 printable ASCII bytes other than the space.
[[nodiscard]] bool validPlimboSessionID(std::string_view id);

// Gives fresh session ids, inside the caller's transaction, to the conversations that satisfy
// `condition` on the conversations table ("session_key=?" and "1=1" apply to the ids directly).
// Conversations without an id keep none; their next chat request makes one.
[[nodiscard]] Status rotatePlimboSessionsTx(const Context& ctx, DBTx& tx, std::string_view condition,
                                            const DBArgs& args);

// Creates conversation_affinity (conversation key -> session id) when it is missing.
[[nodiscard]] Status ensurePlimboSessionSchema(Database& db);

}  // namespace kelto

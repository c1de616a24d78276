// Shared readers and writers of the base tables: settings, tool permissions and conversation
// rows. Without the agent database each returns its neutral value or error and touches nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
// A leaf record header of models, shared so that history reads return model messages.
#include "models/message.hpp"

namespace kelto {

// The value of a setting; "" when the key is missing or the read fails.
std::string getSetting(const Context& ctx, std::string_view key);
// Creates or replaces the setting; failures are ignored.
void setSetting(const Context& ctx, std::string_view key, std::string_view value);

// The statement writePermissions runs once per pair (SQLite dialect), for measurements against it.
extern const std::string_view kWritePermissionSQL;
// Stores each tool's permission (1 or 0) with the current time, one statement per pair; tools not
// named keep their rows. A pair that cannot be written is skipped. Returns how many were written;
// 0 without a database.
std::size_t writePermissions(const Context& ctx, const std::map<std::string, bool>& permissions);

// True unless a permission row denies the tool, under its own name or its alias between the
// generic mail tools (email_) and the Gmail tools (gmail_). A missing row allows; a lookup that
// fails (a database error) denies and logs one line. Without a database every tool is allowed.
bool isToolAllowed(const Context& ctx, std::string_view toolName);

// The one alias table of the two mail tool families. gmailAlias: the Gmail name of an email_ tool
// (email_delete is gmail_trash, email_mark_read gmail_modify); other names unchanged. mailAlias:
// the email_ name of a Gmail tool (gmail_trash is email_delete). Not inverses: gmail_modify maps
// to email_modify, so a denied email_mark_read leaves gmail_modify alone.
[[nodiscard]] std::string gmailAlias(std::string_view name);
[[nodiscard]] std::string mailAlias(std::string_view name);

// Stores one conversation row under the read side of the session write gate and returns its id.
// An empty image path is stored as NULL.
[[nodiscard]] Result<std::int64_t> insertMessageWithImage(const Context& ctx, const std::string& sessionKey,
                                                          const std::string& role, const std::string& content,
                                                          const std::string& imagePath);
// The statement insertMessageWithImage runs (SQLite dialect), for measurements against it.
extern const std::string_view kInsertMessageSQL;
[[nodiscard]] Status saveMessage(const Context& ctx, const std::string& sessionKey, const std::string& role,
                                 const std::string& content);

// The newest `limit` rows with an id of at least lowestID, oldest first (a negative limit reads
// them all). Template starts and context summaries carry the text they point to.
[[nodiscard]] Result<std::vector<Message>> getConversationHistorySince(const Context& ctx,
                                                                       const std::string& sessionKey,
                                                                       int limit, std::int64_t lowestID);
// Whether no row of the conversation with an id from firstID to lastID changed since this
// thread's last whole read of it, which gave `rows` rows ending at lastID. False when that cannot
// be told (another read since, a PostgreSQL database).
[[nodiscard]] bool historyUnchangedSinceRead(const std::string& sessionKey, std::int64_t firstID,
                                             std::int64_t lastID, std::size_t rows);
// As getConversationHistorySince from the first row; whatever was read before an error.
std::vector<Message> getConversationHistory(const Context& ctx, const std::string& sessionKey, int limit);

// Number of rows of the conversation; 0 when the read fails.
std::int64_t countMessages(const Context& ctx, const std::string& sessionKey);
// created_at of the conversation's newest row; the zero time (a default time_point) when there
// is none or it cannot be read.
std::chrono::system_clock::time_point getLastMessageTime(const Context& ctx, const std::string& sessionKey);
// The largest manager_id of the conversation; 0 when none.
std::int64_t highestLocalManagerID(const Context& ctx, const std::string& sessionKey);

// "YYYY-MM-DD HH:MM:SS" in UTC, the form of datetime('now') that every reader takes as UTC.
[[nodiscard]] std::string formatSQLiteDateTime(std::chrono::system_clock::time_point tp);

// What writers of conversation rows ask of the subsystems above the store; the composition root
// fills it in at start-up. Unset members mean "never removed" and "no semantic indexer".
struct ConversationWriteHooks {
  std::function<bool(std::string_view sessionKey)> removedByRetention;
  std::function<bool()> semanticIndexOn;
};
void setConversationWriteHooks(ConversationWriteHooks hooks);
// The hooks' answers for writers outside the store: false while a hook is unset.
bool conversationRemovedByRetention(std::string_view sessionKey);
bool semanticIndexOn();

}  // namespace kelto

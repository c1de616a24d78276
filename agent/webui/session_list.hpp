// The conversation list of the web UI and the actions on one conversation: create, archive,
// unarchive, rename, preferences, project assignment, pin, unpin and delete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// One listed conversation.
struct ListedSession {
  std::string parent{};
  std::string subagentStatus{};
  bool projectLocked = false;
  std::string key{};
  std::int64_t count = 0;
  std::string last{};
  std::string createdAt{};
  bool archived = false;
  bool pinned = false;
  std::string title{};
  bool busy = false;
  bool live = false;
  std::string model{};
  std::string effort{};
  std::string permission{};
  std::string prompt{};
  std::string project{};
  std::string shortVoice = "off";
  std::int64_t maxID = 0;  // ordering only
};

[[nodiscard]] nlohmann::ordered_json listedSessionJSON(const ListedSession& s);

// Every conversation: stored rows, undelivered queued messages and empty web conversations,
// pinned first, then newest activity, then highest row id. Empty without a database or on a
// failed query.
[[nodiscard]] std::vector<ListedSession> listWebUISessions();

// The list's query; created and activity are the meta columns' expressions ("''" for a column
// the schema lacks).
[[nodiscard]] std::string sessionListSQL(const std::string& created, const std::string& activity);

// session_meta setters; "history database unavailable" without a database.
[[nodiscard]] Status setSessionTitle(std::string_view key, std::string_view title);
[[nodiscard]] Status setSessionPinned(std::string_view key, bool pinned);
[[nodiscard]] Status setSessionArchived(std::string_view key, bool archived);
// Stops what runs for the conversation, clears its queue, moves its rows to the archive with
// the reason "session" and removes its meta row.
[[nodiscard]] Status deleteSession(std::string_view key);

// The stored title of a rename: trimmed and cut to 80 characters.
[[nodiscard]] std::string renameTitle(std::string_view title);
// Whether the key can name a new web conversation: "webui:" and more, at most 256 bytes, no
// control characters.
[[nodiscard]] bool validNewWebUIKey(std::string_view key);
// The reply status of a failed action.
[[nodiscard]] int sessionActionStatus(const Error& err);

// /ui/api/sessions: a POST performs one action (same-origin JSON), then any method gets the list.
void uiHandleSessions(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto

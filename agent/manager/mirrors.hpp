// What a managed agent's conversations leave at the manager: compaction summaries and over-long
// channel answers; and the manager's view of one conversation's preferences (/session-prefs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// Tells the manager that a chat compacted its history: POST /api/agent/compact-session. Fails on an
// empty key or summary, a failed call ("http: ...") or a status other than 200.
[[nodiscard]] Status mirrorCompactToManager(const std::string& key, const std::string& summary,
                                            std::int64_t compacted, std::int64_t keptRecent);

// Answers of this many bytes or more are archived at the manager.
inline constexpr size_t kLongMessageBytes = 2500;
// Hands an answer of kLongMessageBytes or more to the manager's long-message archive and returns
// the link it answers; "" in standalone mode, for a shorter text and on any failure (logged), so
// the caller sends its reply without a link.
[[nodiscard]] std::string saveLongMessageToManager(const std::string& text, const std::string& channel,
                                                   const std::string& key);

// POST /session-prefs: reads and changes one conversation's preferences, answering them with the
// effective values, the defaults, the model's levels and window, the engine label and the models.
void handleSessionPrefs(http::ResponseWriter& w, http::Request& r);

// The model ids of the configured OpenAI-compatible (or Plimbo) connection's catalog, sorted; empty
// for the other providers.
[[nodiscard]] std::vector<std::string> catalogModelIDs();

}  // namespace kelto

// What each conversation needs from the user (a waiting question, an unread answer), the read
// receipts behind it, and the saved presentation of the conversation list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

struct SessionAttention {
  std::int64_t messageID = 0;  // newest visible answer
  std::int64_t readID = 0;     // the stored read mark; 0 without any answer
  bool unread = false;
  bool waiting = false;
};

[[nodiscard]] nlohmann::ordered_json sessionAttentionJSON(const SessionAttention& a);

struct VisibleAnswer {
  std::string text{};
  bool visible = false;
};

// An answer counts when its flattened text, trimmed, or its image is something to see.
[[nodiscard]] VisibleAnswer visibleAttentionMessage(std::string_view content, std::string_view imagePath);

// One record per distinct key; conversations without answers keep a zero record.
[[nodiscard]] Result<std::map<std::string, SessionAttention>> sessionAttentionStates(
    const Context& ctx, const std::vector<std::string>& keys);

// Raises the conversation's read mark to messageID (never lowers it); errNoRows unless the row is
// an answer of that conversation that the attention view counts.
[[nodiscard]] Status markSessionMessageRead(const Context& ctx, const std::string& sessionKey,
                                            std::int64_t messageID);

struct SidebarView {
  std::string grouping = "project";
  std::string sort = "updated";
  std::string direction = "desc";
  bool operator==(const SidebarView&) const = default;
};

[[nodiscard]] nlohmann::ordered_json sidebarViewJSON(const SidebarView& v);
// A view with exactly the three keys, each an allowed value; strict refuses any other key.
[[nodiscard]] Result<SidebarView> parseSidebarView(std::string_view text, bool strict);
// The stored view; the default when nothing valid is stored.
[[nodiscard]] SidebarView uiSidebarView();

// GET /ui/api/session-attention?session=...&session=...
void uiHandleSessionAttention(http::ResponseWriter& w, http::Request& r);
// POST /ui/api/session-read {"session_key", "message_id"} (same-origin JSON).
void uiHandleSessionRead(http::ResponseWriter& w, http::Request& r);
// GET or POST (same-origin JSON) /ui/api/sidebar-view.
void uiHandleSidebarView(http::ResponseWriter& w, http::Request& r);

void registerAttentionWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto

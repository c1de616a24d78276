// What the schedule, cycle and goal code shares.
#include "work/view_rules.hpp"

#include "base/text.hpp"
#include "core/database.hpp"
#include "projects/session_templates.hpp"
#include "session/template_policy.hpp"

namespace kelto {

bool templateRestricted(Database* db, std::string_view session) {
  auto policy = getTemplatePolicy(db, session);
  return !policy || policy->locks.systemPrompt || sessionTemplateUseOnly(session);
}

bool templateRestricted(std::string_view session) {
  auto db = agentDB();
  return templateRestricted(db.get(), session);
}

void plainMethodNotAllowed(http::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(405);
  (void)w.write("Method not allowed\n");  // the client may be gone; nothing left to do
}

std::string ellipsizeRunes(std::string_view s, std::size_t n) {
  if (runeCount(s) <= n) return std::string(s);
  return truncateRunes(s, n) + "…";
}

}  // namespace kelto

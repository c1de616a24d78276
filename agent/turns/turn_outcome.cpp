#include "turns/turn_outcome.hpp"

#include "base/log.hpp"
#include "core/store.hpp"

namespace kelto {

std::string unfinishedTurnNotice(const std::string& text, const TurnEvidence& evidence) {
  // Tool calls are not run by turns yet, so only the no-tools form can arise.
  (void)evidence;
  return text + "\n\nTask incomplete and unverified. No execution tools ran in this turn.";
}

std::string persistTurnOutcome(const Context& ctx, const std::string& session, const std::string& text) {
  if (auto id = insertMessageWithImage(ctx, session, "assistant", text, ""); !id) {
    KLOG("[chat] {}: could not save the turn's outcome: {}", session, id.error().text());
    return text + "\n\nConversation could not be saved; this response may be missing after a reload.";
  }
  return text;
}

}  // namespace kelto

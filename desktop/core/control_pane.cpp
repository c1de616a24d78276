/*
 * Decides which tab may come forward or stand for a conversation and words notices naming a tab's
 * owner, keeping no state of its own.
 */
#include "desktop/core/control_pane.hpp"

namespace keltomac {

bool mayShow(const std::optional<std::string>& viewed, const std::optional<TabOwner>& tabOwner,
             bool tabIsCurrent, const std::optional<std::optional<TabOwner>>& current) {
  // With both known, this match alone decides, even if the tab is already current or nothing is
  // shown.
  if (viewed && tabOwner) return tabOwner->key == *viewed;
  // An empty inner optional is a shown tab without an owner, which gives way to any tab.
  if (!current || tabIsCurrent || !*current) return true;
  return tabOwner && tabOwner->key == (*current)->key;
}

std::string browsingNote(const std::optional<TabOwner>& owner, const std::string& tabID) {
  return "● " + (owner ? owner->displayName() : std::string("another conversation")) +
         " is browsing in tab [" + tabID + "]";
}

std::string lookNote(const std::optional<TabOwner>& owner, const std::string& tabID) {
  return "● " + (owner ? owner->displayName() : std::string("The agent")) + " asks you to look at tab [" +
         tabID + "]";
}

std::optional<std::string> conversationTab(const std::vector<TouchedTab>& tabs, const std::string& key) {
  const TouchedTab* pick = nullptr;
  for (const auto& t : tabs) {
    if (!t.owner || t.owner->key != key) continue;
    if (pick == nullptr || t.lastTouched > pick->lastTouched) pick = &t;
  }
  if (pick == nullptr) return std::nullopt;
  return pick->id;
}

}  // namespace keltomac

// The operations that change which agents the app knows and which one is active.
#include "base/text.hpp"
#include "desktop/app/app_delegate.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

void AppDelegate::connectRemote(const std::string& address, std::optional<std::string> label) {
  if (label) label = std::string(kelto::trimSpace(*label));
  AgentEntry entry = AgentEntry::normalize(address, label);
  auto parts = parseURL(entry.url);
  if (!parts || parts->host.empty()) return;  // nothing to reach: dropped without a word
  auto list = Settings::agents();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].url == entry.url) {
      switchAgent(static_cast<int>(i));
      return;
    }
  }
  list.push_back(entry);
  Settings::setAgents(list);
  switchAgent(static_cast<int>(list.size()) - 1);
}

}  // namespace keltomac

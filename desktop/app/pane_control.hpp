// The control API's view of a window's browser pane and its tabs: the routes and actions of
// desktop/core drive the pane's model and WebKit through these.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "desktop/app/browser_pane.hpp"
#include "desktop/core/control_pane.hpp"

namespace keltomac {

// Gives the keyboard back to where the user had it when an agent action ends, unless the user
// clicked into the page meanwhile.
class KeyboardKeeper {
 public:
  KeyboardKeeper(GtkWidget* view, std::function<SystemTime()> lastUserClick);
  ~KeyboardKeeper();
  KeyboardKeeper(const KeyboardKeeper&) = delete;
  KeyboardKeeper& operator=(const KeyboardKeeper&) = delete;
  bool restore();

 private:
  GWeakRef root_, previous_, view_;
  std::function<SystemTime()> lastUserClick_;
  SystemTime startedAt_;
};

class PaneControl : public ControlPane {
 public:
  explicit PaneControl(BrowserPane& pane);
  ~PaneControl() override;

  ControlTab* tab(const std::string& id) override;
  ControlTab& createTab(const std::optional<TabOwner>& owner) override;
  void closeTab(const std::string& id) override { pane_.closeTab(id); }
  nlohmann::json sessionSummaries(const std::optional<std::string>& key) override {
    return pane_.model().sessionSummaries(key);
  }
  std::optional<std::string> closedByLimitNote(const std::string& id) override {
    return pane_.model().closedByLimitNote(id);
  }
  std::optional<std::string> viewedConversation() const override { return pane_.viewedConversation(); }
  int agentTabCount() const override { return pane_.model().agentTabCount(); }
  void agentTouched(ControlTab& tab, bool explicitly) override;
  Presentation present(ControlTab& tab) override;
  void cursorApproach(ControlTab& tab, const nlohmann::json& target, bool typing, std::function<void()> then) override;
  bool appActive() const override;

 private:
  class Tab;
  BrowserPane& pane_;
  std::map<std::string, std::unique_ptr<Tab>> tabs_;
  std::shared_ptr<PaneControl*> alive_;
};

}  // namespace keltomac

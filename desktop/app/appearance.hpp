// The app's one appearance (GTK's dark preference, the settings portal for Automatic) and the
// bridge that keeps one agent page in it.
#pragma once

#include <gio/gio.h>
#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/core/appearance.hpp"

namespace keltomac {

class AppAppearance {
 public:
  // Made on first use, after GTK has a display; the stored mode is applied at once.
  static AppAppearance& shared();

  const AppearanceState& state() const { return choice_->state(); }
  AppearanceMode selected() const { return choice_->selected(); }
  void choose(AppearanceMode mode) { choice_->choose(mode); }
  // Observers run on the main thread, within the change that caused them.
  unsigned long subscribe(AppearanceChoice::Observer fn);
  void unsubscribe(unsigned long token) { choice_->unsubscribe(token); }

 private:
  AppAppearance();
  bool systemDark() const;
  void watchSystem();

  std::unique_ptr<AppearanceChoice> choice_;
  bool portalDark_ = false;
  GDBusConnection* bus_ = nullptr;
};

class AgentAppearanceBridge {
 public:
  AgentAppearanceBridge(WebKitWebView* view, AppAppearance& appearance);
  ~AgentAppearanceBridge();
  AgentAppearanceBridge(const AgentAppearanceBridge&) = delete;
  AgentAppearanceBridge& operator=(const AgentAppearanceBridge&) = delete;

  const std::optional<std::string>& agentURL() const { return agentURL_; }
  // The address of the agent web UI the view shows; the script for the next document follows it.
  void setAgentURL(std::optional<std::string> url);
  // The script re-installed and run in the page now, when the page is the agent's own.
  void refresh();

 private:
  void replaceScript();
  void received(JSCValue* value);

  GWeakRef view_;
  AppAppearance& appearance_;
  std::optional<std::string> agentURL_;
  WebKitUserScript* script_ = nullptr;
  unsigned long subscription_ = 0;
  gulong handler_ = 0;
  std::shared_ptr<AgentAppearanceBridge*> alive_;
};

}  // namespace keltomac

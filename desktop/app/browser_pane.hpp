// The browser pane beside an agent page: its tab's web view under the agent cursor, the
// certificate prompts of its tabs.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/app/agent_cursor.hpp"
#include "desktop/app/browser_tab.hpp"
#include "desktop/core/site_certs/certificate_prompts.hpp"
#include "desktop/core/site_certs/certificate_store.hpp"

namespace keltomac {

class BrowserPane {
 public:
  BrowserPane(BrowserCertificateStore& certificates, std::string downloadDirectory);
  ~BrowserPane();
  BrowserPane(const BrowserPane&) = delete;
  BrowserPane& operator=(const BrowserPane&) = delete;

  GtkWidget* widget() const { return root_; }
  BrowserCertificateStore& certificates() const { return certificates_; }
  const std::shared_ptr<BrowserCertificatePrompts>& certificatePrompts() const { return certificatePrompts_; }
  const std::optional<std::string>& viewedConversation() const { return viewed_; }
  void showConversation(const std::string& key) { viewed_ = key; }
  // An address the user (or the agent page on the user's behalf) opens in the pane.
  void openUserTab(const std::string& url);
  void shutdown();

  AgentCursorView& cursor() { return cursor_; }
  BrowserTab& currentTab() { return *tab_; }
  GtkWindow* window() const;

 private:
  BrowserCertificateStore& certificates_;
  std::string downloadDirectory_;
  std::shared_ptr<BrowserCertificatePrompts> certificatePrompts_ = BrowserCertificatePrompts::make();
  std::optional<std::string> viewed_;
  GtkWidget* root_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  AgentCursorView cursor_;
  std::shared_ptr<BrowserTab> tab_;
  bool shut_ = false;
};

}  // namespace keltomac

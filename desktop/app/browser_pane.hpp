// The browser pane beside an agent page: a control row (history, reload, address field, tab
// menu grouped by conversation, new and close tab, zoom, downloads), the find bar, the tabs' web
// views stacked under the agent cursor, and a status line. The model is core/browser/pane_model.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/agent_cursor.hpp"
#include "desktop/app/browser_tab.hpp"
#include "desktop/app/find_bar.hpp"
#include "desktop/core/browser/pane_model.hpp"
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
  const std::optional<std::string>& viewedConversation() const { return model_.viewedConversation(); }
  void showConversation(const std::string& key) { model_.showConversation(key); }
  // An address the user (or the agent page on the user's behalf) opens in a new tab.
  void openUserTab(const std::string& url);
  void closeTab(const std::string& id) { model_.closeTab(id); }
  // Nothing without a current tab.
  void closeCurrentTab();
  // The address field takes the keyboard, its whole text selected.
  void focusAddress();
  // Whether a window's focus widget lies inside the pane.
  bool holds(GtkWidget* focus) const;
  FindBar& findBar() { return *findBar_; }
  void zoom(int step);
  // Back to Fit for every tab.
  void resetZoom();
  void applyZoomToAll();
  void selectZoomItem();
  void refreshChrome();
  void shutdown();

  PaneModel& model() { return model_; }
  const std::vector<TabMenuItem>& menuRows() const { return menuRows_; }
  BrowserTab* browserTab(const std::string& id) const;
  BrowserTab* currentTab() const;
  AgentCursorView& cursor() { return cursor_; }
  GtkWindow* window() const;
  double containerWidth() const;
  double effectiveZoom() const;
  // Where each control's centre lies in the window's X coordinates (for the GUI tests).
  nlohmann::json controlPositions() const;
  // The window's agent is on another computer: its tabs keep this computer's pages closed.
  std::function<bool()> remoteAgent;

 private:
  void build();
  GtkWidget* button(const char* icon, const char* label, const char* tooltip, void (*onClick)(GtkButton*, gpointer));
  void pickTab();
  void pickZoom();
  void showDownloads();
  static gboolean everyRefresh(gpointer self);
  static gboolean everyLimitCheck(gpointer self);

  BrowserCertificateStore& certificates_;
  std::string downloadDirectory_;
  std::shared_ptr<BrowserCertificatePrompts> certificatePrompts_ = BrowserCertificatePrompts::make();
  PaneModel model_;
  std::map<std::string, std::shared_ptr<BrowserTab>> views_;
  std::vector<TabMenuItem> menuRows_;
  std::vector<std::string> menuTabs_;  // per menu item: its tab id, "" for headers and separators

  std::map<std::string, GtkWidget*> controls_;
  GtkWidget* root_ = nullptr;
  GtkWidget* urlField_ = nullptr;
  GtkWidget* tabBar_ = nullptr;
  GtkStringList* tabItems_ = nullptr;
  GtkWidget* zoomPopup_ = nullptr;
  GtkWidget* stack_ = nullptr;
  GtkWidget* statusLabel_ = nullptr;
  AgentCursorView cursor_;
  std::unique_ptr<FindBar> findBar_;
  guint titleTimer_ = 0, limitTimer_ = 0;
  unsigned long limitObserver_ = 0;
  bool refreshing_ = false;
  bool shut_ = false;
  std::string shownStatus_, shownZoom_;
  nlohmann::json shownMenu_;
  std::shared_ptr<BrowserPane*> alive_;
};

}  // namespace keltomac

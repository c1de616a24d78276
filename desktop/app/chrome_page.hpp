// The Chrome section of the settings window: the connection's switch, its profiles, the steps to
// add one, the extension folder and the removal, all drawn from the shared ChromeConnection.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/core/chrome_connection.hpp"

namespace keltomac {

class ChromeSettingsPage {
 public:
  explicit ChromeSettingsPage(ChromeConnection& model);
  ~ChromeSettingsPage();
  ChromeSettingsPage(const ChromeSettingsPage&) = delete;
  ChromeSettingsPage& operator=(const ChromeSettingsPage&) = delete;

  GtkWidget* widget() const { return root_; }
  // The page came on screen: a fresh status, then one every 3 s until it goes.
  void shown();
  void hidden();
  const std::map<std::string, GtkWidget*>& controls() const { return controls_; }

 private:
  void build();
  void redraw();
  void confirmRemoval();
  GtkWindow* window() const;

  ChromeConnection& model_;
  GtkWidget* root_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  GtkWidget* toggle_ = nullptr;
  GtkWidget* statusLine_ = nullptr;
  GtkWidget* legacy_ = nullptr;
  GtkWidget* conflict_ = nullptr;
  GtkWidget* message_ = nullptr;
  GtkWidget* messageText_ = nullptr;
  GtkWidget* count_ = nullptr;
  GtkWidget* profiles_ = nullptr;
  GtkWidget* showFolder_ = nullptr;
  GtkWidget* copyPath_ = nullptr;
  GtkWidget* remove_ = nullptr;
  std::map<std::string, GtkWidget*> controls_;
  unsigned long subscription_ = 0;
  guint timer_ = 0;
  bool drawing_ = false;
  bool confirming_ = false;
  std::string shownMessage_, shownState_;
  std::shared_ptr<ChromeSettingsPage*> alive_;
};

}  // namespace keltomac

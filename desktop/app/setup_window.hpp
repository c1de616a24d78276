// The first-run setup window: the cloud, an engine and key of the user's own, or an agent
// running elsewhere. It checks the input and hands it to its owner, who writes progress back.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop/core/setup_form.hpp"

namespace keltomac {

class SetupWindowController : public std::enable_shared_from_this<SetupWindowController> {
 public:
  static std::shared_ptr<SetupWindowController> create(GtkApplication* app, bool canCancel);
  ~SetupWindowController();
  SetupWindowController(const SetupWindowController&) = delete;
  SetupWindowController& operator=(const SetupWindowController&) = delete;

  GtkWindow* window() const { return window_; }
  bool canCancel() const { return canCancel_; }
  void show();
  void close();
  void setStatus(const std::string& text);
  void setPrimaryEnabled(bool enabled);
  // The values as entered.
  SetupForm form() const;

  std::function<void(const Engine&)> onInstallLocal;
  std::function<void(const std::string&)> onConnectRemote;
  std::function<void(const std::string&)> onInstallCloud;
  // The window has gone (closed by the user or by the owner).
  std::function<void()> onClosed;

 private:
  SetupWindowController(GtkApplication* app, bool canCancel) : app_(app), canCancel_(canCancel) {}
  void build();
  void go();
  void modeChanged();
  void providerChanged();
  void cancelTap();
  SetupMode mode() const;

  GtkApplication* app_;
  bool canCancel_;
  GtkWindow* window_ = nullptr;
  GtkWidget* modeButtons_[3] = {};
  GtkWidget* cloudNameField_ = nullptr;
  GtkWidget* cloudStack_ = nullptr;
  GtkWidget* nameField_ = nullptr;
  GtkWidget* providerPopup_ = nullptr;
  GtkWidget* baseURLField_ = nullptr;
  GtkWidget* keyField_ = nullptr;
  GtkWidget* modelField_ = nullptr;
  GtkWidget* remoteURLField_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* primary_ = nullptr;
  GtkWidget* localStack_ = nullptr;
  GtkWidget* remoteStack_ = nullptr;
  GtkWidget* baseURLRow_[2] = {};  // the "Server URL" row's label and field
  bool closed_ = false;
};

}  // namespace keltomac

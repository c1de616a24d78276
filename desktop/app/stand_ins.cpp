// Stand-ins that log what later work will do.
#include "desktop/app/stand_ins.hpp"

#include "desktop/app/cert_prompt.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/core/app_log.hpp"

namespace keltomac {

BrowserPane::BrowserPane(BrowserCertificateStore& certificates) : certificates_(certificates) {
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(box_, 420, -1);
  GtkWidget* label = gtk_label_new("The built-in browser is not available in this build yet.");
  gtk_widget_set_vexpand(label, TRUE);
  gtk_box_append(GTK_BOX(box_), label);
  auto prompts = certificatePromptWindow(box_);
  certificatePrompts_->window = [prompts] { return prompts; };
}

void BrowserPane::openUserTab(const std::string& url) { logLine("[tabs] open user tab " + url); }

void BrowserBridge::start() {
  if (running_) return;
  running_ = true;
  restartLoop();
}

void BrowserBridge::stop() {
  running_ = false;
  ++generation_;
}

void BrowserBridge::restartLoop() {
  ++generation_;
  lastPollCompleted = std::chrono::system_clock::now();
}

void BrowserBridge::setConnected(bool connected, const std::string& problem) {
  if (connected == connected_) return;
  connected_ = connected;
  logLine(connected ? "[bridge] connected to " + agentBase_ + " as " + clientID_
                    : "[bridge] not connected: " + problem);
  if (onState) onState(connected);
}

AppAppearance& AppAppearance::shared() {
  static AppAppearance* a = new AppAppearance();  // lives as long as the process
  return *a;
}

void SettingsWindow::show(GtkWidget* from) { beep(from); }

}  // namespace keltomac

// The pane's widgets: a GtkOverlay over the tab's web view with the cursor on top.
#include "desktop/app/browser_pane.hpp"

#include "desktop/app/cert_prompt.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/browser/pane_model.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

BrowserPane::BrowserPane(BrowserCertificateStore& certificates, std::string downloadDirectory)
    : certificates_(certificates), downloadDirectory_(std::move(downloadDirectory)) {
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref_sink(root_);
  gtk_widget_set_size_request(root_, 420, -1);
  overlay_ = gtk_overlay_new();
  gtk_widget_set_vexpand(overlay_, TRUE);
  gtk_widget_set_hexpand(overlay_, TRUE);
  gtk_box_append(GTK_BOX(root_), overlay_);
  auto prompts = certificatePromptWindow(root_);
  certificatePrompts_->window = [prompts] { return prompts; };

  tab_ = BrowserTab::create(newTabID(), certificates_, downloadDirectory_);
  std::weak_ptr<BrowserCertificatePrompts> queue = certificatePrompts_;
  tab_->state().presentCertificate = [queue](std::shared_ptr<BrowserCertificateRequest> r) {
    if (auto q = queue.lock()) {
      q->enqueue(r);
    } else {
      r->finish(CertificateDecision::kCancel);
    }
  };
  tab_->window = [this] { return window(); };
  gtk_overlay_set_child(GTK_OVERLAY(overlay_), tab_->widget());
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cursor_.widget());
}

BrowserPane::~BrowserPane() {
  shutdown();
  g_object_unref(root_);
}

GtkWindow* BrowserPane::window() const {
  GtkRoot* root = gtk_widget_get_root(root_);
  return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

void BrowserPane::openUserTab(const std::string& url) {
  if (shut_) return;
  logLine("[tabs] open user tab " + Settings::graphemePrefix(url, 80));
  tab_->state().lastTouched = mainLoopClock().now();
  tab_->state().userNavigate(url);
}

void BrowserPane::shutdown() {
  if (shut_) return;
  shut_ = true;
  tab_->close();
}

}  // namespace keltomac

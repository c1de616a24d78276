// GTK 4.8 has no sheets: the alert is a modal GtkMessageDialog transient for the pane's window,
// with no default response, so Return chooses nothing and Escape (the dialog's close key) is a
// refusal like "Cancel".
#include "desktop/app/cert_prompt.hpp"

#include "desktop/app/presenter.hpp"

namespace keltomac {
namespace {

struct ShownCertDialog : ShownCertificateAlert {
  explicit ShownCertDialog(GtkWidget* dialog, std::function<void(int)> fn) : respond(std::move(fn)) {
    g_weak_ref_init(&ref, dialog);
  }
  ~ShownCertDialog() override { g_weak_ref_clear(&ref); }

  void close() override {
    if (ended) return;
    ended = true;
    respond = nullptr;
    if (auto* d = static_cast<GtkWidget*>(g_weak_ref_get(&ref))) {
      gtk_window_destroy(GTK_WINDOW(d));
      g_object_unref(d);
    }
  }
  // The dialog's one answer; later ones and those after close() are dropped.
  void answer(GtkWidget* dialog, int response) {
    if (ended) return;
    ended = true;
    auto fn = std::move(respond);
    respond = nullptr;
    if (dialog != nullptr) gtk_window_destroy(GTK_WINDOW(dialog));
    if (fn) fn(response);
  }

  GWeakRef ref;
  std::function<void(int)> respond;
  bool ended = false;
};

using ShownPtr = std::shared_ptr<ShownCertDialog>;

gboolean swallowReturn(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer) {
  return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter ? TRUE : FALSE;
}

class PanePromptWindow : public CertificatePromptWindow {
 public:
  explicit PanePromptWindow(GtkWidget* widget) { g_weak_ref_init(&widget_, widget); }
  ~PanePromptWindow() override { g_weak_ref_clear(&widget_); }

  std::shared_ptr<ShownCertificateAlert> show(const CertificateAlert& alert, std::function<void(int)> respond) override {
    GtkWindow* parent = parentWindow();
    if (parent == nullptr) return nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", alert.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.info.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
    GtkWidget* detail = gtk_label_new(alert.detail.c_str());
    gtk_label_set_wrap(GTK_LABEL(detail), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(detail), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_selectable(GTK_LABEL(detail), TRUE);
    gtk_label_set_xalign(GTK_LABEL(detail), 0);
    gtk_label_set_max_width_chars(GTK_LABEL(detail), 1);  // the width comes from the request below
    gtk_widget_set_size_request(detail, 430, -1);
    gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), detail);
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), kFirstButtonResponse + static_cast<int>(i));
    }
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(swallowReturn), nullptr);
    gtk_widget_add_controller(dialog, keys);

    auto shown = std::make_shared<ShownCertDialog>(dialog, std::move(respond));
    auto destroyHeld = [](gpointer data, GClosure*) { delete static_cast<ShownPtr*>(data); };
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                            (*static_cast<ShownPtr*>(data))->answer(GTK_WIDGET(d), response);
                          }),
                          new ShownPtr(shown), destroyHeld, static_cast<GConnectFlags>(0));
    // Gone with its window: nobody can answer any more.
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                            (*static_cast<ShownPtr*>(data))->answer(nullptr, GTK_RESPONSE_NONE);
                          }),
                          new ShownPtr(shown), destroyHeld, static_cast<GConnectFlags>(0));
    // The window first, so the dialog ends up above it also without a window manager.
    gtk_window_present(parent);
    gtk_window_present(GTK_WINDOW(dialog));
    // The keyboard starts on "Cancel": a stray Space refuses rather than approves.
    if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kFirstButtonResponse)) {
      gtk_widget_grab_focus(first);
    }
    presentDialogShown(GTK_WINDOW(dialog), alert.title, alert.info, alert.detail, alert.buttons);
    return shown;
  }

 private:
  GtkWindow* parentWindow() {
    auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(&widget_));
    if (widget == nullptr) return nullptr;
    GtkRoot* root = gtk_widget_get_root(widget);
    g_object_unref(widget);
    return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  }

  GWeakRef widget_;
};

}  // namespace

std::shared_ptr<CertificatePromptWindow> certificatePromptWindow(GtkWidget* paneWidget) {
  return std::make_shared<PanePromptWindow>(paneWidget);
}

}  // namespace keltomac

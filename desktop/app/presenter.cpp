// Titles, pages and alerts, each also written to the UI log when the test seam is on.
#include "desktop/app/presenter.hpp"

#include <gdk/x11/gdkx.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace keltomac {
namespace {

void uiLog(nlohmann::json line) {
  const char* path = std::getenv("KELTOMAC_UI_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << line.dump() << "\n";
}

}  // namespace

unsigned long windowXID(GtkWindow* window) {
  if (window == nullptr) return 0;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return 0;
  return gdk_x11_surface_get_xid(surface);
}

void presentTitle(GtkWindow* window, const std::string& title) {
  const char* old = gtk_window_get_title(window);
  if (old != nullptr && title == old) return;
  gtk_window_set_title(window, title.c_str());
  uiLog({{"t", "title"}, {"xid", windowXID(window)}, {"text", title}});
}

void presentPage(GtkWindow* window, WebKitWebView* view, const std::string& title, const std::string& html) {
  webkit_web_view_load_html(view, html.c_str(), nullptr);
  uiLog({{"t", "page"}, {"xid", windowXID(window)}, {"text", title}});
}

void presentLoad(GtkWindow* window, const std::string& uri) {
  uiLog({{"t", "load"}, {"xid", windowXID(window)}, {"text", uri}});
}

void presentAlert(GtkWindow* parent, const std::string& message, const std::string& info) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  if (!info.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", info.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
  uiLog({{"t", "alert"}, {"xid", windowXID(GTK_WINDOW(dialog))}, {"text", message}, {"info", info}});
}

void beep(GtkWidget* widget) {
  gdk_display_beep(widget != nullptr ? gtk_widget_get_display(widget) : gdk_display_get_default());
}

}  // namespace keltomac

// The yardstick for the desktop app's start: a bare WebKitGTK window opening one address.
#include <gtk/gtk.h>
#include <webkit/webkit.h>
#include <glib-unix.h>

namespace {

void activate(GtkApplication* app, gpointer url) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1560, 940);
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), static_cast<const char*>(url));
  gtk_window_present(GTK_WINDOW(window));
}

// Returns G_SOURCE_REMOVE, so the signal source fires once.
gboolean quit(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  GtkApplication* app = gtk_application_new("org.kelto.PlainWebView", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), argv[1]);
  // GLib calls quit from the main loop rather than inside the signal handler, so g_application_run
  // returns normally and its status is passed on.
  g_unix_signal_add(SIGTERM, quit, app);
  // The address is held back: without the open flag, GApplication would reject it as a file
  // argument.
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}

// keltomac: the GtkApplication org.kelto.KeltoMac; a second launch reopens in the first.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <csignal>
#include <memory>

#include "desktop/app/agent_view.hpp"
#include "desktop/app/app_delegate.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/core/local_agent/local_agent.hpp"

namespace {

gboolean quitOnSignal(gpointer app) {
  keltomac::endModals();  // an open alert's own loop would keep the app from ending
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Made first: the agent list asks it which entry is this computer's agent.
  keltomac::LocalAgent::shared().setCookieStore(std::make_shared<keltomac::WebViewCookieStore>());
  GtkApplication* app = gtk_application_new("org.kelto.KeltoMac", G_APPLICATION_DEFAULT_FLAGS);
  auto delegate = std::make_shared<keltomac::AppDelegate>(app);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication*, gpointer d) {
                     static_cast<keltomac::AppDelegate*>(d)->applicationShouldHandleReopen();
                   }),
                   delegate.get());
  g_signal_connect(app, "shutdown", G_CALLBACK(+[](GtkApplication*, gpointer d) {
                     static_cast<keltomac::AppDelegate*>(d)->applicationWillTerminate();
                   }),
                   delegate.get());
  g_unix_signal_add(SIGTERM, quitOnSignal, app);
  g_unix_signal_add(SIGINT, quitOnSignal, app);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  delegate.reset();
  g_object_unref(app);
  return status;
}

// The one presenter of window titles, status pages and alerts. With KELTOMAC_UI_LOG set it also
// appends one JSON line per shown text, which the GUI tests read.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

namespace keltomac {

unsigned long windowXID(GtkWindow* window);
void presentTitle(GtkWindow* window, const std::string& title);
void presentPage(GtkWindow* window, WebKitWebView* view, const std::string& title, const std::string& html);
// A web page the view finished loading (only the UI log sees it).
void presentLoad(GtkWindow* window, const std::string& uri);
// An application-modal alert with one OK button.
void presentAlert(GtkWindow* parent, const std::string& message, const std::string& info);
// The system beep, for a request that cannot be carried out.
void beep(GtkWidget* widget);

}  // namespace keltomac

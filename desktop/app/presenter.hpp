// The one presenter of window titles, status pages and alerts. With KELTOMAC_UI_LOG set it also
// appends one JSON line per shown text, which the GUI tests read.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace keltomac {

unsigned long windowXID(GtkWindow* window);
void presentTitle(GtkWindow* window, const std::string& title);
void presentPage(GtkWindow* window, WebKitWebView* view, const std::string& title, const std::string& html);
// A web page the view finished loading (only the UI log sees it).
void presentLoad(GtkWindow* window, const std::string& uri);
// A load the view starts, with the monotonic clock in milliseconds (only the UI log sees it).
void presentLoading(GtkWindow* window, const std::string& uri);
// An application-modal alert with one OK button.
void presentAlert(GtkWindow* parent, const std::string& message, const std::string& info);
// An application-modal question. done gets the chosen button's response, or cancelResponse when
// the dialog is closed or Escape pressed; Return chooses defaultResponse.
struct DialogButton {
  std::string label;
  int response;
};
void presentQuestion(GtkWindow* parent, const std::string& message, const std::string& info,
                     const std::vector<DialogButton>& buttons, int defaultResponse, int cancelResponse,
                     std::function<void(int)> done);
// A dialog built elsewhere, once it is on screen (only the UI log sees this).
void presentDialogShown(GtkWindow* dialog, const std::string& message, const std::string& info,
                        const std::string& detail, const std::vector<std::string>& buttons);
// The file choosers: saving one file under a proposed name, and opening files (several when
// multiple). done gets the chosen paths, nothing when the user cancels.
void presentSaveChooser(GtkWindow* parent, const std::string& title, const std::string& name,
                        std::function<void(std::optional<std::string>)> done);
void presentOpenChooser(GtkWindow* parent, const std::string& title, bool multiple,
                        std::function<void(std::vector<std::string>)> done);
// The find bar's count text (only the UI log sees it).
void presentFindCount(GtkWindow* window, const std::string& text);
// The update button's text, "" when it is hidden (only the UI log sees it).
void presentUpdateButton(GtkWindow* window, const std::string& text, bool enabled);
// An application-modal alert run in a nested main loop, so no other list change starts while it
// is open. The first button is the default (Return); the answer is the chosen button's index, or
// -1 when the dialog is closed or Escape pressed (or the app quits).
struct ModalAlert {
  std::string message;
  std::string info;
  std::vector<std::string> buttons = {"OK"};
  GtkWidget* accessory = nullptr;  // shown under the texts; the dialog owns it
  GtkWidget* focus = nullptr;      // gets the keyboard first
};
int runModal(GtkWindow* parent, const ModalAlert& alert);
bool modalOpen();
// Ends every running modal alert with -1, before the app quits.
void endModals();
// The setup window's status line (only the UI log sees it).
void presentSetupStatus(GtkWindow* window, const std::string& text);
// A line of a window's own (the pane's status text, its tab menu, the cursor; what a settings
// page shows): only the UI log sees it, with the window's xid added.
void presentPaneLine(GtkWindow* window, nlohmann::json line);
// Where each named widget's centre lies in the window's X coordinates (for the GUI tests).
nlohmann::json widgetCentres(GtkWindow* window, const std::map<std::string, GtkWidget*>& widgets);
// The system beep, for a request that cannot be carried out.
void beep(GtkWidget* widget);
// A status cell of the Manage Agents window (only the UI log sees it).
void presentAgentStatus(const std::string& url, const std::string& text);

}  // namespace keltomac

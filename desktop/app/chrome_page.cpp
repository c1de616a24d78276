// GTK widgets over the connection's published state; every change of it redraws the page, and
// every control is one call on the connection.
#include "desktop/app/chrome_page.hpp"

#include <gio/gio.h>

#include "desktop/app/presenter.hpp"
#include "desktop/app/settings_widgets.hpp"
#include "desktop/core/main_loop.hpp"
#include "desktop/core/settings_pages.hpp"

namespace keltomac {
namespace {

// Builds the Chrome connection page once as a tree of GTK widgets, then keeps it matched to the
// connection model by redrawing. Control runs in a loop: a click or the status timer calls the
// model, the model notifies its subscriber, and redraw() copies the new snapshot into the widgets.
// The switch follows the same path, so a click is a request and not yet a change of state.
// Callbacks that can run after the page is gone hold a weak reference to a shared cell with the
// page's address, while the timer and the subscription hold the raw address and are ended in the
// destructor. Showing the page starts polling and hiding it stops it.
constexpr std::string_view kConnectionGuide = "https://kelto.ai/docs/chrome-connection";

// The number is aligned to the top so it stays beside the first line when the text wraps; the
// text's 3 pixel margin lowers that first line towards the number.
GtkWidget* step(const char* number, const char* text) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  GtkWidget* n = gtk_label_new(number);
  gtk_widget_add_css_class(n, "kelto-step");
  gtk_widget_set_valign(n, GTK_ALIGN_START);
  GtkWidget* t = settingsText(text, {"dim-label"});
  gtk_widget_set_margin_top(t, 3);
  gtk_box_append(GTK_BOX(row), n);
  gtk_box_append(GTK_BOX(row), t);
  return row;
}

// The signal's one data pointer is taken by the page, so the action travels as object data on the
// button. That slot holds a plain function pointer: lambdas passed here can't capture and get the
// page as their argument. Use it once per button, since a second call would replace the action and
// leave two handlers running it.
void onClicked(GtkWidget* button, ChromeSettingsPage* page, void (*fn)(ChromeSettingsPage&)) {
  g_object_set_data(G_OBJECT(button), "kelto-action", reinterpret_cast<gpointer>(fn));
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                     auto act = reinterpret_cast<void (*)(ChromeSettingsPage&)>(g_object_get_data(G_OBJECT(b), "kelto-action"));
                     act(*static_cast<ChromeSettingsPage*>(data));
                   }),
                   page);
}

void openURI(const std::string& uri) {
  // Whether something opened it is the desktop's to know.
  (void)g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

}  // namespace

// build() comes first because redraw() writes into the widgets it creates. The last redraw() shows
// what the model already holds, without waiting for its next change.
ChromeSettingsPage::ChromeSettingsPage(ChromeConnection& model)
    : model_(model), alive_(std::make_shared<ChromeSettingsPage*>(this)) {
  build();
  subscription_ = model_.subscribe([this] { redraw(); });
  redraw();
}

ChromeSettingsPage::~ChromeSettingsPage() {
  *alive_ = nullptr;
  // The timer's callback holds the bare page pointer, so it has to be gone before the page is.
  hidden();
  // Unsubscribing comes before the widgets are released, as the subscribed callback redraws into
  // them.
  model_.unsubscribe(subscription_);
  g_object_unref(root_);
}

// Null while the page is not placed in a window; redraw() then reports no pane lines.
GtkWindow* ChromeSettingsPage::window() const {
  GtkRoot* r = gtk_widget_get_root(root_);
  return r != nullptr && GTK_IS_WINDOW(r) ? GTK_WINDOW(r) : nullptr;
}

void ChromeSettingsPage::build() {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  for (auto* set : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom, gtk_widget_set_margin_start,
                    gtk_widget_set_margin_end}) {
    set(column, 28);
  }

  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_hexpand(titles, TRUE);
  gtk_box_append(GTK_BOX(titles), settingsText("Chrome connection", {"title-1"}));
  gtk_box_append(GTK_BOX(titles), settingsText("Use your browser with your local Kelto agent.", {"dim-label"}));
  spinner_ = gtk_spinner_new();
  gtk_box_append(GTK_BOX(header), titles);
  gtk_box_append(GTK_BOX(header), spinner_);
  gtk_box_append(GTK_BOX(column), header);

  // Access card: the switch moves only when a new snapshot says so.
  GtkWidget* access = settingsCard();
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  toggle_ = gtk_switch_new();
  gtk_widget_set_valign(toggle_, GTK_ALIGN_START);
  gtk_accessible_update_property(GTK_ACCESSIBLE(toggle_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Allow Chrome access", -1);
  // GTK has already moved the knob when this runs. Returning TRUE keeps its default handler from
  // changing the underlying state as well. Example: the switch is off and the user clicks it;
  // "enable" goes to the model, the state stays off, and the queued redraw sets the knob to
  // whatever the snapshot says by then, which also puts it back if nothing changed.
  g_signal_connect(toggle_, "state-set", G_CALLBACK(+[](GtkSwitch*, gboolean on, gpointer data) -> gboolean {
                     auto* page = static_cast<ChromeSettingsPage*>(data);
                     // redraw() moving the switch emits this signal too. Without this check,
                     // showing a snapshot would send a command back to the model; FALSE lets GTK's
                     // own handler finish the move.
                     if (page->drawing_) return FALSE;
                     page->model_.perform(on ? "enable" : "disable");
                     // Back to what the snapshot says, once this signal is over.
                     std::weak_ptr<ChromeSettingsPage*> alive = page->alive_;
                     // The page may be destroyed before the queued call runs. The lock then fails,
                     // or finds the null the destructor wrote, and nothing is redrawn.
                     runOnMainLoop([alive] {
                       if (auto a = alive.lock(); a && *a) (*a)->redraw();
                     });
                     return TRUE;
                   }),
                   this);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_box_append(GTK_BOX(texts), settingsText("Allow Chrome access", {"heading"}));
  statusLine_ = settingsText("");
  gtk_box_append(GTK_BOX(texts), statusLine_);
  gtk_box_append(GTK_BOX(row), toggle_);
  gtk_box_append(GTK_BOX(row), texts);
  gtk_box_append(GTK_BOX(access), row);
  gtk_box_append(GTK_BOX(access), settingsText("Kelto can read pages and perform actions in profiles you approve in the "
                                        "extension. Turning this off blocks new requests; an action already sent may "
                                        "finish.",
                                        {"dim-label"}));
  // Both notes are always built, and redraw() decides which are visible.
  legacy_ = settingsIconRow("view-refresh-symbolic", settingsText("An earlier connection was found. Enabling this moves it into "
                                                    "Kelto while keeping its project restrictions.",
                                                    {"accent"}));
  conflict_ = settingsText("A different Kelto-Chrome entry is configured. Review it in the agent’s tool settings; it has not "
                    "been changed.",
                    {"warning"});
  gtk_box_append(GTK_BOX(access), legacy_);
  gtk_box_append(GTK_BOX(access), conflict_);
  gtk_box_append(GTK_BOX(column), access);

  // Two handles to one row: redraw() hides or shows the whole row through message_ and changes its
  // words through messageText_.
  messageText_ = settingsText("", {"dim-label"});
  message_ = settingsIconRow("dialog-information-symbolic", messageText_);
  gtk_box_append(GTK_BOX(column), message_);

  GtkWidget* profilesCard = settingsCard();
  GtkWidget* heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* h = settingsText("Connected profiles", {"heading"});
  gtk_widget_set_hexpand(h, TRUE);
  count_ = settingsText("0", {"dim-label"});
  gtk_box_append(GTK_BOX(heading), h);
  gtk_box_append(GTK_BOX(heading), count_);
  profiles_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_append(GTK_BOX(profilesCard), heading);
  gtk_box_append(GTK_BOX(profilesCard), profiles_);
  gtk_box_append(GTK_BOX(column), profilesCard);

  GtkWidget* add = settingsCard();
  gtk_box_append(GTK_BOX(add), settingsText("Add a Chrome profile", {"heading"}));
  gtk_box_append(GTK_BOX(add), step("1", "Enable the connection above."));
  gtk_box_append(GTK_BOX(add), step("2", "Open Chrome extensions. Turn on Developer mode and choose Load unpacked."));
  gtk_box_append(GTK_BOX(add), step("3", "Select the extension folder, then name and approve the profile in Chrome."));
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* open = gtk_button_new_with_label("Open Chrome");
  gtk_widget_add_css_class(open, "suggested-action");
  showFolder_ = gtk_button_new_with_label("Show folder");
  copyPath_ = gtk_button_new_with_label("Copy path");
  for (GtkWidget* b : {open, showFolder_, copyPath_}) gtk_box_append(GTK_BOX(buttons), b);
  onClicked(open, this, [](ChromeSettingsPage&) { ChromeIntegration::openChrome(); });
  onClicked(showFolder_, this, [](ChromeSettingsPage& p) {
    // No file manager here selects a file: the folder opens.
    if (!p.model_.snapshot().installed) return;
    // Going through GFile escapes the path for use in a URI, so a space becomes %20. The string
    // and the file object are both owned here and released below.
    GFile* f = g_file_new_for_path(p.model_.snapshot().extensionPath.c_str());
    char* uri = g_file_get_uri(f);
    openURI(uri);
    g_free(uri);
    g_object_unref(f);
  });
  onClicked(copyPath_, this, [](ChromeSettingsPage& p) { p.model_.copyFolder(); });
  gtk_box_append(GTK_BOX(add), buttons);
  gtk_box_append(GTK_BOX(add), settingsText("Already installed? After a Kelto update, press Reload on the extension in each "
                                     "profile. Names and settings stay saved.",
                                     {"caption", "dim-label"}));
  gtk_box_append(GTK_BOX(column), add);

  GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* guide = gtk_button_new_with_label("Connection guide");
  gtk_widget_add_css_class(guide, "flat");
  gtk_widget_set_hexpand(guide, TRUE);
  gtk_widget_set_halign(guide, GTK_ALIGN_START);
  // The copy into a string gives the launcher the terminated text it needs, which a string_view
  // does not promise.
  onClicked(guide, this, [](ChromeSettingsPage&) { openURI(std::string(kConnectionGuide)); });
  remove_ = gtk_button_new_with_label("Remove connection…");
  gtk_widget_add_css_class(remove_, "flat");
  gtk_widget_add_css_class(remove_, "dim-label");
  onClicked(remove_, this, [](ChromeSettingsPage& p) { p.confirmRemoval(); });
  gtk_box_append(GTK_BOX(footer), guide);
  gtk_box_append(GTK_BOX(footer), remove_);
  gtk_box_append(GTK_BOX(column), footer);
  gtk_box_append(GTK_BOX(column), settingsText("The browser connection stays on this Mac. Page content read by the agent can "
                                        "be sent to the model provider configured in Kelto.",
                                        {"caption", "dim-label"}));

  root_ = gtk_scrolled_window_new();
  // A new widget's reference is floating. Sinking it makes the page an owner, so root_ stays valid
  // when a container drops it, until the destructor gives the reference back.
  g_object_ref_sink(root_);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(root_), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(root_), column);
  // The names repeat the texts set above, so a changed label has to be changed here too. The
  // pointers are borrowed from the tree under root_.
  controls_ = {{"Allow Chrome access", toggle_}, {"Copy path", copyPath_}, {"Remove connection…", remove_}};
}

// Rewrites the whole page from the model's current values, so it can run any number of times and
// needs no knowledge of what changed. chromePage() works out the texts and flags; this method
// applies them.
void ChromeSettingsPage::redraw() {
  auto page = chromePage(model_.snapshot(), model_.busy(), model_.checking());
  drawing_ = true;
  // Knob and underlying state are set separately because a user's click leaves them apart.
  // drawing_ must cover both calls, as either can emit "state-set".
  gtk_switch_set_active(GTK_SWITCH(toggle_), page.switchOn);
  gtk_switch_set_state(GTK_SWITCH(toggle_), page.switchOn);
  drawing_ = false;
  gtk_widget_set_sensitive(toggle_, page.switchUsable);
  if (page.spinning) {
    gtk_spinner_start(GTK_SPINNER(spinner_));
  } else {
    gtk_spinner_stop(GTK_SPINNER(spinner_));
  }
  gtk_widget_set_visible(spinner_, page.spinning);
  gtk_label_set_text(GTK_LABEL(statusLine_), page.statusLine.c_str());
  // Both classes are removed first, or a line that went from on to off would carry the two
  // together.
  gtk_widget_remove_css_class(statusLine_, "success");
  gtk_widget_remove_css_class(statusLine_, "dim-label");
  gtk_widget_add_css_class(statusLine_, page.switchOn ? "success" : "dim-label");
  gtk_widget_set_visible(legacy_, page.legacyNote);
  gtk_widget_set_visible(conflict_, page.conflictNote);
  const auto& message = model_.message();
  gtk_widget_set_visible(message_, message.has_value());
  gtk_label_set_text(GTK_LABEL(messageText_), message.value_or("").c_str());
  gtk_label_set_text(GTK_LABEL(count_), page.profilesCount.c_str());

  while (GtkWidget* child = gtk_widget_get_first_child(profiles_)) gtk_box_remove(GTK_BOX(profiles_), child);
  // The list was just emptied, so rows are built afresh in snapshot order and do not pile up
  // across redraws.
  for (const auto& p : model_.snapshot().profiles) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_append(GTK_BOX(row), gtk_image_new_from_icon_name("avatar-default-symbolic"));
    GtkWidget* name = settingsText(p.name);
    gtk_widget_set_hexpand(name, TRUE);
    gtk_box_append(GTK_BOX(row), name);
    gtk_box_append(GTK_BOX(row), settingsText(p.busy ? "Working" : "Connected", {p.busy ? "warning" : "success"}));
    gtk_box_append(GTK_BOX(profiles_), row);
  }
  if (model_.snapshot().profiles.empty()) {
    GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_box_append(GTK_BOX(lines), settingsText(page.emptyTitle));
    gtk_box_append(GTK_BOX(lines), settingsText("Open Chrome and connect the extension in each profile you want to use.",
                                         {"dim-label"}));
    gtk_box_append(GTK_BOX(profiles_), settingsIconRow("system-users-symbolic", lines));
  }
  if (page.scopeNote) gtk_box_append(GTK_BOX(profiles_), settingsText(*page.scopeNote, {"dim-label"}));
  gtk_widget_set_sensitive(showFolder_, page.folderUsable);
  gtk_widget_set_sensitive(copyPath_, page.folderUsable);
  gtk_widget_set_sensitive(remove_, page.removeUsable);

  // Lines go out only for a difference from the last one reported. If the count goes from "1" to
  // "2", the state text differs and one line follows; the next poll with the same values sends
  // none. The remembered texts change only inside this block, so a change made while the page is
  // in no window is reported by the first redraw in one.
  if (GtkWindow* w = window()) {
    // A message that disappears counts as a change and is reported with empty text.
    if (message.value_or("") != shownMessage_) {
      presentPaneLine(w, {{"t", "settings"}, {"section", "Chrome"}, {"kind", "message"}, {"text", message.value_or("")}});
    }
    std::string state = page.statusLine + " · " + page.profilesCount + " profile(s)";
    if (state != shownState_) {
      presentPaneLine(w, {{"t", "settings"}, {"section", "Chrome"}, {"kind", "state"}, {"text", state},
                          {"usable", page.switchUsable}});
    }
    shownMessage_ = message.value_or("");
    shownState_ = state;
  }
}

void ChromeSettingsPage::shown() {
  // Forgetting the reported texts comes before the status request and the redraw, so each showing
  // reports its state again even if nothing changed. The state text is never empty, as it contains
  // the separator; an absent message equals the cleared text and sends no line.
  shownMessage_.clear();
  shownState_.clear();
  model_.perform("status");
  redraw();
  // A second shown() without hidden() in between keeps the running timer, so there is never more
  // than one poll.
  if (timer_ == 0) {
    timer_ = g_timeout_add_seconds(3, [](gpointer data) -> gboolean {
      static_cast<ChromeSettingsPage*>(data)->model_.perform("status");
      return G_SOURCE_CONTINUE;
    }, this);
  }
}

// May be called repeatedly, and is also called by the destructor. Resetting the id keeps a removed
// source from being removed twice and lets shown() start a new timer.
void ChromeSettingsPage::hidden() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
}

// Returns at once; the removal is requested from the response handler, and only for the accept
// button. Cancel and closing the dialog just end it. confirming_ keeps a second click from
// stacking another dialog.
void ChromeSettingsPage::confirmRemoval() {
  if (confirming_) return;
  confirming_ = true;
  GtkWidget* dialog = gtk_message_dialog_new(window(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             "Remove the Chrome connection?");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "The connection will be disabled and its local files moved to the Trash. Your Chrome accounts stay intact. "
      "Remove the extension from Chrome separately.");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* remove = gtk_dialog_add_button(GTK_DIALOG(dialog), "Remove connection", GTK_RESPONSE_ACCEPT);
  gtk_widget_add_css_class(remove, "destructive-action");
  std::weak_ptr<ChromeSettingsPage*> alive = alive_;
  // The handler owns a heap copy of the weak reference, deleted by the notify function when the
  // handler is dropped with the dialog. If the page went first, an answer closes the dialog and
  // does nothing else.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* weak = static_cast<std::weak_ptr<ChromeSettingsPage*>*>(data);
        if (auto a = weak->lock(); a && *a) {
          (*a)->confirming_ = false;
          if (response == GTK_RESPONSE_ACCEPT) (*a)->model_.perform("remove");
        }
        // A GtkDialog does not close itself on a response, so this runs for every answer, whether
        // or not the page still exists.
        gtk_window_destroy(GTK_WINDOW(d));
      }),
      new std::weak_ptr<ChromeSettingsPage*>(alive),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ChromeSettingsPage*>*>(data); },
      G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(dialog));
  presentDialogShown(GTK_WINDOW(dialog), "Remove the Chrome connection?", "", "", {"Cancel", "Remove connection"});
}

}  // namespace keltomac

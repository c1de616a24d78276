// GtkSearchEntry with no search delay, its keys taken in the capture phase so Return, Alt+Return,
// Shift+Tab and Escape never reach the entry's own bindings.
#include "desktop/app/find_bar.hpp"

#include "desktop/app/presenter.hpp"
#include "desktop/core/find_script.hpp"

namespace keltomac {
namespace {

// Shows a search field above or below a page and runs each search as a script inside the web view.
// Typing, the buttons and the keys all end in run(), which sends the query and a step: 0 for a
// changed query, 1 for the next match and -1 for the previous one. The answer comes back later and
// reaches the label through showAnswer(). Every run and every close raises generation_, so an
// answer that belongs to an older state is dropped.
constexpr int kOpenHeight = 32;

GtkWidget* barButton(const char* label, const char* tooltip) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_tooltip_text(b, tooltip);
  // A click leaves the keyboard focus in the search field, so the user can go on typing and Return
  // still works.
  gtk_widget_set_focus_on_click(b, FALSE);
  return b;
}

}  // namespace

// target is asked for the view at each use and may return null, so the page can change or be
// absent while the bar exists.
FindBar::FindBar(std::string scope, std::function<WebKitWebView*()> target)
    : scope_(std::move(scope)), target_(std::move(target)), alive_(std::make_shared<FindBar*>(this)) {
  bar_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Takes a reference of our own, so the widget lives until the destructor even if it is removed
  // from its parent.
  g_object_ref_sink(bar_);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_margin_top(row, 4);
  gtk_widget_set_margin_bottom(row, 4);
  gtk_widget_set_margin_start(row, 8);
  gtk_widget_set_margin_end(row, 8);
  // The bar shares a vertical box with the page: expanding would take half of the window.
  gtk_widget_set_vexpand(row, FALSE);

  field_ = gtk_search_entry_new();
  gtk_search_entry_set_search_delay(GTK_SEARCH_ENTRY(field_), 0);
  g_object_set(field_, "placeholder-text", "Find in this conversation", nullptr);
  gtk_widget_set_size_request(field_, 260, -1);
  countLabel_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(countLabel_), 0);
  gtk_widget_set_size_request(countLabel_, 90, -1);
  gtk_widget_add_css_class(countLabel_, "dim-label");
  gtk_widget_add_css_class(countLabel_, "caption");
  prevBtn_ = barButton("‹", "Previous match (Shift+Ctrl+G)");
  nextBtn_ = barButton("›", "Next match (Ctrl+G)");
  GtkWidget* done = barButton("Done", "Close the find bar (Esc)");
  GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(spacer, TRUE);
  for (GtkWidget* w : {field_, countLabel_, prevBtn_, nextBtn_, spacer, done}) gtk_box_append(GTK_BOX(row), w);
  gtk_box_append(GTK_BOX(bar_), row);
  gtk_box_append(GTK_BOX(bar_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  gtk_widget_set_visible(bar_, FALSE);

  g_signal_connect_swapped(prevBtn_, "clicked", G_CALLBACK(+[](FindBar* b) { b->run(-1); }), this);
  g_signal_connect_swapped(nextBtn_, "clicked", G_CALLBACK(+[](FindBar* b) { b->run(1); }), this);
  g_signal_connect_swapped(done, "clicked", G_CALLBACK(+[](FindBar* b) { b->close(); }), this);
  g_signal_connect_swapped(field_, "search-changed", G_CALLBACK(+[](FindBar* b) { b->run(0); }), this);

  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType mods, gpointer data) -> gboolean {
                     auto* b = static_cast<FindBar*>(data);
                     bool alt = (mods & GDK_ALT_MASK) != 0;
                     bool shift = (mods & GDK_SHIFT_MASK) != 0;
                     switch (key) {
                       case GDK_KEY_Escape: b->close(); return TRUE;
                       case GDK_KEY_Return:
                       case GDK_KEY_KP_Enter: b->run(alt ? -1 : 1); return TRUE;
                       // Shift+Tab usually arrives as this key and not as Tab with Shift; the case
                       // below covers layouts that send the latter.
                       case GDK_KEY_ISO_Left_Tab: b->run(-1); return TRUE;
                       case GDK_KEY_Tab:
                         // Plain Tab is passed on, so focus can still move out of the field.
                         if (!shift) return FALSE;
                         b->run(-1);
                         return TRUE;
                       default: return FALSE;
                     }
                   }),
                   this);
  gtk_widget_add_controller(field_, keys);
}

FindBar::~FindBar() {
  *alive_ = nullptr;
  g_object_unref(bar_);
}

std::string FindBar::text() const { return gtk_editable_get_text(GTK_EDITABLE(field_)); }

// Everything that changes the count goes through here, which keeps the label and the presenter in
// step. window is optional; without it the presenter gets null.
void FindBar::setCount(const std::string& text) {
  gtk_label_set_text(GTK_LABEL(countLabel_), text.c_str());
  presentFindCount(window ? window() : nullptr, text);
}

void FindBar::open() {
  isOpen_ = true;
  gtk_widget_set_visible(bar_, TRUE);
  gtk_widget_set_size_request(bar_, -1, kOpenHeight);
  gtk_widget_grab_focus(field_);
  // Selects the old query, so typing replaces it, while run(0) below searches for it again in case
  // the page has changed.
  gtk_editable_select_region(GTK_EDITABLE(field_), 0, -1);
  if (!text().empty()) {
    run(0);
  } else {
    setCount("");
  }
}

void FindBar::close() {
  // A second close does nothing, so onClosed runs once for each time the bar was open. isOpen_ is
  // cleared before the callback, which makes a close() from inside it harmless.
  if (!isOpen_) return;
  isOpen_ = false;
  // Makes a search still under way stale; its answer would otherwise fill the count again after it
  // is cleared below.
  ++generation_;
  gtk_widget_set_visible(bar_, FALSE);
  gtk_widget_set_size_request(bar_, -1, 0);
  setCount("");
  if (WebKitWebView* view = target_()) {
    // An empty query is sent so that the page can drop the previous search. Nothing waits for the
    // result.
    std::string script = findScript("", scope_, 0);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  if (onClosed) onClosed();
}

namespace {

// Carries what the script's callback needs to decide whether its answer still counts: the cell
// that becomes null with the bar, and the generation the search was sent with.
struct Pending {
  std::shared_ptr<FindBar*> bar;
  unsigned long generation;
};

}  // namespace

void FindBar::run(int step) {
  std::string query = text();
  WebKitWebView* view = target_();
  // Raised before any early return, so an emptied field or a missing view also cancels older
  // answers. If "a" was sent as generation 5 and "ab" as 6, a late answer for "a" finds 6 and is
  // ignored.
  ++generation_;
  if (query.empty()) {
    setCount("");
    if (view != nullptr) {
      std::string script = findScript("", scope_, 0);
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
    return;
  }
  if (view == nullptr) {
    showAnswer("No results", false);
    return;
  }
  std::string script = findScript(query, scope_, step);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the Pending from the first line on, so it is freed on each path, also when the bar
        // is gone.
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
        std::optional<FindAnswer> answer;
        // Anything but a string leaves answer empty, the same as a script error.
        if (value != nullptr && jsc_value_is_string(value)) {
          char* text = jsc_value_to_string(value);
          answer = parseFindAnswer(text);
          g_free(text);
        }
        // A script error (an invalid scope, a page that refuses it) is shown as no results.
        g_clear_error(&err);
        if (value != nullptr) g_object_unref(value);
        FindBar* bar = *p->bar;
        // The null test must come first, as generation_ can be read only while the bar exists.
        if (bar != nullptr && bar->generation_ == p->generation) bar->showAnswer(findCountText(answer), hasMatches(answer));
      },
      new Pending{alive_, generation_});
}

// Swaps the two style classes so that the label never carries both. Without matches the buttons go
// grey, but Return and Shift+Tab still call run().
void FindBar::showAnswer(const std::string& text, bool matches) {
  if (matches) {
    gtk_widget_remove_css_class(countLabel_, "error");
    gtk_widget_add_css_class(countLabel_, "dim-label");
  } else {
    gtk_widget_remove_css_class(countLabel_, "dim-label");
    gtk_widget_add_css_class(countLabel_, "error");
  }
  gtk_widget_set_sensitive(prevBtn_, matches);
  gtk_widget_set_sensitive(nextBtn_, matches);
  setCount(text);
}

}  // namespace keltomac

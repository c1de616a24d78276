// The settings window in GTK: a GtkListBox sidebar over a GtkStack of the four pages. The window
// is made once and only hidden when closed; the selection lives for the run.
#include "desktop/app/settings_window.hpp"

#include <cmath>
#include <memory>

#include "desktop/app/appearance.hpp"
#include "desktop/app/chrome_page.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/app/settings_widgets.hpp"
#include "desktop/app/window_place.hpp"
#include "desktop/core/browser/pane_model.hpp"
#include "desktop/core/control_server.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/site_certs/certificate_store.hpp"

namespace keltomac {
namespace {

// Builds one settings window and keeps it in step with the app's shared stores. The first request
// to show it builds the widgets; each request then passes through one selection step that marks
// the sidebar row, switches the page, tells the Chrome page whether it is on screen and refreshes
// what the page shows. Clicks write to the shared appearance, defaults and certificate stores, and
// appearance and certificate changes come back through subscriptions that redraw. A controller
// that is never deleted holds the state, so signal handlers can fetch it themselves. What appears
// is also reported as JSON lines through the presenter.
constexpr const char* kStyle = R"(
.kelto-sidebar { background-color: alpha(@theme_fg_color, 0.04); }
.kelto-settings-card { padding: 18px; border-radius: 14px; }
.kelto-mode-card { padding: 12px; border-radius: 13px; border: 1px solid alpha(@theme_fg_color, 0.1); }
.kelto-mode-card.selected { border: 2px solid @accent_color; }
.kelto-step { min-width: 22px; min-height: 22px; border-radius: 11px; color: #2663eb;
              background-color: alpha(#2663eb, 0.1); font-weight: 600; font-size: smaller; }
.kelto-fingerprint { font-family: monospace; font-size: 10pt; }
)";

// The four margin setters share one signature, so the loop calls each through a function pointer
// with the same padding. The spacing applies between children, not at the edges.
GtkWidget* column(int padding, int spacing) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing);
  for (auto* set : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom, gtk_widget_set_margin_start,
                    gtk_widget_set_margin_end}) {
    set(box, padding);
  }
  return box;
}

// With the horizontal policy at NEVER the child is held to the page's width, so labels wrap
// instead of scrolling sideways; a page taller than the window scrolls vertically.
GtkWidget* scrolled(GtkWidget* child) {
  GtkWidget* s = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(s), child);
  return s;
}

GtkWidget* header(const char* title, const char* subtitle) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_append(GTK_BOX(box), settingsText(title, {"title-1"}));
  gtk_box_append(GTK_BOX(box), settingsText(subtitle, {"dim-label"}));
  return box;
}

// The miniature window of a mode card: light, dark, or both side by side for Automatic.
void drawPreview(GtkDrawingArea*, cairo_t* cr, int w, int h, gpointer data) {
  // The mode travels as a number inside the pointer, put there by appearancePage(), so nothing is
  // allocated or freed for it.
  auto mode = static_cast<AppearanceMode>(GPOINTER_TO_INT(data));
  // Paints a full-height strip from x in the light or the dark colour; the clip set below rounds
  // whichever corners it touches.
  auto fill = [&](double x, double width, bool dark) {
    cairo_rectangle(cr, x, 0, width, h);
    if (dark) {
      cairo_set_source_rgb(cr, 0.08, 0.11, 0.16);
    } else {
      cairo_set_source_rgb(cr, 0.94, 0.96, 0.99);
    }
    cairo_fill(cr);
  };
  // The clip would stay on the context without this save and the matching restore at the end.
  cairo_save(cr);
  double r = 8;
  // Four quarter arcs of radius 8, clockwise from the top right; cairo joins their ends with
  // straight edges. The new sub-path keeps a line from an earlier current point out of the
  // outline.
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_clip(cr);
  // Automatic shows both: at a width of 201 the light half covers 0 to 100.5 and the dark half the
  // rest. Dividing by 2.0 keeps the fraction; whole numbers would leave the last column unpainted.
  if (mode == AppearanceMode::kSystem) {
    fill(0, w / 2.0, false);
    fill(w / 2.0, w / 2.0, true);
  } else {
    fill(0, w, mode == AppearanceMode::kDark);
  }
  // The sidebar strip, with 8 free above and below it, so 64 high in a preview of height 80.
  cairo_set_source_rgb(cr, 0.12, 0.20, 0.33);
  cairo_rectangle(cr, 8, 8, 14, h - 16);
  cairo_fill(cr);
  // Three content bars, 16 apart from y = 12, so at 12, 28 and 44. At a width of 200 they share
  // 200 - 44 = 156: the first, blue one takes half, 78, and the grey ones 0.8 of it, 124.8.
  for (int i = 0; i < 3; ++i) {
    cairo_set_source_rgba(cr, i == 0 ? 0.15 : 0.55, i == 0 ? 0.39 : 0.58, i == 0 ? 0.92 : 0.62, 0.8);
    cairo_rectangle(cr, 30, 12 + i * 16, (w - 44) * (i == 0 ? 0.5 : 0.8), 8);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

// Holds the window's state and its pages. The widget pointers are borrowed from the window's tree,
// which the reference taken in build() keeps for the run; before build() they are null and the
// maps empty.
class Controller {
 public:
  static Controller& get() {
    static auto* c = new Controller();  // for the whole run
    return *c;
  }
  // Changed by show() when it is given a section and by a click on a row. It survives hiding, so
  // reopening without a section returns to the same page.
  SettingsSection selected = SettingsSection::kAppearance;
  // Null until build() runs, which is how show() recognises the first call.
  GtkWindow* window = nullptr;

  void show(std::optional<SettingsSection> section);
  std::map<std::string, GtkWidget*> controls() const;

 private:
  void build();
  void select(SettingsSection section);
  GtkWidget* appearancePage();
  void redrawAppearance();
  GtkWidget* tabsPage();
  void reloadTabs();
  GtkWidget* certificatesPage();
  void redrawCertificates();
  // Reports one JSON line about a section. The caller gives the fields that vary, such as kind and
  // text, and t and section are added here; a caller's own values under those two names would be
  // overwritten.
  void line(SettingsSection section, nlohmann::json fields) {
    fields["t"] = "settings";
    fields["section"] = std::string(rawValue(section));
    presentPaneLine(window, std::move(fields));
  }

  GtkWidget* sidebar_ = nullptr;
  GtkWidget* stack_ = nullptr;
  // Filled once in build(), one row for each entry of kSettingsSections. select() indexes it
  // without a check, so a section that can be selected needs its row here.
  std::map<SettingsSection, GtkListBoxRow*> rows_;
  // True while select() moves the highlight itself, so that the row-selected handler ignores the
  // signal this raises.
  bool selecting_ = false;
  // Appearance
  std::map<AppearanceMode, GtkWidget*> cards_, checks_;
  GtkWidget* statusIcon_ = nullptr;
  GtkWidget* statusHeading_ = nullptr;
  GtkWidget* statusText_ = nullptr;
  // Tabs
  GtkWidget* stepper_ = nullptr;
  // True while reloadTabs() puts the stored limit into the stepper, so that the value-changed
  // handler does not take it for a step by the user and save and announce it again.
  bool loadingTabs_ = false;
  // Certificates
  GtkWidget* certificates_ = nullptr;
  // Keyed by the button's accessible label, the word Forget and the address. The buttons go away
  // with their cards, so the map is emptied at every rebuild.
  std::map<std::string, GtkWidget*> forgets_;
  std::unique_ptr<ChromeSettingsPage> chrome_;
};

// The section is stored before anything is built, so the one select() call serves the first
// opening and later ones alike. It runs even if the section is unchanged: a reopened window
// refreshes its page, and a selected Chrome page is told again that it is visible.
void Controller::show(std::optional<SettingsSection> section) {
  if (section) selected = *section;
  if (window == nullptr) build();
  select(selected);
  gtk_window_present(window);
}

// Runs once, from show(). The window is assigned before the pages are made because their redraws
// report to it, and the rows, the stack and the Chrome page must all exist before select() uses
// them.
void Controller::build() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle, -1);
  // The display takes its own reference to the provider, so ours can be dropped right after. The
  // style reaches every window on that display, which is why the selectors hang on kelto- class
  // names.
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  window = GTK_WINDOW(gtk_window_new());
  // There may be no default application, or one that is not a GtkApplication; the window then
  // stands on its own.
  if (GApplication* app = g_application_get_default(); app != nullptr && GTK_IS_APPLICATION(app)) {
    gtk_window_set_application(window, GTK_APPLICATION(app));
  }
  gtk_window_set_default_size(window, 850, 750);
  // The size request is a lower bound: the window opens at 850 by 750 and can shrink to 760 by
  // 650, no further.
  gtk_widget_set_size_request(GTK_WIDGET(window), 760, 650);
  gtk_window_set_hide_on_close(window, TRUE);
  g_object_ref_sink(window);  // kept for the run; closing only hides it

  GtkWidget* rowBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* side = column(22, 18);
  gtk_widget_set_size_request(side, 180, -1);
  gtk_widget_add_css_class(side, "kelto-sidebar");
  gtk_box_append(GTK_BOX(side), settingsIconRow("preferences-system-symbolic", settingsText("Settings", {"heading"})));
  sidebar_ = gtk_list_box_new();
  gtk_widget_add_css_class(sidebar_, "navigation-sidebar");
  for (auto s : kSettingsSections) {
    // The temporary string behind c_str() lives to the end of this statement, which is long enough
    // because GTK copies the icon name.
    GtkWidget* item = settingsIconRow(std::string(sectionIcon(s)).c_str(), settingsText(std::string(rawValue(s))));
    gtk_list_box_append(GTK_LIST_BOX(sidebar_), item);
    // The list box wraps an appended widget in a row of its own, so the row is the item's parent
    // and can be fetched only after the append.
    rows_[s] = GTK_LIST_BOX_ROW(gtk_widget_get_parent(item));
    // The section is kept as a number in the pointer. A value of 0 is stored as null, which reads
    // back as 0 as well, so the handler needs no case for it.
    g_object_set_data(G_OBJECT(rows_[s]), "kelto-section", GINT_TO_POINTER(static_cast<int>(s)));
  }
  // Fires for clicks and for selections made in code. A null row means the selection was cleared;
  // with selecting_ set the change came from select(), which would otherwise be entered again from
  // inside itself.
  g_signal_connect(sidebar_, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer) {
                     auto& c = Controller::get();
                     if (row == nullptr || c.selecting_) return;
                     c.selected = static_cast<SettingsSection>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(row), "kelto-section")));
                     c.select(c.selected);
                   }),
                   nullptr);
  gtk_box_append(GTK_BOX(side), sidebar_);
  GtkWidget* space = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The empty box takes the spare height and so pushes the footer to the bottom.
  gtk_widget_set_vexpand(space, TRUE);
  gtk_box_append(GTK_BOX(side), space);
  GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_append(GTK_BOX(footer), settingsIconRow("computer-symbolic", settingsText("On this Mac", {"dim-label"})));
  gtk_box_append(GTK_BOX(footer), settingsText("One appearance.\nAll your agents.", {"dim-label", "caption"}));
  gtk_box_append(GTK_BOX(side), footer);

  stack_ = gtk_stack_new();
  gtk_widget_set_hexpand(stack_, TRUE);
  chrome_ = std::make_unique<ChromeSettingsPage>(ChromeConnection::shared());
  // These names must equal rawValue() of their sections, since select() finds a page by it. The
  // order here does not affect the sidebar, which follows kSettingsSections.
  gtk_stack_add_named(GTK_STACK(stack_), appearancePage(), "Appearance");
  gtk_stack_add_named(GTK_STACK(stack_), chrome_->widget(), "Chrome");
  gtk_stack_add_named(GTK_STACK(stack_), certificatesPage(), "Certificates");
  gtk_stack_add_named(GTK_STACK(stack_), tabsPage(), "Tabs");
  gtk_box_append(GTK_BOX(rowBox), side);
  gtk_box_append(GTK_BOX(rowBox), gtk_separator_new(GTK_ORIENTATION_VERTICAL));
  gtk_box_append(GTK_BOX(rowBox), stack_);
  gtk_window_set_child(window, rowBox);
  // Closing only hides the window and does not pass through select(), so without this handler the
  // Chrome page would not learn that it left the screen. On reopening, show() leads to shown()
  // again if that page is selected.
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer) { Controller::get().chrome_->hidden(); }),
                   nullptr);
  gtk_window_present(window);
  // Centred once, at creation; later it opens where the user left it.
  (void)centreWindow(window, 850, 750);
  presentTitle(window, "Kelto Settings");
}

// The one way to a page, for show() and the sidebar alike. Called for the page already on screen,
// it refreshes and reports it again.
void Controller::select(SettingsSection section) {
  // Selecting a row emits row-selected before the call returns, so it is enough to raise the flag
  // around this one call.
  selecting_ = true;
  gtk_list_box_select_row(GTK_LIST_BOX(sidebar_), rows_[section]);
  selecting_ = false;
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), std::string(rawValue(section)).c_str());
  // Other sections send hidden() even when Chrome was not showing: going from Appearance to Tabs
  // sends it once more. So hidden() can arrive several times with no shown() in between.
  if (section == SettingsSection::kChrome) {
    chrome_->shown();
  } else {
    chrome_->hidden();
  }
  // The order is visible in the reported lines: Tabs sends its limit before the shown line, while
  // Appearance and Certificates send their contents after it.
  if (section == SettingsSection::kTabs) reloadTabs();
  line(section, {{"kind", "shown"}, {"text", "shown"}});
  if (section == SettingsSection::kAppearance) redrawAppearance();
  if (section == SettingsSection::kCertificates) redrawCertificates();
}

// Creates the widgets without consulting the current mode. Check marks, icon and status texts get
// their values from redrawAppearance(), which select() calls when the page is opened.
GtkWidget* Controller::appearancePage() {
  GtkWidget* col = column(28, 26);
  gtk_box_append(GTK_BOX(col), header("Appearance", "Make Kelto feel at home on your Mac."));
  GtkWidget* cards = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_set_homogeneous(GTK_BOX(cards), TRUE);
  for (auto mode : {AppearanceMode::kLight, AppearanceMode::kDark, AppearanceMode::kSystem}) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_add_css_class(button, "kelto-mode-card");
    gtk_widget_add_css_class(button, "flat");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* preview = gtk_drawing_area_new();
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(preview), 80);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(preview), drawPreview, GINT_TO_POINTER(static_cast<int>(mode)),
                                   nullptr);
    // The drawing tells a screen reader nothing; the label set on the button below speaks for the
    // whole card.
    gtk_accessible_update_state(GTK_ACCESSIBLE(preview), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    GtkWidget* title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(title), settingsText(std::string(modeTitle(mode))));
    // Stored under the same key as the card, because redrawAppearance() walks cards_ and looks up
    // the check mark by the card's mode.
    checks_[mode] = gtk_image_new_from_icon_name("object-select-symbolic");
    gtk_widget_add_css_class(checks_[mode], "accent");
    gtk_box_append(GTK_BOX(title), checks_[mode]);
    gtk_box_append(GTK_BOX(box), preview);
    gtk_box_append(GTK_BOX(box), title);
    gtk_button_set_child(GTK_BUTTON(button), box);
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   std::string(modeLabel(mode)).c_str(), -1);
    g_object_set_data(G_OBJECT(button), "kelto-mode", GINT_TO_POINTER(static_cast<int>(mode)));
    // The click hands the choice to the shared appearance and touches no card. The cards follow
    // through the subscription below, the same way as for a change made outside this window.
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                       AppAppearance::shared().choose(
                           static_cast<AppearanceMode>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kelto-mode"))));
                     }),
                     nullptr);
    cards_[mode] = button;
    gtk_box_append(GTK_BOX(cards), button);
  }
  gtk_box_append(GTK_BOX(col), cards);
  GtkWidget* status = settingsCard();
  GtkWidget* heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  statusIcon_ = gtk_image_new();
  statusHeading_ = settingsText("", {"heading"});
  gtk_box_append(GTK_BOX(heading), statusIcon_);
  gtk_box_append(GTK_BOX(heading), statusHeading_);
  statusText_ = settingsText("", {"dim-label"});
  gtk_box_append(GTK_BOX(status), heading);
  gtk_box_append(GTK_BOX(status), statusText_);
  gtk_box_append(GTK_BOX(status), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  gtk_box_append(GTK_BOX(status),
                 settingsIconRow("view-refresh-symbolic",
                         settingsText("You can also switch using the appearance icon next to Settings in an agent’s sidebar.")));
  gtk_box_append(GTK_BOX(col), status);
  gtk_box_append(GTK_BOX(col), settingsText("Agents opened in a regular browser keep that browser’s own preference. Remote "
                                    "agents need a version that supports appearance syncing.",
                                    {"caption", "dim-label"}));
  // Placed after the cards and the status widgets are made, as the redraw writes to all of them.
  // It is registered once and stays in force while the window is hidden.
  AppAppearance::shared().subscribe([](const AppearanceState&) { Controller::get().redrawAppearance(); });
  return scrolled(col);
}

// Sets every card and the status card anew from the shared state instead of tracking what changed,
// so an extra call gives the same picture and just one more status line.
void Controller::redrawAppearance() {
  const auto& state = AppAppearance::shared().state();
  for (auto& [mode, card] : cards_) {
    bool current = mode == state.mode;
    // With dark chosen, the Dark card gets its check mark and the selected class and the other two
    // lose them; removing a class that is not there does nothing.
    gtk_widget_set_visible(checks_[mode], current);
    if (current) {
      gtk_widget_add_css_class(card, "selected");
    } else {
      gtk_widget_remove_css_class(card, "selected");
    }
    // Border and check mark are purely visual, so the same fact is given to assistive tools as
    // text.
    gtk_accessible_update_property(GTK_ACCESSIBLE(card), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   current ? "Selected" : "Not selected", -1);
  }
  auto status = appearanceStatus(state);
  gtk_image_set_from_icon_name(GTK_IMAGE(statusIcon_), status.icon.c_str());
  gtk_label_set_text(GTK_LABEL(statusHeading_), status.heading.c_str());
  gtk_label_set_text(GTK_LABEL(statusText_), status.description.c_str());
  if (window != nullptr) line(SettingsSection::kAppearance, {{"kind", "status"}, {"text", status.heading}});
}

GtkWidget* Controller::tabsPage() {
  GtkWidget* col = column(34, 26);
  gtk_box_append(GTK_BOX(col), header("Browser Tabs", "Keep the built-in browser light when agents open many pages."));
  GtkWidget* box = settingsCard(14);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* name = settingsIconRow("view-paged-symbolic", settingsText("Agent tabs kept open"));
  // The expanding name pushes the stepper to the right edge of the card.
  gtk_widget_set_hexpand(name, TRUE);
  stepper_ = gtk_spin_button_new_with_range(kTabLimitMin, kTabLimitMax, 1);
  gtk_spin_button_set_digits(GTK_SPIN_BUTTON(stepper_), 0);
  gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(stepper_), TRUE);
  gtk_accessible_update_property(GTK_ACCESSIBLE(stepper_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Agent tabs kept open", -1);
  // Fires for any change of the value, whether stepped, typed or set in code; loadingTabs_ filters
  // out the last kind.
  g_signal_connect(stepper_, "value-changed", G_CALLBACK(+[](GtkSpinButton* b, gpointer) {
                     auto& c = Controller::get();
                     if (c.loadingTabs_) return;
                     int limit = std::clamp(gtk_spin_button_get_value_as_int(b), kTabLimitMin, kTabLimitMax);
                     defaults().set("maxAgentTabs", limit);
                     // Announced after the value is stored, so a listener that reads the default
                     // finds the new limit.
                     postTabLimitChanged();
                     c.line(SettingsSection::kTabs, {{"kind", "limit"}, {"text", std::to_string(limit)}});
                   }),
                   nullptr);
  gtk_box_append(GTK_BOX(row), name);
  gtk_box_append(GTK_BOX(row), stepper_);
  gtk_box_append(GTK_BOX(box), row);
  gtk_box_append(GTK_BOX(box), settingsText("Every tab is a live page that uses memory. Above this number, Kelto closes the "
                                    "agent tabs that were used least recently and have been idle for two minutes. "
                                    "Above twice the number it closes the least recently used ones right away.",
                                    {"dim-label"}));
  gtk_box_append(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  gtk_box_append(GTK_BOX(box), settingsIconRow("changes-prevent-symbolic",
                                       settingsText("Never closed: the tab on screen, a tab where an action or a download is "
                                            "running, and tabs you opened yourself.",
                                            {"dim-label"})));
  gtk_box_append(GTK_BOX(box), settingsIconRow("view-refresh-symbolic",
                                       settingsText("An agent that returns to a closed tab is told why and opens the page again.",
                                            {"dim-label"})));
  gtk_box_append(GTK_BOX(col), box);
  return scrolled(col);
}

// Puts the stored limit, passed through tabLimitOf(), into the stepper. The value-changed handler
// keeps quiet meanwhile, so the limit is reported here, even when the number is the same as
// before.
void Controller::reloadTabs() {
  // Read afresh each time the page is shown; written only when the user steps.
  int limit = tabLimitOf(defaults().get("maxAgentTabs"));
  loadingTabs_ = true;
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(stepper_), limit);
  loadingTabs_ = false;
  line(SettingsSection::kTabs, {{"kind", "limit"}, {"text", std::to_string(limit)}});
}

GtkWidget* Controller::certificatesPage() {
  GtkWidget* col = column(28, 22);
  GtkWidget* title = settingsText("Browser Certificates", {"title-1"});
  gtk_box_append(GTK_BOX(col), title);
  gtk_box_append(GTK_BOX(col), settingsText("Approvals you saved for websites in Kelto’s built-in browser.", {"dim-label"}));
  gtk_box_append(GTK_BOX(col), settingsIconRow("security-high-symbolic",
                                       settingsText("Each approval matches one HTTPS host, port and certificate.", {"heading"})));
  // The one part of the page that changes: redrawCertificates() empties and refills this box while
  // the texts around it stay.
  certificates_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 22);
  gtk_box_append(GTK_BOX(col), certificates_);
  gtk_box_append(GTK_BOX(col), settingsText("Forgetting removes the saved approval. Already-open pages and connections can "
                                    "remain active; close and reopen Kelto to end them. These settings do not change "
                                    "macOS, Chrome or the certificates used to connect to your agents.",
                                    {"caption", "dim-label"}));
  // The box must exist by now, since the observer empties it. It also runs while another page is
  // open or the window is hidden.
  BrowserCertificateStore::shared().addObserver([] { Controller::get().redrawCertificates(); });
  return scrolled(col);
}

// Rebuilds the whole list from the store, either the empty notice or one card for each record.
// Both the store's observer and select() come here.
void Controller::redrawCertificates() {
  while (GtkWidget* child = gtk_widget_get_first_child(certificates_)) gtk_box_remove(GTK_BOX(certificates_), child);
  // The old buttons went with their cards, so entries left here would make controls() hand out
  // dead pointers.
  forgets_.clear();
  const auto& records = BrowserCertificateStore::shared().records();
  if (records.empty()) {
    GtkWidget* empty = settingsCard();
    gtk_box_append(GTK_BOX(empty), settingsText("No saved approvals", {"heading"}));
    gtk_box_append(GTK_BOX(empty), settingsText("When a website needs a certificate decision, Kelto shows you a native "
                                        "dialog. Only Remember Certificate adds it here.",
                                        {"dim-label"}));
    gtk_box_append(GTK_BOX(certificates_), empty);
    // An empty list is reported as one line of its own kind; otherwise each card sends a line.
    if (window != nullptr) line(SettingsSection::kCertificates, {{"kind", "empty"}, {"text", "No saved approvals"}});
    return;
  }
  // Read once, so that all cards are judged against the same moment.
  double now = referenceTimeNow();
  for (const auto& record : records) {
    auto c = certificateCard(record, now);
    GtkWidget* box = settingsCard();
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* address = settingsText(c.address, {"heading"});
    gtk_label_set_selectable(GTK_LABEL(address), TRUE);
    gtk_widget_set_hexpand(address, TRUE);
    GtkWidget* forget = gtk_button_new_with_label("Forget");
    gtk_widget_set_valign(forget, GTK_ALIGN_START);
    gtk_accessible_update_property(GTK_ACCESSIBLE(forget), GTK_ACCESSIBLE_PROPERTY_LABEL, ("Forget " + c.address).c_str(),
                                   -1);
    // The button owns its copy of the record, and the notify deletes it when the button is
    // destroyed. A pointer into records() would depend on the store's list staying as it is.
    g_object_set_data_full(G_OBJECT(forget), "kelto-record", new BrowserCertificate(record),
                           [](gpointer p) { delete static_cast<BrowserCertificate*>(p); });
    g_signal_connect(forget, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                       // A copy: the store's change rebuilds the cards, this button among them.
                       BrowserCertificate r = *static_cast<BrowserCertificate*>(g_object_get_data(G_OBJECT(b), "kelto-record"));
                       BrowserCertificateStore::shared().forget(r);
                     }),
                     nullptr);
    // Two records with the same address share this key, so the map keeps the button of the later
    // card, though both cards are shown.
    forgets_["Forget " + c.address] = forget;
    gtk_box_append(GTK_BOX(top), address);
    gtk_box_append(GTK_BOX(top), forget);
    gtk_box_append(GTK_BOX(box), top);
    gtk_box_append(GTK_BOX(box), settingsText(c.subject, {"caption", "dim-label"}));
    if (c.exception) {
      gtk_box_append(GTK_BOX(box), settingsIconRow("dialog-warning-symbolic",
                                           settingsText("Approved exception for a long validity period", {"caption", "dim-label"})));
    }
    // An out-of-date certificate gets the error style on its date; the same flag goes into the
    // reported line.
    gtk_box_append(GTK_BOX(box), settingsText(c.validUntil, {"caption", c.outOfDate ? "error" : "dim-label"}));
    GtkWidget* fp = settingsText(c.fingerprint, {"kelto-fingerprint"});
    gtk_label_set_selectable(GTK_LABEL(fp), TRUE);
    gtk_box_append(GTK_BOX(box), fp);
    gtk_box_append(GTK_BOX(certificates_), box);
    if (window != nullptr) {
      line(SettingsSection::kCertificates,
           {{"kind", "card"}, {"text", c.address}, {"valid", c.validUntil}, {"error", c.outOfDate}});
    }
  }
}

// The map is a fresh copy, but it points to live widgets. The Forget entries stop being valid at
// the next redrawCertificates(), so ask again after a change. Before the first show() it is empty.
std::map<std::string, GtkWidget*> Controller::controls() const {
  std::map<std::string, GtkWidget*> out = forgets_;
  if (chrome_) out.insert(chrome_->controls().begin(), chrome_->controls().end());
  if (stepper_ != nullptr) {
    // The stepper's own "+" button: the last button among its children.
    for (GtkWidget* c = gtk_widget_get_first_child(stepper_); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
      if (GTK_IS_BUTTON(c)) out["Tabs up"] = c;
    }
  }
  return out;
}

}  // namespace

namespace SettingsWindow {

void show(std::optional<SettingsSection> section) { Controller::get().show(section); }

GtkWindow* window() { return Controller::get().window; }

std::map<std::string, GtkWidget*> controls() { return Controller::get().controls(); }

}  // namespace SettingsWindow

}  // namespace keltomac

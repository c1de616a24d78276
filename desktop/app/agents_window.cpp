// A GtkColumnView over a list of row numbers: each cell reads its agent from the controller's
// snapshot, so a reload is one splice. Names are GtkEditableLabels (Escape restores, Return
// stores); probes run one at a time per address, their results kept process-wide.
#include "desktop/app/agents_window.hpp"

#include "base/text.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/app/window_place.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

// Shows the agents as a three-column table and turns edits, double-clicks and buttons into
// settings writes, probes or callbacks. Cells are filled from agents_, a snapshot that reload()
// replaces after commitRenames() has stored any finished names, since that comparison needs the
// old snapshot. Binding and unbinding keep maps from row to live cell, through which reloads,
// renames and status changes reach the widgets. Probe results are keyed by URL and outlive the
// controller, while testing_ marks the probes under way. The flags reloading_ and committing_ keep
// signals and observer calls from re-entering a half-finished update.
constexpr int kWidth = 800;
constexpr int kHeight = 380;
// These values are also the indexes into columns[] in build() and the user data of the cell
// callbacks, so the two orders must match.
enum Column { kName = 0, kAddress = 1, kStatus = 2 };

// The theme's own success, warning and error colours, which it gives buttons but not labels.
constexpr const char* kProbeCSS =
    ".kelto-probe-green { color: #26a269; } .kelto-probe-orange { color: #c64600; } "
    ".kelto-probe-red { color: #c01c28; } .kelto-probe-secondary { opacity: 0.7; } "
    ".kelto-probe-tertiary { opacity: 0.45; }";

// There is no default case, so a compiler can point out an enumerator that was added without a
// class; the last return covers values outside the enum.
const char* colorClass(ProbeColor c) {
  switch (c) {
    case ProbeColor::kGreen: return "kelto-probe-green";
    case ProbeColor::kOrange: return "kelto-probe-orange";
    case ProbeColor::kRed: return "kelto-probe-red";
    case ProbeColor::kSecondary: return "kelto-probe-secondary";
    case ProbeColor::kTertiary: return "kelto-probe-tertiary";
  }
  return "kelto-probe-secondary";
}

// Labels are reused and redrawn, so each of the five classes comes off before the new one goes on;
// otherwise an earlier colour could stay beside it. Removing a class that is not set does nothing.
void setColor(GtkWidget* label, ProbeColor color) {
  for (auto c : {ProbeColor::kGreen, ProbeColor::kOrange, ProbeColor::kRed, ProbeColor::kSecondary,
                 ProbeColor::kTertiary}) {
    gtk_widget_remove_css_class(label, colorClass(c));
  }
  gtk_widget_add_css_class(label, colorClass(color));
}

GtkWidget* plainLabel() {
  GtkWidget* l = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
  return l;
}

// The stored index may lie past the end of a shortened list: 5 with three agents gives 2. An empty
// list returns -1 first, because std::clamp with an upper bound of -1 below its lower bound of 0
// is undefined.
int activeRow(size_t count) {
  if (count == 0) return -1;
  return std::clamp(Settings::activeAgent(), 0, static_cast<int>(count) - 1);
}

}  // namespace

std::map<std::string, Probe>& AgentsWindowController::probes() {
  // Never deleted, so no static destructor can take the map away from a probe answer that arrives
  // during exit.
  static auto* all = new std::map<std::string, Probe>();  // kept until the app quits
  return *all;
}

std::shared_ptr<AgentsWindowController> AgentsWindowController::create(GtkApplication* app) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<AgentsWindowController> c(new AgentsWindowController(app));
  // Async callbacks hold this box weakly: a failed lock or a null inside both mean the controller
  // is gone. It must exist before build(), which hands a weak copy to the agents observer.
  c->alive_ = std::make_shared<AgentsWindowController*>(c.get());
  c->build();
  return c;
}

AgentsWindowController::~AgentsWindowController() {
  *alive_ = nullptr;
  if (observer_) removeAgentsObserver(*observer_);
  if (window_ != nullptr) {
    // The window's own handlers are cut first, so nothing it emits while being destroyed calls
    // back into this object.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_window_destroy(window_);
  }
}

void AgentsWindowController::build() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kProbeCSS, -1);
  // Registered for the whole display, so the classes work on any widget there. The display keeps
  // its own reference, which is why the local one is dropped below.
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  window_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_application(window_, app_);
  int w = kWidth, h = kHeight;
  // Size saved by the close handler. A missing record leaves 800 by 380, and a stored width of 500
  // is raised to 640, the minimum also requested for the window below.
  if (auto rec = defaults().get("NSWindow Frame KeltoAgents"); rec && rec->is_object()) {
    w = std::max(640, rec->value("w", w));
    h = std::max(240, rec->value("h", h));
  }
  gtk_window_set_default_size(window_, w, h);
  gtk_widget_set_size_request(GTK_WIDGET(window_), 640, 240);
  // Closing only hides the window, so window_ stays valid and present() can show it again.
  gtk_window_set_hide_on_close(window_, TRUE);
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow* win, gpointer self) -> gboolean {
                     auto* c = static_cast<AgentsWindowController*>(self);
                     c->commitRenames();
                     defaults().set("NSWindow Frame KeltoAgents", {{"w", gtk_widget_get_width(GTK_WIDGET(win))},
                                                                   {"h", gtk_widget_get_height(GTK_WIDGET(win))}});
                     // FALSE lets GTK's default close handling go on, which does the hiding; TRUE
                     // would keep the window open.
                     return FALSE;
                   }),
                   this);

  rows_ = gtk_string_list_new(nullptr);
  // The selection takes over the reference to rows_, and the column view takes over the one to
  // selection_. Both members are therefore borrowed pointers that live as long as the table holds
  // them.
  selection_ = gtk_single_selection_new(G_LIST_MODEL(rows_));
  // With autoselect off and unselecting allowed, "no row" is a real state, and reload() alone
  // decides which row is picked after a change.
  gtk_single_selection_set_autoselect(selection_, FALSE);
  gtk_single_selection_set_can_unselect(selection_, TRUE);
  g_signal_connect_swapped(selection_, "notify::selected", G_CALLBACK(+[](gpointer self) {
                             auto* c = static_cast<AgentsWindowController*>(self);
                             // In the middle of reload() agents_ is already new while cells may
                             // still show old text, so committing here would take those old names
                             // for edits.
                             if (c->reloading_) return;
                             c->commitRenames();
                             c->updateButtons();
                           }),
                           this);
  table_ = gtk_column_view_new(GTK_SELECTION_MODEL(selection_));
  gtk_column_view_set_show_row_separators(GTK_COLUMN_VIEW(table_), TRUE);
  const struct {
    const char* title;
    int width;
  } columns[] = {{"Name", 220}, {"Address", 270}, {"Status", 290}};
  for (int i = 0; i < 3; ++i) {
    GtkListItemFactory* f = gtk_signal_list_item_factory_new();
    // The callbacks' user data already carries the column number, so the controller travels on the
    // factory itself.
    g_object_set_data(G_OBJECT(f), "controller", this);
    g_signal_connect(f, "setup", G_CALLBACK(setupCell), GINT_TO_POINTER(i));
    g_signal_connect(f, "bind", G_CALLBACK(bindCell), GINT_TO_POINTER(i));
    g_signal_connect(f, "unbind", G_CALLBACK(unbindCell), GINT_TO_POINTER(i));
    // The column takes ownership of the factory. Appending adds the view's own reference to the
    // column, so the local one is released at the end of the loop body.
    GtkColumnViewColumn* col = gtk_column_view_column_new(columns[i].title, f);
    gtk_column_view_column_set_fixed_width(col, columns[i].width);
    gtk_column_view_column_set_resizable(col, TRUE);
    if (i == kStatus) gtk_column_view_column_set_expand(col, TRUE);
    gtk_column_view_append_column(GTK_COLUMN_VIEW(table_), col);
    g_object_unref(col);
  }
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), table_);
  gtk_widget_set_vexpand(scroll, TRUE);

  GtkWidget* hint = gtk_label_new(
      "Double-click a name to rename it, or a row to open its window. Names show in the list at the top instead of "
      "the address.");
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  gtk_label_set_ellipsize(GTK_LABEL(hint), PANGO_ELLIPSIZE_END);
  gtk_widget_add_css_class(hint, "dim-label");
  gtk_widget_add_css_class(hint, "caption");

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  const struct {
    const char* title;
    const char* key;
    const char* tooltip;
  } buttons[] = {
      {"Test All", "testAll", "Test every agent"},
      {"Test", "test", "Test the selected agent"},
      {"Rename", "rename", "Give the selected agent a name"},
      {"Edit Address…", "edit", "Change the selected agent's address"},
      {"Remove", "remove", "Remove the selected agent from the list"},
      {nullptr, nullptr, nullptr},
      {"Add Agent…", "add", "Add an agent by its address"},
      {"Open Window", "connect", "Open or focus this agent’s own window"},
  };
  for (const auto& b : buttons) {
    // The entry without a title becomes an expanding spacer, which pushes the buttons after it to
    // the right edge.
    if (b.title == nullptr) {
      GtkWidget* gap = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_hexpand(gap, TRUE);
      gtk_box_append(GTK_BOX(row), gap);
      continue;
    }
    GtkWidget* button = gtk_button_new_with_label(b.title);
    gtk_widget_set_tooltip_text(button, b.tooltip);
    // The keys are string literals, so they need no copy and no destroy function.
    g_object_set_data(G_OBJECT(button), "key", const_cast<char*>(b.key));
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* btn, gpointer self) {
                       auto* c = static_cast<AgentsWindowController*>(self);
                       std::string key = static_cast<const char*>(g_object_get_data(G_OBJECT(btn), "key"));
                       // A callback may drop the last outside owner; this reference keeps the
                       // controller alive until the handler returns.
                       auto keep = c->shared_from_this();
                       // Testing all and adding need no selected row, so they are handled before
                       // the selection is looked up.
                       if (key == "testAll") return c->testAll();
                       if (key == "add") {
                         if (c->onAdd) c->onAdd();
                         return;
                       }
                       // Finished names are stored before a row index is handed out, so the
                       // callback finds them in the settings.
                       c->commitRenames();
                       auto sel = c->selectedRow();
                       if (!sel) return;
                       if (key == "test") c->test(c->agents_[static_cast<size_t>(*sel)]);
                       if (key == "rename") c->startRenaming(*sel);
                       if (key == "edit" && c->onEditAddress) c->onEditAddress(*sel);
                       if (key == "remove" && c->onRemove) c->onRemove(*sel);
                       if (key == "connect") {
                         if (c->onConnect) c->onConnect(*sel);
                         // Opening a window may change which agent is active, and the bold name
                         // follows only when the cells are filled again.
                         c->reload();
                       }
                     }),
                     this);
    buttons_[b.key] = button;
    gtk_box_append(GTK_BOX(row), button);
  }

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_margin_top(content, 12);
  gtk_widget_set_margin_start(content, 12);
  gtk_widget_set_margin_end(content, 12);
  gtk_widget_set_margin_bottom(content, 12);
  gtk_box_append(GTK_BOX(content), scroll);
  gtk_widget_set_margin_top(hint, 6);
  gtk_box_append(GTK_BOX(content), hint);
  gtk_widget_set_margin_top(row, 8);
  gtk_box_append(GTK_BOX(content), row);
  gtk_window_set_child(window_, content);

  std::weak_ptr<AgentsWindowController*> weak = alive_;
  // Notifications during commitRenames() are ignored: a reload then would refill the name cells
  // from settings and wipe edits in rows the loop has not reached. commitRenames() refreshes
  // agents_ itself.
  observer_ = addAgentsObserver([weak] {
    auto alive = weak.lock();
    if (alive && *alive && !(*alive)->committing_) (*alive)->reload();
  });
}

void AgentsWindowController::setupCell(GtkSignalListItemFactory* f, GtkListItem* item, gpointer column) {
  auto* self = static_cast<AgentsWindowController*>(g_object_get_data(G_OBJECT(f), "controller"));
  int col = GPOINTER_TO_INT(column);
  GtkWidget* cell = nullptr;
  if (col == kName) {
    cell = gtk_editable_label_new("");
    g_signal_connect(cell, "notify::editing", G_CALLBACK(+[](GtkEditableLabel* l, GParamSpec*, gpointer data) {
                       // The property changes at both ends of an edit; only the end matters here.
                       if (gtk_editable_label_get_editing(l)) return;
                       auto* c = static_cast<AgentsWindowController*>(data);
                       // Return or Escape (which put the old name back) ends the editing: the
                       // focus goes back to the table, and what is there is stored.
                       c->commitRenames();
                       gtk_widget_grab_focus(c->table_);
                     }),
                     self);
  } else {
    cell = plainLabel();
    GtkGesture* twice = gtk_gesture_click_new();
    g_signal_connect(twice, "pressed", G_CALLBACK(+[](GtkGestureClick* g, int n, double, double, gpointer data) {
                       // GTK counts the presses of a click sequence, so only the second press
                       // opens the row, not the first or a third.
                       if (n != 2) return;
                       auto* c = static_cast<AgentsWindowController*>(data);
                       GtkWidget* w = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(g));
                       // Undoes the +1 from bindCell(). A cell that was never bound yields 0 - 1 =
                       // -1, which rowActivated() rejects.
                       int row = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "row")) - 1;
                       c->rowActivated(row, false);
                     }),
                     self);
    gtk_widget_add_controller(cell, GTK_EVENT_CONTROLLER(twice));
  }
  if (col == kAddress) gtk_widget_add_css_class(cell, "dim-label");
  gtk_list_item_set_child(item, cell);
}

// List widgets are recycled as rows scroll, so each bind must set the row number, the map entry
// and the contents again.
void AgentsWindowController::bindCell(GtkSignalListItemFactory* f, GtkListItem* item, gpointer column) {
  auto* self = static_cast<AgentsWindowController*>(g_object_get_data(G_OBJECT(f), "controller"));
  int col = GPOINTER_TO_INT(column);
  int row = static_cast<int>(gtk_list_item_get_position(item));
  GtkWidget* cell = gtk_list_item_get_child(item);
  // Stored one higher because row 0 would be a null pointer, the same as no data: row 0 is kept as
  // 1, row 4 as 5.
  g_object_set_data(G_OBJECT(cell), "row", GINT_TO_POINTER(row + 1));
  (col == kName ? self->nameCells_ : col == kAddress ? self->addressCells_ : self->statusCells_)[row] = cell;
  self->fill(cell, col, row);
}

// Serves both fresh binds and reload()'s refill of existing cells, so every branch must overwrite
// what the cell showed before. Rows outside the snapshot are left untouched.
void AgentsWindowController::fill(GtkWidget* cell, int col, int row) {
  if (row < 0 || row >= static_cast<int>(agents_.size())) return;
  const AgentEntry& e = agents_[static_cast<size_t>(row)];
  bool active = row == activeRow(agents_.size());
  if (col == kName) {
    gtk_editable_set_text(GTK_EDITABLE(cell), e.label.c_str());
    gtk_widget_set_tooltip_text(cell, active ? "Connected now — click to rename" : "Click to rename");
    if (active) {
      gtk_widget_add_css_class(cell, "heading");
    } else {
      // A recycled cell may still be bold from the active row it showed earlier.
      gtk_widget_remove_css_class(cell, "heading");
    }
  } else if (col == kAddress) {
    std::string text = (isLocal(row) ? "This Mac · " : "") + hostPort(e.url);
    gtk_label_set_text(GTK_LABEL(cell), text.c_str());
    gtk_widget_set_tooltip_text(cell, e.url.c_str());
  } else {
    drawStatus(cell, row);
  }
}

void AgentsWindowController::unbindCell(GtkSignalListItemFactory* f, GtkListItem* item, gpointer column) {
  auto* self = static_cast<AgentsWindowController*>(g_object_get_data(G_OBJECT(f), "controller"));
  int col = GPOINTER_TO_INT(column);
  GtkWidget* cell = gtk_list_item_get_child(item);
  auto& cells = col == kName ? self->nameCells_ : col == kAddress ? self->addressCells_ : self->statusCells_;
  // Looks for the widget rather than the row number. reload() clears the maps before its splice,
  // so by now another cell may be registered under the same row, or this one may not be listed at
  // all.
  for (auto it = cells.begin(); it != cells.end(); ++it) {
    if (it->second == cell) {
      cells.erase(it);
      break;
    }
  }
}

// Local means that an agent is installed here and the entry's base address equals its API base. An
// entry with an empty URL never counts, and updateButtons() uses the answer to block editing the
// address.
bool AgentsWindowController::isLocal(int row) const {
  if (row < 0 || row >= static_cast<int>(agents_.size()) || !local_.installed) return false;
  const AgentEntry& e = agents_[static_cast<size_t>(row)];
  return !e.url.empty() && baseAddress(e.url) == local_.apiBase;
}

// A running test comes before an older result, so a retest shows "Testing…" instead of the last
// answer. The row is not checked here; fill() and redrawStatus() do that before calling.
void AgentsWindowController::drawStatus(GtkWidget* label, int row) {
  const AgentEntry& e = agents_[static_cast<size_t>(row)];
  std::string text;
  if (testing_.contains(e.url)) {
    text = "Testing…";
    setColor(label, ProbeColor::kSecondary);
    gtk_widget_set_tooltip_text(label, nullptr);
  } else if (auto it = probes().find(e.url); it != probes().end()) {
    text = "● " + it->second.text;
    setColor(label, it->second.color);
    GDateTime* at = g_date_time_new_from_unix_local(std::chrono::system_clock::to_time_t(it->second.at));
    char* when = g_date_time_format(at, "%X");
    // Formatting can return null, which must not reach std::string; the tooltip then has no time.
    gtk_widget_set_tooltip_text(label, (std::string("Checked ") + (when != nullptr ? when : "")).c_str());
    g_free(when);
    g_date_time_unref(at);
  } else {
    text = "Not tested";
    setColor(label, ProbeColor::kTertiary);
    gtk_widget_set_tooltip_text(label, nullptr);
  }
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  presentAgentStatus(e.url, text);
}

// Only a row with a live cell is drawn. One that is scrolled out of view needs nothing now, since
// its next bind reads the current state through drawStatus().
void AgentsWindowController::redrawStatus(const std::string& url) {
  for (size_t i = 0; i < agents_.size(); ++i) {
    if (agents_[i].url != url) continue;
    if (auto it = statusCells_.find(static_cast<int>(i)); it != statusCells_.end()) drawStatus(it->second, static_cast<int>(i));
    return;
  }
}

void AgentsWindowController::present() {
  reload();
  // The probes first: their answers come in while the window is being drawn.
  testAll();
  // Asked before presenting, which makes the window visible; a window that is already open thus
  // stays where the user put it.
  bool shown = gtk_widget_get_visible(GTK_WIDGET(window_));
  gtk_window_present(window_);
  if (!shown) {
    int w = 0, h = 0;
    gtk_window_get_default_size(window_, &w, &h);
    (void)centreWindow(window_, w, h);
  }
  presentTitle(window_, "Agents");
}

std::optional<int> AgentsWindowController::selectedRow() const {
  guint s = gtk_single_selection_get_selected(selection_);
  // The second test keeps callers from indexing past agents_ if the list model and the snapshot
  // differ in length.
  if (s == GTK_INVALID_LIST_POSITION || s >= agents_.size()) return std::nullopt;
  return static_cast<int>(s);
}

void AgentsWindowController::reload() {
  // Must come before agents_ is replaced, because an edit is recognised by comparing the cell with
  // the old label.
  commitRenames();
  // The selection is remembered by URL, as row numbers shift: if row 2 is selected and row 0 is
  // removed, the same agent is found again at row 1.
  std::optional<std::string> kept;
  if (auto sel = selectedRow()) kept = agents_[static_cast<size_t>(*sel)].url;
  reloading_ = true;
  agents_ = Settings::agents();
  local_ = localAgentFacts();  // read once for all rows: it reads config.json
  if (g_list_model_get_n_items(G_LIST_MODEL(rows_)) == agents_.size()) {
    // The same rows: the cells there are filled again rather than made anew.
    for (auto* cells : {&nameCells_, &addressCells_, &statusCells_}) {
      int col = cells == &nameCells_ ? kName : cells == &addressCells_ ? kAddress : kStatus;
      for (auto& [row, cell] : *cells) fill(cell, col, row);
    }
  } else {
    std::vector<std::string> numbers;
    for (size_t i = 0; i < agents_.size(); ++i) numbers.push_back(std::to_string(i));
    // Holds bare pointers into numbers, so that vector must be complete first; growing it later
    // could move the strings. The text itself is never read, since cells go by their position.
    std::vector<const char*> items;
    for (const auto& n : numbers) items.push_back(n.c_str());
    items.push_back(nullptr);
    // Cleared before the splice, which can bind new cells at once; clearing afterwards would lose
    // their entries.
    nameCells_.clear();
    addressCells_.clear();
    statusCells_.clear();
    gtk_string_list_splice(rows_, 0, g_list_model_get_n_items(G_LIST_MODEL(rows_)), items.data());
  }
  guint select = GTK_INVALID_LIST_POSITION;
  for (size_t i = 0; kept && i < agents_.size(); ++i) {
    if (agents_[i].url == *kept) {
      select = static_cast<guint>(i);
      break;
    }
  }
  // If the former agent is gone or none was selected, the active row is chosen. With no agents the
  // position stays invalid, which means no selection.
  if (select == GTK_INVALID_LIST_POSITION && !agents_.empty()) select = static_cast<guint>(activeRow(agents_.size()));
  gtk_single_selection_set_selected(selection_, select);
  reloading_ = false;
  // Called by hand because the selection handler does nothing while reloading_ is set.
  updateButtons();
}

void AgentsWindowController::commitRenames() {
  // Storing a name or running onRenamed can lead back here, for example through reload(); the
  // inner call returns at once and the outer loop finishes the work.
  if (committing_) return;
  committing_ = true;
  bool stored = false;
  for (auto& [row, cell] : nameCells_) {
    if (row < 0 || row >= static_cast<int>(agents_.size())) continue;
    // A name still being typed is left alone; it is picked up when the editing ends.
    if (gtk_editable_label_get_editing(GTK_EDITABLE_LABEL(cell))) continue;
    std::string typed(kelto::trimSpace(gtk_editable_get_text(GTK_EDITABLE(cell))));
    if (typed == agents_[static_cast<size_t>(row)].label) continue;
    Settings::rename(static_cast<size_t>(row), typed);
    auto now = Settings::agents();
    // Shows the label as the settings now return it, which need not equal the typed text.
    if (static_cast<size_t>(row) < now.size()) gtk_editable_set_text(GTK_EDITABLE(cell), now[static_cast<size_t>(row)].label.c_str());
    stored = true;
  }
  if (stored) {
    agents_ = Settings::agents();
    // Runs with agents_ already up to date and committing_ still set, so a notification it sets
    // off does not start a reload.
    if (onRenamed) onRenamed();
  }
  committing_ = false;
}

void AgentsWindowController::updateButtons() {
  auto sel = selectedRow();
  gtk_widget_set_sensitive(buttons_["testAll"], !agents_.empty());
  gtk_widget_set_sensitive(buttons_["test"], sel.has_value());
  gtk_widget_set_sensitive(buttons_["rename"], sel.has_value());
  gtk_widget_set_sensitive(buttons_["edit"], sel.has_value() && !isLocal(*sel));
  // The last agent cannot be removed: with one entry the button is off, with two it is on.
  gtk_widget_set_sensitive(buttons_["remove"], sel.has_value() && agents_.size() >= 2);
  gtk_widget_set_sensitive(buttons_["connect"], sel.has_value());
}

void AgentsWindowController::startRenaming(int row) {
  auto it = nameCells_.find(row);
  // A row without a live cell, such as one scrolled far out of view, has nothing to edit, so the
  // request is dropped.
  if (it == nameCells_.end()) return;
  gtk_editable_label_start_editing(GTK_EDITABLE_LABEL(it->second));
  // From 0 to -1 selects the whole name, so typing replaces it.
  gtk_editable_select_region(GTK_EDITABLE(it->second), 0, -1);
}

void AgentsWindowController::rowActivated(int row, bool nameColumn) {
  if (row < 0 || row >= static_cast<int>(agents_.size())) return;
  if (nameColumn) {
    startRenaming(row);
    return;
  }
  // Keeps the controller alive through onConnect, because reload() still uses it afterwards.
  auto keep = shared_from_this();
  if (onConnect) onConnect(row);
  reload();
}

void AgentsWindowController::testAll() {
  // Loops over a copy, so the iteration stays valid even if agents_ is replaced while the tests
  // are being started.
  auto list = agents_;
  for (const auto& e : list) test(e);
}

void AgentsWindowController::test(const AgentEntry& entry) {
  // One probe per address at a time: a second request, from Test All or another entry with the
  // same URL, is dropped while the first runs.
  if (testing_.contains(entry.url)) return;
  // Marked before the redraw, which reads testing_ to show "Testing…".
  testing_.insert(entry.url);
  redrawStatus(entry.url);
  std::weak_ptr<AgentsWindowController*> weak = alive_;
  // The URL is captured by value, since entry may refer to an element of agents_ that a reload
  // replaces before the answer comes.
  probe(entry, [weak, url = entry.url](Probe result) {
    // Stored before the check for a live controller, so the result is kept even if the window is
    // gone. The mark in testing_ is then cleared ahead of the redraw, or the cell would go on
    // showing "Testing…".
    probes()[url] = result;
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    (*alive)->testing_.erase(url);
    (*alive)->redrawStatus(url);
  });
}

}  // namespace keltomac

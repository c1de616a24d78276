// The pane's widgets over its model: a GtkStack of web views inside a GtkOverlay with the cursor
// on top, a GtkDropDown tab menu whose headers a list factory draws, refreshed on every change
// and every 1.5 s. With the UI log on, every status text and tab menu shown is logged too.
#include "desktop/app/browser_pane.hpp"

#include "desktop/app/cert_prompt.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {
namespace {

// In milliseconds: the period of everyRefresh, which redraws the chrome even when no change was
// reported.
constexpr guint kRefreshMs = 1500;
// In milliseconds: the tab limit is applied again every 10 s, besides the times the limit observer
// fires.
constexpr guint kLimitMs = 10000;
constexpr const char* kPlaceholder = "Enter a URL or search — you drive this browser, and so can the agent";

// The tab menu's rows: headers dim and not selectable, separators a rule.
void setupRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
  // The label stays empty here, because GTK reuses a row widget for different items; bindRow fills
  // it for the item it currently stands for.
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // A fixed width, so a long title never widens the pane.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  // Equal minimum and maximum widths pin the label at about 24 characters; a longer title ends in
  // an ellipsis.
  gtk_label_set_width_chars(GTK_LABEL(label), 24);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 24);
  gtk_list_item_set_child(item, label);
}

// Matches the GTK item to the pane's own row by position, since the string list carries the title
// alone. menuRows() must therefore already hold the new rows when the list changes, which is why
// refreshChrome assigns them before it splices.
void bindRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer self) {
  auto* pane = static_cast<BrowserPane*>(self);
  GtkWidget* label = gtk_list_item_get_child(item);
  auto* obj = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
  std::string text = gtk_string_object_get_string(obj);
  guint pos = gtk_list_item_get_position(item);
  const auto& items = pane->menuRows();
  // The bounds check makes a position beyond the rows an ordinary, selectable item instead of
  // reading past the vector.
  bool header = pos < items.size() && items[pos].header;
  bool separator = pos < items.size() && items[pos].separator;
  gtk_label_set_text(GTK_LABEL(label), separator ? "──────────" : text.c_str());
  gtk_list_item_set_selectable(item, !(header || separator));
  gtk_list_item_set_activatable(item, !(header || separator));
  if (header || separator) {
    gtk_widget_add_css_class(label, "dim-label");
  } else {
    // A recycled label may have drawn a header before, so the class has to be taken off again for
    // a normal row.
    gtk_widget_remove_css_class(label, "dim-label");
  }
}

}  // namespace

// The factory passed to the model stores the tab in views_ and hands back its state, so the pane
// owns the widget side and finds it again by id. views_ is declared after model_ and is
// constructed later, so the factory must not run while the model is being constructed; the first
// tab is requested at the end of build().
BrowserPane::BrowserPane(BrowserCertificateStore& certificates, std::string downloadDirectory)
    : certificates_(certificates),
      downloadDirectory_(std::move(downloadDirectory)),
      model_([this](const std::string& id) {
               auto tab = BrowserTab::create(id, certificates_, downloadDirectory_);
               views_[id] = tab;
               return tab->stateRef();
             },
             mainLoopClock()),
      alive_(std::make_shared<BrowserPane*>(this)) {
  build();
}

BrowserPane::~BrowserPane() {
  *alive_ = nullptr;
  // The pointer in alive_ is cleared first, so callbacks that hold it weakly do nothing from here
  // on; then the timers and the model stop, and last the widget reference goes.
  shutdown();
  g_object_unref(root_);
}

// The label serves twice: as the accessible name and as the key in controls_, so two buttons with
// the same label would leave just the later one in controlPositions().
GtkWidget* BrowserPane::button(const char* icon, const char* label, const char* tooltip,
                               void (*onClick)(GtkButton*, gpointer)) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon);
  controls_[label] = b;
  gtk_widget_set_tooltip_text(b, tooltip);
  // The property list is variadic and ends at -1; without that terminator GTK would read on past
  // the arguments.
  gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
  g_signal_connect(b, "clicked", G_CALLBACK(onClick), this);
  return b;
}

// Builds the widgets first, then sets the model's callbacks, then starts the timers, and requests
// the first tab last. That order matters: creating a tab can call back into the stack, the cursor,
// the status label and the certificate queue, so all of them must exist by then.
void BrowserPane::build() {
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Turns the floating reference into one the pane owns, so root_ stays valid when a parent
  // removes it; the destructor releases it.
  g_object_ref_sink(root_);
  gtk_widget_set_size_request(root_, 420, -1);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_margin_top(row, 6);
  gtk_widget_set_margin_bottom(row, 6);
  gtk_widget_set_margin_start(row, 8);
  gtk_widget_set_margin_end(row, 8);
  gtk_box_append(GTK_BOX(row), button("go-previous-symbolic", "Back", "Back", +[](GtkButton*, gpointer self) {
                   // The tab is looked up at the click, not captured, so the button acts on
                   // whichever tab is current and does nothing when there is none.
                   if (auto* t = static_cast<BrowserPane*>(self)->currentTab()) webkit_web_view_go_back(t->webView());
                 }));
  gtk_box_append(GTK_BOX(row), button("go-next-symbolic", "Forward", "Forward", +[](GtkButton*, gpointer self) {
                   if (auto* t = static_cast<BrowserPane*>(self)->currentTab()) webkit_web_view_go_forward(t->webView());
                 }));
  gtk_box_append(GTK_BOX(row), button("view-refresh-symbolic", "Reload", "Reload", +[](GtkButton*, gpointer self) {
                   if (auto* t = static_cast<BrowserPane*>(self)->currentTab()) t->state().userReload();
                 }));
  urlField_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(urlField_), kPlaceholder);
  gtk_editable_set_width_chars(GTK_EDITABLE(urlField_), 12);
  gtk_widget_set_hexpand(urlField_, TRUE);
  g_signal_connect(urlField_, "activate", G_CALLBACK(+[](GtkEntry* e, gpointer self) {
                     auto* p = static_cast<BrowserPane*>(self);
                     std::string text = gtk_editable_get_text(GTK_EDITABLE(e));
                     // An address that yields no target loads nothing, and since the focus stays
                     // in the field, refreshChrome leaves the typed text there to be corrected.
                     if (auto target = addressFieldTarget(text, searchHost())) {
                       std::string shown = target->find("://") != std::string::npos ? *target : "https://" + *target;
                       logLine("[tabs] typed " + Settings::graphemePrefix(shown, 80));
                       p->model_.navigateFromField(text, searchHost());
                       // Moving the focus to the page before refreshChrome runs lets that call
                       // replace the typed text with the tab's address, which it won't do while
                       // the field has the focus.
                       if (auto* t = p->currentTab()) gtk_widget_grab_focus(t->widget());
                     }
                     p->refreshChrome();
                   }),
                   this);
  gtk_box_append(GTK_BOX(row), urlField_);

  tabItems_ = gtk_string_list_new(nullptr);
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  g_signal_connect(factory, "setup", G_CALLBACK(setupRow), this);
  g_signal_connect(factory, "bind", G_CALLBACK(bindRow), this);
  // The drop-down takes over the reference to the list, so tabItems_ is a borrowed pointer that is
  // valid as long as tabBar_ lives.
  tabBar_ = gtk_drop_down_new(G_LIST_MODEL(tabItems_), nullptr);
  gtk_drop_down_set_factory(GTK_DROP_DOWN(tabBar_), factory);
  // The drop-down holds its own reference to the factory; this one was ours.
  g_object_unref(factory);
  gtk_widget_set_tooltip_text(tabBar_, "Tabs");
  // This fires for selections made by code as well as by the user; pickTab tells them apart by
  // refreshing_.
  g_signal_connect(tabBar_, "notify::selected", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<BrowserPane*>(self)->pickTab();
                   }),
                   this);
  gtk_box_append(GTK_BOX(row), tabBar_);
  gtk_box_append(GTK_BOX(row), button("tab-new-symbolic", "New tab", "New tab (⌘T)", +[](GtkButton*, gpointer self) {
                   auto* p = static_cast<BrowserPane*>(self);
                   p->model_.createTab(std::nullopt, std::nullopt, true, true);
                   gtk_widget_grab_focus(p->urlField_);
                 }));
  gtk_box_append(GTK_BOX(row), button("window-close-symbolic", "Close tab", "Close tab (⌘W)", +[](GtkButton*, gpointer self) {
                   static_cast<BrowserPane*>(self)->closeCurrentTab();
                 }));
  // The menu is filled in the order of kChoices, so a menu index is also an index into that table;
  // pickZoom and the zoom text in refreshChrome depend on it. GTK needs the closing null to find
  // the end.
  std::vector<const char*> labels;
  for (const auto& c : PaneZoom::kChoices) labels.push_back(c.label);
  labels.push_back(nullptr);
  zoomPopup_ = gtk_drop_down_new_from_strings(labels.data());
  gtk_widget_set_tooltip_text(zoomPopup_, "Page zoom — Fit shows a full desktop-width page in this pane");
  // Connected after the drop-down has made its initial selection, so that one does not count as a
  // pick and cannot overwrite the stored zoom.
  g_signal_connect(zoomPopup_, "notify::selected", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<BrowserPane*>(self)->pickZoom();
                   }),
                   this);
  gtk_box_append(GTK_BOX(row), zoomPopup_);
  controls_["Address"] = urlField_;
  controls_["Tabs"] = tabBar_;
  controls_["Zoom"] = zoomPopup_;
  gtk_box_append(GTK_BOX(row), button("folder-download-symbolic", "Downloads", "Show downloaded files in Finder",
                                      +[](GtkButton*, gpointer self) { static_cast<BrowserPane*>(self)->showDownloads(); }));
  gtk_box_append(GTK_BOX(root_), row);

  // The find bar gets a function instead of a view, so it can ask for the current tab's view when
  // it needs one; the answer is null without a tab.
  findBar_ = std::make_unique<FindBar>("", [this]() -> WebKitWebView* {
    auto* t = currentTab();
    return t != nullptr ? t->webView() : nullptr;
  });
  findBar_->window = [this] { return window(); };
  findBar_->onClosed = [this] {
    if (auto* t = currentTab()) gtk_widget_grab_focus(t->widget());
  };
  gtk_box_append(GTK_BOX(root_), findBar_->widget());

  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_vexpand(overlay, TRUE);
  gtk_widget_set_hexpand(overlay, TRUE);
  gtk_widget_set_size_request(overlay, -1, 300);
  stack_ = gtk_stack_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), stack_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cursor_.widget());
  // The cursor fills the container, so its size is the container's: Fit follows every change.
  g_signal_connect(cursor_.widget(), "resize", G_CALLBACK(+[](GtkDrawingArea*, int, int, gpointer self) {
                     auto* p = static_cast<BrowserPane*>(self);
                     // Only Fit, stored as 0, depends on the width. A fixed zoom keeps its value
                     // on a resize, but the status line still changes with the viewport width.
                     if (PaneZoom::stored() == 0) p->applyZoomToAll();
                     p->refreshChrome();
                   }),
                   this);
  gtk_box_append(GTK_BOX(root_), overlay);

  statusLabel_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(statusLabel_), 0);
  gtk_label_set_ellipsize(GTK_LABEL(statusLabel_), PANGO_ELLIPSIZE_END);
  // With ellipsizing on, a natural width of one character keeps a long status from widening the
  // pane; hexpand then gives the label the width that is there.
  gtk_label_set_max_width_chars(GTK_LABEL(statusLabel_), 1);
  gtk_widget_set_hexpand(statusLabel_, TRUE);
  gtk_widget_add_css_class(statusLabel_, "dim-label");
  gtk_widget_add_css_class(statusLabel_, "caption");
  gtk_widget_set_margin_start(statusLabel_, 10);
  gtk_widget_set_margin_top(statusLabel_, 2);
  gtk_widget_set_margin_bottom(statusLabel_, 4);
  gtk_box_append(GTK_BOX(root_), statusLabel_);

  auto prompts = certificatePromptWindow(root_);
  certificatePrompts_->window = [prompts] { return prompts; };

  model_.log = [](const std::string& line) { logLine(line); };
  // Being placed in a window is not enough: the root must be mapped too, so a pane in a hidden
  // part of the window answers false.
  model_.inWindow = [this] { return window() != nullptr && gtk_widget_get_mapped(root_); };
  model_.onCreated = [this](TabState& t) {
    // An empty remoteAgent counts as false; the check also avoids calling an empty function, which
    // would throw.
    t.guardsThisComputer = remoteAgent && remoteAgent();
    // Held weakly so that a tab's callback does not keep the prompt queue alive after the pane has
    // gone. A request that comes too late is cancelled, so it still gets an answer.
    std::weak_ptr<BrowserCertificatePrompts> queue = certificatePrompts_;
    t.presentCertificate = [queue](std::shared_ptr<BrowserCertificateRequest> r) {
      if (auto q = queue.lock()) {
        q->enqueue(r);
      } else {
        r->finish(CertificateDecision::kCancel);
      }
    };
    std::weak_ptr<BrowserPane*> alive = alive_;
    t.downloads.onChange = [alive] {
      // Two checks are needed: the lock fails once alive_ itself is destroyed, and the inner
      // pointer is null from the moment the destructor starts.
      if (auto a = alive.lock(); a && *a) (*a)->refreshChrome();
    };
    if (auto* bt = browserTab(t.id)) {
      bt->window = [this] { return window(); };
      // A new view starts at the zoom of the others; without this it would keep WebKit's default
      // until the next applyZoomToAll.
      double z = effectiveZoom();
      if (std::abs(webkit_web_view_get_zoom_level(bt->webView()) - z) > 0.005) {
        webkit_web_view_set_zoom_level(bt->webView(), z);
      }
    }
  };
  model_.onStack = [this](TabState& t, bool onTop) {
    auto* bt = browserTab(t.id);
    if (bt == nullptr) return;
    // The tab id becomes the child's name. A tab stacked without onTop is added behind the visible
    // one and does not take its place.
    gtk_stack_add_named(GTK_STACK(stack_), bt->widget(), t.id.c_str());
    if (onTop) gtk_stack_set_visible_child(GTK_STACK(stack_), bt->widget());
  };
  model_.onSelect = [this](TabState& t) {
    if (auto* bt = browserTab(t.id)) gtk_stack_set_visible_child(GTK_STACK(stack_), bt->widget());
    // The cursor overlay is shared by all tabs, so a selection moves it to the point this tab
    // remembers, or passes an empty point when it has none.
    std::optional<Point> at;
    if (t.cursorPoint) at = Point{t.cursorPoint->first, t.cursorPoint->second};
    cursor_.jump(at);
  };
  model_.onRemove = [this](TabState& t) {
    auto it = views_.find(t.id);
    if (it == views_.end()) return;
    // The widget leaves the stack before the erase, because the erase drops the pane's reference
    // to the tab that owns it.
    gtk_stack_remove(GTK_STACK(stack_), it->second->widget());
    views_.erase(it);
  };
  model_.onChange = [this] { refreshChrome(); };

  std::weak_ptr<BrowserPane*> alive = alive_;
  // Both timers carry a bare pointer to the pane, so shutdown() must remove them before the pane
  // is destroyed; the limit observer below uses the weak link instead.
  titleTimer_ = g_timeout_add(kRefreshMs, everyRefresh, this);
  limitTimer_ = g_timeout_add(kLimitMs, everyLimitCheck, this);
  limitObserver_ = addTabLimitObserver([alive] {
    if (auto a = alive.lock(); a && *a) {
      (*a)->model_.enforceTabLimit(std::nullopt);
      (*a)->refreshChrome();
    }
  });
  model_.createTab(std::nullopt, std::nullopt, true, true);
  selectZoomItem();
  refreshChrome();
}

gboolean BrowserPane::everyRefresh(gpointer self) {
  static_cast<BrowserPane*>(self)->refreshChrome();
  return G_SOURCE_CONTINUE;
}

// Runs outside any tab operation, so time alone can bring the limit into effect.
gboolean BrowserPane::everyLimitCheck(gpointer self) {
  static_cast<BrowserPane*>(self)->model_.enforceTabLimit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

// Null while the pane is in no window, as it is throughout build(); callers have to allow for
// that.
GtkWindow* BrowserPane::window() const {
  GtkRoot* root = gtk_widget_get_root(root_);
  return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// The pointer is borrowed from views_ and becomes invalid when onRemove erases the tab, so don't
// keep it across calls that may close one.
BrowserTab* BrowserPane::browserTab(const std::string& id) const {
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : it->second.get();
}

BrowserTab* BrowserPane::currentTab() const {
  auto* t = model_.current();
  return t != nullptr ? browserTab(t->id) : nullptr;
}

// Measured on the cursor area, which fills the overlay. It is 0 until GTK has laid the pane out;
// the resize handler then applies Fit again with the real width.
double BrowserPane::containerWidth() const { return gtk_widget_get_width(cursor_.widget()); }

double BrowserPane::effectiveZoom() const {
  return PaneZoom::effective(PaneZoom::stored(), containerWidth(), PaneZoom::layoutWidth());
}

void BrowserPane::openUserTab(const std::string& url) {
  if (shut_) return;
  logLine("[tabs] open user tab " + Settings::graphemePrefix(url, 80));
  model_.openUserTab(url);
}

void BrowserPane::applyZoomToAll() {
  double z = effectiveZoom();
  for (auto& [_, bt] : views_) {
    // Differences up to 0.005 are skipped, so rounding does not cause a new layout of the page:
    // 0.500 against 0.504 is left alone, 0.500 against 0.510 is set.
    if (std::abs(webkit_web_view_get_zoom_level(bt->webView()) - z) > 0.005) webkit_web_view_set_zoom_level(bt->webView(), z);
  }
}

void BrowserPane::selectZoomItem() {
  // Makes pickZoom ignore the notification that this selection sends. Otherwise the menu's choice
  // would be written over a stored zoom that is not itself one of the choices.
  refreshing_ = true;
  size_t i = PaneZoom::selectedIndex(PaneZoom::stored());
  gtk_drop_down_set_selected(GTK_DROP_DOWN(zoomPopup_), static_cast<guint>(i));
  refreshing_ = false;
}

nlohmann::json BrowserPane::controlPositions() const { return widgetCentres(window(), controls_); }

void BrowserPane::closeCurrentTab() {
  auto* t = model_.current();
  if (t == nullptr) return;
  std::string id = t->id;  // the tab goes while closeTab runs
  model_.closeTab(id);
}

void BrowserPane::focusAddress() {
  gtk_widget_grab_focus(urlField_);
  gtk_editable_select_region(GTK_EDITABLE(urlField_), 0, -1);
}

bool BrowserPane::holds(GtkWidget* focus) const {
  return focus != nullptr && (focus == root_ || gtk_widget_is_ancestor(focus, root_));
}

void BrowserPane::resetZoom() {
  // The value is stored first because applyZoomToAll, selectZoomItem and the status line all read
  // it back from the settings.
  defaults().set("browserZoom", 0);
  applyZoomToAll();
  selectZoomItem();
  refreshChrome();
}

void BrowserPane::zoom(int step) {
  // Steps from the zoom in effect, not from the stored one: if Fit currently gives 0.6, the step
  // starts at 0.6 and not at the 0 that stands for Fit. The result is stored as a fixed zoom.
  defaults().set("browserZoom", PaneZoom::step(effectiveZoom(), step));
  applyZoomToAll();
  selectZoomItem();
  refreshChrome();
}

void BrowserPane::pickZoom() {
  if (refreshing_ || shut_) return;
  // With nothing selected GTK reports the largest guint, which the minimum turns into the last
  // choice, so the index stays inside the table.
  guint i = std::min<guint>(gtk_drop_down_get_selected(GTK_DROP_DOWN(zoomPopup_)), std::size(PaneZoom::kChoices) - 1);
  defaults().set("browserZoom", PaneZoom::kChoices[i].zoom);
  applyZoomToAll();
  refreshChrome();
}

void BrowserPane::pickTab() {
  if (refreshing_ || shut_) return;
  guint i = gtk_drop_down_get_selected(GTK_DROP_DOWN(tabBar_));
  // A missing selection fails the bounds check, a header or separator has an empty id, and a tab
  // closed in the meantime is unknown to the model; all three end as null.
  TabState* t = i < menuTabs_.size() && !menuTabs_[i].empty() ? model_.tab(menuTabs_[i]) : nullptr;
  if (t == nullptr) {
    refreshChrome();  // puts the selection back on the current tab
    return;
  }
  t->lastTouched = mainLoopClock().now();
  model_.select(*t);
}

void BrowserPane::showDownloads() {
  std::string target = downloadDirectory_;
  if (auto* t = model_.current()) {
    const auto& recs = t->downloads.records();
    // Goes backwards through the records, so the last completed one with a known folder wins: with
    // completed A, completed B and a failed C, B's folder is shown. Without such a record the
    // pane's download directory stays.
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
      if ((*it)->state == "completed" && (*it)->directory) {
        target = *(*it)->directory;  // its folder: no file manager here selects a file
        break;
      }
    }
  }
  // A folder that does not exist is replaced by its parent, one level up: "/data/pages/new"
  // becomes "/data/pages".
  if (!g_file_test(target.c_str(), G_FILE_TEST_IS_DIR)) target = target.substr(0, target.rfind('/'));
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  logLine("[tabs] show downloads " + target);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    logLine(std::string("[tabs] cannot open the downloads folder: ") + (err != nullptr ? err->message : "unknown"));
    g_clear_error(&err);
  }
  g_free(uri);
}

// Rebuilds the tab menu, the address field and the status line from the model, so callers need not
// say what changed. It can be called at any time and does nothing after shutdown.
void BrowserPane::refreshChrome() {
  if (shut_) return;
  // Splicing the list and setting the selection both notify; while this flag is set, pickTab
  // ignores those notifications and does not switch tabs.
  refreshing_ = true;
  menuRows_ = model_.menuItems();
  const auto& items = menuRows_;
  std::vector<const char*> titles;
  menuTabs_.clear();
  nlohmann::json logged = nlohmann::json::array();
  for (const auto& i : items) {
    // These pointers borrow from menuRows_, which must not change before the splice has copied the
    // strings.
    titles.push_back(i.title.c_str());
    menuTabs_.push_back(i.tabID);
    logged.push_back(i.separator ? "---" : i.title);
  }
  titles.push_back(nullptr);
  guint old = g_list_model_get_n_items(G_LIST_MODEL(tabItems_));
  // Replaces the whole list in one step: 0 is the start, old the number of rows removed. Binding
  // the new rows reads menuRows_ by position.
  gtk_string_list_splice(tabItems_, 0, old, titles.data());
  if (auto* cur = model_.current()) {
    for (size_t i = 0; i < menuTabs_.size(); ++i) {
      if (menuTabs_[i] == cur->id) {
        gtk_drop_down_set_selected(GTK_DROP_DOWN(tabBar_), static_cast<guint>(i));
        break;
      }
    }
    // The user's typing is left alone.
    GtkRoot* root = gtk_widget_get_root(urlField_);
    GtkWidget* focus = root != nullptr ? gtk_root_get_focus(root) : nullptr;
    // The keyboard focus of a GtkEntry usually sits in a text widget inside it, so comparing with
    // urlField_ alone would miss it and overwrite what the user is typing.
    if (focus == nullptr || (focus != urlField_ && !gtk_widget_is_ancestor(focus, urlField_))) {
      std::string u = cur->url();
      gtk_editable_set_text(GTK_EDITABLE(urlField_), u == "about:blank" ? "" : u.c_str());
    }
  }
  // Cleared after the last change to a drop-down; from here on a new selection counts as the
  // user's again.
  refreshing_ = false;
  double z = effectiveZoom();
  std::string status = model_.statusLine(PaneZoom::viewportWidth(containerWidth(), z), z);
  gtk_label_set_text(GTK_LABEL(statusLabel_), status.c_str());
  if (GtkWindow* w = window()) {
    // Compared with the text shown last, so the refresh every 1.5 s presents nothing new as long
    // as the text is the same.
    if (status != shownStatus_) presentPaneLine(w, {{"t", "status"}, {"text", status}});
    if (logged != shownMenu_) presentPaneLine(w, {{"t", "tabmenu"}, {"items", logged}});
    guint z = gtk_drop_down_get_selected(GTK_DROP_DOWN(zoomPopup_));
    std::string zoomShown = z < std::size(PaneZoom::kChoices) ? PaneZoom::kChoices[z].label : "";
    if (zoomShown != shownZoom_) presentPaneLine(w, {{"t", "zoommenu"}, {"text", zoomShown}});
    shownZoom_ = zoomShown;
  }
  shownStatus_ = status;
  shownMenu_ = logged;
}

// Can be called before the destructor, which calls it again; the second call returns at once.
void BrowserPane::shutdown() {
  if (shut_) return;
  // Set before anything is torn down, so changes the model reports during its own shutdown find
  // refreshChrome, pickTab and pickZoom already closed.
  shut_ = true;
  if (titleTimer_ != 0) g_source_remove(titleTimer_);
  if (limitTimer_ != 0) g_source_remove(limitTimer_);
  titleTimer_ = limitTimer_ = 0;
  if (limitObserver_ != 0) removeTabLimitObserver(limitObserver_);
  limitObserver_ = 0;
  model_.shutdown();
}

}  // namespace keltomac

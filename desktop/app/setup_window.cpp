// GTK widgets over the setup form: linked toggle buttons for the three choices, a GtkDropDown of
// engines and a GtkPasswordEntry for the key; Return presses the main button.
#include "desktop/app/setup_window.hpp"

#include "desktop/app/presenter.hpp"
#include "desktop/app/window_place.hpp"
#include "desktop/core/local_agent/agent_config.hpp"

namespace keltomac {
namespace {

// Offers three ways to get an agent and turns the filled-in form into one call to the owner. The
// three forms exist side by side and the chosen mode decides which is visible. The main button or
// Return gathers all fields, lets setupGo() judge them, and then either shows the refusal or runs
// the matching callback; the controller installs nothing itself. Signal handlers hold a bare
// pointer to the controller, so the destructor takes a still open window down with it, while a
// window that closes first tells the owner.
constexpr int kSetupWindowWidth = 600;
constexpr int kSetupWindowHeight = 520;
constexpr const char* kTitle = "Welcome to Kelto Agent";
// Ordered by the SetupMode numbers, because mode() casts a button's index straight to the enum:
// the second button, index 1, becomes the mode with number 1.
constexpr const char* kModeTitles[] = {"Kelto Cloud", "Own AI key", "Existing agent"};

// The width request gives the wrapped text its line length; a null css adds nothing beyond the dim
// style.
GtkWidget* wrapping(const char* text, int width, const char* css) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_widget_set_size_request(l, width, -1);
  gtk_widget_set_halign(l, GTK_ALIGN_START);
  gtk_widget_add_css_class(l, "dim-label");
  if (css != nullptr) gtk_widget_add_css_class(l, css);
  return l;
}

GtkWidget* field(const char* text, const char* placeholder) {
  GtkWidget* e = gtk_entry_new();
  gtk_editable_set_text(GTK_EDITABLE(e), text);
  if (placeholder != nullptr) gtk_entry_set_placeholder_text(GTK_ENTRY(e), placeholder);
  // Return in the entry activates the window's default widget, which build() sets to the main
  // button.
  gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
  return e;
}

GtkWidget* rowLabel(const char* text) {
  GtkWidget* l = gtk_label_new(text);
  gtk_widget_set_halign(l, GTK_ALIGN_END);
  return l;
}

// Labels right-aligned, 10 points to the fields, the field column 400 points wide.
GtkWidget* grid(std::initializer_list<std::pair<const char*, GtkWidget*>> rows) {
  GtkWidget* g = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(g), 10);
  gtk_grid_set_row_spacing(GTK_GRID(g), 8);
  // Rows are numbered from 0 in the order given, and build() counts on that when it fetches a
  // label by its row.
  int row = 0;
  for (const auto& [label, w] : rows) {
    gtk_widget_set_size_request(w, 400, -1);
    gtk_grid_attach(GTK_GRID(g), rowLabel(label), 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(g), w, 1, row, 1, 1);
    ++row;
  }
  return g;
}

GtkWidget* stack(GtkWidget* grid, const char* explanation) {
  GtkWidget* s = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_box_append(GTK_BOX(s), grid);
  gtk_box_append(GTK_BOX(s), wrapping(explanation, 550, "caption"));
  return s;
}

std::string text(GtkWidget* editable) { return gtk_editable_get_text(GTK_EDITABLE(editable)); }

// Ties a button to a lambda without captures. The plus sign turns it into a plain function pointer
// that fits into the button's data; a lambda with captures would not compile here. One shared
// handler reads the action back from the clicked button, so a button holds one action at a time.
template <class F>
void connectClick(GtkWidget* button, SetupWindowController* self, F fn) {
  g_object_set_data(G_OBJECT(button), "setup-action", reinterpret_cast<gpointer>(+fn));
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                     auto f = reinterpret_cast<void (*)(SetupWindowController*)>(
                         g_object_get_data(G_OBJECT(b), "setup-action"));
                     f(static_cast<SetupWindowController*>(data));
                   }),
                   self);
}

}  // namespace

// Ownership passes to the shared_ptr before build() connects any signal; go() later calls
// shared_from_this(), which needs such an owner.
std::shared_ptr<SetupWindowController> SetupWindowController::create(GtkApplication* app, bool canCancel) {
  std::shared_ptr<SetupWindowController> c(new SetupWindowController(app, canCancel));
  c->build();
  return c;
}

// The handlers are disconnected first, so destroying the window does not call back into an object
// that is going away. As a result onClosed does not run when the owner just drops the controller.
SetupWindowController::~SetupWindowController() {
  if (window_ != nullptr && !closed_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    closed_ = true;
    gtk_window_destroy(window_);
  }
}

void SetupWindowController::build() {
  window_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_application(window_, app_);
  gtk_window_set_default_size(window_, kSetupWindowWidth, kSetupWindowHeight);
  gtk_window_set_resizable(window_, FALSE);
  // Without a way to cancel, the title bar gets no close button; the close-request handler below
  // covers the other ways to ask for closing.
  gtk_window_set_deletable(window_, canCancel_);

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_margin_top(page, 22);
  gtk_widget_set_margin_start(page, 24);
  gtk_widget_set_margin_bottom(page, 20);
  gtk_widget_set_margin_end(page, 24);
  // The window's size less the margins: 600 - 48 = 552 wide for 24 on each side, and 520 - 42 =
  // 478 high for 22 and 20. The texts, 550 wide, just fit.
  gtk_widget_set_size_request(page, kSetupWindowWidth - 48, kSetupWindowHeight - 42);

  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), "<span size=\"22pt\" weight=\"bold\">Kelto Agent</span>");
  gtk_widget_set_halign(heading, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(page), heading);
  gtk_box_append(GTK_BOX(page),
                 wrapping("Your agent runs where you choose: on this Mac with the AI engine you pick below, or on a "
                          "server you already have. More agents can be added later from the Agents menu.",
                          550, nullptr));

  GtkWidget* modes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(modes, "linked");
  gtk_widget_set_halign(modes, GTK_ALIGN_START);
  for (int i = 0; i < 3; ++i) {
    modeButtons_[i] = gtk_toggle_button_new_with_label(kModeTitles[i]);
    // Grouped with the first button, the three behave like radio buttons: activating one releases
    // the others.
    if (i > 0) gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(modeButtons_[i]), GTK_TOGGLE_BUTTON(modeButtons_[0]));
    gtk_box_append(GTK_BOX(modes), modeButtons_[i]);
  }
  // Done before the handlers are connected, as modeChanged() would otherwise run while the forms
  // and the main button do not exist yet.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(modeButtons_[0]), TRUE);
  for (GtkWidget* b : modeButtons_) {
    g_signal_connect(b, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer self) {
                       // A switch toggles two buttons, one off and one on; reacting to the active
                       // one alone runs modeChanged() once.
                       if (gtk_toggle_button_get_active(t)) static_cast<SetupWindowController*>(self)->modeChanged();
                     }),
                     this);
  }
  gtk_box_append(GTK_BOX(page), modes);

  cloudNameField_ = field("Kelto", "Kelto");
  cloudStack_ = stack(grid({{"Agent name", cloudNameField_}}),
                      "The agent runs on this Mac and connects to your Kelto cloud account: every model your "
                      "workspace offers is available here, each call is billed to the workspace, and the agent "
                      "appears in your dashboard. You approve the connection in the browser once — no API keys to "
                      "paste.");

  nameField_ = field("Kelto", nullptr);
  GtkStringList* titles = gtk_string_list_new(nullptr);
  for (const auto& p : kSetupProviders) gtk_string_list_append(titles, std::string(p.title).c_str());
  // The drop-down takes over the reference to the list, so there is nothing to release here.
  // Positions in it equal the indexes of kSetupProviders, which form() and providerChanged() rely
  // on.
  providerPopup_ = gtk_drop_down_new(G_LIST_MODEL(titles), nullptr);
  g_signal_connect_swapped(providerPopup_, "notify::selected", G_CALLBACK(+[](gpointer self) {
                             static_cast<SetupWindowController*>(self)->providerChanged();
                           }),
                           this);
  std::string compat = std::string(kPlimboServiceAddress) + "/v1";
  baseURLField_ = field("", compat.c_str());
  keyField_ = gtk_password_entry_new();
  // A password entry is not a GtkEntry, so field() cannot make it and these two settings go in as
  // properties. text() still reads it, through GtkEditable.
  g_object_set(keyField_, "placeholder-text", "API key — kept only in the local agent's config.json",
               "activates-default", TRUE, nullptr);
  modelField_ = field("", nullptr);
  GtkWidget* localGrid = grid({{"Agent name", nameField_},
                               {"AI engine", providerPopup_},
                               {"Server URL", baseURLField_},
                               {"API key", keyField_},
                               {"Model", modelField_}});
  // Row 2 is the third one, Server URL. Its label is kept beside the field so that
  // providerChanged() hides both; a change in the order of the rows above has to be followed here.
  baseURLRow_[0] = gtk_grid_get_child_at(GTK_GRID(localGrid), 0, 2);
  baseURLRow_[1] = baseURLField_;
  localStack_ = stack(localGrid,
                      "Installs into ~/Library/Application Support/Kelto Agent and works in ~/Kelto Agent. The agent "
                      "listens on this Mac only; the key never leaves it except to reach the engine you chose. "
                      "Everything can be changed later in the agent's Settings page.");

  remoteURLField_ = field("http://", "http://server:18669/ui/");
  remoteStack_ = stack(grid({{"Agent URL", remoteURLField_}}),
                       "The address of an agent's web UI. You sign in there with that agent's username and password; "
                       "the app remembers it.");
  for (GtkWidget* s : {cloudStack_, localStack_, remoteStack_}) gtk_box_append(GTK_BOX(page), s);

  GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  status_ = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(status_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(status_), 0);
  gtk_label_set_max_width_chars(GTK_LABEL(status_), 40);
  gtk_widget_set_hexpand(status_, TRUE);
  gtk_widget_add_css_class(status_, "dim-label");
  GtkWidget* second = gtk_button_new_with_label(canCancel_ ? "Later" : "Quit");
  primary_ = gtk_button_new_with_label(std::string(setupPrimaryTitle(SetupMode::kCloud)).c_str());
  gtk_widget_add_css_class(primary_, "suggested-action");
  connectClick(second, this, [](SetupWindowController* s) { s->cancelTap(); });
  connectClick(primary_, this, [](SetupWindowController* s) { s->go(); });
  for (GtkWidget* w : {status_, second, primary_}) gtk_box_append(GTK_BOX(bottom), w);
  gtk_box_append(GTK_BOX(page), bottom);

  gtk_window_set_child(window_, page);
  gtk_window_set_default_widget(window_, primary_);
  // Return presses the main button wherever the focus is, unless a control takes it first.
  GtkEventController* keys = gtk_shortcut_controller_new();
  // This calls go() directly instead of through the button, so it has to check the button's state
  // itself; otherwise Return during an installation would start another. Returning FALSE lets the
  // key travel on.
  GtkShortcutAction* press = gtk_callback_action_new(
      +[](GtkWidget*, GVariant*, gpointer self) -> gboolean {
        auto* c = static_cast<SetupWindowController*>(self);
        if (!gtk_widget_get_sensitive(c->primary_)) return FALSE;
        c->go();
        return TRUE;
      },
      this, nullptr);
  // The shortcut takes over the trigger and the action, the controller the shortcut, and the
  // window the controller, so none of them is released here. Modifiers of 0 mean a bare Return or
  // keypad Enter.
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_alternative_trigger_new(gtk_keyval_trigger_new(GDK_KEY_Return, GdkModifierType(0)),
                                                   gtk_keyval_trigger_new(GDK_KEY_KP_Enter, GdkModifierType(0))),
                       press));
  gtk_widget_add_controller(GTK_WIDGET(window_), keys);

  // TRUE stops the closing. gtk_window_destroy() does not ask here, so close() works even when the
  // user may not cancel.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     auto* c = static_cast<SetupWindowController*>(self);
                     return c->canCancel_ ? FALSE : TRUE;  // the first setup has no way out but Quit
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* c = static_cast<SetupWindowController*>(self);
                     // Set before the owner is told, because the owner may drop the controller in
                     // the callback, and the destructor must then leave the window alone.
                     c->closed_ = true;
                     // Moved into a local first: the function stays alive while it runs, even if
                     // it deletes the controller, and it cannot run twice.
                     if (auto owner = std::move(c->onClosed)) owner();
                   }),
                   this);
  // All three forms are visible when created; these two calls bring visibility, button title and
  // placeholder in line with the initial choices. They need every widget above.
  modeChanged();
  providerChanged();
  gtk_widget_grab_focus(cloudNameField_);
}

void SetupWindowController::show() {
  gtk_window_present(window_);
  (void)centreWindow(window_, kSetupWindowWidth, kSetupWindowHeight);
  presentTitle(window_, kTitle);
}

// The destroy handler does the rest and may lead to the controller's deletion, so nothing follows
// the call. Once closed_ is set the window pointer is no longer valid, hence the early return.
void SetupWindowController::close() {
  if (closed_) return;
  gtk_window_destroy(window_);
}

SetupMode SetupWindowController::mode() const {
  for (int i = 0; i < 3; ++i) {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(modeButtons_[i]))) return static_cast<SetupMode>(i);
  }
  // Reached only if no button is active; cloud is also the initial choice.
  return SetupMode::kCloud;
}

// Reads the fields of all three modes, hidden ones included; mode says which choice was active.
SetupForm SetupWindowController::form() const {
  SetupForm f;
  f.mode = mode();
  f.cloudName = text(cloudNameField_);
  f.name = text(nameField_);
  guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(providerPopup_));
  // With nothing selected the drop-down gives a special position, which becomes 0, the first
  // engine; the third engine gives 2.
  f.provider = selected == GTK_INVALID_LIST_POSITION ? 0 : static_cast<int>(selected);
  f.key = text(keyField_);
  f.model = text(modelField_);
  f.baseURL = text(baseURLField_);
  f.remoteURL = text(remoteURLField_);
  return f;
}

void SetupWindowController::setStatus(const std::string& t) {
  gtk_label_set_text(GTK_LABEL(status_), t.c_str());
  presentSetupStatus(window_, t);
}

void SetupWindowController::setPrimaryEnabled(bool enabled) { gtk_widget_set_sensitive(primary_, enabled); }

// Shows the form of the active choice and clears the status, so a refusal for one mode does not
// linger under another. The main button's enabled state is left as it is, even during an
// installation.
void SetupWindowController::modeChanged() {
  SetupMode m = mode();
  gtk_widget_set_visible(cloudStack_, m == SetupMode::kCloud);
  gtk_widget_set_visible(localStack_, m == SetupMode::kLocal);
  gtk_widget_set_visible(remoteStack_, m == SetupMode::kRemote);
  gtk_button_set_label(GTK_BUTTON(primary_), std::string(setupPrimaryTitle(m)).c_str());
  setStatus("");
}

void SetupWindowController::providerChanged() {
  guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(providerPopup_));
  const SetupProvider& p = setupProvider(selected == GTK_INVALID_LIST_POSITION ? 0 : static_cast<int>(selected));
  // Label and field of the server address come and go together, for engines that need one.
  for (GtkWidget* w : baseURLRow_) gtk_widget_set_visible(w, p.needsServer);
  gtk_entry_set_placeholder_text(GTK_ENTRY(modelField_), std::string(p.modelPlaceholder).c_str());
}

// Every outcome but a refusal ends in an optional callback; an unset one is skipped.
void SetupWindowController::go() {
  auto outcome = setupGo(form());
  // The owner may close the window from a callback.
  auto keep = shared_from_this();
  if (auto* refused = std::get_if<SetupStatus>(&outcome)) {
    setStatus(refused->text);
    // After a refusal the user has to be able to correct the form and try again.
    setPrimaryEnabled(true);
  } else if (auto* local = std::get_if<SetupInstallLocal>(&outcome)) {
    // Status and button are set before the callback runs, so whatever the owner sets from inside
    // it, such as a failure text, is not overwritten afterwards.
    setStatus(std::string(kSetupInstalling));
    setPrimaryEnabled(false);
    if (onInstallLocal) onInstallLocal(local->engine);
  } else if (auto* cloud = std::get_if<SetupInstallCloud>(&outcome)) {
    setStatus(std::string(kSetupInstalling));
    setPrimaryEnabled(false);
    if (onInstallCloud) onInstallCloud(cloud->name);
  } else if (auto* remote = std::get_if<SetupConnectRemote>(&outcome)) {
    // Connecting leaves the status and the button untouched, so the form can be sent again.
    if (onConnectRemote) onConnectRemote(remote->address);
  }
}

// Later closes the window, which leads to onClosed; Quit, shown when cancelling is not allowed,
// ends the whole application.
void SetupWindowController::cancelTap() {
  if (canCancel_) {
    close();
    return;
  }
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace keltomac

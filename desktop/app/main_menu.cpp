// Every item's action is an application action named after what it does (kebab case), so tests
// and other programs reach them over D-Bus. An item that is not available is shown without its
// action (GMenu has no disabled item of its own), while the action stays for its keys and D-Bus:
// the operation itself then beeps or does nothing, as when its state changed while a menu was open.
#include "desktop/app/main_menu.hpp"

#include <map>
#include <vector>

namespace keltomac {
namespace {

// Builds the menubar and registers the application actions behind it, then keeps check marks,
// enabled states and the Agents submenu in step with what the hooks report. An activation, from a
// menu, a key or D-Bus, goes through activated, which queues the action's name and parameter for
// the activate hook. The constructor creates the actions first, since rebuildAgents and validate
// look them up by name and expect to find them. After that the owner calls those two whenever
// something they show has changed.
struct Accel {
  const char* action;  // detailed name
  std::vector<const char*> keys;
};

// Names here carry the "app." prefix, unlike the action tables below. Plus has "equal" beside it
// because on many keyboards plus is the shifted equal key, so Ctrl and that key zoom in without
// Shift.
const Accel kAccels[] = {
    {"app.open-settings", {"<Control>comma"}},
    {"app.hide", {"<Control>h"}},
    {"app.quit", {"<Control>q"}},
    {"app.undo", {"<Control>z"}},
    {"app.redo", {"<Shift><Control>z"}},
    {"app.cut", {"<Control>x"}},
    {"app.copy", {"<Control>c"}},
    {"app.paste", {"<Control>v"}},
    {"app.select-all", {"<Control>a"}},
    {"app.find-in-page", {"<Control>f"}},
    {"app.find-next", {"<Control>g"}},
    {"app.find-previous", {"<Shift><Control>g"}},
    {"app.reload-agent", {"<Control>r"}},
    {"app.zoom-in", {"<Control>plus", "<Control>equal", "<Control>KP_Add"}},
    {"app.zoom-out", {"<Control>minus", "<Control>KP_Subtract"}},
    {"app.zoom-reset", {"<Control>0"}},
    {"app.toggle-browser-pane", {"<Control>b"}},
    {"app.browser-wide", {"<Shift><Control>b"}},
    {"app.focus-address", {"<Control>l"}},
    {"app.new-browser-tab", {"<Control>t"}},
    // Ctrl+W closes a browser tab, not the window.
    {"app.close-browser-tab", {"<Control>w"}},
    {"app.new-agent-window", {"<Shift><Control>n"}},
    {"app.close-window", {"<Shift><Control>w"}},
    {"app.minimize", {"<Control>m"}},
    {"app.manage-agents", {"<Shift><Control>a"}},
    {"app.add-agent", {"<Control>n"}},
};

// The actions that need an agent window.
constexpr const char* kWindowActions[] = {"find-in-page", "find-next",           "find-previous", "zoom-in",
                                          "zoom-out",     "zoom-reset",          "reload-agent",  "toggle-browser-pane",
                                          "browser-wide", "browser-half",        "focus-address", "new-browser-tab",
                                          "close-browser-tab"};

// Actions without parameter or state, registered by addActions. Each name in kWindowActions must
// also stand here, because validate looks it up and uses the result without a null check. A new
// name needs an entry in the table of AppDelegate::menuAction too, or activating it does nothing.
constexpr const char* kPlainActions[] = {
    "about", "check-for-updates", "install-update", "open-settings", "hide", "quit", "undo", "redo", "cut", "copy", "paste",
    "select-all", "find-in-page", "find-next", "find-previous", "reload-agent", "zoom-in", "zoom-out", "zoom-reset",
    "toggle-browser-pane", "browser-wide", "browser-half", "focus-address", "new-browser-tab", "close-browser-tab",
    "new-agent-window", "close-window", "minimize", "bring-all-to-front", "manage-agents", "add-agent",
    "rename-agent", "remove-agent", "edit-agent-url", "forget-certificate", "setup-local", "start-local",
    "stop-local", "restart-local", "cloud-link", "cloud-use-engine", "sign-in-local", "show-local-credentials",
    "terminal-command", "open-agent-log", "show-agent-folder", "show-workspace-folder"};

// One row of a fixed menu; the title of a separator row is not used.
struct Entry {
  const char* title;
  const char* action;  // nullptr: a separator
};

// A separator closes the current section and starts another, and GTK draws the line between
// sections. The Edit menu's two separators thus give three sections of 2, 4 and 3 items. The
// caller owns the returned menu.
GMenu* menuOf(std::initializer_list<Entry> entries) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  for (const Entry& e : entries) {
    if (e.action == nullptr) {
      // The menu takes its own reference to the section, so the local one is dropped here and
      // again after the loop.
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
      continue;
    }
    g_menu_append(section, e.title, e.action);
  }
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
  return menu;
}

// Takes over the caller's reference to menu, which lets the result of menuOf be passed in
// directly.
void appendSubmenu(GMenu* bar, const char* title, GMenu* menu) {
  g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
  g_object_unref(menu);
}

// Declared ahead because itemOf and sectionsOf call each other: an item may hold a submenu, whose
// sections hold items again.
GMenuItem* itemOf(const MenuItem& m);

GMenu* sectionsOf(const std::vector<MenuSection>& sections) {
  GMenu* menu = g_menu_new();
  for (const auto& s : sections) {
    GMenu* section = g_menu_new();
    for (const auto& m : s) {
      GMenuItem* item = itemOf(m);
      g_menu_append_item(section, item);
      g_object_unref(item);
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
  }
  return menu;
}

GMenuItem* itemOf(const MenuItem& m) {
  GMenuItem* item = g_menu_item_new(m.title.c_str(), nullptr);
  // An item with a submenu gets no action, even if one is set. An item that is disabled or names
  // no action keeps its title only, which GTK shows as insensitive.
  if (!m.submenu.empty()) {
    GMenu* sub = sectionsOf(m.submenu);
    g_menu_item_set_submenu(item, G_MENU_MODEL(sub));
    g_object_unref(sub);
  } else if (m.enabled && !m.action.empty()) {
    std::string name = "app." + m.action;
    // The target tells items of one action apart: switch-agent with target 2 activates with 2 and
    // is marked while the action's state is 2. The item takes over the floating variant.
    g_menu_item_set_action_and_target_value(item, name.c_str(),
                                            m.target ? g_variant_new_int32(*m.target) : nullptr);
  }
  if (!m.tooltip.empty()) g_menu_item_set_attribute(item, "tooltip", "s", m.tooltip.c_str());
  return item;
}

// What one activation carries to the main loop; the name is copied, so it does not depend on the
// action object still being there.
struct Activation {
  MainMenu::Hooks* hooks;
  std::string action;
  int parameter;
};

// Run from the main loop, not inside the activation: an alert's nested loop would otherwise
// hold a D-Bus caller's answer until the alert is closed.
void activated(GSimpleAction* action, GVariant* p, gpointer hooks) {
  // An action without an int32 parameter reports -1, which cannot be mistaken for index 0.
  int parameter = p != nullptr && g_variant_is_of_type(p, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(p) : -1;
  auto* call = new Activation{static_cast<MainMenu::Hooks*>(hooks),
                              static_cast<const char*>(g_object_get_data(G_OBJECT(action), "kelto-action")), parameter};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Activation*>(data);
        if (c->hooks->activate) c->hooks->activate(c->action, c->parameter);
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<Activation*>(data); });
}

}  // namespace

MainMenu::MainMenu(GtkApplication* app, Hooks hooks) : app_(app), hooks_(std::move(hooks)) {
  addActions();
  GMenu* bar = g_menu_new();
  appendSubmenu(bar, "Kelto Agent",
                menuOf({{"About Kelto Agent", "app.about"},
                        {"Check for Updates…", "app.check-for-updates"},
                        {"Settings…", "app.open-settings"},
                        {"", nullptr},
                        {"Hide Kelto Agent", "app.hide"},
                        {"Quit Kelto Agent", "app.quit"}}));
  appendSubmenu(bar, "Edit",
                menuOf({{"Undo", "app.undo"},
                        {"Redo", "app.redo"},
                        {"", nullptr},
                        {"Cut", "app.cut"},
                        {"Copy", "app.copy"},
                        {"Paste", "app.paste"},
                        {"Select All", "app.select-all"},
                        {"", nullptr},
                        {"Find…", "app.find-in-page"},
                        {"Find Next", "app.find-next"},
                        {"Find Previous", "app.find-previous"}}));
  // This reference is kept besides the menubar's own, so rebuildAgents can refill the same menu
  // while it is in use.
  agents_ = g_menu_new();
  g_menu_append_submenu(bar, "Agents", G_MENU_MODEL(agents_));
  appendSubmenu(bar, "View",
                menuOf({{"Reload Agent UI", "app.reload-agent"},
                        {"", nullptr},
                        {"Zoom In", "app.zoom-in"},
                        {"Zoom Out", "app.zoom-out"},
                        {"Actual Size", "app.zoom-reset"},
                        {"", nullptr},
                        {"Toggle Browser Pane", "app.toggle-browser-pane"},
                        {"Browser: 60% of the Window", "app.browser-wide"},
                        {"Browser: Half the Window", "app.browser-half"},
                        {"Show Agent Cursor", "app.toggle-agent-cursor"},
                        {"Focus Address Bar", "app.focus-address"},
                        {"New Browser Tab", "app.new-browser-tab"},
                        {"Close Browser Tab", "app.close-browser-tab"}}));
  appendSubmenu(bar, "Window",
                menuOf({{"New Agent Window…", "app.new-agent-window"},
                        {"Close Agent Window", "app.close-window"},
                        {"", nullptr},
                        {"Minimize", "app.minimize"},
                        {"Bring All to Front", "app.bring-all-to-front"}}));
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);

  for (const Accel& a : kAccels) {
    // GTK expects a null-terminated array, so the terminator goes onto a copy and the table stays
    // constant.
    std::vector<const char*> keys = a.keys;
    keys.push_back(nullptr);
    gtk_application_set_accels_for_action(app_, a.action, keys.data());
  }
  // Keys count from 1 and indexes from 0: Ctrl+1 is bound to "app.switch-agent(0)" and Ctrl+9 to
  // "app.switch-agent(8)". All nine are bound whatever the number of agents, so with three agents
  // Ctrl+9 still passes 8 to the hook.
  for (int i = 0; i < 9; ++i) {
    std::string detailed = "app.switch-agent(" + std::to_string(i) + ")";
    std::string key = "<Control>" + std::to_string(i + 1);
    const char* keys[] = {key.c_str(), nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), keys);
  }
  // This calls the agents and hasFront hooks before the constructor returns, so they must already
  // work while the owner has no menu yet.
  rebuildAgents();
  validate();
}

MainMenu::~MainMenu() {
  if (agents_ != nullptr) g_object_unref(agents_);
}

// Returns a borrowed pointer, since the application's action map holds the reference. A floating
// state is taken over by the new action.
GSimpleAction* MainMenu::add(const char* name, const GVariantType* parameter, GVariant* state) {
  GSimpleAction* a = state != nullptr ? g_simple_action_new_stateful(name, parameter, state)
                                      : g_simple_action_new(name, parameter);
  g_object_set_data_full(G_OBJECT(a), "kelto-action", g_strdup(name), g_free);
  // With a handler connected, GSimpleAction no longer flips a boolean state by itself; a check
  // mark changes only through g_simple_action_set_state. The handler gets the address of hooks_,
  // which stays put because the class cannot be copied.
  g_signal_connect(a, "activate", G_CALLBACK(activated), &hooks_);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(a));
  g_object_unref(a);
  return a;
}

void MainMenu::addActions() {
  for (const char* name : kPlainActions) add(name);
  // The int32 state makes these items a radio group, while the boolean states below show as check
  // marks. The starting values hold until the owner reports the real ones.
  add("switch-agent", G_VARIANT_TYPE_INT32, g_variant_new_int32(0));
  add("toggle-autostart", nullptr, g_variant_new_boolean(TRUE));
  add("toggle-agent-cursor", nullptr, g_variant_new_boolean(TRUE));
}

void MainMenu::rebuildAgents() {
  AgentsMenuInputs in = hooks_.agents ? hooks_.agents() : AgentsMenuInputs{};
  GMenu* fresh = sectionsOf(agentsMenu(in));
  // The menubar refers to this very object, so it is emptied and refilled, not replaced. Each
  // copied item keeps its link to the section built in fresh, which therefore outlives the release
  // of fresh.
  g_menu_remove_all(agents_);
  for (int i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(fresh)); ++i) {
    GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(fresh), i);
    g_menu_append_item(agents_, item);
    g_object_unref(item);
  }
  g_object_unref(fresh);
  auto* map = G_ACTION_MAP(app_);
  g_simple_action_set_state(G_SIMPLE_ACTION(g_action_map_lookup_action(map, "switch-agent")),
                            g_variant_new_int32(in.agents.empty() ? -1 : in.currentIndex));
  g_simple_action_set_state(G_SIMPLE_ACTION(g_action_map_lookup_action(map, "toggle-autostart")),
                            g_variant_new_boolean(in.local.autostart));
}

void MainMenu::validate() {
  bool front = hooks_.hasFront && hooks_.hasFront();
  for (const char* name : kWindowActions) {
    // Disabling the action itself also stops its keys and D-Bus activations, not just the menu
    // item. Without a hasFront hook these actions stay disabled.
    g_simple_action_set_enabled(G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(app_), name)), front);
  }
}

void MainMenu::setAgentCursorShown(bool shown) {
  g_simple_action_set_state(
      G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(app_), "toggle-agent-cursor")),
      g_variant_new_boolean(shown));
}

}  // namespace keltomac

// GTK 4.8 follows no system colour scheme by itself: Automatic sets the dark preference from the
// settings portal's color-scheme (1 = dark) and watches it. Without a portal the system is light.
#include "desktop/app/appearance.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "desktop/core/agent_page.hpp"

namespace keltomac {
namespace {

// Decides whether GTK and the agent's web page appear dark or light, and keeps both in step with
// the user's choice and the system. The process-wide object reads the desktop portal once, then
// listens for changes and passes the result to the stored choice. Each bridge ties one web view to
// that object: it injects a script with the present state for coming page loads, runs it in the
// open page when the address is permitted, and takes the page's own requests back to the shared
// choice. The system value must be read before the choice is built, because the choice asks for
// it.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// The first read blocks the main loop, so this is the longest that a slow portal can hold up
// start-up.
constexpr int kPortalTimeoutMs = 300;

// Tests only: the system's appearance without a portal.
std::optional<bool> injectedSystemDark() {
  const char* v = std::getenv("KELTOMAC_SYSTEM_APPEARANCE");
  if (v == nullptr) return std::nullopt;
  if (std::strcmp(v, "dark") == 0) return true;
  if (std::strcmp(v, "light") == 0) return false;
  // Any other text is treated as if the variable were not set, and the portal decides.
  return std::nullopt;
}

// color-scheme arrives as a uint32 inside one or two variants (Read wraps it twice).
bool darkScheme(GVariant* v) {
  // Takes a reference of its own, so the loop can release each layer in turn while the caller's
  // value stays valid.
  GVariant* inner = g_variant_ref(v);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  bool dark = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(inner) == 1;
  g_variant_unref(inner);
  return dark;
}

void preferDark(bool dark) {
  // Without a default display there are no GTK settings, and the call does nothing.
  if (GtkSettings* s = gtk_settings_get_default()) g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace

AppAppearance& AppAppearance::shared() {
  // Not being destroyed is what keeps the plain this pointers in the portal subscription and in
  // the choice's callbacks valid.
  static AppAppearance* a = new AppAppearance();  // lives as long as the process
  return *a;
}

AppAppearance::AppAppearance() {
  watchSystem();
  choice_ = std::make_unique<AppearanceChoice>(
      [this](AppearanceMode mode) {
        // Dark if chosen outright, or if the choice is the system's and the system is dark;
        // otherwise light.
        preferDark(mode == AppearanceMode::kDark || (mode == AppearanceMode::kSystem && systemDark()));
      },
      [this] { return systemDark(); });
}

bool AppAppearance::systemDark() const { return injectedSystemDark().value_or(portalDark_); }

void AppAppearance::watchSystem() {
  // An injected appearance also keeps the session bus out of it, so a test does not depend on the
  // desktop it runs on.
  if (injectedSystemDark()) return;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  // G_DBUS_CALL_FLAGS_NO_AUTO_START asks only a portal that is already running. An error or a
  // timeout gives null, and portalDark_ then keeps its initial value.
  GVariant* answer = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, kPortalSettings, "Read",
                                                 g_variant_new("(ss)", kNamespace, kColorScheme),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 kPortalTimeoutMs, nullptr, nullptr);
  if (answer != nullptr) {
    GVariant* value = g_variant_get_child_value(answer, 0);
    portalDark_ = darkScheme(value);
    g_variant_unref(value);
    g_variant_unref(answer);
  }
  // The bus filters on the first argument, the namespace, so the handler has only the key left to
  // compare. It runs from the main loop, after the constructor has finished, so choice_ exists by
  // then.
  g_dbus_connection_signal_subscribe(
      bus_, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
        const char* ns = nullptr;
        const char* key = nullptr;
        GVariant* value = nullptr;
        // The two strings are borrowed from params and must not be freed; the variant is a new
        // reference, released at the end.
        g_variant_get(params, "(&s&sv)", &ns, &key, &value);
        auto* self = static_cast<AppAppearance*>(data);
        if (std::strcmp(key, kColorScheme) == 0) {
          self->portalDark_ = darkScheme(value);
          // An explicit light or dark choice is not overridden by the system, but the choice is
          // refreshed in either case.
          if (self->selected() == AppearanceMode::kSystem) preferDark(self->portalDark_);
          self->choice_->refresh();
        }
        g_variant_unref(value);
      },
      this, nullptr);
}

unsigned long AppAppearance::subscribe(AppearanceChoice::Observer fn) { return choice_->subscribe(std::move(fn)); }

// ---- the bridge ----

AgentAppearanceBridge::AgentAppearanceBridge(WebKitWebView* view, AppAppearance& appearance)
    : appearance_(appearance), alive_(std::make_shared<AgentAppearanceBridge*>(this)) {
  // The view is held weakly, so the bridge does not keep it alive. Each g_weak_ref_get returns a
  // strong reference or null, and each strong one has to be released.
  g_weak_ref_init(&view_, view);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // Connected before the handler is registered, so that no message can arrive without a listener.
  handler_ = g_signal_connect(content, "script-message-received::keltoAppearance",
                              G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
                                static_cast<AgentAppearanceBridge*>(data)->received(value);
                              }),
                              this);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kAppearanceHandler).c_str(),
                                                              nullptr);
  // The subscription holds only a weak pointer to alive_, whose content the destructor sets to
  // null, so a late notice does not reach a destroyed bridge.
  std::weak_ptr<AgentAppearanceBridge*> weak = alive_;
  subscription_ = appearance_.subscribe([weak](const AppearanceState&) {
    if (auto alive = weak.lock(); alive && *alive) (*alive)->refresh();
  });
}

AgentAppearanceBridge::~AgentAppearanceBridge() {
  *alive_ = nullptr;
  appearance_.unsubscribe(subscription_);
  // If the view is already gone, its content manager is not touched; the script reference and the
  // weak ref are still released below.
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_))) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_handler_disconnect(content, handler_);
    if (script_ != nullptr) webkit_user_content_manager_remove_script(content, script_);
    g_object_unref(view);
  }
  if (script_ != nullptr) webkit_user_script_unref(script_);
  g_weak_ref_clear(&view_);
}

void AgentAppearanceBridge::setAgentURL(std::optional<std::string> url) {
  agentURL_ = std::move(url);
  replaceScript();
}

// Swaps the injected script for one that matches the present address and appearance. It affects
// later page loads only; refresh() deals with the page already open.
void AgentAppearanceBridge::replaceScript() {
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
  if (view == nullptr) return;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // Only this bridge's own script goes: the others stay as their owners put them.
  if (script_ != nullptr) {
    webkit_user_content_manager_remove_script(content, script_);
    webkit_user_script_unref(script_);
    script_ = nullptr;
  }
  // Without a source for this address no script is added, and script_ stays null.
  if (auto source = appearanceSource(agentURL_, appearance_.state())) {
    // Runs in the top frame only and at document start, so the appearance is known before the
    // page's own scripts run.
    script_ = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script_);
  }
  g_object_unref(view);
}

void AgentAppearanceBridge::refresh() {
  replaceScript();
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
  if (view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto source = appearanceSource(agentURL_, appearance_.state());
  // The view may be showing a page other than the agent's, so the address it has now is checked
  // before the script runs there.
  if (uri != nullptr && source && permits(std::string_view(uri), agentURL_)) {
    // What the page does with it is the page's; its errors change nothing here.
    webkit_web_view_evaluate_javascript(view, source->c_str(), static_cast<gssize>(source->size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  g_object_unref(view);
}

void AgentAppearanceBridge::received(JSCValue* value) {
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
  if (view == nullptr) return;
  std::string page;
  // The address comes from the view, not from the message, so a page cannot name another one as
  // its own. With no address the text stays empty.
  if (const char* uri = webkit_web_view_get_uri(view)) page = uri;
  g_object_unref(view);
  char* json = jsc_value_to_json(value, 0);
  std::optional<AppearanceMode> mode;
  if (json != nullptr) {
    mode = appearanceRequest(json, page, agentURL_);
    g_free(json);
  }
  // Only a request that was recognised changes anything. The choice is shared, so its subscribers,
  // the other bridges among them, can follow it.
  if (mode) appearance_.choose(*mode);
}

}  // namespace keltomac

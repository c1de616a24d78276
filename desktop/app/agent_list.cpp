// The operations that change which agents the app knows and which one is active.
#include <algorithm>

#include "base/text.hpp"
#include "desktop/app/app_delegate.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

void AppDelegate::connectRemote(const std::string& address, std::optional<std::string> label) {
  if (label) label = std::string(kelto::trimSpace(*label));
  AgentEntry entry = AgentEntry::normalize(address, label);
  auto parts = parseURL(entry.url);
  if (!parts || parts->host.empty()) return;  // nothing to reach: dropped without a word
  auto list = Settings::agents();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].url == entry.url) {
      switchAgent(static_cast<int>(i));
      return;
    }
  }
  list.push_back(entry);
  Settings::setAgents(list);
  switchAgent(static_cast<int>(list.size()) - 1);
}


namespace {

GtkWidget* smallLabel(const char* text) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_widget_add_css_class(l, "dim-label");
  gtk_widget_add_css_class(l, "caption-heading");
  return l;
}

GtkWidget* entryWith(const std::string& text, int width, const char* placeholder = nullptr) {
  GtkWidget* e = gtk_entry_new();
  gtk_editable_set_text(GTK_EDITABLE(e), text.c_str());
  if (placeholder != nullptr) gtk_entry_set_placeholder_text(GTK_ENTRY(e), placeholder);
  gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
  gtk_widget_set_size_request(e, width, 24);
  // Read after the dialog has gone.
  g_object_ref(e);
  return e;
}

std::string takeText(GtkWidget* entry) {
  std::string t = gtk_editable_get_text(GTK_EDITABLE(entry));
  g_object_unref(entry);
  return t;
}

}  // namespace

void AppDelegate::addAgent() {
  if (modalOpen()) return beep(nullptr);  // one list change at a time
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_size_request(box, 440, 96);
  GtkWidget* address = entryWith("https://", 440);
  GtkWidget* name = entryWith("", 440, "e.g. Production server — shown instead of the address");
  gtk_box_append(GTK_BOX(box), smallLabel("Address"));
  gtk_box_append(GTK_BOX(box), address);
  GtkWidget* second = smallLabel("Name (optional)");
  gtk_widget_set_margin_top(second, 12);
  gtk_box_append(GTK_BOX(box), second);
  gtk_box_append(GTK_BOX(box), name);
  int answer = runModal(alertParent(),
                        {"Add an agent",
                         "The agent's web UI address, e.g. https://workstation.lan:18669/ui/ (agents serve HTTPS; the "
                         "certificate is approved on first contact). The name is what the list shows; empty uses the "
                         "address.",
                         {"Add", "Cancel"}, box, address});
  std::string typed = takeText(address);
  std::string label = takeText(name);
  if (answer == 0) connectRemote(typed, label);
}

void AppDelegate::newAgentWindow() {
  auto list = Settings::agents();
  if (list.empty()) return addAgent();
  if (modalOpen()) return beep(nullptr);
  GtkStringList* titles = gtk_string_list_new(nullptr);
  std::optional<guint> firstClosed;
  for (size_t i = 0; i < list.size(); ++i) {
    bool open = std::any_of(workspaces_.begin(), workspaces_.end(),
                            [&](const auto& ws) { return ws->agent().url == list[i].url; });
    gtk_string_list_append(titles, (list[i].label + (open ? " — open" : "")).c_str());
    if (!open && !firstClosed) firstClosed = static_cast<guint>(i);
  }
  GtkWidget* popup = gtk_drop_down_new(G_LIST_MODEL(titles), nullptr);
  gtk_drop_down_set_selected(GTK_DROP_DOWN(popup), firstClosed.value_or(0));
  gtk_widget_set_size_request(popup, 380, 28);
  g_object_ref(popup);
  int answer = runModal(alertParent(), {"Open an agent window",
                                        "Each agent has its own window and browser. Agents that are already open keep "
                                        "working.",
                                        {"Open Window", "Add Agent…", "Cancel"}, popup, nullptr});
  guint chosen = gtk_drop_down_get_selected(GTK_DROP_DOWN(popup));
  g_object_unref(popup);
  if (answer == 0 && chosen < list.size()) openWorkspace(list[chosen], true);
  if (answer == 1) addAgent();
}

void AppDelegate::showAgentsWindow() {
  if (!agentsWC_) {
    agentsWC_ = AgentsWindowController::create(app_);
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    agentsWC_->onConnect = [weakSelf](int i) {
      if (auto self = weakSelf.lock()) self->switchAgent(i);
    };
    agentsWC_->onAdd = [weakSelf] {
      if (auto self = weakSelf.lock()) self->addAgent();
    };
    agentsWC_->onEditAddress = [weakSelf](int i) {
      if (auto self = weakSelf.lock()) self->editAgentAddress(i);
    };
    agentsWC_->onRemove = [weakSelf](int i) {
      if (auto self = weakSelf.lock()) self->removeAgent(i);
    };
    agentsWC_->onRenamed = [weakSelf] {
      auto self = weakSelf.lock();
      if (!self) return;
      if (auto f = self->front()) f->agentView().rebuildAgentMenu();
      self->pollAll();
    };
  }
  agentsWC_->present();
}

void AppDelegate::editAgentAddress(int index) {
  auto list = Settings::agents();
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  if (modalOpen()) return beep(nullptr);
  const AgentEntry old = list[static_cast<size_t>(index)];
  GtkWidget* field = entryWith(old.url, 420);
  int answer = runModal(alertParent(), {"Edit the address of " + old.label,
                                        "The agent's web UI address. The certificate approval stays if the host is "
                                        "unchanged.",
                                        {"Save", "Cancel"}, field, field});
  std::string typed = takeText(field);
  if (answer != 0) return;
  AgentEntry edited = AgentEntry::normalize(typed);
  if (auto p = parseURL(edited.url); !p || p->host.empty()) return beep(nullptr);
  Settings::replaceURL(static_cast<size_t>(index), edited.url);
  std::shared_ptr<AgentWorkspace> oldWindow;
  for (auto& ws : workspaces_) {
    if (ws->agent().url == old.url) {
      oldWindow = ws;
      break;
    }
  }
  if (!oldWindow) return;
  auto now = Settings::agents();
  if (static_cast<size_t>(index) >= now.size()) return;
  auto opened = openWorkspace(now[static_cast<size_t>(index)], true);
  if (opened != oldWindow) oldWindow->close();
}

void AppDelegate::renameCurrentAgent() {
  auto list = Settings::agents();
  int index = currentIndex();
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  if (modalOpen()) return beep(nullptr);
  const AgentEntry& e = list[static_cast<size_t>(index)];
  auto parts = parseURL(e.url);
  GtkWidget* field = entryWith(e.label, 320);
  int answer = runModal(alertParent(), {"Name for " + e.label,
                                        "Shown in the list at the top and in the Agents menu instead of the address (" +
                                            (parts ? parts->host : std::string()) + "). Leave empty for the default.",
                                        {"Save", "Cancel"}, field, field});
  std::string typed = takeText(field);
  if (answer != 0) return;
  Settings::rename(static_cast<size_t>(index), typed);
  if (auto f = front()) f->agentView().rebuildAgentMenu();
  pollAll();
}

void AppDelegate::removeAgent(int index) {
  auto list = Settings::agents();
  // The last agent stays: there would be nothing left to show.
  if (list.size() < 2 || index < 0 || index >= static_cast<int>(list.size())) return beep(nullptr);
  if (modalOpen()) return beep(nullptr);
  const AgentEntry gone = list[static_cast<size_t>(index)];
  int answer = runModal(alertParent(),
                        {"Disconnect from " + gone.label + "?",
                         isLocalAgent(gone) ? "Removes it from the list; the local agent keeps running until you stop "
                                              "it (Agents ▸ Local Agent)."
                                            : "Removes it from the list. Its sign-in cookies stay on this Mac.",
                         {"Disconnect", "Cancel"}});
  if (answer != 0) return;
  std::vector<std::shared_ptr<AgentWorkspace>> remembered;
  for (auto& ws : workspaces_) {
    if (ws->agent().url == gone.url) remembered.push_back(ws);
  }
  list = Settings::agents();  // as it is now, after the alert
  auto at = std::find_if(list.begin(), list.end(), [&](const AgentEntry& e) { return e.url == gone.url; });
  if (at == list.end()) return;
  int removed = static_cast<int>(at - list.begin());
  list.erase(at);
  Settings::setAgents(list);
  auto f = front();
  if (f && std::find(remembered.begin(), remembered.end(), f) != remembered.end()) {
    switchAgent(std::min(removed, static_cast<int>(list.size()) - 1));
  }
  for (auto& ws : remembered) ws->close();
  defaults().set("activeAgent", currentIndex());
}

void AppDelegate::forgetCertificate() {
  auto parts = parseURL(current().url);
  Settings::pin(parts ? parts->host : "", parts ? parts->effectivePort() : -1, std::nullopt);
  if (auto f = front()) f->loadActiveAgent();
}

}  // namespace keltomac

// The dialogs that act on the shown conversation: a new conversation in a project, its model and
// thinking level, and its actions (queue pause and resume, stop, rename).
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "tui/layout.hpp"
#include "tui/palette.hpp"
#include "tui/tui_app.hpp"

namespace kelto {

namespace {

using json = nlohmann::json;

// The model dialog: a search form over a list of the catalogue; Down leaves the form for the
// list, Tab goes back.
class tuiModelPicker : public tkWidget {
 public:
  tuiModelPicker(std::shared_ptr<tkForm> form, int field, std::vector<std::string> models)
      : form_(std::move(form)), field_(field), models_(std::move(models)) {
    list = std::make_shared<tkList>();
    rebuild();
  }
  std::shared_ptr<tkList> list;
  // Identifiers of the rows after the first ("Use agent default").
  std::vector<std::string> shown;

  void rebuild() {
    const std::string query = toLowerASCII(form_->text(field_));
    shown.clear();
    std::vector<tkListItem> items = {{"Use agent default", ""}};
    for (const std::string& m : models_) {
      if (toLowerASCII(m).find(query) == std::string::npos) continue;
      shown.push_back(m);
      items.push_back({tuiClean(m), ""});
    }
    list->setItems(std::move(items));
    query_ = query;
  }
  void setRect(tkRect r) override {
    rect_ = r;
    const int top = std::min(7, r.h);
    form_->setRect({r.x, r.y, r.w, top});
    list->setRect({r.x, r.y + top, r.w, std::max(0, r.h - top)});
  }
  void draw(tkGrid& grid) override {
    grid.fill(rect_, {kTUIText, kTUIPanel, false});
    form_->draw(grid);
    list->draw(grid);
  }
  bool handleKey(const tkKey& k) override {
    if (inList_) {
      if (k.code == tkKeyCode::Tab) return focusList(false), true;
      return list->handleKey(k);
    }
    if (k.code == tkKeyCode::Down) return focusList(true), true;
    const bool used = form_->handleKey(k);
    if (toLowerASCII(form_->text(field_)) != query_) rebuild();
    return used;
  }
  bool handleMouse(const tkMouse& m) override {
    if (list->rect().contains(m.x, m.y)) {
      if (m.action == tkMouseAction::Press) focusList(true);
      return list->handleMouse(m);
    }
    if (m.action == tkMouseAction::Press && form_->rect().contains(m.x, m.y)) focusList(false);
    return form_->handleMouse(m);
  }
  void setFocus(bool focus) override {
    focused_ = focus;
    form_->setFocus(focus && !inList_);
    list->setFocus(focus && inList_);
  }

 private:
  void focusList(bool on) {
    inList_ = on;
    setFocus(focused_);
  }
  std::shared_ptr<tkForm> form_;
  int field_;
  std::vector<std::string> models_;
  std::string query_;
  bool inList_ = false;
};

// The catalogue reply's identifiers; members of other types are ignored.
std::vector<std::string> modelIDs(const json& reply) {
  std::vector<std::string> out;
  const auto it = reply.find("models");
  if (it == reply.end() || !it->is_array()) return out;
  for (const json& m : *it) {
    if (m.is_string()) out.push_back(m.get<std::string>());
  }
  return out;
}

}  // namespace

void terminalUI::newSessionDialog() {
  if (!online) return hint("Connect first with F5, or configure the agent in F4.");
  std::vector<std::string> labels = {"No project"}, values = {""};
  for (const tuiProject& p : snapshot.Sessions.Projects) {
    labels.push_back(p.Name);
    values.push_back(p.ID);
  }
  choose("New conversation · project", labels, [this, values](int picked) {
    const std::string k = "webui:" + uuidV4();
    const json body = {{"action", "create"}, {"key", k}, {"project", values[static_cast<size_t>(picked)]}};
    job(
        "Creating conversation…",
        [c = client, body](const Context& life) { return c->call(life, "POST", "sessions", &body); },
        [this, k] {
          const bool fromNone = key.empty();
          if (fromNone) {
            drafts[k] = drafts[""];
            drafts[k].Text = editor->text();
          }
          closeDialog();
          selectSession(k);
          // The text written before any conversation existed now belongs to this one.
          if (fromNone) drafts.erase("");
        });
  });
}

void terminalUI::prefs(const std::string& name, const std::string& value) {
  if (key.empty()) return;
  const json body = {{"action", "prefs"}, {"key", key}, {name, value}};
  job(
      "Saving conversation preference…",
      [c = client, body](const Context& life) { return c->call(life, "POST", "sessions", &body); },
      [this] {
        closeDialog();
        refresh(false);
      });
}

void terminalUI::effortDialog() {
  if (key.empty()) return hint("Choose a conversation first.");
  const std::vector<reasoningLevel>& levels = snapshot.Context.Levels;
  if (levels.empty())
    return hint("This model has no advertised thinking levels. F2 chooses a different model.");
  std::vector<std::string> labels = {"Use agent default"}, values = {""};
  for (const reasoningLevel& l : levels) {
    labels.push_back(l.Label.empty() ? l.ID : l.Label);
    values.push_back(l.ID);
  }
  choose("Thinking · this conversation", labels,
         [this, values](int picked) { prefs("effort", values[static_cast<size_t>(picked)]); });
}

void terminalUI::modelDialog() {
  if (!online || key.empty()) return hint("Choose a conversation first. F4 sets the default model.");
  auto reply = std::make_shared<json>();
  job(
      "Loading the provider's model catalog…",
      [c = client, reply](const Context& life) -> Status {
        TRY(c->call(life, "GET", "models", nullptr, [reply](const json& j) {
          *reply = j;
          return true;
        }));
        const auto ok = reply->find("ok");
        if (reply->is_object() && ok != reply->end() && ok->is_boolean() && !ok->get<bool>()) {
          const auto err = reply->find("error");
          return fail(err != reply->end() && err->is_string()
                          ? err->get<std::string>()
                          : std::string("The model catalog is unavailable."));
        }
        return {};
      },
      [this, reply] {
        std::shared_ptr<tkForm> f = form("Model · this conversation");
        const int field = f->addInput("Search / ID", "", false, 35);
        auto picker = std::make_shared<tuiModelPicker>(f, field, modelIDs(*reply));
        std::weak_ptr<tkForm> weakForm = f;
        f->addButton("Use typed ID", [this, weakForm, field] {
          const std::shared_ptr<tkForm> shown = weakForm.lock();
          if (!shown) return;
          const std::string typed(trimSpace(shown->text(field)));
          if (!typed.empty()) prefs("model", typed);
        });
        std::weak_ptr<tuiModelPicker> weakPicker = picker;
        picker->list->onSelected = [this, weakPicker](int row) {
          const std::shared_ptr<tuiModelPicker> p = weakPicker.lock();
          if (!p) return;
          prefs("model", row == 0 ? std::string() : p->shown[static_cast<size_t>(row - 1)]);
        };
        dialog(picker, 70, 24);
      });
}

void terminalUI::queueDialog() {
  if (key.empty()) return;
  const bool paused = snapshot.Queue.Paused;
  std::vector<std::string> labels = {paused ? "Resume queue" : "Pause queue",
                                     "Stop current turn (also pauses queue)", "Rename conversation"};
  for (const tuiQueueItem& item : snapshot.Queue.Items) labels.push_back("Waiting: " + item.Text);
  choose("Conversation actions", labels, [this, paused, k = key](int picked) {
    if (picked <= 1) {
      const json body = {{"session_key", k}, {"action", paused ? "resume" : "pause"}};
      const std::string route = picked == 0 ? "message-queue" : "stop";
      job(
          "Updating conversation…",
          [c = client, body, route](const Context& life) { return c->call(life, "POST", route, &body); },
          [this] {
            closeDialog();
            refresh(false);
          });
      return;
    }
    if (picked == 2) return renameDialog(k);
    hint("Manage individual queued messages in the Web UI (F6).");
  });
}

void terminalUI::renameDialog(const std::string& k, std::optional<std::string> command) {
  std::shared_ptr<tkForm> f = form("Rename conversation");
  const int name = f->addInput("Name", "", false, 36);
  std::weak_ptr<tkForm> weak = f;
  f->addButton("Save", [this, weak, name, k, command] {
    const std::shared_ptr<tkForm> shown = weak.lock();
    if (!shown) return;
    if (command) {
      const std::string title(trimSpace(shown->text(name)));
      if (!title.empty())
        commandMutation(*command, "Renaming…", "sessions",
                        json{{"action", "rename"}, {"key", k}, {"title", title}});
      return;
    }
    const json body = {{"action", "rename"}, {"key", k}, {"title", shown->text(name)}};
    job(
        "Renaming…",
        [c = client, body](const Context& life) { return c->call(life, "POST", "sessions", &body); },
        [this] {
          closeDialog();
          refresh(false);
        });
  });
  f->addButton("Cancel", [this] { closeDialog(); });
  dialog(f, 64, 9);
}

}  // namespace kelto

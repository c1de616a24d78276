// The dialog frame of the terminal UI (one modal layer centred over the main screen, clamped to
// the screen), its form and choice builders and the sign-in form.
#include <nlohmann/json.hpp>

#include "tui/palette.hpp"
#include "tui/tui_app.hpp"

namespace kelto {

void terminalUI::dialog(std::shared_ptr<tkWidget> widget, int w, int h) {
  focusTabAt.reset();
  focusTabNext.reset();
  modalW = w;
  modalH = h;
  modal = std::make_shared<tkCenter>(widget, std::min(w, std::max(width - 2, 20)),
                                     std::min(h, std::max(height - 2, 6)));
  pages->remove("dialog");
  pages->add("dialog", modal, true);
  modal->setRect({0, 0, width, height});
  focus.set(nullptr);
  widget->setFocus(true);
}

void terminalUI::closeDialog() {
  pages->remove("dialog");
  modal.reset();
  focus.set(editor);
}

bool terminalUI::dialogOpen() const { return modal != nullptr; }

std::shared_ptr<tkForm> terminalUI::form(const std::string& title) {
  auto f = std::make_shared<tkForm>();
  f->labelStyle = {kTUIMuted, kTUIPanel, false};
  f->fieldStyle = {kTUIText, kTUIDark, false};
  f->buttonStyle = {kTUIText, kTUIBorder, false};
  f->activeButtonStyle = {kTUIBorder, kTUIText, false};
  f->setBorder(" " + title + " ", {kTUIBorder, kTUIPanel, false}, {kTUIAccent, kTUIPanel, false});
  return f;
}

void terminalUI::choose(const std::string& title, const std::vector<std::string>& labels,
                        std::function<void(int)> picked) {
  auto list = std::make_shared<tkList>();
  list->visual = visual;
  list->labelWidth = 60;
  std::vector<tkListItem> items;
  items.reserve(labels.size());
  // The list draws plain text (no style tags), so labels show as they are.
  for (const std::string& label : labels) items.push_back({label, ""});
  list->setItems(std::move(items));
  list->onSelected = std::move(picked);
  auto frame = std::make_shared<tkFrame>(list, " " + title + " · Esc Back ");
  frame->titleStyle = {kTUIAccent, kTUIPanel, false};
  dialog(frame, 68, std::min(static_cast<int>(labels.size()) + 2, 22));
}

void terminalUI::loginDialog(bool twoFactor) {
  std::shared_ptr<tkForm> f = form("Sign in to the local agent");
  std::weak_ptr<tkForm> weak = f;
  if (!twoFactor) {
    const int user = f->addInput("Username", cfg.webuiUser, false, 30);
    const int password = f->addInput("Password", "", true, 30);
    f->addButton("Sign in", [this, weak, user, password] {
      const std::shared_ptr<tkForm> shown = weak.lock();
      if (!shown) return;
      const std::string u = shown->text(user), p = shown->text(password);
      const nlohmann::json body = {{"user", u}, {"password", p}};
      job(
          "Signing in…",
          [c = client, body](const Context& life) { return c->call(life, "POST", "login", &body); },
          [this, u, p] {
            // For this run only: the next connect signs in with what worked.
            cfg.webuiUser = u;
            cfg.webuiPassword = p;
            online = true;
            closeDialog();
            refresh(true);
          });
    });
    if (!cfg.webuiUser.empty()) f->setFocusIndex(password);
  } else {
    const int code = f->addInput("Authenticator code", "", true, 12);
    f->addButton("Verify", [this, weak, code] {
      const std::shared_ptr<tkForm> shown = weak.lock();
      if (!shown) return;
      const nlohmann::json body = {{"action", "verify"}, {"code", shown->text(code)}};
      job(
          "Verifying…",
          [c = client, body](const Context& life) { return c->call(life, "POST", "2fa", &body); },
          [this] {
            online = true;
            closeDialog();
            refresh(true);
          });
    });
  }
  f->addButton("Cancel", [this] { closeDialog(); });
  dialog(f, 64, 12);
}

}  // namespace kelto

// Focus moves, the conversation switcher, numbered jumps and copying the transcript selection.
#include "tui/switching.hpp"

#include <cstdlib>

#include "base/process.hpp"
#include "tui/palette.hpp"
#include "tui/tui_app.hpp"

namespace kelto {

namespace {

// Digits and their rows: 1 to 9 the first nine, 0 the tenth.
int digitRow(char32_t d) { return d == U'0' ? 9 : static_cast<int>(d - U'1'); }

// The switcher's list with its digit shortcuts; Ctrl+G closes it.
class tuiSwitcher : public tkFrame {
 public:
  // The base class takes its own copy of the list pointer before the members are initialised, so
  // moving the pointer into list_ afterwards leaves the frame with a valid one.
  tuiSwitcher(std::shared_ptr<tkList> list, std::function<void()> close)
      : tkFrame(list, " Conversations · 1–9 / 0 · Esc Back "),
        list_(std::move(list)),
        close_(std::move(close)) {}
  // Returns true for a key it has used up; what it does not recognise goes on to the frame, which
  // also serves the arrows and Enter of the list.
  bool handleKey(const tkKey& k) override {
    if (k.code == tkKeyCode::Rune && k.ctrl && !k.alt && (k.rune == U'g' || k.rune == U'G'))
      return close_(), true;
    // Digits with Ctrl or Alt are left to the frame, so a chord is not mistaken for a row number.
    if (k.code == tkKeyCode::Rune && !k.ctrl && !k.alt && k.rune >= U'0' && k.rune <= U'9') {
      const int row = digitRow(k.rune);
      // A digit past the end is swallowed without effect: with three rows, 5 gives row 4, which
      // fails the test, and the key still counts as handled.
      if (row < list_->count() && list_->onSelected) {
        // The highlight moves before the callback runs, so when the callback refuses, for example
        // because a request is in progress, the open list shows the row that was asked for.
        list_->setCurrent(row);
        list_->onSelected(row);
      }
      return true;
    }
    return tkFrame::handleKey(k);
  }

 private:
  std::shared_ptr<tkList> list_;
  std::function<void()> close_;
};

}  // namespace

// The environment and the path lookup come in as functions, so the choice depends on nothing but
// the arguments. The order of the candidates is the order of preference: with both display
// variables set and just xsel installed, wl-copy and xclip are tried first and the result is
// xsel's full path with its two arguments.
std::optional<std::vector<std::string>> tuiClipboardCommand(
    std::string_view os, const std::function<std::string(std::string_view)>& env,
    const std::function<std::optional<std::string>(std::string_view)>& find) {
  // One non-empty variable is enough. A program started here would fill the clipboard of the
  // remote machine, not that of the computer the user sits at. An empty value counts as unset.
  for (const char* v : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    if (!env(v).empty()) return std::nullopt;
  }
  std::vector<std::vector<std::string>> candidates;
  if (os == "darwin") {
    candidates.push_back({"/usr/bin/pbcopy"});
  } else if (os == "linux") {
    if (!env("WAYLAND_DISPLAY").empty()) candidates.push_back({"wl-copy"});
    if (!env("DISPLAY").empty()) {
      candidates.push_back({"xclip", "-selection", "clipboard"});
      candidates.push_back({"xsel", "--clipboard", "--input"});
    }
  }
  for (std::vector<std::string>& c : candidates) {
    // Only the program name is replaced by the path that was found; the arguments behind it stay
    // as listed.
    if (std::optional<std::string> path = find(c[0])) {
      c[0] = std::move(*path);
      return c;
    }
  }
  return std::nullopt;
}

// The limit is derived from the caller's context, so the run ends on whichever comes first, the
// caller's cancellation or the three seconds.
Status tuiWriteClipboard(const Context& ctx, const std::vector<std::string>& program, std::string_view text) {
  const CancelableContext limited = withTimeout(ctx, kTUIClipboardLimit);
  CommandOptions o;
  o.process.argv = program;
  o.stdinData = std::string(text);
  // A clipboard program may leave a child behind that keeps serving the selection (and holds
  // our pipes): its exit is the end.
  o.drainAfterExit = std::chrono::milliseconds(0);
  // Caps the collected output at 65536 bytes; the output itself is not used here.
  o.maxOutputBytes = 64 << 10;
  Result<RunResult> run = runCommand(limited.ctx, std::move(o));
  limited.cancel();
  // Two kinds of failure are told apart: the run itself failed, or the program ran and its exit
  // status counts as an error.
  if (!run) return std::unexpected(run.error());
  if (std::optional<Error> failed = exitError(run->status)) return std::unexpected(*failed);
  return {};
}

// Plain Tab moves forward, any other key passed in moves backward, and a second plain Tab soon
// after the first opens the switcher instead of moving again.
void terminalUI::moveFocus(const tkKey& k) {
  const bool plain = k.code == tkKeyCode::Tab && !k.ctrl && !k.alt && !k.shift;
  // The pair counts only if focus still rests where the first Tab put it, so a focus change in
  // between breaks it. The test that the time has not gone backwards keeps the difference from
  // being negative, which would pass as a short gap.
  if (plain && focusTabAt && k.at >= *focusTabAt && k.at - *focusTabAt <= kTUITabPair &&
      focus.current() == focusTabNext) {
    focusTabAt.reset();
    focusTabNext.reset();
    conversationSwitcher();
    return;
  }
  // Forgetting the earlier Tab here means that Tab, Shift+Tab, Tab is not taken for a pair.
  focusTabAt.reset();
  focusTabNext.reset();
  const auto it = std::find(focusRing_.begin(), focusRing_.end(), focus.current());
  // Focus on a widget outside the ring stays put, and no first Tab is recorded.
  if (it == focusRing_.end()) return;
  focus.next(plain ? 1 : -1);
  if (plain) {
    focusTabAt = k.at;
    focusTabNext = focus.current();
  }
}

// listedRows and listedKeys run in parallel: the items are built from the rows, and the chosen row
// number is looked up in the keys.
void terminalUI::conversationSwitcher() {
  if (dialogOpen()) return;
  if (!online) return hint("Not connected. F5 reconnects; your draft is kept.");
  if (listedKeys.empty()) return hint("No conversations yet. Ctrl+N creates one.");
  auto list = std::make_shared<tkList>();
  list->laidOut = true;
  list->secondaryStyle = {kTUIMuted, kTUIPanel, false};
  std::vector<tkListItem> items;
  // The first two bytes of the main text are dropped. The minimum keeps substr from throwing when
  // the text is shorter than that.
  for (const tuiSessionRow& r : listedRows)
    items.push_back({r.main.substr(std::min<size_t>(2, r.main.size())), r.secondary});
  const int rows = static_cast<int>(items.size());
  list->setItems(std::move(items));
  // Preselects the conversation on screen, or the first row when it is not in the list.
  const auto shown = std::find(listedKeys.begin(), listedKeys.end(), key);
  list->setCurrent(shown == listedKeys.end() ? 0 : static_cast<int>(shown - listedKeys.begin()));
  // The keys are copied when the dialog opens, so a row number keeps meaning what the user sees
  // even if listedKeys changes meanwhile. Being online and idle is tested again at the choice,
  // since that can change too.
  list->onSelected = [this, keys = listedKeys](int row) {
    if (!canSwitchConversation()) return;
    const std::string& k = keys[static_cast<size_t>(row)];
    if (std::find(listedKeys.begin(), listedKeys.end(), k) == listedKeys.end())
      return hint("That conversation is no longer available. Close and reopen the switcher.");
    closeDialog();
    openListedConversation(k);
  };
  auto frame = std::make_shared<tuiSwitcher>(list, [this] { closeDialog(); });
  frame->titleStyle = {kTUIAccent, kTUIPanel, false};
  // Two lines for each row and two more for the frame, up to 24: five rows give 12, eleven give
  // 24, and twelve would give 26 but stay at 24.
  dialog(frame, 68, std::min(2 * rows + 2, 24));
  hint("Press 1–9 / 0, or use arrows + Enter. Esc or Ctrl+G cancels. Your draft is kept.");
}

// Leaves a hint whenever it answers false, so callers can return without a message of their own.
bool terminalUI::canSwitchConversation() {
  if (busy) {
    hint("A request is in progress. Try switching conversations when it finishes; your draft is kept.");
    return false;
  }
  if (!online) {
    hint("Not connected. F5 reconnects; your draft is kept.");
    return false;
  }
  return true;
}

// Choosing the conversation already shown just returns focus to the editor and does not select the
// session again.
void terminalUI::openListedConversation(const std::string& k) {
  if (k == key) return focusWidget(editor);
  selectSession(k);
}

void terminalUI::switchNumberedConversation(int row) {
  if (!canSwitchConversation()) return;
  // With four conversations, digit 7 arrives as row 6 and ends in the hint; an empty list refuses
  // every number.
  if (row < 0 || row >= static_cast<int>(listedKeys.size()))
    return hint("There is no conversation at that number.");
  openListedConversation(listedKeys[static_cast<size_t>(row)]);
}

void terminalUI::switchByDigit(char32_t digit) { switchNumberedConversation(digitRow(digit)); }

void terminalUI::copySelection() {
  const std::string text = transcript->selection();
  if (text.empty()) return hint("Drag across text in the conversation, then choose Copy (F7).");
  // One copy runs at a time; the flag is cleared on the UI side once the outcome is known.
  if (copying) return;
  focusWidget(editor);
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#else
  constexpr std::string_view os = "other";
#endif
  // getenv needs a terminated string, which a view does not promise, hence the copy. Unset becomes
  // empty, the form tuiClipboardCommand tests for.
  const auto env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::optional<std::vector<std::string>> program = tuiClipboardCommand(os, env, lookPath);
  if (program) {
    copying = true;
    hint("Copying selection…");
    // The program may take up to three seconds, so it runs outside the UI's own flow, with its own
    // copies of the text, the command and the context.
    spawn([this, life = ctx, program = *program, text] {
      const Status wrote = tuiWriteClipboard(life, program, text);
      if (life.done()) return;
      // The result goes back through the app before copying or the hint is touched. The context is
      // tested again inside, because it can end while the posted function waits its turn.
      app->post([this, ok = static_cast<bool>(wrote), life] {
        if (life.done()) return;
        copying = false;
        hint(ok ? "Selected conversation text copied. Paste with Cmd+V on Mac or Ctrl+Shift+V on Linux."
                : "Could not copy to the clipboard. Your selection is still available; try Copy again.");
      });
    });
    return;
  }
  // Without a program the text goes to the terminal as an escape sequence. Nothing confirms that
  // the terminal accepted it, which is why the hint says sent and not copied.
  if (bidiScreen != nullptr && bidiScreen->tty() != nullptr) {
    (void)bidiScreen->tty()->write(tkClipboardWrite(text));
    return hint(
        "Selection sent to the terminal clipboard (OSC 52). If blocked, enable clipboard access in terminal "
        "settings.");
  }
  hint("Clipboard unavailable: no active terminal.");
}

}  // namespace kelto

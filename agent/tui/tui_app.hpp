// The terminal UI's run: its one state record, the widgets and their layout, the key table, the
// background-job runner by which every request leaves and re-enters the UI thread, the periodic
// refresh and the header; and the dialog frame the other screens open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "tui/bidi_screen.hpp"
#include "tui/client.hpp"
#include "tui/commands.hpp"
#include "tui/composer.hpp"
#include "tui/editor.hpp"
#include "tui/sessions_view.hpp"
#include "tui/toolkit/loop.hpp"
#include "tui/toolkit/textview.hpp"
#include "tui/toolkit/widgets.hpp"
#include "tui/transcript.hpp"

namespace kelto {

inline constexpr std::string_view kTUIBusyHint = "A request is in progress. Your draft is kept.";
inline constexpr auto kTUIRefreshEvery = std::chrono::seconds(3);
inline constexpr auto kTUITabPair = std::chrono::milliseconds(500);

// The iTerm2 preset that turns Command plus a digit into Escape and the digit (Alt plus the digit).
extern const std::string_view kTUIITermKeymap;

// Short token counts: "—" for none, then 999, 2k, 1000k, 1.0M.
[[nodiscard]] std::string tuiTokens(std::int64_t n);
// The two header lines for the state, the snapshot and the configured model.
[[nodiscard]] std::string tuiHeader(bool online, const tuiSnapshot& snapshot, const Config& cfg);
// The model and reasoning level the header and the status name: the effective ones, else the
// context's model, else the configured one; "default" for no level.
[[nodiscard]] const std::string& tuiShownModel(const tuiContext& context, const Config& cfg);
[[nodiscard]] std::string tuiShownEffort(const tuiContext& context);
// Rows of the composer at a screen height.
[[nodiscard]] int tuiComposerRows(int height);

// The state of one terminal UI run. Widgets and fields belong to the UI thread; workers reach
// them only through functions posted to the loop.
class terminalUI {
 public:
  using Work = std::function<Status(const Context&)>;

  terminalUI(bool visual, Config cfg);
  ~terminalUI();
  terminalUI(const terminalUI&) = delete;
  terminalUI& operator=(const terminalUI&) = delete;

  // The terminal, wrapped so that it leaves right-to-left text to us in visual mode.
  [[nodiscard]] Status initScreen();
  // Runs the loop until quit; the screen is handed back by finishScreen.
  [[nodiscard]] Status run();
  void finishScreen();

  // Runs work off the UI thread and done on it; one at a time, every request goes through it.
  void job(std::string text, Work work, std::function<void()> done = {});
  void hint(std::string_view text);
  void connect();
  void refresh(bool selectFirst);
  void renderHeader();
  void layout();
  // The application-wide key handler: true when it used the key.
  bool input(const tkKey& key);
  void quit();
  // F5: the live stream forgotten, then a refresh when online, else a new sign-in.
  void reconnectOrRefresh();

  // The dialog frame (dialogs.cpp).
  void dialog(std::shared_ptr<tkWidget> widget, int width, int height);
  void closeDialog();
  [[nodiscard]] bool dialogOpen() const;
  [[nodiscard]] std::shared_ptr<tkForm> form(const std::string& title);
  void choose(const std::string& title, const std::vector<std::string>& labels,
              std::function<void(int)> picked);
  // The sign-in form: password step, or the authenticator-code step.
  void loginDialog(bool twoFactor);

  // Slash commands and their popup (commands.cpp).
  void updateCommands();
  // True when the popup or a complete command used the key.
  bool commandInput(const tkKey& key);
  void chooseCommand(int index, bool run);
  // Empties the composer when it still holds the command.
  void consumeCommand(const std::string& text);
  void commandMutation(const std::string& text, const std::string& hintText, const std::string& route,
                       const nlohmann::json& body);
  void commandInfo(const std::string& title, const std::string& text);

  // Settings, the Web UI and the agent start (settings_dialogs.cpp).
  void settingsMenu();
  void toggleDisplay();
  void signOut();
  void engineDialog();
  void showEngineForm(const std::string& provider, const std::string& model, const std::string& effort);
  // Online the body goes to the agent's settings, offline the changes to config.json; then the
  // configuration is read again and `after` runs.
  void saveSettings(nlohmann::json body, std::map<std::string, nlohmann::json> changes,
                    std::function<void()> after);
  void webDialog();
  void openWeb();
  void openWebAddress(const std::string& address);
  void revealPassword();
  void passwordDialog(bool enable);
  void configWizard();
  void startDialog();

  // The conversation list and transcript (sessions_view.cpp).
  void renderSessions();
  void selectSession(const std::string& key);
  void renderHistory();

  // The composer, sending and the live stream (composer.cpp).
  void composerChanged();
  void send();
  // True when the text was a command and has been dealt with.
  bool handleCommand(const std::string& text);
  void syncStream();
  void stopStream();

  // Dialogs on the shown conversation (conversation_dialogs.cpp).
  void newSessionDialog();
  void prefs(const std::string& name, const std::string& value);
  void effortDialog();
  void modelDialog();
  void queueDialog();
  // With a command, the rename runs as that command's mutation (the name trimmed, never empty).
  void renameDialog(const std::string& key, std::optional<std::string> command = std::nullopt);

  // Focus, switching and the clipboard (switching.cpp).
  void moveFocus(const tkKey& key);
  void conversationSwitcher();
  bool canSwitchConversation();
  void openListedConversation(const std::string& key);
  void switchNumberedConversation(int row);
  void switchByDigit(char32_t digit);
  void copySelection();
  void focusWidget(const std::shared_ptr<tkWidget>& widget);

  // The toolkit application: the terminal, the screen that wraps it and the loop.
  std::unique_ptr<tkTerminal> terminal;
  std::unique_ptr<tuiBidiScreen> bidiScreen;
  std::unique_ptr<tkLoop> app;
  std::shared_ptr<tkPages> pages;
  std::shared_ptr<tkTextView> header;
  std::shared_ptr<tkTextView> status;
  std::shared_ptr<tkList> sessions;
  std::shared_ptr<tkFrame> sessionsFrame;
  std::shared_ptr<tkList> commands;
  std::shared_ptr<tkFrame> commandsFrame;
  std::vector<const tuiCommand*> commandMatches;
  std::string commandQuery;
  bool commandDismissed = false;
  int commandHeight = 0;  // 0: the popup is hidden
  std::shared_ptr<tuiTranscript> transcript;
  std::shared_ptr<tuiEditor> editor;
  std::shared_ptr<tkFlex> main;
  std::shared_ptr<tkFlex> body;
  std::shared_ptr<tkFlex> work;
  std::shared_ptr<tkButtonBar> toolbar;
  std::shared_ptr<tkCenter> modal;
  int modalW = 0, modalH = 0;
  int width = 0, height = 0;
  std::shared_ptr<tuiClient> client;
  Config cfg;
  Context ctx;
  CancelFunc cancel;
  std::string key;  // the shown conversation; empty: none
  tuiSnapshot snapshot;
  std::map<std::string, tuiDraft> drafts;  // the empty key: written while no conversation is shown
  bool online = false;
  bool busy = false;
  bool visual = true;
  bool copying = false;
  std::function<void()> streamCancel;
  std::string streamTurnID, liveText, liveStatus;
  std::vector<std::string> listedKeys;
  std::vector<tuiSessionRow> listedRows;  // the list's rows, for the switcher
  bool follow = true;
  std::optional<std::chrono::steady_clock::time_point> focusTabAt;
  std::shared_ptr<tkWidget> focusTabNext;
  tkFocus focus;

 private:
  void build();
  void beforeDraw(tkGrid& frame);
  void onEvent(const tkEvent& event);
  // Runs fn on a thread of its own (stream readers, clipboard writers); all are joined when the
  // loop has ended, so none outlives the screen it posts to.
  void spawn(std::function<void()> fn);
  void joinTasks();
  void worker();
  void runCommand(const std::string& name, const std::string& arg, const std::string& text);
  void searchSessions(const std::string& text, const std::string& arg);
  void compactCommand(const std::string& text);
  void clearDialog(const std::string& text);

  std::vector<std::shared_ptr<tkWidget>> focusRing_;
  std::thread ticker_;
  std::thread worker_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Task> tasks_;
  std::mutex workMu_;
  std::condition_variable workCV_;
  std::deque<std::function<void()>> workQueue_;
  bool workStop_ = false;
};

[[nodiscard]] std::unique_ptr<terminalUI> newTUI(bool visual, Config cfg);

}  // namespace kelto

// The terminal UI's entry and main screen: flags, the terminal check, the widgets and their
// layout, the key table, the job runner, the 3-second refresh and the header.
#include "tui/tui_app.hpp"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "base/flag_set.hpp"
#include "base/log.hpp"
#include "ops/sidecar_env.hpp"
#include "tui/config.hpp"
#include "tui/layout.hpp"
#include "tui/palette.hpp"
#include "tui/tui.hpp"

namespace kelto {

// Takes the terminal UI from command-line flags to exit status: it checks the terminal, reads the
// configuration and drives one terminalUI. The loop's thread holds widgets and state, a worker
// runs queued requests in order, and a ticker posts the first connect and the periodic refresh. A
// request enters through job, runs on the worker and returns as a function posted to the loop,
// which clears busy. Events pass through onEvent, and beforeDraw settles size and layout ahead of
// drawing. initScreen must succeed before run, and finishScreen follows both.
const std::string_view kTUIITermKeymap =
    "{\n"
    "  \"Key Mappings\": {\n"
    "    \"0x31-0x100000\": { \"Action\": 10, \"Text\": \"1\" },\n"
    "    \"0x32-0x100000\": { \"Action\": 10, \"Text\": \"2\" },\n"
    "    \"0x33-0x100000\": { \"Action\": 10, \"Text\": \"3\" },\n"
    "    \"0x34-0x100000\": { \"Action\": 10, \"Text\": \"4\" },\n"
    "    \"0x35-0x100000\": { \"Action\": 10, \"Text\": \"5\" },\n"
    "    \"0x36-0x100000\": { \"Action\": 10, \"Text\": \"6\" },\n"
    "    \"0x37-0x100000\": { \"Action\": 10, \"Text\": \"7\" },\n"
    "    \"0x38-0x100000\": { \"Action\": 10, \"Text\": \"8\" },\n"
    "    \"0x39-0x100000\": { \"Action\": 10, \"Text\": \"9\" },\n"
    "    \"0x30-0x100000\": { \"Action\": 10, \"Text\": \"0\" }\n"
    "  },\n"
    "  \"Touch Bar Items\": {}\n"
    "}\n";

namespace {

// Holds live style tags, so hint appends it as it stands; passing it through viewLine would escape
// them.
constexpr std::string_view kLegend =
    " [#8ca1bb]Tab Tab then 1–9/0 Sessions  / Commands  F1 List  F2 Model  F3 Think  F4 Settings  F6 Web  F7 "
    "Copy  F9 Queue  F8/Ctrl+S Send[-]";
constexpr std::string_view kStartHeader =
    " [#64d4cc::b]K E L T O[-::-]  /  terminal workspace\n Connecting to the local agent…";
constexpr std::string_view kReadyHint =
    "Tab Tab Switch conversation · Ctrl+N New conversation · Tab Change focus · Enter Newline · Ctrl+Q Quit";
// Printed with fputs through data(), which works because the view covers a whole literal and so
// ends in a null byte.
constexpr std::string_view kNoTerminal =
    "The TUI needs an interactive terminal. Use SSH with -t, or kelto config for line-oriented setup.\n";

// Agent or user text for one line of a text view with style tags: cleaned, on one line, escaped.
std::string viewLine(std::string_view text) { return tuiEscape(tuiCleanLine(text)); }

std::string usageText() {
  // The text is a fmt format string: the one {} takes the binary's name, and a literal brace added
  // here would have to be doubled.
  return fmt::format(
      "Usage: {} tui [--data-dir PATH] [--native-bidi]\n\n"
      "Terminal chat and settings for the local Kelto agent.\n"
      "No second engine is started. When offline, F4 offers setup and Start agent.\n\n"
      "F1 sessions · F2 model · F3 thinking · F4 settings · F5 reconnect\n"
      "F6 Web UI · F7 copy · F8 send · F9 queue · Tab Tab conversations · Ctrl+N new · Ctrl+S send · Ctrl+Q "
      "quit\n"
      "Enter adds a newline; Tab changes focus; Esc closes a dialog.\n"
      "Hebrew is displayed visually by default; sent text stays in logical order.\n\n"
      "Press Tab twice quickly, then 1–9 / 0 to select a conversation. You can also click Sessions or type "
      "/sessions.\n"
      "Cmd+digits remain optional and need an iTerm2 mapping; Alt+digits work when forwarded.\n",
      binName());
}

bool ctrlKey(const tkKey& k, char32_t letter) {
  // Subtracting 32 turns a lowercase ASCII letter into its capital, so U'q' also matches U'Q' when
  // the terminal reports it that way. The letter passed in must be lowercase. Ctrl with Alt does
  // not match.
  return k.code == tkKeyCode::Rune && k.ctrl && !k.alt && (k.rune == letter || k.rune == letter - 32);
}

}  // namespace

std::string tuiTokens(std::int64_t n) {
  if (n <= 0) return "—";
  if (n < 1000) return std::to_string(n);
  // 999999 still falls through to the next line and prints 1000k; 1000000 is the first value shown
  // in millions.
  if (n > 999999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000);
  // Rounds to the nearest thousand rather than down: 1499 gives 1k, 1500 gives 2k.
  return fmt::format("{:.0f}k", static_cast<double>(n) / 1000);
}

std::string tuiHeader(bool online, const tuiSnapshot& snapshot, const Config& cfg) {
  // Offline wins over the queue's state, since the snapshot may date from before the connection
  // was lost; for the same reason the paused note is added only while online.
  std::string state = !online ? "offline" : snapshot.Queue.Busy ? "working" : "ready";
  if (online && snapshot.Queue.Paused) state += " · queue paused";
  const tuiContext& c = snapshot.Context;
  return fmt::format(" [#64d4cc::b]K E L T O[-::-]  /  {}\n {} · thinking {} · context {} / {} · {} queued",
                     state, viewLine(tuiShownModel(c, cfg)), viewLine(tuiShownEffort(c)),
                     tuiTokens(c.UsedEstimate), tuiTokens(c.Window), snapshot.Queue.Items.size());
}

const std::string& tuiShownModel(const tuiContext& c, const Config& cfg) {
  // Returns a reference into one of the two arguments, so both must outlive the result; a
  // temporary Config would leave it dangling.
  return !c.Effective.Model.empty() ? c.Effective.Model : !c.Model.empty() ? c.Model : cfg.anthropicModel;
}

std::string tuiShownEffort(const tuiContext& c) {
  return c.Effective.Effort.empty() ? std::string("default") : c.Effective.Effort;
}

int tuiComposerRows(int height) {
  const int quarter = height / 4;
  // A quarter of the height, held between 4 and 7 rows: height 19 gives 4, 20 gives 5, 24 gives 6,
  // and 28 or more gives 7.
  return quarter < 5 ? 4 : std::min(quarter, 7);
}

// cfg and visual are set before the body runs because newTUIClient takes cfg and build reads
// visual. No thread starts here; that waits for run.
terminalUI::terminalUI(bool visualOrder, Config config) : cfg(std::move(config)), visual(visualOrder) {
  CancelableContext life = withCancel(Context::background());
  ctx = life.ctx;
  cancel = life.cancel;
  client = newTUIClient(cfg);
  build();
}

// After a normal run both threads are already joined and the joinable checks skip them. They
// matter when run was never reached, for example after a failed initScreen.
terminalUI::~terminalUI() {
  cancel();
  if (ticker_.joinable()) ticker_.join();
  {
    // The flag changes under the lock so that the worker cannot test it, miss the change and then
    // sleep through the notify.
    std::lock_guard lk(workMu_);
    workStop_ = true;
  }
  workCV_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<terminalUI> newTUI(bool visual, Config cfg) {
  return std::make_unique<terminalUI>(visual, std::move(cfg));
}

void terminalUI::build() {
  const tkStyle panel{kTUIText, kTUIPanel, false};
  pages = std::make_shared<tkPages>();
  header = std::make_shared<tkTextView>();
  header->setStyle(panel);
  header->setText(kStartHeader);
  status = std::make_shared<tkTextView>();
  status->setStyle(panel);

  sessions = std::make_shared<tkList>();
  sessions->visual = visual;
  sessions->laidOut = true;
  sessions->onSelected = [this](int row) {
    // The row is checked against listedKeys because the list widget and the key vector are
    // separate; a row without a key is ignored.
    if (row >= 0 && row < static_cast<int>(listedKeys.size()))
      selectSession(listedKeys[static_cast<size_t>(row)]);
  };
  sessionsFrame = std::make_shared<tkFrame>(sessions, " Conversations · 1–9 / 0 ");

  transcript = newTUITranscript();
  transcript->TextView.setBorder(true, " Conversation ");
  transcript->TextView.follow(follow);
  // Beginning a drag stops the view from following its end, so new text does not scroll the
  // selection away from the pointer.
  transcript->onSelect = [this] { follow = false; };

  editor = newTUIEditor(visual);
  editor->changed = [this] { composerChanged(); };
  editor->inputLimit = [this] { hint(kTUILimitHint); };

  commands = std::make_shared<tkList>();
  commands->visual = visual;
  commands->laidOut = true;  // rows of our own ASCII text, their two blanks kept
  commands->onSelected = [this](int row) { chooseCommand(row, true); };
  commandsFrame = std::make_shared<tkFrame>(commands, " / Commands · Tab complete · Enter run ");

  toolbar = std::make_shared<tkButtonBar>();
  toolbar->addButton("Sessions", [this] { conversationSwitcher(); });
  toolbar->addButton("New", [this] { newSessionDialog(); });
  toolbar->addButton("Model", [this] { modelDialog(); });
  toolbar->addButton("Thinking", [this] { effortDialog(); });
  toolbar->addButton("Settings", [this] { settingsMenu(); });
  toolbar->addButton("Web UI", [this] { openWeb(); });
  toolbar->addButton("Queue", [this] { queueDialog(); });
  toolbar->addButton("Copy", [this] { copySelection(); });
  toolbar->addButton("Send", [this] { send(); });

  work = std::make_shared<tkFlex>(false);
  body = std::make_shared<tkFlex>(true);
  main = std::make_shared<tkFlex>(false);
  // Header and status have two fixed rows each, matching the two lines that tuiHeader and hint
  // write, and the toolbar has one; the body takes what is left.
  main->add(header, 2);
  main->add(body, 0, 1);
  main->add(toolbar, 1);
  main->add(status, 2);
  pages->add("main", main, true);

  // The order of the list is the order of the ring: conversations, transcript, composer, toolbar.
  // The command popup is left out, so onEvent does not move the focus to it on a click.
  focusRing_ = {sessionsFrame, transcript, editor, toolbar};
  for (const auto& w : focusRing_) focus.add(w);
  focus.set(editor);
  hint("F4 Settings · F6 Web UI · F8/Ctrl+S Send · Ctrl+Q Quit");
}

Status terminalUI::initScreen() {
  terminal = std::make_unique<tkTerminal>();
  // The wrapper is built on the terminal and the loop on both, so they are created in this order.
  // If init fails, TRY returns with app still null, and run must not be called.
  bidiScreen = std::make_unique<tuiBidiScreen>(*terminal, visual);
  TRY(bidiScreen->init());
  app = std::make_unique<tkLoop>(*terminal, *bidiScreen);
  app->onDraw = [this](tkGrid& frame) { beforeDraw(frame); };
  app->onEvent = [this](const tkEvent& e) { onEvent(e); };
  return {};
}

void terminalUI::finishScreen() {
  // Also called after a failed initScreen, so the wrapper may not exist yet.
  if (bidiScreen) bidiScreen->fini();
}

Status terminalUI::run() {
  worker_ = std::thread(&terminalUI::worker, this);
  ticker_ = std::thread([this] {
    app->post([this] { connect(); });
    // waitDone doubles as the timer: it yields false when the interval passes and true once quit
    // cancels the context, so shutdown need not wait out the three seconds.
    while (!ctx.waitDone(kTUIRefreshEvery)) {
      app->post([this] {
        // Tested inside the posted function because online and busy are plain fields of the UI
        // thread. Skipping while busy also keeps the ticker from putting the busy hint on screen.
        if (online && !busy) refresh(false);
      });
    }
  });
  Status ran = app->run();
  // Cancelling comes before the joins: the ticker leaves its wait and requests given this context
  // can stop early. Without it the ticker's join would never return.
  cancel();
  ticker_.join();
  joinTasks();
  {
    std::lock_guard lk(workMu_);
    workStop_ = true;
  }
  workCV_.notify_all();
  worker_.join();
  client->closeIdleConnections();
  return ran;
}

void terminalUI::spawn(std::function<void()> fn) {
  // Reap the tasks that have ended, so a long run does not gather threads.
  std::erase_if(tasks_, [](Task& t) {
    // The flag is set as the thread's last step, so the join that follows waits only for the
    // thread to exit. tasks_ has no lock, so spawn and joinTasks must stay on the thread that runs
    // the loop.
    if (!t.ended->load()) return false;
    t.thread.join();
    return true;
  });
  // Shared by the thread and the Task entry, so the flag stays at one address while the vector
  // moves its entries.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread th([fn = std::move(fn), ended] {
    fn();
    ended->store(true);
  });
  tasks_.push_back({std::move(th), std::move(ended)});
}

void terminalUI::joinTasks() {
  for (Task& t : tasks_) t.thread.join();
  tasks_.clear();
}

void terminalUI::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(workMu_);
      workCV_.wait(lk, [this] { return workStop_ || !workQueue_.empty(); });
      // An empty queue here means stop was requested. Tasks still queued at that moment are run
      // first, with a context that is already cancelled.
      if (workQueue_.empty()) return;
      task = std::move(workQueue_.front());
      workQueue_.pop_front();
    }
    // Runs outside the lock, so job can queue from the UI thread without waiting for a slow
    // request.
    task();
  }
}

void terminalUI::job(std::string text, Work work, std::function<void()> done) {
  // Must be called on the UI thread, since busy is unguarded. A second request is refused, not
  // queued: its work and done are dropped and the hint says so.
  if (busy) {
    hint(kTUIBusyHint);
    return;
  }
  busy = true;
  hint(text);
  auto task = [this, life = ctx, work = std::move(work), done = std::move(done)]() mutable {
    Status result = work(life);
    if (life.done()) return;  // quitting: the result has nobody to go to
    app->post([this, result = std::move(result), done = std::move(done)] {
      // Cleared before done runs, because done may start the next job: connect's done calls
      // refresh, which would otherwise be turned away as busy.
      busy = false;
      if (result) {
        if (done) done();
        return;
      }
      const Error& err = result.error();
      if (errorAs<tuiConnectionError>(err) != nullptr) {
        online = false;
        renderHeader();
      } else if (const tuiAPIError* api = errorAs<tuiAPIError>(err);
                 api != nullptr && (api->Status == 401 || api->Code == "mfa_required")) {
        online = false;
        // A 401 or an mfa_required code opens the sign-in form, at the authenticator step for the
        // latter. The error text still goes to the hint line below.
        loginDialog(api->Code == "mfa_required");
      }
      hint(err.text());
    });
  };
  {
    std::lock_guard lk(workMu_);
    workQueue_.push_back(std::move(task));
  }
  workCV_.notify_one();
}

void terminalUI::hint(std::string_view text) {
  // Appended, not a chain of +: GCC 12 at -O3 warns of an overlapping copy in the chain.
  std::string line = " ";
  line.append(viewLine(text)).append("\n").append(kLegend);
  status->setText(line);
}

void terminalUI::connect() {
  job(
      "Connecting…",
      [c = client, user = cfg.webuiUser, password = cfg.webuiPassword](const Context& life) {
        return c->connect(life, user, password);
      },
      [this] {
        online = true;
        refresh(true);
      });
}

void terminalUI::refresh(bool selectFirst) {
  // Filled by the worker and read by done afterwards. Both closures share it, and the snapshot on
  // screen stays untouched if the request fails.
  auto next = std::make_shared<tuiSnapshot>();
  job(
      "Refreshing…",
      [c = client, shown = key, next](const Context& life) { return c->snapshot(life, shown, *next); },
      [this, next, selectFirst, none = key.empty()] {
        snapshot = std::move(*next);
        renderSessions();
        // none records whether a conversation was shown when the request began. If not, the first
        // listed one is selected and the rest of the rendering here is skipped.
        if (none && selectFirst && !listedKeys.empty()) {
          selectSession(listedKeys.front());
          return;
        }
        renderHistory();
        renderHeader();
        syncStream();
        hint(kReadyHint);
        if (const std::string warning = client->authWarning(); !warning.empty()) hint(warning);
      });
}

void terminalUI::renderHeader() { header->setText(tuiHeader(online, snapshot, cfg)); }

void terminalUI::layout() {
  work->clear(false);
  work->add(transcript, 0, 1);
  if (commandHeight > 0) work->add(commandsFrame, commandHeight);
  work->add(editor, tuiComposerRows(height));
  // From 90 columns the list stands beside the conversation, 30 columns wide; below that it lies
  // above it in 5 rows.
  const bool wide = width >= 90;
  body->clear(wide);
  body->add(sessionsFrame, wide ? 30 : 5);
  body->add(work, 0, 1);
}

void terminalUI::beforeDraw(tkGrid& frame) {
  // The stored size starts at 0 by 0, so the first real frame also fills the flex boxes, which
  // build leaves empty. History is rendered again because its line breaks depend on the width.
  if (frame.width() != width || frame.height() != height) {
    width = frame.width();
    height = frame.height();
    layout();
    renderHistory();
  }
  updateCommands();
  if (modal)
    modal->setSize(std::min(modalW, std::max(width - 2, 20)), std::min(modalH, std::max(height - 2, 6)));
  transcript->TextView.follow(follow);
  pages->setRect({0, 0, frame.width(), frame.height()});
  pages->draw(frame);
}

void terminalUI::quit() {
  cancel();
  app->stop();
}

void terminalUI::reconnectOrRefresh() {
  stopStream();
  if (online) {
    refresh(false);
  } else {
    connect();
  }
}

void terminalUI::focusWidget(const std::shared_ptr<tkWidget>& widget) { focus.set(widget); }

bool terminalUI::input(const tkKey& k) {
  const bool plainTab = k.code == tkKeyCode::Tab && !k.ctrl && !k.alt && !k.shift;
  // Any other key breaks a pending Tab pair, so Tab, a letter, Tab does not count as a double Tab.
  if (!plainTab) {
    focusTabAt.reset();
    focusTabNext.reset();
  }
  // Tested ahead of the dialog branch, so quitting works with a dialog open.
  if (ctrlKey(k, U'q')) {
    quit();
    return true;
  }
  if (k.code == tkKeyCode::Rune && k.alt && !k.ctrl && k.rune >= U'0' && k.rune <= U'9') {
    // The key counts as used even when a dialog is open, so the digit does not end up in a form
    // field.
    if (!dialogOpen()) switchByDigit(k.rune);
    return true;
  }
  if (dialogOpen()) {
    // Returning false lets onEvent pass the key to the dialog; the function keys below therefore
    // do nothing of their own while one is open.
    if (k.code != tkKeyCode::Escape) return false;
    // An open drop-down list takes Esc first; otherwise it closes the dialog.
    if (!modal->handleKey(k)) closeDialog();
    return true;
  }
  // Comes before the Tab, Ctrl and function-key handling, so an open command popup can claim Tab
  // for completion.
  if (commandInput(k)) return true;
  if (ctrlKey(k, U'g')) return conversationSwitcher(), true;
  if (ctrlKey(k, U'n')) return newSessionDialog(), true;
  if (ctrlKey(k, U's')) return send(), true;
  switch (k.code) {
    case tkKeyCode::Tab:
    case tkKeyCode::Backtab: moveFocus(k); return true;
    case tkKeyCode::F1: focusWidget(sessionsFrame); return true;
    case tkKeyCode::F2: modelDialog(); return true;
    case tkKeyCode::F3: effortDialog(); return true;
    case tkKeyCode::F4: settingsMenu(); return true;
    case tkKeyCode::F5: reconnectOrRefresh(); return true;
    case tkKeyCode::F6: openWeb(); return true;
    case tkKeyCode::F7: copySelection(); return true;
    case tkKeyCode::F8: send(); return true;
    case tkKeyCode::F9: queueDialog(); return true;
    default: return false;
  }
}

void terminalUI::onEvent(const tkEvent& event) {
  if (const auto* k = std::get_if<tkKey>(&event)) {
    if (input(*k)) return;
    if (dialogOpen()) {
      pages->handleKey(*k);
      return;
    }
    const std::shared_ptr<tkWidget> at = focus.current();
    if (at == transcript) {
      // The transcript keeps its end in view until the reader scrolls back.
      tkTextView& view = transcript->TextView;
      // One row less than the view, so a line of the previous page stays visible; never less than
      // 1.
      const int page = std::max(1, view.inner().h - 1);
      switch (k->code) {
        case tkKeyCode::Up: follow = false, view.scrollBy(-1); break;
        case tkKeyCode::Down: view.scrollBy(1); break;
        case tkKeyCode::PageUp: follow = false, view.scrollBy(-page); break;
        case tkKeyCode::PageDown: view.scrollBy(page); break;
        case tkKeyCode::Home: follow = false, view.setScroll(0, 0); break;
        // Of these keys only End resumes following; scrolling down to the last line does not.
        case tkKeyCode::End: follow = true; break;
        default: break;
      }
      view.follow(follow);
      return;
    }
    // Digits pick a row of the conversation list while it has the focus; in the composer they are text.
    if (at == sessionsFrame && k->code == tkKeyCode::Rune && !k->ctrl && !k->alt && k->rune >= U'0' &&
        k->rune <= U'9') {
      switchByDigit(k->rune);
      return;
    }
    if (at) at->handleKey(*k);
    return;
  }
  if (const auto* m = std::get_if<tkMouse>(&event)) {
    focusTabAt.reset();
    focusTabNext.reset();
    if (dialogOpen()) {
      pages->handleMouse(*m);
      return;
    }
    // Set before the event is handed on, otherwise the next draw would pull the view back to its
    // end.
    if (m->button == tkButton::WheelUp && transcript->rect().contains(m->x, m->y)) follow = false;
    main->handleMouse(*m);
    if (m->action == tkMouseAction::Press && m->button == tkButton::Left) {
      for (const auto& w : focusRing_) {
        if (w->rect().contains(m->x, m->y)) focusWidget(w);
      }
    }
    return;
  }
  if (const auto* p = std::get_if<tkPaste>(&event)) {
    // Pasted text is dropped unless the composer has the focus and no dialog is open.
    if (!dialogOpen() && focus.current() == editor) editor->paste(p->text);
  }
}

int runTUICLI(const std::vector<std::string>& args) {
  std::string dataDir;
  bool nativeBidi = false, exportKeymap = false;
  FlagSet flags("tui");
  flags.stringFlag("data-dir", &dataDir,
                   "Agent data directory (defaults to the binary's directory / KELTO_DATA_DIR)");
  flags.boolFlag("native-bidi", &nativeBidi,
                 "Leave text in logical order for terminals with their own bidi renderer");
  flags.boolFlag("export-iterm-keymap", &exportKeymap,
                 "Print the iTerm2 Cmd+1–9/0 preset as JSON and exit (no terminal or login needed)");
  flags.setUsage(usageText());
  std::string output;
  if (Status parsed = flags.parse(args, output); !parsed) {
    std::fputs(output.c_str(), stderr);
    // Asking for help counts as success; any other parse error exits with 2, as do stray arguments
    // and a missing terminal. Failures after that exit with 1.
    return errorIs(parsed.error(), errFlagHelp()) ? 0 : 2;
  }
  if (!flags.args().empty()) {
    std::fputs(flags.usage().c_str(), stderr);
    return 2;
  }
  if (exportKeymap) {
    // The flush is part of the check because stdout may be buffered: a full disk might show up
    // only there. This branch precedes the terminal test so the preset can be redirected to a
    // file.
    if (std::fwrite(kTUIITermKeymap.data(), 1, kTUIITermKeymap.size(), stdout) != kTUIITermKeymap.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "%s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fputs(kNoTerminal.data(), stderr);
    return 2;
  }
  loadSidecarEnv();
  Config cfg;
  if (Status read = readTUIConfig(dataDir, cfg); !read) {
    std::fprintf(stderr, "%s\n", read.error().what());
    return 1;
  }
  std::unique_ptr<terminalUI> ui = newTUI(!nativeBidi, std::move(cfg));
  // The screen is the terminal now: a log line on it would tear the frame.
  setLogDiscard(true);
  Status ran = ui->initScreen();
  if (ran) ran = ui->run();
  // Runs whether or not the start succeeded. The terminal is handed back before logging resumes
  // and before the error is printed, so both land on the normal screen.
  ui->finishScreen();
  setLogDiscard(false);
  if (!ran) {
    std::fprintf(stderr, "Terminal UI: %s\n", ran.error().what());
    return 1;
  }
  return 0;
}

}  // namespace kelto

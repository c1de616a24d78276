// Slash commands: parsing, the popup above the composer, and running a command, which never
// sends its text to the model.
#include "tui/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "tui/layout.hpp"
#include "tui/palette.hpp"
#include "tui/tui_app.hpp"

namespace kelto {

namespace {

using json = nlohmann::json;

constexpr std::string_view kHelpIntro =
    "Type / to browse. Up/Down selects; Tab completes; Enter runs.\n"
    "Double Tab, then 1–9 / 0 switches conversations. Or click Sessions / type /sessions.\n"
    "F8 or Ctrl+S also runs a complete command. Enter in a regular message adds a line.\n\n"
    "Ctrl+G, Cmd+1–9 (iTerm2 mapping) and Alt+1–9 also work when forwarded by the terminal. 0 selects the "
    "tenth. Drafts are kept per conversation.\n\n";
constexpr std::string_view kHelpEnd =
    "\nAliases: /config, /think, /effort, /session, /models, /compress, /usage, /exit, /?\n"
    "Multiline text, paths and // text are sent as written. Commands never run just from pasting them.";
constexpr std::string_view kClearText =
    "Clears this conversation's messages and queue, and stops its current turn. Other conversations are "
    "unaffected.";

bool commandNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '?'; }

// Where the first white-space character starts (any Unicode space, as the trimming counts them).
size_t firstSpace(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const DecodedRune d = decodeRune(text, at);
    if (isSpaceRune(d.rune)) return at;
    at += std::max<size_t>(1, d.size);
  }
  return text.size();
}

// A member of a reply read leniently: a missing member or one of another type is its zero value.
bool replyFlag(const json& reply, const char* name) {
  const auto it = reply.find(name);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t replyCount(const json& reply, const char* name) {
  const auto it = reply.find(name);
  return it != reply.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace

const std::vector<tuiCommand>& tuiCommands() {
  static const std::vector<tuiCommand> table = {
      {"help", "", "Show commands and keyboard help", false, false},
      {"model", "[id|default]", "Choose this conversation's model", true, true},
      {"thinking", "[level|default]", "Set thinking effort", true, true},
      {"sessions", "[search]", "Find and switch conversations", false, true},
      {"new", "", "Create a conversation; choose its project", false, true},
      {"compact", "", "Summarize older context; archive originals", true, true},
      {"context", "", "Show context usage and model details", true, true},
      {"queue", "", "View this conversation's message queue", true, true},
      {"pause", "", "Pause delivery of queued messages", true, true},
      {"resume", "", "Resume delivery of queued messages", true, true},
      {"stop", "", "Stop this turn and pause its queue", true, true},
      {"rename", "[name]", "Rename this conversation", true, true},
      {"clear", "", "Clear this conversation, after confirmation", true, true},
      {"settings", "", "Configure providers, keys and defaults", false, false},
      {"web", "", "Open this conversation in the Web UI", false, false},
      {"status", "", "Show connection and conversation status", false, false},
      {"refresh", "", "Reconnect or refresh saved state", false, false},
      {"quit", "", "Exit the TUI; agent work continues", false, false},
  };
  return table;
}

const std::vector<std::pair<std::string_view, std::string_view>>& tuiCommandAliases() {
  static const std::vector<std::pair<std::string_view, std::string_view>> aliases = {
      {"?", "help"},           {"config", "settings"},  {"think", "thinking"},
      {"effort", "thinking"},  {"session", "sessions"}, {"models", "model"},
      {"compress", "compact"}, {"usage", "context"},    {"exit", "quit"},
  };
  return aliases;
}

const tuiCommand* tuiFindCommand(std::string_view name) {
  for (const auto& [alias, command] : tuiCommandAliases()) {
    if (alias == name) name = command;
  }
  for (const tuiCommand& c : tuiCommands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

tuiParsedCommand tuiParseCommand(std::string_view text) {
  // A pasted command with its line break is a message: commands are typed, one line.
  if (text.find_first_of("\r\n") != std::string_view::npos) return {};
  text = trimSpace(text);
  if (!text.starts_with('/') || text.starts_with("//")) return {};
  text.remove_prefix(1);
  const size_t end = firstSpace(text);
  tuiParsedCommand out;
  out.name = toLowerASCII(text.substr(0, end));
  if (!std::all_of(out.name.begin(), out.name.end(), commandNameChar)) return {};
  out.args = std::string(trimSpace(text.substr(end)));
  out.command = true;
  return out;
}

std::vector<const tuiCommand*> tuiCommandMatches(std::string_view typed) {
  std::string_view aliasOf;
  for (const auto& [alias, command] : tuiCommandAliases()) {
    if (alias == typed) aliasOf = command;
  }
  std::vector<const tuiCommand*> out;
  for (const tuiCommand& c : tuiCommands()) {
    if (c.name.starts_with(typed) || c.name == aliasOf) out.push_back(&c);
  }
  return out;
}

int tuiCommandPopupHeight(size_t matches, int screenHeight) {
  if (matches == 0) return 0;
  int limit = std::min(screenHeight - 17, 7);
  if (limit < 4) limit = 3;
  return std::min(static_cast<int>(matches) + 2, limit);
}

std::string tuiCommandRow(const tuiCommand& c) { return fmt::format("/{}  {}", c.name, c.description); }

std::string tuiCommandHelp() {
  std::string out(kHelpIntro);
  for (const tuiCommand& c : tuiCommands())
    out += fmt::format("/{} {}\n  {}\n", c.name, c.args, c.description);
  out += kHelpEnd;
  return out;
}

std::string tuiStatusText(bool online, const std::string& key, const tuiSnapshot& snap, const Config& cfg) {
  const tuiContext& c = snap.Context;
  return fmt::format(
      "Connected: {}\nSession: {}\nModel: {}\nThinking: {}\nContext estimate: {} / {}\nWorking: {}\n"
      "Queued messages: {}\nQueue paused: {}",
      online, tuiCleanLine(key), tuiCleanLine(tuiShownModel(c, cfg)), tuiCleanLine(tuiShownEffort(c)),
      tuiTokens(c.UsedEstimate), tuiTokens(c.Window), snap.Queue.Busy, snap.Queue.Items.size(),
      snap.Queue.Paused);
}

std::string tuiCompactionText(const json& reply) {
  if (replyFlag(reply, "unchanged")) return "Context is already compact. The original history was kept.";
  if (replyFlag(reply, "native"))
    return "The CLI compacted its native context. Local messages are unchanged.";
  std::string out = "Context compacted. Original messages remain in the history archive.";
  if (const std::int64_t before = replyCount(reply, "before_tokens"); before > 0)
    out += fmt::format("\nEstimated context: {} → {} tokens.", tuiTokens(before),
                       tuiTokens(replyCount(reply, "after_tokens")));
  return out;
}

// --- the popup ---

void terminalUI::updateCommands() {
  std::string typed;
  std::vector<const tuiCommand*> matches;
  if (!commandDismissed && !dialogOpen() && focus.current() == editor &&
      editor->cursor() == editor->length()) {
    const tuiParsedCommand parsed = tuiParseCommand(editor->text());
    if (parsed.command && parsed.args.empty()) {
      typed = parsed.name;
      matches = tuiCommandMatches(typed);
    }
  }
  if (typed != commandQuery || matches.size() != commandMatches.size()) {
    std::vector<tkListItem> rows;
    rows.reserve(matches.size());
    for (const tuiCommand* c : matches) rows.push_back({tuiCommandRow(*c), ""});
    commands->setItems(std::move(rows));
    commands->setCurrent(0);
  }
  commandQuery = std::move(typed);
  commandMatches = std::move(matches);
  const int h = tuiCommandPopupHeight(commandMatches.size(), height);
  if (h != commandHeight) {
    commandHeight = h;
    layout();
  }
}

bool terminalUI::commandInput(const tkKey& k) {
  if (focus.current() != editor) return false;
  const bool atEnd = editor->cursor() == editor->length();
  if (k.code == tkKeyCode::Enter && (k.shift || !atEnd)) return false;
  updateCommands();
  if (commandHeight > 0) {
    const int n = static_cast<int>(commandMatches.size());
    const int at = commands->current();
    switch (k.code) {
      case tkKeyCode::Up:
      case tkKeyCode::Backtab: commands->setCurrent((at + n - 1) % n); return true;
      case tkKeyCode::Down: commands->setCurrent((at + 1) % n); return true;
      case tkKeyCode::Tab: chooseCommand(at, false); return true;
      case tkKeyCode::Enter: chooseCommand(at, true); return true;
      case tkKeyCode::Escape:
        commandDismissed = true;
        focusWidget(editor);
        updateCommands();
        return true;
      default: break;
    }
  }
  if (k.code == tkKeyCode::Enter) return handleCommand(editor->text());
  return false;
}

void terminalUI::chooseCommand(int index, bool run) {
  if (index < 0 || index >= static_cast<int>(commandMatches.size())) return;
  const tuiCommand& c = *commandMatches[static_cast<size_t>(index)];
  // Appended, not "/" + name: GCC 12's optimiser reads that as an overlapping copy.
  std::string text = "/";
  text.append(c.name);
  if (!run && !c.args.empty()) text += ' ';
  // Through the editor, so the choice can be undone and lands in the draft.
  editor->replace(0, editor->length(), text);
  focusWidget(editor);
  if (run) handleCommand(text);
}

// --- running a command ---

void terminalUI::consumeCommand(const std::string& text) {
  commandDismissed = false;
  if (editor->text() != text) return;  // edited meanwhile: the new text stays
  editor->setText("");
  drafts[key] = {};
}

void terminalUI::commandMutation(const std::string& text, const std::string& hintText,
                                 const std::string& route, const json& body) {
  job(
      hintText,
      [c = client, route, body](const Context& life) { return c->call(life, "POST", route, &body); },
      [this, text] {
        consumeCommand(text);
        closeDialog();
        refresh(false);
      });
}

void terminalUI::commandInfo(const std::string& title, const std::string& text) {
  auto view = std::make_shared<tkTextView>();
  view->setStyle({kTUIText, kTUIPanel, false});
  const int w = std::max(16, std::min(width - 6, 68));
  // Laid out here, then escaped: the view shows it cell by cell, never reading it as tags.
  view->setText(tuiEscape(tuiVisual(text, w, visual)));
  auto frame = std::make_shared<tkFrame>(view, " " + title + " · Esc Back ");
  frame->titleStyle = {kTUIAccent, kTUIPanel, false};
  dialog(frame, 72, 22);
}

bool terminalUI::handleCommand(const std::string& text) {
  const tuiParsedCommand parsed = tuiParseCommand(text);
  if (!parsed.command) return false;
  const std::string typed = parsed.name.empty() ? "help" : parsed.name;
  const tuiCommand* command = tuiFindCommand(typed);
  if (command == nullptr) {
    hint("Unknown command /" + typed + ". Use /help. Nothing was sent to the model.");
    return true;
  }
  const std::string name(command->name);
  const std::string& arg = parsed.args;
  if (!arg.empty() && command->args.empty()) {
    hint("Usage: /" + name + " (no arguments). Your text is kept.");
    return true;
  }
  if (busy && name != "help" && name != "quit") {
    hint("A request is in progress. Try the command again when it finishes.");
    return true;
  }
  if (command->online && !online) {
    hint("Not connected. /refresh reconnects; your command is kept.");
    return true;
  }
  if (command->session && key.empty()) {
    hint("Choose a conversation with /sessions or create one with /new first.");
    return true;
  }
  runCommand(name, arg, text);
  return true;
}

void terminalUI::runCommand(const std::string& name, const std::string& arg, const std::string& text) {
  const auto opened = [&](const std::function<void()>& open) {
    consumeCommand(text);
    open();
  };
  if (name == "help") return opened([this] { commandInfo("Commands", tuiCommandHelp()); });
  if (name == "model" || name == "thinking") {
    if (arg.empty()) return opened([this, &name] { name == "model" ? modelDialog() : effortDialog(); });
    if (name == "thinking" && arg != "default" &&
        std::none_of(snapshot.Context.Levels.begin(), snapshot.Context.Levels.end(),
                     [&arg](const reasoningLevel& l) { return l.ID == arg; }))
      return hint("Unsupported thinking level. Use /thinking to see this model's options.");
    const json body = {{"action", "prefs"},
                       {"key", key},
                       {name == "model" ? "model" : "effort", arg == "default" ? "" : arg}};
    return commandMutation(text, "Saving conversation preference…", "sessions", body);
  }
  if (name == "sessions") {
    if (arg.empty()) return opened([this] { conversationSwitcher(); });
    return searchSessions(text, arg);
  }
  if (name == "new") return opened([this] { newSessionDialog(); });
  if (name == "compact") return compactCommand(text);
  if (name == "context" || name == "status")
    return opened([this] { commandInfo("Conversation status", tuiStatusText(online, key, snapshot, cfg)); });
  if (name == "queue") return opened([this] { queueDialog(); });
  if (name == "pause" || name == "resume")
    return commandMutation(text, "Updating conversation…", "message-queue",
                           json{{"action", name}, {"session_key", key}});
  if (name == "stop")
    return commandMutation(text, "Updating conversation…", "stop",
                           json{{"action", "stop"}, {"session_key", key}});
  if (name == "rename") {
    if (arg.empty()) return renameDialog(key, text);
    return commandMutation(text, "Renaming…", "sessions",
                           json{{"action", "rename"}, {"key", key}, {"title", arg}});
  }
  if (name == "clear") return clearDialog(text);
  if (name == "settings") return opened([this] { settingsMenu(); });
  if (name == "web") return opened([this] { openWeb(); });
  if (name == "refresh") return opened([this] { reconnectOrRefresh(); });
  if (name == "quit") return quit();
}

void terminalUI::searchSessions(const std::string& text, const std::string& arg) {
  const std::string wanted = toLowerASCII(arg);
  std::vector<std::string> labels, keys;
  for (const tuiSession& s : snapshot.Sessions.Sessions) {
    if (s.Archived) continue;
    std::string label = s.Title.empty() ? "New conversation" : s.Title;
    for (const tuiProject& p : snapshot.Sessions.Projects) {
      if (!s.Project.empty() && p.ID == s.Project) {
        label += " · " + p.Name;
        break;
      }
    }
    if (toLowerASCII(label + " " + s.Key).find(wanted) == std::string::npos) continue;
    labels.push_back(std::move(label));
    keys.push_back(s.Key);
  }
  if (labels.empty()) return hint("No matching conversations. /new creates one.");
  consumeCommand(text);
  choose("Conversations", labels, [this, keys](int picked) {
    closeDialog();
    selectSession(keys[static_cast<size_t>(picked)]);
  });
}

void terminalUI::compactCommand(const std::string& text) {
  if (snapshot.Queue.Busy) return hint("Wait for the current turn to finish before compacting.");
  auto reply = std::make_shared<json>();
  job(
      "Compacting this conversation…",
      [c = client, k = key, reply](const Context& life) { return c->compact(life, k, *reply); },
      [this, text, reply] {
        consumeCommand(text);
        refresh(false);
        commandInfo("Compaction", tuiCompactionText(*reply));
      });
}

void terminalUI::clearDialog(const std::string& text) {
  std::shared_ptr<tkForm> f = form("Clear this conversation?");
  f->addNote(std::string(kClearText), 56, 3);
  f->addButton("Cancel", [this] { closeDialog(); });
  f->addButton("Clear conversation", [this, text, k = key] {
    commandMutation(text, "Clearing conversation…", "clear", json{{"session_key", k}});
  });
  dialog(f, 64, 11);
}

}  // namespace kelto

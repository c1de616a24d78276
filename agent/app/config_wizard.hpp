// The setup wizard of `config`: a line-oriented dialogue that edits the live configuration,
// tests what was typed against the real services, saves config.json on request and offers to
// restart the running agent. Also its one-shot forms (show, test, webui, standalone, managed).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/config.hpp"

namespace kelto {

// Runs one command form (args after "config"), or the main menu without arguments, reading
// answers from the descriptor `in`. Returns the exit status: 0, 1 when saving failed, 2 for a
// wrong first argument.
[[nodiscard]] int runConfigWizard(const std::vector<std::string>& args, int in, std::FILE* out, std::FILE* err);

// Puts terminal echo back when a signal ends the process during a secret prompt.
void restoreTerminalAfterSignal();

// Main-menu labels of the live configuration.
[[nodiscard]] std::string modeLabel();
[[nodiscard]] std::string tgLabel();
[[nodiscard]] std::string parlowickLabel();
[[nodiscard]] std::string updatesLabel();
[[nodiscard]] std::string webuiLabel();
[[nodiscard]] std::string memoryLabel();

// The model proposed after a Plimbo listing.
[[nodiscard]] std::string plimboDefaultModel(const std::vector<std::string>& ids, std::string_view current);
// The model proposed for the Anthropic ("anthropic") or OpenAI ("openai") API.
[[nodiscard]] std::string proposedAPIModel(std::string_view provider, std::string_view current);

// Reads lines through a 4096-byte buffer; a line may be longer than the buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its "\n"; a last line without one counts. Nothing at the end of
  // input or on a read error with nothing read.
  [[nodiscard]] std::optional<std::string> readLine();
  int fd() const { return fd_; }

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// One wizard run: the reader, the unsaved-changes mark and whether input is closed.
class CfgUI {
 public:
  CfgUI(int in, std::FILE* out, std::FILE* err) : reader_(in), out_(out), err_(err) {}

  // --- prompt primitives ---
  std::string ask(std::string_view prompt);
  std::string askDefault(std::string_view label, std::string_view current);
  std::string askSecret(std::string_view label, std::string_view current);
  int askInt(std::string_view label, int current);
  bool askBool(std::string_view label, bool current);
  bool yes(std::string_view question);
  void set(std::string_view label, bool changed);

  bool unsaved() const { return unsaved_; }
  bool inputClosed() const { return closed_; }

  // --- frame and mode ---
  int mainMenu();
  void banner();
  void show();
  // Saves when something changed; 1 when the write failed.
  int finish();
  void offerRestart();
  void modeMenu();
  void goStandalone(bool confirm);
  void reconnect();

  // --- engines ---
  void modelMenu();
  void listenMenu();
  void setupAPI(std::string_view provider);
  void setupCLI(std::string_view program, std::string_view agentType, std::string_view model,
                std::string_view installHint);
  void setupPlimbo();
  void setupCompat();
  void testEngine();
  void testAll();

  // --- channels, agent, behaviour, updates, web UI, memory ---
  void telegramMenu();
  void parlowickMenu();
  void agentMenu();
  void behaviourMenu();
  void updatesMenu();
  void webuiMenu();
  void memoryMenu();
  void printWebUIAccess(bool managedNote);

 private:
  // Prints like fmt::print to the wizard's output.
  template <class... Args>
  void say(fmt::format_string<Args...> f, Args&&... args) {
    std::fputs(fmt::format(f, std::forward<Args>(args)...).c_str(), out_);
  }
  // A line read with terminal echo off when the input is a terminal.
  std::string askHidden(std::string_view prompt);
  // The chat probe line: "   asking m «q» … ✓ «reply» (1.2s)"; false when the model did not answer.
  bool chatProbe(std::string_view provider, std::string_view key, std::string_view model,
                 std::optional<std::string_view> serverURL, bool skipTLSCheck);
  // The tool-calling check of a compatible server: the chat-only choice after it, `chatOnly`
  // when tools work. noun is "model" or "server".
  bool toolProbe(std::string_view key, std::string_view model, std::string_view url, bool skipTLSCheck,
                 bool chatOnly, std::string_view noun);
  void preview(const std::vector<std::string>& ids);
  bool managedKeyNote(std::string_view provider);
  void printKeyTest(std::string_view provider, std::string_view model, const Result<std::vector<std::string>>& ids);
  void printProbe(std::string_view channel, const Result<std::string>& user);
  // A prompt on one field of the live configuration: the answer is stored, and `set` reports
  // it under `name` when it changed.
  void editText(std::string_view label, std::string Config::*field, std::string_view name);
  void editInt(std::string_view label, int Config::*field, std::string_view name);
  void editBool(std::string_view label, bool Config::*field, std::string_view name);
  // Publishes the live configuration with `edit` applied.
  template <class F>
  void edit(F&& f) {
    Config c = *config();
    f(c);
    publishConfig(std::move(c));
  }

  LineReader reader_;
  std::FILE* out_;
  std::FILE* err_;
  bool unsaved_ = false;
  bool closed_ = false;
};

}  // namespace kelto

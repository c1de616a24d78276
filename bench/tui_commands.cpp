// The terminal UI's settings and commands: an offline provider save (both locks, two port probes,
// the read, the re-read and the atomic write) beside a bare atomicWriteFile of the same bytes; and
// the command popup's update on a keystroke beside the composer's own relayout.
//
//   tui_commands_bench [folder]
//
// Defaults: the temporary folder. The two sides alternate, so the machine's load falls on both.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "support/agent_process.hpp"
#include "tui/config.hpp"
#include "tui/layout.hpp"
#include "tui/tui_app.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "tui_commands_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// A configuration as a set-up agent keeps it: some forty settings, a catalogue's levels, a key.
nlohmann::json storedConfig(int port) {
  nlohmann::json cfg = {{"port", port},
                        {"provider", "openai"},
                        {"anthropic_model", "gpt-x"},
                        {"openai_key", "sk-" + std::string(48, 'k')},
                        {"webui_enabled", true},
                        {"webui_user", "admin"},
                        {"webui_password", "pw-bench-1"},
                        {"reasoning_levels", nlohmann::json::array({{{"id", "low"}, {"label", "Low"}},
                                                                    {{"id", "high"}, {"label", "High"}}})},
                        {"reasoning_default", "low"},
                        {"catalog_context_length", 128000}};
  for (int i = 0; i < 30; ++i) cfg["setting_" + std::to_string(i)] = "value of setting " + std::to_string(i);
  return cfg;
}

void offlineSave(const std::string& folder) {
  const std::string dir = folder + "/tui-save-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder " + dir);
  std::ofstream(dir + "/config.json") << dumpJSON(storedConfig(testing::freePort()));
  Config cfg;
  if (Status read = readTUIConfig(dir, cfg); !read) die(read.error().text());
  // The bare side writes what the save writes, to a file of its own.
  if (Status s = saveTUIOffline({{"provider", "anthropic"}}, cfg); !s) die(s.error().text());
  const std::string bytes = *readFile(dir + "/config.json");
  const std::string bare = dir + "/bare.json";
  std::vector<double> saveUs, bareUs;
  for (int i = 0; i < 401; ++i) {
    const bool record = i > 20;
    const double s = bench::medianUs(1, [&] {
      if (Status st = saveTUIOffline({{"provider", i % 2 == 0 ? "openai" : "anthropic"}}, cfg); !st)
        die(st.error().text());
    });
    const double b = bench::medianUs(1, [&] {
      if (Status st = atomicWriteFile(bare, bytes, 0600); !st) die(st.error().text());
    });
    if (record) saveUs.push_back(s), bareUs.push_back(b);
  }
  const double save = bench::median(saveUs), plain = bench::median(bareUs);
  std::printf("offline provider save of %zu bytes: bare atomicWriteFile %.3f ms, saveTUIOffline %.3f ms (+%.3f ms)  "
              "load %s\n",
              bytes.size(), plain / 1000, save / 1000, (save - plain) / 1000, loadAverage().c_str());
  std::filesystem::remove_all(dir);
}

// Keystrokes on the composer, between texts `a` and `b` (one character apart): the editor's own
// part of each (the key, then its relayout and redraw in a frame of the composer's size) and the
// popup's update after it, each timed on its own.
void popupCase(terminalUI& ui, const char* name, const std::string& a, const std::string& b) {
  std::vector<double> keyUs, popupUs;
  const tkRect box = ui.editor->rect();
  tkGrid frame(box.x + box.w, box.y + box.h);
  ui.editor->replace(0, ui.editor->length(), a);
  const char32_t last = tuiRunes(b).back();
  for (int i = 0; i < 2001; ++i) {
    const bool grow = ui.editor->text() == a;
    const tkKey key = grow ? tkKey{.code = tkKeyCode::Rune, .rune = last} : tkKey{.code = tkKeyCode::Backspace2};
    const double k = bench::medianUs(1, [&] {
      ui.editor->handleKey(key);
      ui.editor->draw(frame);
    });
    const double p = bench::medianUs(1, [&] { ui.updateCommands(); });
    if (i > 100) keyUs.push_back(k), popupUs.push_back(p);
  }
  const double keystroke = bench::median(keyUs), popup = bench::median(popupUs);
  std::printf("%s: composer key and redraw %.2f us, popup update %.2f us (+%.1f%%), popup %d rows  load %s\n",
              name, keystroke, popup, popup / keystroke * 100, ui.commandHeight, loadAverage().c_str());
}

void popupUpdate(const std::string& folder) {
  Config cfg = defaultConfig();
  cfg.dataDir = folder;
  cfg.port = testing::freePort();
  terminalUI ui(true, cfg);
  ui.width = 100;
  ui.height = 30;
  ui.layout();
  ui.main->setRect({0, 0, ui.width, ui.height});
  popupCase(ui, "typing /re, /res", "/re", "/res");
  popupCase(ui, "typing / alone, /h", "/", "/h");
  std::string message;
  while (message.size() < 2000) message += "A line of an ordinary message with שלום and code_x = 1; ";
  popupCase(ui, "a 2,000-character message", message, message + "x");
  std::string hebrew;
  while (hebrew.size() < 2000) hebrew += "שורה של הודעה רגילה עם (סוגריים) ";
  popupCase(ui, "a 2,000-byte Hebrew message", hebrew, hebrew + "x");
  std::u32string full;
  const std::u32string piece = U"שלום hello (בדיקה) code_x = 42; ";
  while (full.size() < 31990) full += piece;
  full.resize(31990);
  const std::string draft = tuiUTF8(full);
  popupCase(ui, "a 31,990-character draft", draft, draft + "x");
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  kelto::offlineSave(folder);
  kelto::popupUpdate(folder);
  return 0;
}

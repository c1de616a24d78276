// A probe of the terminal UI's layout and widgets for the tests:
//   tui_probe layout WIDTH [--native]   prints the visual form of standard input
//   tui_probe editor [--native]         edits full screen, prints the text on Ctrl+Q
//   tui_probe transcript FILE           shows FILE, prints the selection on F7
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tui/bidi_screen.hpp"
#include "tui/editor.hpp"
#include "tui/toolkit/loop.hpp"
#include "tui/transcript.hpp"

namespace kelto {
namespace {

// The decoder reports Ctrl with a letter as that small letter plus the `ctrl` flag, so byte 0x11
// arrives as 'q'. The get_if guards against mouse and paste events.
bool quitKey(const tkEvent& e) {
  const auto* k = std::get_if<tkKey>(&e);
  return k && k->code == tkKeyCode::Rune && k->ctrl && k->rune == 'q';
}

int runEditor(bool visual) {
  // Standard input is used as the terminal only if it is one; with a pipe or a file, -1 is passed
  // in its place.
  tkTerminal term(isatty(0) ? 0 : -1);
  tuiBidiScreen screen(term, visual);
  if (Status s = screen.init(); !s) {
    std::fprintf(stderr, "tui_probe: %s\n", s.error().what());
    return 1;
  }
  auto editor = newTUIEditor(visual);
  editor->setFocus(true);
  tkLoop loop(term, screen);
  // The rectangle is set on every draw so that it follows a resized screen; the editor takes 8
  // rows at most.
  loop.onDraw = [&](tkGrid& g) {
    editor->setRect({0, 0, g.width(), std::min(g.height(), 8)});
    editor->draw(g);
  };
  loop.onEvent = [&](const tkEvent& e) {
    // The quit key is tested first, so the editor never sees it and the printed text is what was
    // typed.
    if (quitKey(e)) return loop.stop();
    if (const auto* k = std::get_if<tkKey>(&e)) editor->handleKey(*k);
    if (const auto* m = std::get_if<tkMouse>(&e)) editor->handleMouse(*m);
    if (const auto* p = std::get_if<tkPaste>(&e)) editor->paste(p->text);
  };
  const Status ran = loop.run();
  // The screen is given back before anything is printed, after a failed run too. Otherwise the
  // output would go to the full-screen display.
  screen.fini();
  if (!ran) {
    std::fprintf(stderr, "tui_probe: %s\n", ran.error().what());
    return 1;
  }
  std::cout << editor->text() << "\n";
  return 0;
}

int runTranscript(const std::string& file) {
  // Binary mode keeps the file's bytes as they are. The file is read before the screen is set up,
  // so a failure shows on the ordinary terminal.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tui_probe: cannot read %s\n", file.c_str());
    return 1;
  }
  // The parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tkTerminal term(isatty(0) ? 0 : -1);
  tuiBidiScreen screen(term, true);
  if (Status s = screen.init(); !s) {
    std::fprintf(stderr, "tui_probe: %s\n", s.error().what());
    return 1;
  }
  auto view = newTUITranscript();
  // Filled on F7 only. Leaving with Ctrl+Q prints an empty line.
  std::string printed;
  tkLoop loop(term, screen);
  loop.onDraw = [&](tkGrid& g) {
    view->TextView.setRect({0, 0, g.width(), g.height()});
    // Passing the document on each draw lets the layout follow the screen's width. With an
    // unchanged width the view sees an equal document and skips it, so a selection in progress
    // survives.
    view->setDocument({{tuiClean(text), ""}}, g.width(), true);
    view->draw(g);
  };
  loop.onEvent = [&](const tkEvent& e) {
    if (quitKey(e)) return loop.stop();
    if (const auto* k = std::get_if<tkKey>(&e); k && k->code == tkKeyCode::F7) {
      printed = view->selection();
      return loop.stop();
    }
    if (const auto* m = std::get_if<tkMouse>(&e)) view->handleMouse(*m);
  };
  const Status ran = loop.run();
  screen.fini();
  if (!ran) return 1;
  std::cout << printed << "\n";
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The flag counts only as the last argument, after a mode: "layout 20 --native" and "editor
  // --native" both fit.
  const bool native = argc > 2 && std::string(argv[argc - 1]) == "--native";
  if (mode == "layout" && argc > 2) {
    std::ostringstream in;
    in << std::cin.rdbuf();
    // A width that is no number becomes 0 through atoi.
    std::cout << kelto::tuiVisual(in.str(), std::atoi(argv[2]), !native) << "\n";
    return 0;
  }
  if (mode == "editor") return kelto::runEditor(!native);
  if (mode == "transcript" && argc > 2) return kelto::runTranscript(argv[2]);
  std::fputs("usage: tui_probe layout WIDTH [--native] | editor [--native] | transcript FILE\n", stderr);
  // Wrong usage exits with 2, a failed run with 1, so a calling test can tell them apart.
  return 2;
}

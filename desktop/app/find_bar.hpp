// The find-in-page strip above a web view: a search field, the match count, previous and next,
// Done. Closed it takes no height; the search itself is the page library of find_script.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>

namespace keltomac {

class FindBar {
 public:
  // scope: the CSS selector searched ("" for the whole page); target: the web view, asked each
  // time.
  FindBar(std::string scope, std::function<WebKitWebView*()> target);
  ~FindBar();
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  GtkWidget* widget() const { return bar_; }
  bool isOpen() const { return isOpen_; }
  std::string text() const;
  void open();
  void close();
  // Searches the field's text: step 0 keeps or finds the current match, +1 and -1 move.
  void run(int step);

  std::function<void()> onClosed;
  // The window the count text is reported for.
  std::function<GtkWindow*()> window;

 private:
  void showAnswer(const std::string& text, bool matches);
  void setCount(const std::string& text);

  std::string scope_;
  std::function<WebKitWebView*()> target_;
  GtkWidget* bar_ = nullptr;
  GtkWidget* field_ = nullptr;
  GtkWidget* countLabel_ = nullptr;
  GtkWidget* prevBtn_ = nullptr;
  GtkWidget* nextBtn_ = nullptr;
  bool isOpen_ = false;
  // Only the answer to the latest search is shown; an earlier one may arrive after a clear.
  unsigned long generation_ = 0;
  // Answers of the page arrive later; they apply only while the bar exists.
  std::shared_ptr<FindBar*> alive_;
};

}  // namespace keltomac

// Dragging a conversation's file out of the agent page: the page arms a drag through the
// keltoFileDrag message, the mouse starts it, and when the drop target reads the drag's
// text/uri-list the file is downloaded through the web view into a private folder.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/file_drag.hpp"

namespace keltomac {

class FileDragBridge : public std::enable_shared_from_this<FileDragBridge> {
 public:
  // Registers the message handler and puts its mouse controllers on the view (capture phase).
  static std::shared_ptr<FileDragBridge> create(WebKitWebView* view);
  ~FileDragBridge();
  FileDragBridge(const FileDragBridge&) = delete;
  FileDragBridge& operator=(const FileDragBridge&) = delete;

  // The agent page whose messages may arm drags; a change clears an arming.
  void setAgentURL(std::optional<std::string> url) { arming_.setAgentURL(std::move(url)); }
  // Removes the folders of every drag that still has one (at quit).
  void removeFolders();

  // Downloads this bridge starts carry this mark, so the view's own download handling skips them.
  static bool isDragDownload(WebKitDownload* download);

  struct Payload;

 private:
  explicit FileDragBridge(WebKitWebView* view) : view_(view) {}
  void install();
  void received(JSCValue* body);
  // A raw event of the view; true when it starts a drag (the page then does not see it).
  bool event(GdkEvent* event);
  bool beginIfArmed(GdkEvent* event, double x, double y);
  void dragEnded();

  WebKitWebView* view_;
  FileDragArming arming_;
  bool primaryDown_ = false;
  double pressX_ = 0, pressY_ = 0;
  std::vector<std::shared_ptr<Payload>> payloads_;  // of drags whose folders are still kept
  std::vector<std::shared_ptr<Payload>> dragging_;  // of the drag in progress
  GtkEventController* events_ = nullptr;
  GtkEventController* ownDrops_ = nullptr;
  GtkWidget* dropHolder_ = nullptr;
  GdkDrag* drag_ = nullptr;  // the drag in progress, not owned
  gulong messageHandler_ = 0;
  std::shared_ptr<FileDragBridge*> alive_;
};

}  // namespace keltomac

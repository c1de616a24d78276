// The file promise of a drag is a lazy GdkContentProvider for text/uri-list: nothing is
// downloaded until the drop target reads it, and every read of one drag gets the same file.
// This system cannot tell the page's frame of a message nor where the drop lands: arming checks
// the view's address, and the drop target copies the file from its kelto-drag- folder, which
// is removed a while after the drag ends.
#include "desktop/app/file_drag_bridge.hpp"

#include <cmath>
#include <cstdlib>

#include "desktop/core/app_log.hpp"
#include "desktop/core/download_files.hpp"

namespace keltomac {

namespace {

// Carries a file from the page to another program. A page message arms the drag, and raw mouse
// events start it once the pointer passes the drag threshold. GTK then holds a content provider
// that shares one Payload with the bridge. The first read of that provider starts the download,
// and the download's signals move the Payload to placed or failed, which answers the reads that
// wait. After the drag ends, a timer removes the folder. Callbacks that may outlive the bridge go
// through the shared alive_ cell, which the destructor sets to null.
constexpr const char* kDragMark = "kelto-file-drag";
constexpr const char* kUriList = "text/uri-list";

// How long a dropped file's folder is kept after its drag ends; tests shorten it.
guint keepMs() {
  // Only values from 0 to 600000 are taken: 150 keeps the folder for 150 ms, while 600001 or -1
  // falls through to the 60000 below.
  if (const char* v = std::getenv("KELTOMAC_DRAG_KEEP_MS"); v != nullptr) {
    long ms = std::strtol(v, nullptr, 10);
    if (ms >= 0 && ms <= 600000) return static_cast<guint>(ms);
  }
  return 60000;
}

// The page lost the real mouse-up of the press that started the drag: it gets one outside
// all of its content.
constexpr const char* kMouseUpScript =
    "(document.documentElement || document).dispatchEvent(new MouseEvent('mouseup', {bubbles: true, "
    "cancelable: true, button: 0, buttons: 0, clientX: -10000, clientY: -10000, screenX: -10000, "
    "screenY: -10000}));";

}  // namespace

// One dragged file: downloaded once, on the first read, and handed to every read after it.
struct FileDragBridge::Payload {
  // Moves from kIdle to kDownloading on the first read, then to kPlaced or kFailed, and does not
  // leave either of those. A payload can also go from kIdle straight to kFailed when the view is
  // already gone.
  enum class State { kIdle, kDownloading, kPlaced, kFailed };
  DragFile file;
  State state = State::kIdle;
  // Empty until the reply has been accepted, and empty again once the folder is removed, so a
  // non-empty value means there is a folder to delete.
  std::string folder;
  std::string uriList;  // "file://…\r\n" once placed
  std::string error;
  // Holds one reference to the task and one to the stream. answer() must be called exactly once
  // for each Read, as it gives both up.
  struct Read {
    GTask* task;
    GOutputStream* stream;
  };
  // Reads that came before the download ended. fail() and placed() empty the list; a later read is
  // answered at once and does not enter it.
  std::vector<Read> waiting;

  void fail(const std::string& text);
  void placed(const std::string& path);
  void answer(Read read);
};

namespace {

// Keeps the stream and the bytes alive during an asynchronous write. GIO does not copy the buffer,
// so the text has to live as long as the task does.
struct WriteData {
  GOutputStream* stream;
  std::string text;
};

void writeDataFree(gpointer p) {
  auto* w = static_cast<WriteData*>(p);
  g_object_unref(w->stream);
  delete w;
}

}  // namespace

// Call this only after state is kPlaced or kFailed: any state other than kFailed is treated as
// placed and writes uriList as it is.
void FileDragBridge::Payload::answer(Read read) {
  if (state == State::kFailed) {
    g_task_return_new_error(read.task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", error.c_str());
    g_object_unref(read.task);
    g_object_unref(read.stream);
    return;
  }
  // The Read's stream reference passes to WriteData here, so this branch does not unref the stream
  // itself; writeDataFree does that when the task goes.
  auto* w = new WriteData{read.stream, uriList};
  g_task_set_task_data(read.task, w, writeDataFree);
  // The task travels as the callback's data with the Read's reference, which the callback drops
  // after it has returned a result. Until then the task keeps the text buffer valid.
  g_output_stream_write_all_async(
      w->stream, w->text.data(), w->text.size(), g_task_get_priority(read.task), g_task_get_cancellable(read.task),
      [](GObject* stream, GAsyncResult* result, gpointer data) {
        auto* task = static_cast<GTask*>(data);
        GError* err = nullptr;
        if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &err)) {
          g_task_return_boolean(task, TRUE);
        } else {
          // The task takes ownership of err, so it is not freed here.
          g_task_return_error(task, err);
        }
        g_object_unref(task);
      },
      read.task);
}

// The first failure wins. Cancelling a download makes WebKit emit "failed", which calls this
// again; the early return then keeps the first message and stops a second answer to the same
// reads.
void FileDragBridge::Payload::fail(const std::string& text) {
  if (state == State::kFailed || state == State::kPlaced) return;
  state = State::kFailed;
  error = text;
  if (!folder.empty()) removeFolder(folder);
  folder.clear();
  logLine("[file-drag] failed: " + text);
  // The list is moved out before the loop, so a read added while answers go out cannot disturb the
  // iteration. state and error are set earlier because answer() reads both.
  auto reads = std::move(waiting);
  for (auto& r : reads) answer(r);
}

void FileDragBridge::Payload::placed(const std::string& path) {
  state = State::kPlaced;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  uriList = std::string(uri != nullptr ? uri : "") + "\r\n";
  g_free(uri);
  logLine("[file-drag] " + file.name + " → " + path);
  auto reads = std::move(waiting);
  for (auto& r : reads) answer(r);
}

// ---- the content provider ----

struct KeltoDragContent {
  GdkContentProvider parent;
  // A pointer to a heap-allocated shared_ptr, because GObject allocates this struct itself and
  // runs no C++ constructors or destructors on it. beginIfArmed creates it and finalize deletes
  // it.
  std::shared_ptr<FileDragBridge::Payload>* payload;
  WebKitWebView* view;  // weak: cleared when the view goes
};
struct KeltoDragContentClass {
  GdkContentProviderClass parent_class;
};

// Defines kelto_drag_content_get_type and the parent_class pointer used in finalize. The macro
// finds the init and class_init functions by name, so those must keep the kelto_drag_content
// prefix.
G_DEFINE_TYPE(KeltoDragContent, kelto_drag_content, GDK_TYPE_CONTENT_PROVIDER)

namespace {

KeltoDragContent* asContent(gpointer p) { return reinterpret_cast<KeltoDragContent*>(p); }

void startDownload(KeltoDragContent* self);

}  // namespace

static void kelto_drag_content_finalize(GObject* object) {
  auto* self = asContent(object);
  // The weak pointer refers to a field of this object. If it stayed registered, the view would
  // later write null into freed memory.
  if (self->view != nullptr) g_object_remove_weak_pointer(G_OBJECT(self->view), reinterpret_cast<gpointer*>(&self->view));
  // Drops only the provider's share. The bridge's lists and the signal handlers of a running
  // download may still hold the payload.
  delete self->payload;
  G_OBJECT_CLASS(kelto_drag_content_parent_class)->finalize(object);
}

// Offers a single type, so a drop target that wants anything else finds no match. The caller owns
// the returned formats.
static GdkContentFormats* kelto_drag_content_ref_formats(GdkContentProvider*) {
  const char* types[] = {kUriList};
  return gdk_content_formats_new(types, 1);
}

// Each call makes its own task, and so gets its own result, even when several reads share one
// download. The three outcomes are an error for another type, an immediate answer if the download
// has ended, or a place in the waiting list.
static void kelto_drag_content_write_mime_type_async(GdkContentProvider* provider, const char* mime_type,
                                                     GOutputStream* stream, int io_priority, GCancellable* cancellable,
                                                     GAsyncReadyCallback callback, gpointer user_data) {
  auto* self = asContent(provider);
  GTask* task = g_task_new(provider, cancellable, callback, user_data);
  g_task_set_priority(task, io_priority);
  if (g_strcmp0(mime_type, kUriList) != 0) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Cannot provide %s", mime_type);
    g_object_unref(task);
    return;
  }
  auto& payload = **self->payload;
  // The stream gets an extra reference because the write may start long after this call returns,
  // when the download is done.
  FileDragBridge::Payload::Read read{task, G_OUTPUT_STREAM(g_object_ref(stream))};
  using S = FileDragBridge::Payload::State;
  if (payload.state == S::kPlaced || payload.state == S::kFailed) {
    payload.answer(read);
    return;
  }
  // Queued before the download starts, as startDownload fails the payload at once when the view is
  // gone, and fail() answers only reads that are already in the list.
  payload.waiting.push_back(read);
  // Only the first read finds kIdle. A second read during the download just waits, so the file is
  // fetched once.
  if (payload.state == S::kIdle) startDownload(self);
}

static gboolean kelto_drag_content_write_mime_type_finish(GdkContentProvider*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

static void kelto_drag_content_class_init(KeltoDragContentClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kelto_drag_content_finalize;
  auto* provider = GDK_CONTENT_PROVIDER_CLASS(klass);
  provider->ref_formats = kelto_drag_content_ref_formats;
  provider->write_mime_type_async = kelto_drag_content_write_mime_type_async;
  provider->write_mime_type_finish = kelto_drag_content_write_mime_type_finish;
}

static void kelto_drag_content_init(KeltoDragContent* self) {
  self->payload = nullptr;
  self->view = nullptr;
}

namespace {

using PayloadRef = std::shared_ptr<FileDragBridge::Payload>;

// Gives nullopt both for a missing response, or one without HTTP headers, and for a header that is
// not set. The value is copied, so it does not depend on the response staying alive.
std::optional<std::string> header(WebKitURIResponse* response, const char* name) {
  SoupMessageHeaders* h = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* v = h != nullptr ? soup_message_headers_get_one(h, name) : nullptr;
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Runs when the reply's headers are known and before a destination is set, so a refused reply gets
// no folder. Returning TRUE tells WebKit the decision was handled here, also on the paths that
// cancel.
gboolean decideDestination(WebKitDownload* download, char*, gpointer data) {
  auto& p = **static_cast<PayloadRef*>(data);
  WebKitURIResponse* response = webkit_download_get_response(download);
  // Stays 0 when there is no response, which is no valid HTTP status.
  int status = response != nullptr ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
  const char* final = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
  std::optional<std::string_view> finalURL;
  if (final != nullptr) finalURL = final;
  if (!isDragReplyAccepted(status, finalURL, p.file.url, header(response, "Content-Disposition"))) {
    // fail() comes before the cancel, so the waiting reads get this reason and not the general
    // cancel error that "failed" brings afterwards.
    p.fail(dragReplyError(status));
    webkit_download_cancel(download);
    return TRUE;
  }
  auto folder = makePrivateFolder(kDragFolderPrefix);
  if (!folder) {
    p.fail(folder.error().text());
    webkit_download_cancel(download);
    return TRUE;
  }
  // Stored before the destination is set, so that a failure during the transfer finds the folder
  // and removes it.
  p.folder = *folder;
  // A fixed name is used during the transfer; downloadFinished passes this same path to
  // placeDraggedFile along with the file's own name. The two "/download" strings must stay equal.
  webkit_download_set_destination(download, (*folder + "/download").c_str());
  return TRUE;
}

void downloadFinished(WebKitDownload*, gpointer data) {
  auto& p = **static_cast<PayloadRef*>(data);
  // WebKit emits "finished" after "failed" too, so a payload that has already failed must be left
  // alone here.
  if (p.state != FileDragBridge::Payload::State::kDownloading || p.folder.empty()) return;
  auto placed = placeDraggedFile(p.folder + "/download", p.folder, p.file.name, p.file.url);
  if (placed) {
    p.placed(*placed);
  } else {
    p.fail(placed.error().text());
  }
}

void downloadFailed(WebKitDownload*, GError* error, gpointer data) {
  auto& p = **static_cast<PayloadRef*>(data);
  p.fail(error != nullptr ? error->message : "The download failed.");
}

// Expects a payload in kIdle. The view pointer is null if the view was destroyed during the drag,
// and then the reads get an error without any request.
void startDownload(KeltoDragContent* self) {
  auto& p = **self->payload;
  if (self->view == nullptr) {
    p.fail("The agent window is gone.");
    return;
  }
  p.state = FileDragBridge::Payload::State::kDownloading;
  // Through the web view, so the page's sign-in cookie goes with the request.
  WebKitDownload* download = webkit_web_view_download_uri(self->view, p.file.url.c_str());
  // Set right after the download is created, before control goes back to the main loop, so
  // handlers that run later can tell it apart through isDragDownload. Only the presence of the
  // data counts; the value 1 is just non-null.
  g_object_set_data(G_OBJECT(download), kDragMark, GINT_TO_POINTER(1));
  auto destroy = +[](gpointer d, GClosure*) { delete static_cast<PayloadRef*>(d); };
  // Each of the three handlers owns its own PayloadRef, deleted by the closure's destroy function.
  // The payload therefore stays valid during the download even if the provider and the bridge are
  // gone.
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(decideDestination), new PayloadRef(*self->payload),
                        destroy, static_cast<GConnectFlags>(0));
  g_signal_connect_data(download, "finished", G_CALLBACK(downloadFinished), new PayloadRef(*self->payload), destroy,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(download, "failed", G_CALLBACK(downloadFailed), new PayloadRef(*self->payload), destroy,
                        static_cast<GConnectFlags>(0));
  g_object_unref(download);  // the engine keeps it until it ends
}

// The type is guessed from the name alone, as no content exists yet when the drag starts. The
// caller owns the returned paintable.
GdkPaintable* iconFor(GtkWidget* widget, const std::string& name) {
  char* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  GIcon* icon = g_content_type_get_icon(type);
  g_free(type);
  GtkIconTheme* theme = gtk_icon_theme_get_for_display(gtk_widget_get_display(widget));
  GtkIconPaintable* paintable = gtk_icon_theme_lookup_by_gicon(theme, icon, 48, 1, GTK_TEXT_DIR_NONE,
                                                               static_cast<GtkIconLookupFlags>(0));
  g_object_unref(icon);
  return GDK_PAINTABLE(paintable);
}

}  // namespace

// ---- the bridge ----

std::shared_ptr<FileDragBridge> FileDragBridge::create(WebKitWebView* view) {
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<FileDragBridge> b(new FileDragBridge(view));
  // A separate cell holding a raw pointer: callbacks share the cell without keeping the bridge
  // itself alive, and see null once it is destroyed.
  b->alive_ = std::make_shared<FileDragBridge*>(b.get());
  b->install();
  return b;
}

bool FileDragBridge::isDragDownload(WebKitDownload* download) {
  return g_object_get_data(G_OBJECT(download), kDragMark) != nullptr;
}

void FileDragBridge::install() {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // Connected before the handler is registered, so that no message can arrive without a listener.
  messageHandler_ = g_signal_connect(content, "script-message-received::keltoFileDrag",
                                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
                                       static_cast<FileDragBridge*>(data)->received(value);
                                     }),
                                     this);
  webkit_user_content_manager_register_script_message_handler(content, "keltoFileDrag", nullptr);

  // Raw events, seen before the page's: the page claims every press for its own gestures, so
  // neither a click gesture nor a drag source of ours would keep seeing the button.
  GtkEventController* events = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(events, GTK_PHASE_CAPTURE);
  g_signal_connect(events, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer data) -> gboolean {
                     return static_cast<FileDragBridge*>(data)->event(event) ? TRUE : FALSE;
                   }),
                   this);
  events_ = events;
  gtk_widget_add_controller(GTK_WIDGET(view_), events_);

  // A file of the page dropped back onto the page is no copy, and the page must not get it as
  // a dropped file (it might send it back to the agent): this target takes the app's own drag
  // before the page's drop handling, and ends its drop with no action.
  GdkContentFormats* any = gdk_content_formats_new(nullptr, 0);
  GtkDropTargetAsync* own = gtk_drop_target_async_new(any, GDK_ACTION_COPY);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(own), GTK_PHASE_CAPTURE);
  g_signal_connect(own, "accept", G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, gpointer data) -> gboolean {
                     // GDK gives null here for a drag from another program, which the null test
                     // keeps out even when drag_ is null as well.
                     GdkDrag* drag = gdk_drop_get_drag(drop);
                     return drag != nullptr && drag == static_cast<FileDragBridge*>(data)->drag_ ? TRUE : FALSE;
                   }),
                   this);
  // Held, so that no other target of the page sees the drag; the drop itself does nothing.
  auto hold = +[](GtkDropTargetAsync*, GdkDrop*, double, double, gpointer) -> GdkDragAction { return GDK_ACTION_COPY; };
  g_signal_connect(own, "drag-enter", G_CALLBACK(hold), nullptr);
  g_signal_connect(own, "drag-motion", G_CALLBACK(hold), nullptr);
  g_signal_connect(own, "drop", G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer) -> gboolean {
                     gdk_drop_finish(drop, static_cast<GdkDragAction>(0));
                     return TRUE;
                   }),
                   nullptr);
  ownDrops_ = GTK_EVENT_CONTROLLER(own);
  // On the view's parent, as the page's own drop target also runs in the capture phase.
  GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_));
  dropHolder_ = parent != nullptr ? parent : GTK_WIDGET(view_);
  gtk_widget_add_controller(dropHolder_, ownDrops_);
}

// Press and release are only noted and still reach the page. A motion event is the only one that
// can be consumed, and only when it starts a drag.
bool FileDragBridge::event(GdkEvent* event) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
      if (gdk_button_event_get_button(event) == GDK_BUTTON_PRIMARY) {
        primaryDown_ = true;
        // The press position is the base for the threshold test and for the drag's start offset.
        gdk_event_get_position(event, &pressX_, &pressY_);
      }
      return false;
    case GDK_BUTTON_RELEASE:
      if (gdk_button_event_get_button(event) == GDK_BUTTON_PRIMARY) {
        primaryDown_ = false;
        arming_.mouseUp();
      }
      return false;
    case GDK_MOTION_NOTIFY: {
      // Both tests are needed: primaryDown_ says the press was seen on this view, and the modifier
      // mask says the button is still down, even if its release went elsewhere.
      if (!primaryDown_ || (gdk_event_get_modifier_state(event) & GDK_BUTTON1_MASK) == 0) return false;
      double x = 0, y = 0;
      gdk_event_get_position(event, &x, &y);
      int threshold = 8;
      g_object_get(gtk_widget_get_settings(GTK_WIDGET(view_)), "gtk-dnd-drag-threshold", &threshold, nullptr);
      // Either axis is enough. With a threshold of 8, a move of (7, 7) does nothing, and a move of
      // (8, 0) tries to start the drag. If the page has not armed one yet, the next motion tries
      // again.
      if (std::abs(x - pressX_) < threshold && std::abs(y - pressY_) < threshold) return false;
      return beginIfArmed(event, x, y);
    }
    default: return false;
  }
}

// The view must still be alive here, as the handlers and controllers are taken off it; the
// controllers would otherwise call back into a destroyed bridge. alive_ is cleared first for the
// drag handlers and timers that outlast this object.
FileDragBridge::~FileDragBridge() {
  *alive_ = nullptr;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  webkit_user_content_manager_unregister_script_message_handler(content, "keltoFileDrag", nullptr);
  g_signal_handler_disconnect(content, messageHandler_);
  gtk_widget_remove_controller(GTK_WIDGET(view_), events_);
  gtk_widget_remove_controller(dropHolder_, ownDrops_);
  removeFolders();
}

void FileDragBridge::removeFolders() {
  for (auto& p : payloads_) {
    if (!p->folder.empty()) removeFolder(p->folder);
  }
  payloads_.clear();
}

// Passes on the view's current address and the button state along with the message, so
// FileDragArming can judge it against the moment it arrived.
void FileDragBridge::received(JSCValue* body) {
  char* json = jsc_value_to_json(body, 0);
  const char* page = webkit_web_view_get_uri(view_);
  std::optional<std::string_view> pageURL;
  if (page != nullptr) pageURL = page;
  arming_.message(json != nullptr ? json : "", pageURL, primaryDown_, std::chrono::steady_clock::now());
  g_free(json);
}

bool FileDragBridge::beginIfArmed(GdkEvent* event, double x, double y) {
  auto file = arming_.beginIfArmed(std::chrono::steady_clock::now());
  if (!file) return false;
  // The payload starts in kIdle with only the file's details; no request is made until a target
  // reads the provider.
  auto payload = std::make_shared<Payload>();
  payload->file = std::move(*file);
  auto* content = asContent(g_object_new(kelto_drag_content_get_type(), nullptr));
  content->payload = new PayloadRef(payload);
  content->view = view_;
  // The provider can outlive the view, because GDK holds it for the whole drag. GObject sets this
  // field to null when the view is destroyed.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&content->view));
  // The drag starts where the press was, as a drag source's does.
  GdkDrag* drag = gdk_drag_begin(gdk_event_get_surface(event), gdk_event_get_device(event),
                                 GDK_CONTENT_PROVIDER(content), GDK_ACTION_COPY, pressX_ - x, pressY_ - y);
  // The drag keeps its own reference to the provider, so ours ends here. If no drag was created,
  // this frees the provider and its share of the payload.
  g_object_unref(content);
  if (drag == nullptr) return false;
  if (GdkPaintable* icon = iconFor(GTK_WIDGET(view_), payload->file.name)) {
    gtk_drag_icon_set_from_paintable(drag, icon, 24, 24);
    g_object_unref(icon);
  }
  dragging_.push_back(payload);
  drag_ = drag;
  // A drag ends through either "dnd-finished" or "cancel". Both handlers share the same data, so
  // whichever runs first disconnects both before deleting it; otherwise the other could use freed
  // memory or release the drag twice. The closing unref gives back the reference that
  // gdk_drag_begin returned.
  auto ended = +[](GdkDrag* d, gpointer data) {
    g_signal_handlers_disconnect_by_data(d, data);
    auto* alive = static_cast<std::shared_ptr<FileDragBridge*>*>(data);
    if (FileDragBridge* b = **alive) b->dragEnded();
    delete alive;
    g_object_unref(d);
  };
  auto* alive = new std::shared_ptr<FileDragBridge*>(alive_);
  g_signal_connect(drag, "dnd-finished", G_CALLBACK(ended), alive);
  g_signal_connect(drag, "cancel", G_CALLBACK(+[](GdkDrag* d, GdkDragCancelReason, gpointer data) {
                     g_signal_handlers_disconnect_by_data(d, data);
                     auto* alive = static_cast<std::shared_ptr<FileDragBridge*>*>(data);
                     if (FileDragBridge* b = **alive) b->dragEnded();
                     delete alive;
                     g_object_unref(d);
                   }),
                   alive);
  return true;
}

// Resets the press state by hand, since the release that ended the drag went to the drag and not
// to the view's event controller.
void FileDragBridge::dragEnded() {
  drag_ = nullptr;
  webkit_web_view_evaluate_javascript(view_, kMouseUpScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  primaryDown_ = false;
  auto ended = std::move(dragging_);
  dragging_.clear();
  // Copies the references into payloads_ so that removeFolders can delete the folders early; the
  // timer receives the list itself.
  for (auto& p : ended) payloads_.push_back(p);
  struct Later {
    std::shared_ptr<FileDragBridge*> bridge;
    std::vector<PayloadRef> payloads;
  };
  // The timer holds the payloads and the alive cell, not the bridge. If the bridge is destroyed
  // first, the folder paths are still known here and only the erase from payloads_ is skipped.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, keepMs(),
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        for (auto& p : later->payloads) {
          if (!p->folder.empty()) removeFolder(p->folder);
          // Cleared so that no other path tries to remove the same folder again.
          p->folder.clear();
          if (FileDragBridge* b = *later->bridge) std::erase(b->payloads_, p);
        }
        return G_SOURCE_REMOVE;
      },
      new Later{alive_, std::move(ended)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

}  // namespace keltomac

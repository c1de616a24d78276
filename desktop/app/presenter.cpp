// Titles, pages and alerts, each also written to the UI log when the test seam is on.
#include "desktop/app/presenter.hpp"

#include <gdk/x11/gdkx.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace keltomac {
namespace {

// Does nothing unless KELTOMAC_UI_LOG names a file. The file is opened to append and closed again
// for each line, so a reader can see the line as soon as the call ends.
void uiLog(nlohmann::json line) {
  const char* path = std::getenv("KELTOMAC_UI_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << line.dump() << "\n";
}

}  // namespace

// Returns 0 for no window, for one not yet realized and so without a surface, and on a display
// other than X11, such as Wayland.
unsigned long windowXID(GtkWindow* window) {
  if (window == nullptr) return 0;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return 0;
  return gdk_x11_surface_get_xid(surface);
}

void presentTitle(GtkWindow* window, const std::string& title) {
  const char* old = gtk_window_get_title(window);
  // An unchanged title is neither set nor logged, so repeated calls add one line per change.
  if (old != nullptr && title == old) return;
  gtk_window_set_title(window, title.c_str());
  uiLog({{"t", "title"}, {"xid", windowXID(window)}, {"text", title}});
}

void presentPage(GtkWindow* window, WebKitWebView* view, const std::string& title, const std::string& html) {
  // With no base URI, relative links in the html have nothing to resolve against. The title goes
  // only to the log.
  webkit_web_view_load_html(view, html.c_str(), nullptr);
  uiLog({{"t", "page"}, {"xid", windowXID(window)}, {"text", title}});
}

void presentLoad(GtkWindow* window, const std::string& uri) {
  uiLog({{"t", "load"}, {"xid", windowXID(window)}, {"text", uri}});
}

void presentLoading(GtkWindow* window, const std::string& uri) {
  // GLib's clock counts microseconds: 2500000 is logged as 2500.
  uiLog({{"t", "loading"}, {"xid", windowXID(window)}, {"text", uri}, {"ms", g_get_monotonic_time() / 1000}});
}

void presentAlert(GtkWindow* parent, const std::string& message, const std::string& info) {
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  if (!info.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", info.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
  // Logged after the present call, because a window has an X id only once it has a surface.
  uiLog({{"t", "alert"}, {"xid", windowXID(GTK_WINDOW(dialog))}, {"text", message}, {"info", info}});
}

namespace {

struct Question {
  std::function<void(int)> done;
  int cancel;
};

}  // namespace

// Returns at once; done runs later from the response handler. The handler's destroy function
// deletes q, so q is freed even if the dialog goes away without an answer.
void presentQuestion(GtkWindow* parent, const std::string& message, const std::string& info,
                     const std::vector<DialogButton>& buttons, int defaultResponse, int cancelResponse,
                     std::function<void(int)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             message.c_str());
  if (!info.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", info.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
  for (const auto& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.label.c_str(), b.response);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultResponse);
  if (GtkWidget* def = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), defaultResponse)) {
    gtk_widget_grab_focus(def);
  }
  auto* q = new Question{std::move(done), cancelResponse};
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                          auto* q = static_cast<Question*>(data);
                          // Closing the dialog or pressing Escape sends a response that no button
                          // has, such as GTK_RESPONSE_DELETE_EVENT (-4). With buttons 1 and 2 and
                          // cancelResponse 2, that becomes 2. The lookup has to come before the
                          // dialog is destroyed.
                          bool known = gtk_dialog_get_widget_for_response(d, response) != nullptr;
                          // The callback and the answer are taken out of q before the dialog is
                          // destroyed, since that drops the handler which owns q. done then runs
                          // with the dialog gone and may open another.
                          auto done = std::move(q->done);
                          int answer = known ? response : q->cancel;
                          gtk_window_destroy(GTK_WINDOW(d));
                          if (done) done(answer);
                        }),
                        q, +[](gpointer data, GClosure*) { delete static_cast<Question*>(data); },
                        static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
  uiLog({{"t", "alert"}, {"xid", windowXID(GTK_WINDOW(dialog))}, {"text", message}, {"info", info}});
}

void presentDialogShown(GtkWindow* dialog, const std::string& message, const std::string& info,
                        const std::string& detail, const std::vector<std::string>& buttons) {
  uiLog({{"t", "alert"}, {"xid", windowXID(dialog)}, {"text", message}, {"info", info}, {"detail", detail},
         {"buttons", buttons}});
}

namespace {

template <class Done>
struct Chooser {
  GtkFileChooserNative* native;
  Done done;
};

}  // namespace

void presentSaveChooser(GtkWindow* parent, const std::string& title, const std::string& name,
                        std::function<void(std::optional<std::string>)> done) {
  // The caller owns a native chooser, unlike a window, which GTK keeps. This reference lasts until
  // the response handler drops it, whether the user accepts or cancels.
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(native), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), name.c_str());
  using C = Chooser<std::function<void(std::optional<std::string>)>>;
  auto* c = new C{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto* c = static_cast<C*>(data);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                         // A file with no local path gives null here, so done gets nothing, just
                         // as after a cancel.
                         if (char* p = g_file_get_path(f)) {
                           path = p;
                           g_free(p);
                         }
                         g_object_unref(f);
                       }
                     }
                     // The callback is moved out first because c is deleted before the call, so
                     // done may start another chooser. The dialog d must not be used after the
                     // unref.
                     auto done = std::move(c->done);
                     g_object_unref(c->native);
                     delete c;
                     done(path);
                   }),
                   c);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  uiLog({{"t", "chooser"}, {"text", title}, {"name", name}});
}

void presentOpenChooser(GtkWindow* parent, const std::string& title, bool multiple,
                        std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), multiple);
  using C = Chooser<std::function<void(std::vector<std::string>)>>;
  auto* c = new C{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto* c = static_cast<C*>(data);
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The list and each item come with a reference of their own to release.
                       // Files without a local path are skipped: three chosen with one such file
                       // give two paths.
                       GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                       for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                         auto* f = G_FILE(g_list_model_get_item(files, i));
                         if (char* p = g_file_get_path(f)) {
                           paths.emplace_back(p);
                           g_free(p);
                         }
                         g_object_unref(f);
                       }
                       g_object_unref(files);
                     }
                     auto done = std::move(c->done);
                     g_object_unref(c->native);
                     delete c;
                     done(std::move(paths));
                   }),
                   c);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  uiLog({{"t", "chooser"}, {"text", title}, {"multiple", multiple}});
}

void presentPaneLine(GtkWindow* window, nlohmann::json line) {
  // Replaces any xid already in the line, which must be a JSON object or null.
  line["xid"] = windowXID(window);
  uiLog(std::move(line));
}

nlohmann::json widgetCentres(GtkWindow* window, const std::map<std::string, GtkWidget*>& widgets) {
  nlohmann::json out = nlohmann::json::object();
  if (window == nullptr) return out;
  double sx = 0, sy = 0;
  // The surface can be larger than the window's own area, as with client-side shadows, so the
  // offset is added. A 100x40 widget at (30, 50) has its centre at (80, 70); with an offset of 12
  // both ways the result is (92, 82).
  gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
  for (const auto& [name, widget] : widgets) {
    graphene_point_t in{}, at{};
    in.x = static_cast<float>(gtk_widget_get_width(widget)) / 2;
    in.y = static_cast<float>(gtk_widget_get_height(widget)) / 2;
    // This fails when the widget and the window share no common ancestor; the name is then left
    // out.
    if (gtk_widget_compute_point(widget, GTK_WIDGET(window), &in, &at)) out[name] = {at.x + sx, at.y + sy};
  }
  return out;
}

void presentFindCount(GtkWindow* window, const std::string& text) {
  uiLog({{"t", "find"}, {"xid", windowXID(window)}, {"text", text}});
}

void presentUpdateButton(GtkWindow* window, const std::string& text, bool enabled) {
  uiLog({{"t", "update"}, {"xid", windowXID(window)}, {"text", text}, {"enabled", enabled}});
}

namespace {

struct Modal {
  GMainLoop* loop;
  int answer = -1;
};
// Points at Modal objects on the stacks of running runModal() calls, oldest first. Each call
// removes its own entry before it returns.
std::vector<Modal*> gModals;

}  // namespace

// Blocks its caller but keeps dispatching events, so other callbacks, even a second runModal(),
// can run before it returns.
int runModal(GtkWindow* parent, const ModalAlert& a) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             a.message.c_str());
  if (!a.info.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", a.info.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), a.message.c_str());
  for (size_t i = 0; i < a.buttons.size(); ++i) {
    // The index serves as the response, so button answers are 0 or more while GTK's own codes are
    // negative.
    gtk_dialog_add_button(GTK_DIALOG(dialog), a.buttons[i].c_str(), static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  if (a.accessory != nullptr) {
    gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), a.accessory);
  }
  Modal modal{g_main_loop_new(nullptr, FALSE)};
  gModals.push_back(&modal);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                     auto* m = static_cast<Modal*>(data);
                     // With two buttons the second gives 1, while Escape gives
                     // GTK_RESPONSE_DELETE_EVENT (-4), which becomes -1.
                     m->answer = response >= 0 ? response : -1;
                     g_main_loop_quit(m->loop);
                   }),
                   &modal);
  gtk_window_present(GTK_WINDOW(dialog));
  GtkWidget* first = a.focus != nullptr ? a.focus : gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  if (first != nullptr) gtk_widget_grab_focus(first);
  uiLog({{"t", "alert"}, {"xid", windowXID(GTK_WINDOW(dialog))}, {"text", a.message}, {"info", a.info},
         {"buttons", a.buttons}});
  g_main_loop_run(modal.loop);
  // The order matters: the pointer leaves the list and the handler is disconnected while modal is
  // still alive, so neither endModals() nor a response sent during the destroy can reach it
  // afterwards.
  std::erase(gModals, &modal);
  g_signal_handlers_disconnect_by_data(dialog, &modal);
  gtk_window_destroy(GTK_WINDOW(dialog));
  g_main_loop_unref(modal.loop);
  return modal.answer;
}

bool modalOpen() { return !gModals.empty(); }

void endModals() {
  // Quitting a loop only marks it; the entries stay until each runModal() resumes and removes its
  // own, so the list does not change during this walk. Nested alerts return innermost first.
  for (Modal* m : gModals) {
    m->answer = -1;
    g_main_loop_quit(m->loop);
  }
}

void presentAgentStatus(const std::string& url, const std::string& text) {
  uiLog({{"t", "status"}, {"url", url}, {"text", text}});
}

void presentSetupStatus(GtkWindow* window, const std::string& text) {
  uiLog({{"t", "setup"}, {"xid", windowXID(window)}, {"text", text}});
}

void beep(GtkWidget* widget) {
  uiLog({{"t", "beep"}});
  gdk_display_beep(widget != nullptr ? gtk_widget_get_display(widget) : gdk_display_get_default());
}

}  // namespace keltomac

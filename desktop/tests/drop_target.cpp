// A file manager's folder as a drop target, for the file-drag scenario: a window at x y of
// w × h that takes dropped files and copies them, with their permissions, into a folder.
// Prints "dropped <path>" for each copy, or "failed <reason>", one line each.
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Options {
  int x = 0, y = 0, w = 200, h = 200;
  std::string folder;
};

// Flushes every line, because stdout into a pipe is buffered in blocks and a scenario waiting for
// "ready" or "dropped" would not see it in time.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Completes the read that the drop handler started. Each path through it ends in one
// gdk_drop_finish, which tells the source that the drop is over and whether the files were taken.
void received(GObject* source, GAsyncResult* result, gpointer data) {
  auto* opts = static_cast<Options*>(data);
  GdkDrop* drop = GDK_DROP(source);
  GError* err = nullptr;
  const GValue* value = gdk_drop_read_value_finish(drop, result, &err);
  if (value == nullptr) {
    say(std::string("failed ") + err->message);
    g_error_free(err);
    gdk_drop_finish(drop, static_cast<GdkDragAction>(0));
    return;
  }
  // The list belongs to the value, and the value to the drop, so neither is freed here.
  auto* files = static_cast<GSList*>(g_value_get_boxed(value));
  // On X11 a source that could not give the data sends none.
  if (files == nullptr) say("failed no file came with the drop");
  // One failed copy turns the whole drop into a refusal, though the remaining files are still
  // tried and reported one by one.
  bool ok = files != nullptr;
  for (GSList* l = files; l != nullptr; l = l->next) {
    GFile* from = G_FILE(l->data);
    char* name = g_file_get_basename(from);
    std::string to = opts->folder + "/" + name;
    g_free(name);
    GFile* dst = g_file_new_for_path(to.c_str());
    GError* copyErr = nullptr;
    // The copy is synchronous, so "dropped" is printed only once the file is complete. A file of
    // the same name is replaced.
    if (g_file_copy(from, dst, static_cast<GFileCopyFlags>(G_FILE_COPY_OVERWRITE | G_FILE_COPY_ALL_METADATA), nullptr,
                    nullptr, nullptr, &copyErr)) {
      say("dropped " + to);
    } else {
      say(std::string("failed ") + copyErr->message);
      g_error_free(copyErr);
      ok = false;
    }
    g_object_unref(dst);
  }
  gdk_drop_finish(drop, ok ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0));
}

void activate(GtkApplication* app, gpointer data) {
  auto* opts = static_cast<Options*>(data);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Drop target");
  gtk_window_set_default_size(GTK_WINDOW(window), opts->w, opts->h);
  GtkWidget* label = gtk_label_new("Drop files here");
  gtk_window_set_child(GTK_WINDOW(window), label);

  GdkContentFormats* formats = gdk_content_formats_new_for_gtype(GDK_TYPE_FILE_LIST);
  GtkDropTargetAsync* target = gtk_drop_target_async_new(formats, GDK_ACTION_COPY);
  // The plus turns the lambda into a plain function pointer, as G_CALLBACK needs. Both signals
  // below pass the same arguments, so one function serves them.
  auto copy = +[](GtkDropTargetAsync*, GdkDrop*, double, double, gpointer) -> GdkDragAction { return GDK_ACTION_COPY; };
  g_signal_connect(target, "drag-enter", G_CALLBACK(copy), nullptr);
  g_signal_connect(target, "drag-motion", G_CALLBACK(copy), nullptr);
  g_signal_connect(target, "drop", G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer d) -> gboolean {
                     // The files arrive later, in received. Returning TRUE accepts the drop and
                     // with it the duty to finish it there.
                     gdk_drop_read_value_async(drop, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr, received, d);
                     return TRUE;
                   }),
                   opts);
  gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(target));
  gtk_window_present(GTK_WINDOW(window));

  // No window manager places it: the program does.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface != nullptr && GDK_IS_X11_SURFACE(surface)) {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    XMoveWindow(dpy, gdk_x11_surface_get_xid(surface), opts->x, opts->y);
  }
  say("ready");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: desktop_drop_target x y w h folder\n");
    return 2;
  }
  Options opts{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]};
  // Non-unique, so each start is its own instance; otherwise a second one would pass its
  // activation to the first and exit.
  GtkApplication* app = gtk_application_new("org.kelto.DropTarget", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), &opts);
  // GApplication gets the program name alone; the position, size and folder would otherwise be
  // taken as its own arguments.
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}

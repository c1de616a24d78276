// Parts of the app that later work replaces, with their final interfaces: the settings window.
#pragma once

#include <gtk/gtk.h>

namespace keltomac {

namespace SettingsWindow {
// Not in this build: a beep.
void show(GtkWidget* from);
}  // namespace SettingsWindow

}  // namespace keltomac

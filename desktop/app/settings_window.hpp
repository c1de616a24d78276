// The one settings window: a sidebar of the four sections and the page of the selected one.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <optional>
#include <string>

#include "desktop/core/settings_pages.hpp"

namespace keltomac {

namespace SettingsWindow {

// Opens the window (made once, kept for the run) or brings it forward; a given section becomes
// the selected one, without one the last selected stays (Appearance at first).
void show(std::optional<SettingsSection> section = std::nullopt);
// The window once made, else null.
GtkWindow* window();
// The centres of the controls the GUI tests press.
std::map<std::string, GtkWidget*> controls();

}  // namespace SettingsWindow

}  // namespace keltomac

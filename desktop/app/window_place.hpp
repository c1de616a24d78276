// Where a window sits on the screen: X11 only, as the compositor places windows elsewhere.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <utility>

namespace keltomac {

// False when the window has no X11 surface yet.
bool moveWindow(GtkWindow* window, int x, int y);
// Centres a window of the given size on its monitor; where it went.
std::optional<std::pair<int, int>> centreWindow(GtkWindow* window, int width, int height);

}  // namespace keltomac

// Stand-ins that log what later work will do.
#include "desktop/app/stand_ins.hpp"

#include "desktop/app/presenter.hpp"

namespace keltomac {

void SettingsWindow::show(GtkWidget* from) { beep(from); }

}  // namespace keltomac

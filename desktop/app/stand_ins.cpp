// Stand-ins that log what later work will do.
#include "desktop/app/stand_ins.hpp"

#include "desktop/app/presenter.hpp"
#include "desktop/core/app_log.hpp"

namespace keltomac {

AppAppearance& AppAppearance::shared() {
  static AppAppearance* a = new AppAppearance();  // lives as long as the process
  return *a;
}

void SettingsWindow::show(GtkWidget* from) { beep(from); }

}  // namespace keltomac

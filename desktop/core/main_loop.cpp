// The sources go to the default main context, which g_idle_add and g_timeout_add use from any
// thread.
#include "desktop/core/main_loop.hpp"

namespace keltomac {

guint runOnMainLoop(std::function<void()> fn, std::chrono::milliseconds delay) {
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  auto* held = new std::function<void()>(std::move(fn));
  if (delay.count() <= 0) return g_idle_add_full(G_PRIORITY_DEFAULT, run, held, drop);
  return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run, held, drop);
}

void removeSource(guint& id) {
  if (id != 0) g_source_remove(id);
  id = 0;
}

}  // namespace keltomac

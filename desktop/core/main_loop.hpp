// Work handed to the default main loop from any thread, and timers there that end with the
// object they belong to.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>

namespace keltomac {

// Runs fn on the default main loop after delay (at its next turn for 0); callable from any
// thread. The id cancels it with g_source_remove, on the main loop only.
guint runOnMainLoop(std::function<void()> fn, std::chrono::milliseconds delay = {});

// The same, only while the object still exists when the time comes.
template <class T>
guint runOnMainLoop(std::weak_ptr<T> weak, std::function<void(T&)> fn, std::chrono::milliseconds delay = {}) {
  return runOnMainLoop(
      [weak = std::move(weak), fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
      },
      delay);
}

// Calls fn every period on the main loop while the object exists; the id stops it.
template <class T>
guint repeatOnMainLoop(std::weak_ptr<T> weak, std::function<void(T&)> fn, std::chrono::milliseconds period) {
  struct Tick {
    std::weak_ptr<T> weak;
    std::function<void(T&)> fn;
  };
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(period.count()),
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        auto self = t->weak.lock();
        if (!self) return G_SOURCE_REMOVE;
        t->fn(*self);
        return G_SOURCE_CONTINUE;
      },
      new Tick{std::move(weak), std::move(fn)}, [](gpointer data) { delete static_cast<Tick*>(data); });
}

// Removes a source of ours once; the id becomes 0.
void removeSource(guint& id);

}  // namespace keltomac

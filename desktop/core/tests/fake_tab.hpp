// A web view and a clock for tabs without a display: the view records what it is asked to load,
// the clock runs its timers when a test moves it on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/core/browser/tab_state.hpp"

namespace keltomac::testing {

class FakeView : public WebViewPort {
 public:
  void load(const std::string& url) override { loads.push_back(url); }
  void reload() override { ++reloads; }
  void stop() override { ++stops; }
  std::string uri() const override { return current; }
  std::string title() const override { return pageTitle; }
  void allowLastCertificate(const std::string& host) override { allowed.push_back(host); }

  std::vector<std::string> loads, allowed;
  int reloads = 0, stops = 0;
  std::string current, pageTitle;
};

class FakeClock : public TabClock {
 public:
  SystemTime now() const override { return at; }
  void after(double seconds, std::function<void()> fn) override {
    timers.push_back({at + std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds)),
                      std::move(fn)});
  }
  void advance(std::chrono::milliseconds by) {
    at += by;
    for (bool ran = true; ran;) {
      ran = false;
      for (size_t i = 0; i < timers.size(); ++i) {
        if (timers[i].first <= at) {
          auto fn = std::move(timers[i].second);
          timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(i));
          fn();
          ran = true;
          break;
        }
      }
    }
  }
  SystemTime at = SystemTime{} + std::chrono::hours(24 * 365 * 50);
  std::vector<std::pair<SystemTime, std::function<void()>>> timers;
};

}  // namespace keltomac::testing

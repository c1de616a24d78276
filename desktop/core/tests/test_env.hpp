// A home and XDG folders of the test program's own, and a fresh defaults store per test.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "desktop/core/defaults.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keltomac::testing {

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", dir_.path())
        .set("XDG_CONFIG_HOME", dir_.file("config"))
        .set("XDG_STATE_HOME", dir_.file("state"))
        .set("XDG_DATA_HOME", dir_.file("data"));
    store_ = std::make_shared<Defaults>(dir_.file("config/KeltoMac/defaults.json"));
    setDefaults(store_);
  }
  void TearDown() override { setDefaults(nullptr); }

  // A program run as in a person's session: the test's home and XDG folders.
  kelto::RunResult runInSession(std::vector<std::string> argv);

  // A store read afresh from the file, as the next start of the app reads it.
  std::shared_ptr<Defaults> reopen() {
    store_ = std::make_shared<Defaults>(store_->path());
    setDefaults(store_);
    return store_;
  }

  kelto::testing::TempDir dir_;
  kelto::testing::ScopedEnv env_;
  std::shared_ptr<Defaults> store_;
};

// Runs the default main loop until pred holds; false at the limit.
inline bool pumpMainLoop(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// A self-signed certificate made for the test: DER bytes and PEM text.
struct TestCert {
  std::string der;
  std::string pem;
};
TestCert makeCert(const std::string& commonName);

}  // namespace keltomac::testing

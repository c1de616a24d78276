// A test with the fake browser service as the configured browser, no bridge app, and the browser
// state of earlier tests forgotten; the configuration is restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/browser_dialect.hpp"
#include "tools/browser_bridge.hpp"
#include "tools/tool_catalogue.hpp"
#include "tools/webview_browser.hpp"

namespace kelto::testing {

class FakeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = browser::startFakeBrowser();
    ASSERT_TRUE(made) << made.error().text();
    server_ = std::move(made->server);
    browser_ = std::move(made->browser);
    saved_ = *config();
    resetBrowserBridge();
    resetBrowserServiceKindProbe();
    resetWebviewBrowserState();
  }
  void TearDown() override {
    publishConfig(saved_);
    resetBrowserServiceKindProbe();
    resetWebviewBrowserState();
  }

  std::unique_ptr<FakeModelServer> server_;
  std::unique_ptr<browser::FakeBrowser> browser_;
  Config saved_;
};

}  // namespace kelto::testing

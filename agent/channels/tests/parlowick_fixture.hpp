// A connector state of the test's own against the fake Parlowick server, with the configuration
// that points at it (restored afterwards), a database with the two-factor tables (off) and the
// log captured.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "channels/parlowick_connector.hpp"
#include "core/config.hpp"
#include "fakes/parlowick_dialect.hpp"
#include "ops/tests/lock_fixture.hpp"
#include "support/log_capture.hpp"

namespace kelto::testing {

class ParlowickTest : public LockDBTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LockDBTest::SetUp());
    ASSERT_TRUE(ensureMFA(*agentDB()));
    auto made = parlowick::FakeParlowick::create();
    ASSERT_TRUE(made) << made.error().text();
    chat = std::move(*made);
    saved_ = *config();
    Config c = saved_;
    c.parlowickURL = chat->baseURL() + "//";
    c.parlowickBotToken = "B1";
    c.parlowickAllowedUsers = "u1";
    c.agentID = 7;
    c.gatewayToken = "g";
    c.publicURL = "manager.test/";
    configure(c);
    publishConfig(std::move(c));
    state = std::make_unique<ParlowickState>();
  }
  void TearDown() override {
    state.reset();
    chat.reset();
    publishConfig(saved_);
    LockDBTest::TearDown();
  }
  void enableMFA() { exec("UPDATE agent_mfa SET enabled = 1 WHERE id = 1"); }
  // Further settings of a test.
  virtual void configure(Config&) {}

  // The message of the n-th post the bot created, now.
  std::string postText(size_t n) const {
    auto all = chat->created();
    return n < all.size() ? chat->post(all[n]["id"]).value("message", "") : "<no post " + std::to_string(n) + ">";
  }

  std::unique_ptr<parlowick::FakeParlowick> chat;
  std::unique_ptr<ParlowickState> state;
  LogCapture log;

 private:
  Config saved_;
};

}  // namespace kelto::testing

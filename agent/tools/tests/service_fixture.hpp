// A fake of the outside services (peers, manager, OpenAI) on loopback and a configuration that
// points the tools at it, restored afterwards.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "core/config.hpp"
#include "fakes/agent_services_dialect.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing {

inline constexpr const char* kGatewayToken = "gt";

class ServiceToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake = std::move(*made);
    saved_ = *config();
    configure([](Config&) {});
  }
  void TearDown() override { publishConfig(saved_); }

  // Managed, on the fake manager with the gateway token, then the edit.
  template <typename Edit>
  void configure(Edit edit) {
    Config c = saved_;
    c.standalone = false;
    c.managerHost = fake->baseURL();
    c.gatewayToken = kGatewayToken;
    c.agentName = "Tess";
    c.allowedPeers.clear();
    edit(c);
    publishConfig(c);
  }

  // A result as text, an error as "error: <text>".
  static std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }

  std::unique_ptr<FakeModelServer> fake;

 private:
  Config saved_;
};

}  // namespace kelto::testing

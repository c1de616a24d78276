// The setup window's main button without the window: which values it refuses with which text,
// and what it hands over; also through keltomac-dev setup-go.
#include <gtest/gtest.h>

#include "app_paths.hpp"
#include "base/process.hpp"
#include "desktop/core/setup_form.hpp"

namespace keltomac {
namespace {

using nlohmann::json;

SetupForm local(int provider, std::string key, std::string model, std::string baseURL = "") {
  SetupForm f;
  f.mode = SetupMode::kLocal;
  f.provider = provider;
  f.key = std::move(key);
  f.model = std::move(model);
  f.baseURL = std::move(baseURL);
  return f;
}

SetupForm remote(std::string url) {
  SetupForm f;
  f.mode = SetupMode::kRemote;
  f.remoteURL = std::move(url);
  return f;
}

TEST(SetupForm, GoRefusesOrHandsOver) {
  const std::string plimboTitle(kSetupProviders[0].title);
  SetupForm cloud;
  cloud.cloudName = "  \n";
  const std::pair<SetupForm, json> cases[] = {
      // A fresh window: the cloud with its preset name; an empty name is passed on.
      {SetupForm{}, {{"cloud", "Kelto"}}},
      {cloud, {{"cloud", ""}}},
      {local(0, " K \n", ""),
       {{"install", {{"provider", "plimbo"}, {"key", "K"}, {"model", "default-security"}, {"baseURL", ""},
                     {"agentName", "Kelto"}}}}},
      {local(0, "   ", "m"), {{"status", "⚠️ Paste the API key for " + plimboTitle + "."}}},
      {local(1, "k", ""),
       {{"install", {{"provider", "anthropic"}, {"key", "k"}, {"model", ""}, {"baseURL", ""}, {"agentName", "Kelto"}}}}},
      {local(2, "k", ""), {{"status", "⚠️ Enter the model id."}}},
      {local(2, "", "gpt-5"), {{"status", "⚠️ Paste the API key for OpenAI API."}}},
      // The compatible server needs its address, not a key; its address is checked first.
      {local(3, "k", "m"), {{"status", "⚠️ Enter the server URL."}}},
      {local(3, "", "", "http://127.0.0.1:1/v1"), {{"status", "⚠️ Enter the model id."}}},
      {local(3, "", "fake-1", " http://127.0.0.1:1/v1\n"),
       {{"install", {{"provider", "openai_compat"}, {"key", ""}, {"model", "fake-1"},
                     {"baseURL", "http://127.0.0.1:1/v1"}, {"agentName", "Kelto"}}}}},
      // Without a scheme the check puts "http://" in front; the address goes on as typed.
      {remote("server:18669/ui/"), {{"remote", "server:18669/ui/"}}},
      {remote(" https://box.lan/ui/ \n"), {{"remote", "https://box.lan/ui/"}}},
      {remote("   "), {{"status", "⚠️ Enter the agent's address."}}},
      {remote("http://"), {{"status", "⚠️ Enter the agent's address."}}},
      {remote("http:// bad host/"), {{"status", "⚠️ Enter the agent's address."}}},
  };
  for (const auto& [form, want] : cases) EXPECT_EQ(setupOutcomeJSON(setupGo(form)), want) << want;
  // A selection that is not an entry counts as the first.
  EXPECT_EQ(setupProvider(7).id, "plimbo");
  EXPECT_EQ(setupPrimaryTitle(SetupMode::kRemote), "Connect");
}

TEST(SetupForm, DevCommandPrintsTheOutcome) {
  auto go = [](std::vector<std::string> args) {
    args.insert(args.begin(), {keltomac::testing::devBinary(), "setup-go"});
    kelto::CommandOptions opts;
    opts.process.argv = std::move(args);
    auto r = kelto::runCommand(kelto::Context::background(), opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? json::parse(r->stdoutText, nullptr, false) : json();
  };
  EXPECT_EQ(go({"local", "--provider", "openai", "--key", "k"}), json({{"status", "⚠️ Enter the model id."}}));
  EXPECT_EQ(go({"local", "--provider", "openai_compat", "--model", "m"}), json({{"status", "⚠️ Enter the server URL."}}));
  EXPECT_EQ(go({"local", "--provider", "plimbo"}),
            json({{"status", "⚠️ Paste the API key for Plimbo — Kelto's model service (one key, every model in its "
                             "catalog)."}}));
  EXPECT_EQ(go({"local", "--provider", "plimbo", "--key", "k"})["install"]["model"], "default-security");
  EXPECT_EQ(go({"local", "--provider", "anthropic", "--key", "k", "--name", "Box"})["install"],
            json({{"provider", "anthropic"}, {"key", "k"}, {"model", ""}, {"baseURL", ""}, {"agentName", "Box"}}));
  EXPECT_EQ(go({"remote", "--url", "server:18669/ui/"}), json({{"remote", "server:18669/ui/"}}));
  EXPECT_EQ(go({"remote", "--url", "   "}), json({{"status", "⚠️ Enter the agent's address."}}));
  EXPECT_EQ(go({"cloud", "--name", "Home"}), json({{"cloud", "Home"}}));
  EXPECT_TRUE(go({"local", "--provider", "nope"}).is_discarded());
}

}  // namespace
}  // namespace keltomac

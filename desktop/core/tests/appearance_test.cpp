// The appearance choice: stored modes, the published state, the page script (run by node against
// page addresses) and the checks on a page's request.
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "desktop/core/appearance.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

using nlohmann::json;
using M = AppearanceMode;

// Checks how a light, dark or system choice is parsed, stored, resolved to an effective look and
// handed to the agent's page. The plain tests call the parsing and request functions on tables of
// good and near-miss input. The script test builds JavaScript with appearanceSource and runs it
// through runScript, so it needs a node executable. The fixture test drives an AppearanceChoice
// through two callbacks and the stored default, with systemDark_ playing the system's part.
TEST(Appearance, ModesAndStoredValues) {
  EXPECT_EQ(appearanceMode("light"), M::kLight);
  EXPECT_EQ(appearanceMode("dark"), M::kDark);
  EXPECT_EQ(appearanceMode("system"), M::kSystem);
  for (const char* other : {"Dark", "LIGHT", "", "automatic", " dark"}) EXPECT_EQ(appearanceMode(other), std::nullopt);
  // A stored value that is missing, not a text or not an exact mode name falls back to light,
  // where appearanceMode would give nothing.
  const std::pair<std::optional<json>, M> stored[] = {
      {std::nullopt, M::kLight}, {json("dark"), M::kDark}, {json("system"), M::kSystem},
      {json("Dark"), M::kLight}, {json(5), M::kLight},     {json(""), M::kLight},
  };
  for (const auto& [value, want] : stored) EXPECT_EQ(storedAppearanceMode(value), want);

  EXPECT_EQ(AppearanceState::of(M::kSystem, true).toJSON(), json({{"mode", "system"}, {"effective", "dark"}}));
  EXPECT_EQ(AppearanceState::of(M::kLight, true).effective, "light");
  EXPECT_EQ(AppearanceState::of(M::kDark, false).effective, "dark");
  EXPECT_EQ(AppearanceState::fromJSON(json({{"mode", "dark"}, {"effective", "dark"}})), AppearanceState::of(M::kDark, false));
  for (const json& bad : {json({{"mode", "dark"}}), json({{"mode", "Dark"}, {"effective", "dark"}}),
                          json({{"mode", "dark"}, {"effective", "dim"}}), json("dark")}) {
    EXPECT_EQ(AppearanceState::fromJSON(bad), std::nullopt) << bad;
  }
}

TEST(Appearance, PageRequests) {
  const std::string agent = "http://127.0.0.1:18669/ui/";
  const std::string page = "http://127.0.0.1:18669/ui/#/chat/k";
  EXPECT_EQ(appearanceRequest(R"({"mode":"dark"})", page, agent), M::kDark);
  EXPECT_EQ(appearanceRequest(R"({"mode":"system"})", "http://127.0.0.1:18669/ui", agent), M::kSystem);
  // 1 << 20 is 1,048,576 letters, so with its wrapper the body passes 1 MiB; the failure message
  // prints only 40 characters of it.
  const std::string big = R"({"mode":"dark","pad":")" + std::string(1 << 20, 'x') + "\"}";
  for (const std::string& body : {std::string(R"({"mode":"Dark"})"), std::string(R"({"mode":"dark","x":1})"),
                                  std::string(R"("dark")"), std::string(R"({"mode":1})"), std::string("{}"),
                                  std::string("[\"dark\"]"), std::string("not json"), big}) {
    EXPECT_EQ(appearanceRequest(body, page, agent), std::nullopt) << body.substr(0, 40);
  }
  // Each address departs from the agent's in one respect: a path that merely starts with the same
  // letters, the port, the scheme, a user name, or a path outside /ui.
  for (const char* other : {"http://127.0.0.1:18669/uix", "http://127.0.0.1:18670/ui/", "https://127.0.0.1:18669/ui/",
                            "http://me@127.0.0.1:18669/ui/", "http://127.0.0.1:18669/"}) {
    EXPECT_EQ(appearanceRequest(R"({"mode":"dark"})", std::string(other), agent), std::nullopt) << other;
  }
  // Without a known agent address no page can match, so even a well-formed request gives nothing.
  EXPECT_EQ(appearanceRequest(R"({"mode":"dark"})", page, std::nullopt), std::nullopt);
}

// What the script does in a page at href: the global it sets and what receiveNative got.
json runScript(const std::string& script, const std::vector<std::pair<std::string, bool>>& pages) {
  json list = json::array();
  for (const auto& [href, top] : pages) list.push_back({{"href", href}, {"top", top}});
  // new Function makes window and location parameters of the script, so it sees these objects and
  // not node's globals. For a framed page window.top is a different object, which is how a script
  // can tell. Under node -e the first argument after the code is process.argv[1].
  const std::string harness = R"(
const [script, pages] = [process.argv[1], JSON.parse(process.argv[2])];
console.log(JSON.stringify(pages.map(({href, top}) => {
  const window = {};
  window.top = top ? window : {};
  const received = [];
  window.KeltoAppearance = {receiveNative: (v) => { received.push(v); return true; }};
  new Function('window', 'location', script)(window, {href});
  return {native: window.KeltoNativeAppearance || null, received};
})));)";
  kelto::CommandOptions opts;
  opts.process.argv = {"node", "-e", harness, script, list.dump()};
  auto r = kelto::runCommand(kelto::Context::background(), opts);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderrText : r.error().text());
  // Output that is not JSON becomes a discarded value instead of an exception, and a failed run
  // gives null; neither has the eight entries the first caller asserts.
  return r ? json::parse(r->stdoutText, nullptr, false) : json();
}

TEST(Appearance, ScriptReachesOnlyTheAgentsOwnTopPage) {
  auto state = AppearanceState::of(M::kSystem, true);
  for (const char* notAgent : {"http://127.0.0.1:18669/", "ftp://box/ui/", "http://me@box/ui/", "about:blank", ""}) {
    EXPECT_EQ(appearanceSource(std::string(notAgent), state), std::nullopt) << notAgent;
  }
  EXPECT_EQ(appearanceSource(std::nullopt, state), std::nullopt);

  auto script = appearanceSource("http://127.0.0.1:18669/ui/", state);
  ASSERT_TRUE(script);
  json got = runScript(*script, {{"http://127.0.0.1:18669/ui/#/chat/a", true},
                                 {"http://127.0.0.1:18669/ui", true},
                                 {"http://127.0.0.1:18669/ui/", false},
                                 {"http://127.0.0.1:18669/", true},
                                 {"http://127.0.0.1:18669/uix", true},
                                 {"http://127.0.0.1:18670/ui/", true},
                                 {"https://127.0.0.1:18669/ui/", true},
                                 {"http://127.0.0.2:18669/ui/", true}});
  const json on = {{"mode", "system"}, {"effective", "dark"}};
  ASSERT_EQ(got.size(), 8u) << got;
  // Only the first two are top pages under the agent's /ui; the third has the right address but
  // sits in a frame, and the rest differ in path, port, scheme or host.
  for (size_t i = 0; i < got.size(); ++i) {
    bool reached = i < 2;
    EXPECT_EQ(got[i]["native"], reached ? on : json()) << i;
    EXPECT_EQ(got[i]["received"], reached ? json::array({on}) : json::array()) << i;
  }
  // Default ports on both sides, and a host in capitals on one side only.
  auto https = appearanceSource("https://Box.LAN/ui/", AppearanceState::of(M::kDark, false));
  ASSERT_TRUE(https);
  // 443 is the https default, so it equals an address without a port; 8443 does not.
  got = runScript(*https, {{"https://box.lan:443/ui/x", true}, {"https://box.lan:8443/ui/", true}});
  EXPECT_EQ(got[0]["native"], json({{"mode", "dark"}, {"effective", "dark"}}));
  EXPECT_EQ(got[1]["native"], json());
}

class AppearanceChoiceTest : public testing::DesktopTest {
 protected:
  // Clearing first leaves in applied_ what the newest choice applied. The second callback reads
  // systemDark_ when called, so a test changes the system by setting the field.
  std::unique_ptr<AppearanceChoice> make() {
    applied_.clear();
    return std::make_unique<AppearanceChoice>([this](M m) { applied_.push_back(m); }, [this] { return systemDark_; });
  }
  bool systemDark_ = false;
  std::vector<M> applied_;
};

TEST_F(AppearanceChoiceTest, PublishesOnlyChanges) {
  auto choice = make();
  EXPECT_EQ(choice->state(), AppearanceState::of(M::kLight, false));
  // Starting up applies light once but stores nothing; the key appears when choose runs.
  EXPECT_FALSE(defaults().has(kAppearanceKey));
  EXPECT_EQ(applied_, std::vector<M>{M::kLight});
  std::vector<AppearanceState> seen;
  choice->subscribe([&](const AppearanceState& s) { seen.push_back(s); });

  // Light ignores the system; choosing the mode in force stores it and publishes nothing.
  systemDark_ = true;
  choice->refresh();
  choice->choose(M::kLight);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(defaults().string(kAppearanceKey), "light");

  // With the system dark this publishes system/dark; turning it light and refreshing publishes
  // system/light, and the second refresh finds the same state and stays silent: two entries.
  choice->choose(M::kSystem);
  systemDark_ = false;
  choice->refresh();
  choice->refresh();
  EXPECT_EQ(seen, (std::vector<AppearanceState>{AppearanceState::of(M::kSystem, true),
                                                AppearanceState::of(M::kSystem, false)}));

  // The next start reads the stored mode with the system as it is then.
  systemDark_ = true;
  EXPECT_EQ(make()->state(), AppearanceState::of(M::kSystem, true));
  defaults().set(kAppearanceKey, "Dark");
  EXPECT_EQ(make()->state(), AppearanceState::of(M::kLight, true));
}

}  // namespace
}  // namespace keltomac

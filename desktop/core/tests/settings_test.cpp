// The agent list, pins per address, renames, the client id and zoom steps over a defaults file.
#include "desktop/core/settings.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <re2/re2.h>

#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

using testing::DesktopTest;
using kelto::testing::readTestFile;
using kelto::testing::writeTestFile;

// Runs the static Settings calls against a real defaults file that the fixture holds through
// store_. Tests put values in through Settings, through store_ directly or as raw JSON, then read
// them back through Settings; raw keys let a test store types and ranges the setters would not
// produce. Calling reopen() between a write and a read shows that the value came from the file and
// not from memory. Several tests change the same store step by step, so their later checks depend
// on the earlier ones.
class SettingsTest : public DesktopTest {
 protected:
  // Replaces the whole file with the given text. The directory has to exist before the write, and
  // reopen() has to come after it, or Settings would go on answering from the store opened
  // earlier.
  void writeDefaults(const std::string& json) {
    std::filesystem::create_directories(dir_.file("config/KeltoMac"));
    writeTestFile(store_->path(), json);
    reopen();
  }
};

TEST_F(SettingsTest, EmptyStoreDefaults) {
  EXPECT_TRUE(Settings::agents().empty());
  EXPECT_EQ(Settings::current(), (AgentEntry{"No agent", "", std::nullopt}));
  EXPECT_TRUE(Settings::localAgentAutostart());
  EXPECT_TRUE(Settings::showAgentCursor());
  EXPECT_EQ(Settings::controlPort(), 18777);
  EXPECT_EQ(Settings::agentZoom(), 1.0);
  // The first read makes the id and stores it. Its last part is eight hex digits that a second
  // call could not be expected to repeat, so equality after reopen() shows it was saved.
  std::string id = Settings::bridgeClientID();
  EXPECT_TRUE(RE2::FullMatch(id, "mac-[A-Za-z0-9-]{1,24}-[0-9a-f]{8}")) << id;
  reopen();
  EXPECT_EQ(Settings::bridgeClientID(), id);
  struct stat st{};
  ASSERT_EQ(stat(store_->path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else may do either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, StoredListsAndTheirFallbacks) {
  struct Case {
    const char* json;
    std::vector<AgentEntry> want;
  };
  // A list that is present but empty counts as an answer, so agentURL is ignored. Something that
  // is not a list, or an entry without its url, falls back to agentURL, which is completed to a
  // full address. Wrong types for label or certSHA256 with no agentURL leave no agents. Entries
  // from a good list are taken as stored: the url "u" is not completed.
  const Case cases[] = {
      {R"({"agents":[],"agentURL":"h:1"})", {}},
      {R"({"agents":"not a list","agentURL":"box.lan:8443"})", {{"box.lan", "https://box.lan:8443/ui/", {}}}},
      {R"({"agents":[{"label":"a"}],"agentURL":"box.lan"})", {{"box.lan", "https://box.lan/ui/", {}}}},
      {R"({"agents":[{"label":1,"url":"http://x/ui/"}]})", {}},
      {R"({"agents":[{"label":"a","url":"http://x/ui/","certSHA256":7}]})", {}},
      {R"({"agents":[{"label":"a","url":"http://x/ui/","certSHA256":"AB"},{"label":"b","url":"u"}]})",
       {{"a", "http://x/ui/", "AB"}, {"b", "u", {}}}},
  };
  for (const auto& c : cases) {
    writeDefaults(c.json);
    EXPECT_EQ(Settings::agents(), c.want) << c.json;
  }
}

TEST_F(SettingsTest, UnparsableFileReadsEmptyAndIsMovedAsideBeforeTheNextWrite) {
  writeDefaults("{not json");
  EXPECT_TRUE(Settings::agents().empty());
  EXPECT_EQ(Settings::controlPort(), 18777);
  // This write is what moves the bad file aside; the reads above leave it alone and just return
  // defaults.
  Settings::setAgents({{"a", "http://127.0.0.1:1/ui/", {}}});
  bool aside = false;
  // The name carries a suffix after the prefix, so the directory is searched. The old text must
  // survive byte for byte.
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("config/KeltoMac"))) {
    if (e.path().filename().string().starts_with("defaults.json.unreadable-")) {
      aside = true;
      EXPECT_EQ(readTestFile(e.path().string()), "{not json");
    }
  }
  EXPECT_TRUE(aside);
  reopen();
  EXPECT_EQ(Settings::agents().size(), 1u);
}

TEST_F(SettingsTest, CurrentClampsTheActiveIndex) {
  Settings::setAgents({{"a", "u1", {}}, {"b", "u2", {}}, {"c", "u3", {}}});
  // With three agents the valid indexes are 0 to 2, so 7 becomes 2 and -2 becomes 0. The string
  // "1" is not taken as a number and gives the first agent, not the second.
  store_->set("activeAgent", 7);
  EXPECT_EQ(Settings::current().label, "c");
  store_->set("activeAgent", -2);
  EXPECT_EQ(Settings::current().label, "a");
  store_->set("activeAgent", "1");
  EXPECT_EQ(Settings::current().label, "a");
}

TEST_F(SettingsTest, ControlPortRange) {
  // Zero, negative numbers, numbers above 65535 and strings all give the default 18777, even
  // "20000", whose digits would be a valid port. 65535 itself is accepted.
  const std::pair<nlohmann::json, int> cases[] = {{0, 18777},      {70000, 18777}, {-5, 18777},
                                                  {"20000", 18777}, {20000, 20000}, {65535, 65535}};
  for (const auto& [value, want] : cases) {
    store_->set("controlPort", value);
    EXPECT_EQ(Settings::controlPort(), want) << value;
  }
}

TEST_F(SettingsTest, Normalize) {
  struct Case {
    const char* typed;
    std::optional<std::string> label;
    AgentEntry want;
  };
  const Case cases[] = {
      {"  box.lan:8443 ", {}, {"box.lan", "https://box.lan:8443/ui/", {}}},
      {"http://10.0.0.2:18669/", {}, {"10.0.0.2", "http://10.0.0.2:18669/ui/", {}}},
      {"https://h/x/ui", std::string("mine"), {"mine", "https://h/x/ui", {}}},
      {"http:///ui/", std::string(""), {"http:///ui/", "http:///ui/", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentEntry::normalize(c.typed, c.label), c.want) << c.typed;
}

// Two agents on one server with their own self-signed certificates keep their own pins.
TEST_F(SettingsTest, PinsBelongToHostAndPort) {
  // Hosts match without regard to letter case, and an https address without a port answers to 443.
  // The http agent on the same host gets none of these pins, as the lookup for port 80 shows.
  Settings::setAgents({{"a", "https://Box.lan:8443/ui/", {}},
                       {"b", "https://box.lan:9443/ui/", {}},
                       {"c", "https://box.lan/ui/", {}},
                       {"d", "http://box.lan/ui/", {}}});
  Settings::pin("BOX.LAN", 8443, "P1");
  Settings::pin("box.lan", 9443, "P2");
  Settings::pin("box.lan", 443, "P3");
  EXPECT_EQ(Settings::pinnedFingerprint("box.LAN", 8443), "P1");
  EXPECT_EQ(Settings::pinnedFingerprint("box.lan", 9443), "P2");
  EXPECT_EQ(Settings::pinnedFingerprint("box.lan", 443), "P3");
  EXPECT_EQ(Settings::pinnedFingerprint("box.lan", 80), std::nullopt);
  // Passing no fingerprint clears the pin for that address.
  Settings::pin("box.lan", 8443, std::nullopt);
  EXPECT_EQ(Settings::pinnedFingerprint("box.lan", 8443), std::nullopt);
}

TEST_F(SettingsTest, ReplaceURLKeepsThePinOnlyForTheSameAddress) {
  struct Case {
    const char* to;
    bool keeps;
  };
  // Host and port decide, not the path or letter case. Dropping ":8443" from an https address
  // means port 443, so the pin goes. Text that is no address is still stored, but without the pin.
  const Case cases[] = {{"https://box.lan:8443/x/ui/", true}, {"https://BOX.lan:8443/ui/", true},
                        {"https://box.lan:9443/ui/", false},  {"https://other:8443/ui/", false},
                        {"not a url", false},                  {"https://box.lan/ui/", false}};
  for (const auto& c : cases) {
    // The agent is set afresh each round, because the previous replacement may have dropped the
    // pin.
    Settings::setAgents({{"a", "https://box.lan:8443/ui/", "P"}});
    Settings::replaceURL(0, c.to);
    EXPECT_EQ(Settings::agents()[0].url, c.to);
    EXPECT_EQ(Settings::agents()[0].certSHA256.has_value(), c.keeps) << c.to;
  }
  int notified = 0;
  auto token = addAgentsObserver([&] { ++notified; });
  // Index 5 is outside the one-entry list, so nothing changes and no observer runs.
  Settings::replaceURL(5, "https://x/ui/");
  EXPECT_EQ(notified, 0);
  Settings::replaceURL(0, "https://x/ui/");
  EXPECT_EQ(notified, 1);
  // The observer holds a reference to the local counter and must be gone before the test returns.
  removeAgentsObserver(token);
}

TEST_F(SettingsTest, RenameTrimsAndCountsGraphemes) {
  Settings::setAgents({{"a", "https://box.lan:8443/ui/", {}}});
  std::string seventy(70, 'x');
  Settings::rename(0, seventy);
  EXPECT_EQ(Settings::agents()[0].label, std::string(60, 'x'));
  // A family emoji is one cluster of several code points, and an e with a combining accent one.
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string longName;
  // Even turns add the family (five code points, 18 bytes) and odd turns the accented e (two code
  // points, 3 bytes). The 61 clusters take 648 bytes; the cut to 60 drops the last family and
  // leaves 630. Counting bytes or code points would cut far earlier and could split a cluster.
  for (int i = 0; i < 61; ++i) longName += (i % 2 == 0) ? family : std::string("e\u0301");
  Settings::rename(0, longName);
  EXPECT_EQ(Settings::graphemeCount(Settings::agents()[0].label), 60u);
  EXPECT_TRUE(longName.starts_with(Settings::agents()[0].label));
  // A name that is blank after trimming falls back to the host of the agent's address, without the
  // port.
  Settings::rename(0, "  \n ");
  EXPECT_EQ(Settings::agents()[0].label, "box.lan");
  Settings::rename(0, "  lab  ");
  EXPECT_EQ(Settings::agents()[0].label, "lab");
  Settings::rename(3, "ignored");
  EXPECT_EQ(Settings::agents()[0].label, "lab");
}

TEST_F(SettingsTest, BridgeClientIDFromTheComputerName) {
  // ASCII letters, digits and hyphens stay and everything else is dropped, up to 24 characters; if
  // nothing is left the name is "unnamed". The literal is split before "code" because the compiler
  // would otherwise read the "c" as part of the hex escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Dana's MacBook Pro", "mac-DanasMacBookPro-"},
      {"\xC3\x9Cn\xC3\xAF" "code \xE6\x97\xA5\xE6\x9C\xAC", "mac-ncode-"},
      {"!!! ???", "mac-unnamed-"},
      {"a-very-long-computer-name-indeed", "mac-a-very-long-computer-nam-"},
  };
  for (const auto& [name, prefix] : cases) {
    std::string id = Settings::makeBridgeClientID(name);
    EXPECT_TRUE(id.starts_with(prefix)) << id;
    // Matching the whole remainder shows that nothing stands between the prefix and the eight
    // digits.
    EXPECT_TRUE(RE2::FullMatch(id.substr(std::string_view(prefix).size()), "[0-9a-f]{8}")) << id;
  }
}

TEST_F(SettingsTest, NextZoom) {
  const auto steps = Settings::zoomSteps();
  // From a value between steps the zoom goes to the nearest step in the asked direction: 1.05 down
  // gives 1.0, and 0.7 down gives 0.67. At 2.0 up and 0.5 down it stays where it is.
  const std::tuple<double, int, double> cases[] = {{1.0, 1, 1.1},  {1.0005, 1, 1.1}, {2.0, 1, 2.0},
                                                   {0.5, -1, 0.5}, {0.7, -1, 0.67},  {1.05, -1, 1.0}};
  for (const auto& [from, dir, want] : cases) EXPECT_DOUBLE_EQ(Settings::nextZoom(from, dir, steps), want);
}

TEST_F(SettingsTest, SeedBrowserPaneDefaults) {
  // A flag already stored is kept as it is, while browserPaneVisible is removed.
  store_->set("browserPaneVisible", true);
  store_->set("browserPaneOpenedBefore", false);
  Settings::setAgents({{"a", "u", {}}});
  Settings::seedBrowserPaneDefaults();
  EXPECT_EQ(store_->boolean("browserPaneOpenedBefore"), false);
  EXPECT_FALSE(store_->has("browserPaneVisible"));
  // The flag must be removed before each new round, since seeding leaves a stored one alone. With
  // no agents it is seeded false.
  store_->remove("browserPaneOpenedBefore");
  Settings::setAgents({});
  Settings::seedBrowserPaneDefaults();
  EXPECT_EQ(store_->boolean("browserPaneOpenedBefore"), false);
  store_->remove("browserPaneOpenedBefore");
  // A saved frame of the main window is enough to seed the flag true, even though the agent list
  // is still empty.
  store_->set("NSWindow Frame KeltoMain.aHR0cDovL3g=", "0 0 10 10");
  Settings::seedBrowserPaneDefaults();
  EXPECT_EQ(store_->boolean("browserPaneOpenedBefore"), true);
}

}  // namespace
}  // namespace keltomac

// The settings pages' rules: sections by their exact titles, the appearance status, certificate
// cards and what the Chrome page shows and allows in each state of the connection.
#include "desktop/core/settings_pages.hpp"

#include <gtest/gtest.h>

namespace keltomac {
namespace {

// Each test builds plain input values, passes them to the page functions and compares the texts
// and switches in the returned value, so no window or stored file is involved. The tests share no
// state. Where one input serves several checks, as in the certificate and Chrome tests, fields are
// changed step by step, so the order of the lines matters there.
TEST(SettingsPages, SectionsAreMadeOnlyFromTheirExactTitles) {
  // Raw title and section must convert both ways. The loop below shows that letter case and a
  // trailing space count: "CHROME" and "Tabs " give no section.
  for (auto s : kSettingsSections) EXPECT_EQ(settingsSection(rawValue(s)), s);
  for (std::string_view other : {"appearance", "CHROME", "Tabs ", "", "Settings"}) {
    EXPECT_EQ(settingsSection(other), std::nullopt) << other;
  }
}

TEST(SettingsPages, TheAppearanceStatusFollowsTheState) {
  EXPECT_EQ(appearanceStatus(AppearanceState::of(AppearanceMode::kSystem, true)).heading, "Following macOS · Dark");
  EXPECT_EQ(appearanceStatus(AppearanceState::of(AppearanceMode::kSystem, false)).heading, "Following macOS · Light");
  // With an explicit mode the second argument no longer decides: kDark with false still reads as
  // dark.
  auto dark = appearanceStatus(AppearanceState::of(AppearanceMode::kDark, false));
  EXPECT_EQ(dark.heading, "Dark appearance");
  EXPECT_TRUE(dark.description.starts_with("This appearance applies to Kelto and every agent"));
  EXPECT_EQ(modeLabel(AppearanceMode::kSystem), "Automatic — follow macOS");
}

TEST(SettingsPages, CertificateCardsMarkApprovalsOutOfTheirDates) {
  BrowserCertificate c;
  c.origin = *BrowserTLSOrigin::make("a.test", 8443);
  c.fingerprint = "AB12CD";
  c.subject = "a.test";
  c.validFrom = 100;
  c.validUntil = 200;
  auto card = certificateCard(c, 150);
  EXPECT_EQ(card.address, "https://a.test:8443");
  EXPECT_FALSE(card.outOfDate);
  EXPECT_FALSE(card.exception);
  EXPECT_EQ(card.fingerprint, "AB:12:CD");
  EXPECT_TRUE(card.validUntil.starts_with("Valid until ")) << card.validUntil;
  // The end of the range is exclusive: with validity 100 to 200, 150 is in date and 200 is already
  // out.
  EXPECT_TRUE(certificateCard(c, 200).outOfDate);  // expired
  EXPECT_TRUE(certificateCard(c, 99).outOfDate);   // not valid yet
  // The exception mark comes from its own field, not from the dates: at 150 the card is in date
  // and still marked.
  c.validityPeriodException = true;
  EXPECT_TRUE(certificateCard(c, 150).exception);
}

TEST(SettingsPages, TheChromePageInEachState) {
  ChromeSnapshot first;  // the value before any answer
  auto checking = chromePage(first, false, true);
  EXPECT_TRUE(checking.spinning);
  EXPECT_FALSE(checking.switchUsable);
  EXPECT_EQ(checking.statusLine, "Off · enable when you want to connect");
  EXPECT_EQ(checking.emptyTitle, "Your profiles will appear here");
  EXPECT_EQ(checking.profilesCount, "0");
  EXPECT_FALSE(checking.folderUsable || checking.removeUsable);
  EXPECT_FALSE(checking.scopeNote);

  ChromeSnapshot on;
  on.installed = on.enabled = true;
  on.scope = "Projects";
  on.profiles = {{"a", "A", false}, {"b", "B", true}, {"c", "C", false}};
  auto p = chromePage(on, false, false);
  EXPECT_TRUE(p.switchOn && p.switchUsable && p.folderUsable && p.removeUsable);
  EXPECT_EQ(p.statusLine, "On · ready for profiles you connect");
  EXPECT_EQ(p.profilesCount, "3");
  EXPECT_EQ(p.scopeNote, "Tools are available to this local agent. Project access can be adjusted in its tool settings.");
  // Only the letter case differs from "Projects", yet the note changes, so the scope is compared
  // exactly.
  on.scope = "projects";
  EXPECT_EQ(chromePage(on, false, false).scopeNote, "Existing project restrictions remain in place.");
  // A running operation blocks the switch and removal but leaves the folder usable.
  auto busy = chromePage(on, true, false);
  EXPECT_FALSE(busy.switchUsable || busy.removeUsable);
  EXPECT_TRUE(busy.folderUsable && busy.spinning);
  // A conflict locks the switch without turning it off, so the page still shows the real state.
  on.conflict = true;
  auto locked = chromePage(on, false, false);
  EXPECT_TRUE(locked.switchOn && !locked.switchUsable && locked.conflictNote);
  on.profiles.clear();
  EXPECT_EQ(chromePage(on, false, false).emptyTitle, "Ready for your first profile");
}

}  // namespace
}  // namespace keltomac

// What the settings window shows, without its widgets: the sections, the tab limit as the page
// reads it, the appearance status, the certificate cards and the Chrome page's texts and rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/appearance.hpp"
#include "desktop/core/chrome_connection.hpp"
#include "desktop/core/site_certs/site_certificate.hpp"

namespace keltomac {

enum class SettingsSection { kAppearance, kChrome, kCertificates, kTabs };
inline constexpr SettingsSection kSettingsSections[] = {SettingsSection::kAppearance, SettingsSection::kChrome,
                                                         SettingsSection::kCertificates, SettingsSection::kTabs};
// The raw value, which is also the sidebar's title.
std::string_view rawValue(SettingsSection section);
// Only an exact raw value makes a section.
std::optional<SettingsSection> settingsSection(std::string_view raw);
// The sidebar's icon (an Adwaita name).
std::string_view sectionIcon(SettingsSection section);

// The Appearance page's status box.
struct AppearanceStatus {
  std::string heading;
  std::string icon;
  std::string description;
};
AppearanceStatus appearanceStatus(const AppearanceState& state);
// A mode card's title, and its accessible label.
std::string_view modeTitle(AppearanceMode mode);
std::string_view modeLabel(AppearanceMode mode);

// One saved approval as its card shows it.
struct CertificateCard {
  std::string address;
  std::string subject;
  bool exception = false;  // the long-validity line is shown
  std::string validUntil;  // "Valid until <abbreviated date>"
  bool outOfDate = false;  // expired or not valid yet: the line in the error colour
  std::string fingerprint;
};
CertificateCard certificateCard(const BrowserCertificate& record, double now);

// The Chrome page's texts and what can be pressed, from the connection's state.
struct ChromePage {
  bool spinning = false;
  bool switchOn = false;
  bool switchUsable = false;
  std::string statusLine;  // under "Allow Chrome access"
  bool legacyNote = false;
  bool conflictNote = false;
  std::string profilesCount;
  std::string emptyTitle;  // without profiles
  std::optional<std::string> scopeNote;
  bool folderUsable = false;  // Show folder, Copy path
  bool removeUsable = false;
};
ChromePage chromePage(const ChromeSnapshot& snapshot, bool busy, bool checking);

}  // namespace keltomac

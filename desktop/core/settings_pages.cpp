// The settings pages' rules, as the pages and their tests read them.
#include "desktop/core/settings_pages.hpp"

#include "desktop/core/site_certs/certificate_prompts.hpp"

namespace keltomac {

// Turns settings state into the words, icon names and flags the settings window shows. Each
// function works only from its arguments and keeps nothing between calls, so a page has to call
// again after a change. The section names come from one switch, which the lookup by name searches
// through, and the mode titles are shared by the labels and the status box.
std::string_view rawValue(SettingsSection section) {
  switch (section) {
    case SettingsSection::kAppearance: return "Appearance";
    case SettingsSection::kChrome: return "Chrome";
    case SettingsSection::kCertificates: return "Certificates";
    case SettingsSection::kTabs: return "Tabs";
  }
  return "";
}

// The match is exact and case-sensitive: "Tabs" gives kTabs, "tabs" gives nullopt. The search
// walks kSettingsSections, so a new section has to be added there as well as in rawValue to be
// found.
std::optional<SettingsSection> settingsSection(std::string_view raw) {
  for (auto s : kSettingsSections) {
    if (rawValue(s) == raw) return s;
  }
  return std::nullopt;
}

std::string_view sectionIcon(SettingsSection section) {
  switch (section) {
    case SettingsSection::kAppearance: return "weather-clear-night-symbolic";
    case SettingsSection::kChrome: return "web-browser-symbolic";
    case SettingsSection::kCertificates: return "security-high-symbolic";
    case SettingsSection::kTabs: return "view-paged-symbolic";
  }
  return "";
}

std::string_view modeTitle(AppearanceMode mode) {
  switch (mode) {
    case AppearanceMode::kLight: return "Light";
    case AppearanceMode::kDark: return "Dark";
    case AppearanceMode::kSystem: return "Automatic";
  }
  return "";
}

std::string_view modeLabel(AppearanceMode mode) {
  return mode == AppearanceMode::kSystem ? "Automatic — follow macOS" : modeTitle(mode);
}

AppearanceStatus appearanceStatus(const AppearanceState& state) {
  // Under kSystem the heading follows the effective appearance, and any value other than "dark"
  // reads as Light.
  if (state.mode == AppearanceMode::kSystem) {
    return {"Following macOS · " + std::string(state.effective == "dark" ? "Dark" : "Light"), "computer-symbolic",
            "Kelto follows your Mac’s Light, Dark or Auto schedule. Open agents update immediately when the system "
            "appearance changes."};
  }
  bool dark = state.mode == AppearanceMode::kDark;
  return {std::string(modeTitle(state.mode)) + " appearance", dark ? "weather-clear-night-symbolic" : "weather-clear-symbolic",
          "This appearance applies to Kelto and every agent you open in this app. Light is the default for a new "
          "installation."};
}

// A record without a stored validityPeriodException counts as having none. The caller supplies
// now, so the date line and its error colour can be tested at a fixed time.
CertificateCard certificateCard(const BrowserCertificate& record, double now) {
  return {record.origin.address(),
          record.subject,
          record.validityPeriodException.value_or(false),
          "Valid until " + certificateDateText(record.validUntil, false),
          !record.validAt(now),
          record.formattedFingerprint()};
}

ChromePage chromePage(const ChromeSnapshot& s, bool busy, bool checking) {
  ChromePage p;
  p.spinning = busy || checking;
  p.switchOn = s.enabled;
  // The switch waits for both kinds of work and for a conflict to go, while removal waits only for
  // busy. With installed and checking set but not busy, the page spins, the switch is locked and
  // removal can still be pressed.
  p.switchUsable = !busy && !checking && !s.conflict;
  p.statusLine = s.enabled ? "On · ready for profiles you connect" : "Off · enable when you want to connect";
  p.legacyNote = s.legacy;
  p.conflictNote = s.conflict;
  p.profilesCount = std::to_string(s.profiles.size());
  p.emptyTitle = s.enabled ? "Ready for your first profile" : "Your profiles will appear here";
  // The scope note stays nullopt while access is off. When it is on, any scope except "projects"
  // gets the general text.
  if (s.enabled) {
    p.scopeNote = s.scope == "projects"
                      ? "Existing project restrictions remain in place."
                      : "Tools are available to this local agent. Project access can be adjusted in its tool settings.";
  }
  p.folderUsable = s.installed;
  p.removeUsable = !busy && s.installed;
  return p;
}

}  // namespace keltomac

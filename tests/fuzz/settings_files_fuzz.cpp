// Fuzz target: the settings files users edit. config.json text merged over the defaults must
// leave them untouched when refused and, when taken, save to a file that reads back the same;
// database.env (read from a file, as the agent does) and the settings page's JSON form of the
// same settings must read back what they write.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/db/settings.hpp"
#include "fuzz_support.hpp"

extern char** environ;

namespace {

// A folder of this process for database.env, removed at exit; the KELTO_DATABASE_ variables,
// which override the file, are cleared.
const std::string& envDir() {
  static const std::string* dir = [] {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("KELTO_DATABASE_")) names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
    kelto::setLogDiscard(true);  // each refused config.json value is logged
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-fuzz-settings-XXXXXX").string();
    KELTO_CHECK(mkdtemp(tmpl.data()) != nullptr);
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(envDir(), ec);
    });
    return d;
  }();
  return *dir;
}

void checkConfigFile(std::string_view text) {
  static const kelto::Config defaults = kelto::defaultConfig();
  static const std::string defaultFile = *kelto::encodeConfigFile(defaults);
  kelto::Config cfg = defaults;
  if (!kelto::applyConfigFile(cfg, text)) {
    KELTO_CHECK(*kelto::encodeConfigFile(cfg) == defaultFile);
    return;
  }
  auto saved = kelto::encodeConfigFile(cfg);
  KELTO_CHECK(saved.has_value());
  kelto::Config reread = defaults;
  KELTO_CHECK(kelto::applyConfigFile(reread, *saved));
  KELTO_CHECK(*kelto::encodeConfigFile(reread) == *saved);
}

// A plain write: the atomic one flushes to disk, which would slow every run to the disk's pace.
void writeEnvFile(std::string_view text) {
  std::ofstream out(envDir() + "/database.env", std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  KELTO_CHECK(out.good());
}

void checkDatabaseEnv(std::string_view text) {
  writeEnvFile(text);
  auto loaded = kelto::loadDatabaseSettingsAt(envDir());
  if (!loaded) return;
  (void)loaded->validate();
  (void)loaded->dsn();
  writeEnvFile(kelto::encodeDatabaseEnv(*loaded));
  auto again = kelto::loadDatabaseSettingsAt(envDir());
  KELTO_CHECK(again && *again == *loaded);
}

void checkSettingsJSON(std::string_view text) {
  auto j = kelto::parseJSON(text);
  if (!j) return;
  kelto::DatabaseSettings s;
  if (!kelto::databaseSettingsFromJSON(*j, s)) return;
  if (s.password.empty()) s.password = "x";  // the JSON form leaves an empty one out
  auto back = kelto::parseJSON(kelto::dumpJSON(kelto::databaseSettingsToJSON(s)));
  KELTO_CHECK(back.has_value());
  kelto::DatabaseSettings again;
  KELTO_CHECK(kelto::databaseSettingsFromJSON(*back, again) && again == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)envDir();
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t which = in.byte();
  const std::string_view text = in.rest();
  switch (which % 3) {
    case 0: checkConfigFile(text); break;
    case 1: checkDatabaseEnv(text); break;
    default: checkSettingsJSON(text); break;
  }
  return 0;
}

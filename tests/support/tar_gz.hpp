// Gzipped tar and zip archives built entry by entry, for tests of unpacking (including entries no real
// folder could produce, such as a file below a link).
#pragma once

#include <string>
#include <vector>

namespace kelto::testing {

struct TarEntry {
  enum class Type { kFile, kDir, kLink } type = Type::kFile;
  std::string name;
  std::string data{};  // a file's content or a link's target
  int mode = 0644;
};

[[nodiscard]] std::string makeTarGz(const std::vector<TarEntry>& entries);
// The same entries as a zip archive (stored, not compressed, when store is true).
[[nodiscard]] std::string makeZip(const std::vector<TarEntry>& entries, bool store = false);

// The fake Hermes web UI of tests/fakes/hermes/webui under the top folder "hermes-webui/":
// scripts/install.sh, ctl.sh, .env.example and its health server.
[[nodiscard]] std::vector<TarEntry> fakeHermesWebUIEntries();

}  // namespace kelto::testing

// The local CLI listing with four CLIs of 200 sealed profiles each (every one opened and
// authenticated) against reading and opening the same files in a bare loop, and one status view
// of a CLI without profiles.
//
//   local_cli_bench [folder]
//
// Every figure is the median of single timed calls after a few untimed ones.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/aes_gcm.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "bench_util.hpp"
#include "cli_engines/cli_install.hpp"
#include "cli_engines/cli_profiles.hpp"
#include "cli_engines/cli_routes.hpp"
#include "core/config.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

[[noreturn]] void die(const std::string& what) { bench::die("local_cli_bench", what); }

constexpr int kProfilesPerCLI = 200;

// What the listing must do for one profile at least: read it, decode it, open the seal, decode
// the content; with the key read once.
void bareOpenAll(const std::vector<std::string>& files, const std::array<std::uint8_t, 32>& key) {
  for (const std::string& f : files) {
    auto text = readFileLimited(f, kCLIProfileFileLimit);
    if (!text) die("read " + f);
    auto env = parseJSON(*text);
    if (!env) die("parse " + f);
    CLIProfileInfo info{(*env)["info"]["id"], (*env)["info"]["engine"], (*env)["info"]["name"],
                        (*env)["info"]["created"]};
    auto sealed = base64Decode((*env)["ciphertext"].get<std::string>());
    auto plain = aes256GCMOpen(key, cliProfileAAD(info), *sealed);
    if (!plain || !decodeCLIProfileData(*plain)) die("open " + f);
  }
}

int run(const std::string& root) {
  std::filesystem::create_directories(root + "/home");
  ::setenv("HOME", (root + "/home").c_str(), 1);
  Config c = *config();
  c.dataDir = root + "/data";
  publishConfig(c);

  std::vector<std::string> files;
  for (const LocalCLISpec& spec : localCLISpecs()) {
    for (int i = 0; i < kProfilesPerCLI; ++i) {
      CLIProfileData data;
      data.files["auth"] = R"({"tokens":{"id_token":")" + std::string(1500, 'a') + R"("}})";
      data.files["config"] = "model = \"x\"\n";
      auto id = cliSaveProfile(spec, "profile " + std::to_string(i), data);
      if (!id) die("save: " + id.error().text());
      files.push_back(cliProfilePath(spec.ID, *id));
    }
  }
  auto keyText = readFile(cliProfileKeyPath());
  if (!keyText || keyText->size() != 32) die("key");
  std::array<std::uint8_t, 32> key{};
  std::copy(keyText->begin(), keyText->end(), reinterpret_cast<char*>(key.data()));

  std::size_t bodySize = 0;
  const auto listing = [&] {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("GET", "/ui/api/local-cli");
    uiHandleLocalCLI(w, r);
    if (w.status() != 200) die("listing status " + std::to_string(w.status()));
    bodySize = w.body().size();
  };
  for (int i = 0; i < 3; ++i) listing();
  for (int i = 0; i < 3; ++i) bareOpenAll(files, key);
  const double listUs = bench::medianUs(15, listing);
  const double bareUs = bench::medianUs(15, [&] { bareOpenAll(files, key); });

  std::filesystem::remove_all(root + "/data/cli-profiles");
  const double viewUs = bench::medianUs(2000, [] { (void)cliStatusView(*findLocalCLISpec("codex-cli")); });

  std::printf("GET /ui/api/local-cli, 4 x %d profiles   %9.1f ms  (%zu bytes)\n", kProfilesPerCLI, listUs / 1000,
              bodySize);
  std::printf("bare read+open of the %zu files         %9.1f ms   ratio %.2f (aim within 1.5)\n", files.size(),
              bareUs / 1000, listUs / bareUs);
  std::printf("cliStatusView, no profiles              %9.1f us   (aim under 1000)\n", viewUs);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "";
  bool made = false;
  if (root.empty()) {
    char tmpl[] = "/tmp/local-cli-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) kelto::die("mkdtemp");
    root = tmpl;
    made = true;
  }
  int rc = kelto::run(root);
  if (made) std::filesystem::remove_all(root);
  return rc;
}

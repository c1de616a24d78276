// The app's updater in a copy of the app folder: the first check after start, a release signed
// by a stranger, failed checks and damaged releases that leave the folder as it was, and a
// signed release installed and relaunched.
#include "app_paths.hpp"
#include "fakes/fake_release_server.hpp"
#include "gui_support.hpp"
#include "support/tar_gz.hpp"
#include "support/unwritable_files.hpp"
#include "support/update_signer.hpp"

namespace keltomac::gui {

namespace {

using keltomac::testing::FakeReleaseServer;
using kelto::testing::TarEntry;
using kelto::testing::UpdateSigner;

void publish(FakeReleaseServer& server, const std::string& archive, const UpdateSigner& signer,
             std::string sha = "") {
  if (sha.empty()) sha = kelto::sha256Hex(archive);
  std::string statement = "kelto-mac-update\n99.0\n" + sha + "\n";
  nlohmann::json manifest = {{"version", "99.0"}, {"zip", "rel.zip"}, {"sha256", sha}, {"signature", signer.sign(statement)}};
  server.serve("/kelto-mac-manifest.json", {200, "application/json", manifest.dump()});
  server.serve("/rel.zip", {200, "application/zip", archive});
}

// What diff -r says between the folder and its copy from before; "" when they are the same.
std::string changes(const std::string& pristine, const std::string& folder) {
  return run({"diff", "-r", pristine, folder});
}

}  // namespace

void update() {
  using T = TarEntry::Type;
  App app("update");
  const std::string apps = app.dir() + "/apps";
  const std::string folder = apps + "/KeltoMac.app";
  fs::create_directories(folder + "/Resources/update-keys");
  const std::string built = keltomac::testing::appBinary();
  if (::link(built.c_str(), (folder + "/keltomac").c_str()) != 0) fs::copy_file(built, folder + "/keltomac");
  UpdateSigner signer, stranger;
  std::ofstream(folder + "/Resources/update-keys/test.pem") << signer.publicKeyPEM();
  const std::string pristine = app.dir() + "/pristine";
  run({"cp", "-al", folder, pristine});

  const std::string relaunched = app.dir() + "/relaunched";
  const std::string release = kelto::testing::makeZip(
      {{T::kDir, "KeltoMac.app/", "", 0755},
       {T::kFile, "KeltoMac.app/keltomac", "#!/bin/sh\necho \"$0\" > '" + relaunched + "'\n", 0755},
       {T::kDir, "KeltoMac.app/Resources/", "", 0755},
       {T::kFile, "KeltoMac.app/Resources/marker", "99.0", 0644}});
  FakeReleaseServer server;
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  fake.setHealth(FakeAgent::Health::kJSON, kVersionJSON);
  app.writeDefaults({{"controlPort", freePort()}, {"updateBase", server.base()},
                     {"agents", {entry("lab", fake.base(false) + "/ui/")}}});
  publish(server, release, stranger);
  auto started = std::chrono::steady_clock::now();
  app.start({}, folder + "/keltomac");

  // About 8 s after the start: the check, and the offer on the update button.
  CHECK(eventually([&] { return server.count("/kelto-mac-manifest.json") == 1; }, 40s), "no manifest request: {}",
        fmt::join(server.requests(), ", "));
  std::cout << "first check "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms after the start\n";
  auto asked = server.requests();
  CHECK(!asked.empty() && RE2::FullMatch(asked.front(), R"(GET /kelto-mac-manifest\.json\?t=\d+)"), "asked {}",
        fmt::join(asked, ", "));
  CHECK(eventually([&] {
          return app.browserLog().find("[app-update] 99.0 available (running " KELTOMAC_VERSION ")\n") !=
                 std::string::npos;
        }, 10s),
        "log: {}", app.browserLog());
  CHECK(app.waitUI("update", "⬆ Update to 99.0 — Install"), "the update button does not offer 99.0");
  app.screenshot();

  // Signed by another key: refused before the archive is fetched.
  auto failedWith = [&](size_t from, const std::string& text) {
    auto alert = app.uiAfter(from, "alert", "Update failed", 30s);
    CHECK(alert.has_value(), "no alert for {}", text);
    if (alert) CHECK(alert->value("info", "").starts_with(text), "alert {} for {}", alert->dump(), text);
  };
  size_t at = app.uiCount();
  app.action("install-update", "[]");
  failedWith(at, "the release signature does not verify");
  CHECK(server.count("/rel.zip") == 0, "the archive was fetched");
  CHECK(changes(pristine, folder).empty(), "{}", changes(pristine, folder));

  // A manual check answered 503.
  server.serve("/kelto-mac-manifest.json", {503, "text/plain", "busy"});
  at = app.uiCount();
  app.action("check-for-updates", "[]");
  failedWith(at, "could not read the release list (HTTP 503)");

  // Damaged releases and a folder that cannot be replaced: each fails and changes nothing.
  std::unique_ptr<kelto::testing::UnwritableFiles> locked;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"checksum", [&] { publish(server, release, signer, std::string(64, 'f')); },
       "the download is damaged (checksum mismatch)"},
      {"no app", [&] { publish(server, kelto::testing::makeZip({{T::kFile, "readme.txt", "hi", 0644}}), signer); },
       "the archive has no .app inside"},
      {"escaping entry",
       [&] {
         publish(server, kelto::testing::makeZip({{T::kDir, "KeltoMac.app/", "", 0755}, {T::kFile, "../x", "x", 0644}}),
                 signer);
       },
       "the archive is unsafe"},
      {"read-only folder",
       [&] {
         publish(server, release, signer);
         std::string why;
         locked = kelto::testing::UnwritableFiles::make({apps}, &why);
         CHECK(locked != nullptr, "cannot lock {}: {}", apps, why);
       },
       "no permission to replace " + folder + " — reinstall from the disk image"},
  };
  for (const auto& c : cases) {
    c.arrange();
    size_t archives = server.count("/rel.zip");
    at = app.uiCount();
    app.action("check-for-updates", "[]");
    CHECK(app.uiAfter(at, "update", "⬆ Update to 99.0 — Install").has_value(), "{}: no offer", c.name);
    at = app.uiCount();
    app.action("install-update", "[]");
    failedWith(at, c.text);
    CHECK(server.count("/rel.zip") == archives + 1, "{}: archive requests {}", c.name, server.count("/rel.zip"));
    if (locked) locked->restore();
    locked.reset();
    CHECK(changes(pristine, folder).empty(), "{}: {}", c.name, changes(pristine, folder));
  }
  CHECK(!fs::exists(apps + "/x") && !fs::exists(app.dir() + "/x"), "an entry escaped");

  // A signed release: installed, the old folder in the trash, and the new program started once
  // the old one has gone.
  publish(server, release, signer);
  at = app.uiCount();
  app.action("check-for-updates", "[]");
  CHECK(app.uiAfter(at, "update", "⬆ Update to 99.0 — Install").has_value(), "no offer of the signed release");
  size_t archives = server.count("/rel.zip");
  app.action("install-update", "[]");
  app.checkCleanExit(30s);
  CHECK(server.count("/rel.zip") == archives + 1, "archive requests {}", server.count("/rel.zip"));
  CHECK(eventually([&] { return readFile(relaunched) == folder + "/keltomac\n"; }, 15s), "relaunched: {}",
        readFile(relaunched));
  CHECK(readFile(folder + "/Resources/marker") == "99.0", "the folder holds {}", run({"ls", "-R", folder}));
  const std::string trashed = app.dir() + "/data/Trash/files/KeltoMac.app";
  CHECK(changes(pristine, trashed).empty(), "trash: {}", changes(pristine, trashed));
  CHECK(app.browserLog().find("[app-update] installed 99.0 at " + folder + " — relaunching\n") != std::string::npos,
        "log: {}", app.browserLog());
  // Links to the build's program would keep an old build alive once it is rebuilt.
  fs::remove(pristine + "/keltomac");
  fs::remove(trashed + "/keltomac");
}

}  // namespace keltomac::gui

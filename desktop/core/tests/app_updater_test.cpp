// The app's updater: manifest rules, signatures, safe unpacking, and whole checks and installs
// against a release server of the test's own, in an app folder of the test's own.
#include "desktop/core/app_updater.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/app_update/release_install.hpp"
#include "desktop/core/loopback_address.hpp"
#include "desktop/core/tests/test_env.hpp"
#include "fakes/fake_release_server.hpp"
#include "support/eventually.hpp"
#include "support/tar_gz.hpp"
#include "support/unwritable_files.hpp"
#include "support/update_signer.hpp"

namespace keltomac {
namespace {

namespace fs = std::filesystem;
using keltomac::testing::FakeReleaseServer;
using kelto::testing::TarEntry;
using kelto::testing::UpdateSigner;
using PhaseKind = UpdatePhase::Kind;

// Tests the updater from its separate rules up to the swap of a whole app folder. The first tests
// call the manifest, address, signature and archive checks directly. AppUpdaterTest then sets up
// an old app in a temporary folder, publishes signed archives on a local server and drives check
// and install by turning the main loop, with relaunch and terminate replaced by recorders. As
// network answers are handled in that loop, a test waits with waitFor, settle or pumpMainLoop
// before it reads their results. What is left on disk is checked as well.
TEST(ReleaseManifest, ReadsWhatAnAnswerOffers) {
  const std::string base = "https://dl.example/mac";
  // Reading a manifest only asks for a signature that is a string. Whether it verifies is a
  // separate step, tested further down.
  const std::string sig = R"("signature":"c2ln")";
  struct Case {
    int status;
    std::string body;
    ManifestReading::Kind kind;
    // The zip address expected of a release, or the reason expected of any other outcome.
    std::string reasonOrZip;
  };
  using K = ManifestReading::Kind;
  // A body that cannot be read as a manifest is reported by its status, so even HTTP 200 turns up
  // as a reason. A zip address that cannot be parsed gives kNoChange with no reason, and a
  // relative one is appended to the base.
  const std::vector<Case> cases = {
      {503, "", K::kRefused, "HTTP 503"},
      {0, "", K::kRefused, "HTTP 0"},
      {200, "<html>busy</html>", K::kRefused, "HTTP 200"},
      {200, R"([{"version":"2"}])", K::kRefused, "HTTP 200"},
      {200, R"({"version":5,"zip":"a.zip","sha256":"ab",)" + sig + "}", K::kRefused, "HTTP 200"},
      {200, R"({"version":"2","sha256":"ab",)" + sig + "}", K::kRefused, "HTTP 200"},
      {200, R"({"version":"2","zip":"a.zip","sha256":"ab"})", K::kRefused, "unsigned release"},
      {200, R"({"version":"2","zip":"a.zip","sha256":"ab","signature":7})", K::kRefused, "unsigned release"},
      {200, R"({"version":"9.9/../../x","zip":"a.zip","sha256":"ab",)" + sig + "}", K::kRefused, "invalid version"},
      {200, R"({"version":"1.2.3.4.5","zip":"a.zip","sha256":"ab",)" + sig + "}", K::kRefused, "invalid version"},
      {200, R"({"version":"2","zip":"http://cdn.example/a.zip","sha256":"ab",)" + sig + "}", K::kRefused,
       "insecure address"},
      {200, R"({"version":"2","zip":"http://[bad","sha256":"ab",)" + sig + "}", K::kNoChange, ""},
      {200, R"({"version":"2","zip":"rel/a.zip","sha256":"ab",)" + sig + "}", K::kRelease, base + "/rel/a.zip"},
      {200, R"({"version":"2","zip":"https://cdn.example/a.zip","sha256":"ab",)" + sig + "}", K::kRelease,
       "https://cdn.example/a.zip"},
  };
  for (const auto& c : cases) {
    auto r = readManifest(c.status, c.body, base);
    EXPECT_EQ(r.kind, c.kind) << c.body;
    EXPECT_EQ(r.kind == K::kRelease ? r.release.zip : r.reason, c.reasonOrZip) << c.body;
  }
  // The base ends in a slash here and must not lead to a double one. The checksum is lower-cased,
  // and notes of the wrong type become an empty text without costing the release.
  auto r = readManifest(200, R"({"version":"1.10","zip":"a.zip","sha256":"ABCDEF",)" + sig + R"(,"notes":3})",
                        base + "/");
  ASSERT_EQ(r.kind, K::kRelease);
  EXPECT_EQ(r.release, (UpdateRelease{"1.10", base + "/a.zip", "abcdef", "", "c2ln"}));
}

TEST(ReleaseManifest, FetchesOnlyOverHTTPSOrFromThisComputer) {
  // Plain HTTP passes only for loopback hosts, where nothing crosses a network. The scheme and the
  // host are compared without regard to case.
  for (std::string ok : {"https://dl.example/x", "http://127.0.0.1:9/x", "http://127.8.9.1/x", "http://localhost:1/",
                         "http://[::1]:8/x", "HTTP://LOCALHOST/x"}) {
    EXPECT_TRUE(secureAddress(ok)) << ok;
  }
  for (std::string bad : {"http://dl.example/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x", "file:///tmp/x", "x"}) {
    EXPECT_FALSE(secureAddress(bad)) << bad;
  }
  // A fixed moment makes the t parameter predictable: 1700000000 Unix seconds appear unchanged in
  // the address.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(manifestURL("https://dl.example/mac/", at), "https://dl.example/mac/kelto-mac-manifest.json?t=1700000000");
  EXPECT_EQ(manifestURL("not an address", at), std::nullopt);
}

TEST(LoopbackAddress, ReadsHostsAsTheWebEngineDoes) {
  for (std::string yes : {"localhost", "LocalHost.", "api.localhost", "127.0.0.1", "127.1", "0x7f.0.0.1",
                          "0177.0.0.01", "2130706433", "[::1]", "::1", "::ffff:127.0.0.2", "127.255.255.255"}) {
    EXPECT_TRUE(isLoopbackAddress(yes)) << yes;
    EXPECT_TRUE(isThisComputerAddress(yes)) << yes;
  }
  // Near misses: a loopback name or address used as the start of a longer name, and a first number
  // too large for IPv4.
  for (std::string no : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example", "1.2.3.4", "::2", "[fe80::1]",
                         "127.0.0.1.example", "256.0.0.1"}) {
    EXPECT_FALSE(isLoopbackAddress(no)) << no;
    EXPECT_FALSE(isThisComputerAddress(no)) << no;
  }
  // The unspecified address is not a loopback address, yet a connection to it on Linux reaches
  // this computer. This is where the two functions must differ.
  for (std::string any : {"0.0.0.0", "0", "::", "[::]"}) {
    EXPECT_FALSE(isLoopbackAddress(any)) << any;
    EXPECT_TRUE(isThisComputerAddress(any)) << any;
  }
}

TEST(ReleaseSignature, CoversVersionAndChecksumUnderATrustedKey) {
  UpdateSigner ours, theirs;
  const std::string sha = std::string(64, 'a');
  // The signature covers the version and the checksum, not the zip address; the checksum in turn
  // ties the archive's bytes to the signature.
  UpdateRelease good{"99.0", "https://x/rel.zip", sha, "", ours.sign(signedStatement("99.0", sha))};
  EXPECT_EQ(signedStatement("99.0", sha), "kelto-mac-update\n99.0\n" + sha + "\n");
  EXPECT_TRUE(releaseSignatureVerifies(good, {ours.publicKeyPEM()}));
  // A key that cannot be read is passed over, and the keys after it are still tried.
  EXPECT_TRUE(releaseSignatureVerifies(good, {"not a key", theirs.publicKeyPEM(), ours.publicKeyPEM()}));
  EXPECT_FALSE(releaseSignatureVerifies(good, {theirs.publicKeyPEM()}));
  // No keys means no release can verify, rather than that checking is off.
  EXPECT_FALSE(releaseSignatureVerifies(good, {}));
  // Each copy differs from the good release in one value, so each refusal has a single cause.
  UpdateRelease otherVersion = good;
  otherVersion.version = "99.1";
  UpdateRelease otherSum = good;
  otherSum.sha256 = std::string(64, 'b');
  UpdateRelease garbled = good;
  garbled.signature = "!!";
  for (const auto& r : {otherVersion, otherSum, garbled}) {
    EXPECT_FALSE(releaseSignatureVerifies(r, {ours.publicKeyPEM()})) << r.version << " " << r.sha256;
  }
}

TEST(ArchiveEntries, RefusesWhatWouldLeaveTheFolder) {
  using T = ArchiveEntryFacts::Type;
  struct Case {
    ArchiveEntryFacts entry;
    bool refused;
  };
  // A symlink's target counts from the folder that holds the link: from KeltoMac.app/Resources,
  // ../keltomac stays inside the archive's root, while from KeltoMac.app, ../../outside climbs
  // above it. A hard link's target, the fourth value, is a path from the root itself.
  const std::vector<Case> cases = {
      {{T::kFile, "KeltoMac.app/keltomac", "", ""}, false},
      {{T::kDir, "./KeltoMac.app/", "", ""}, false},
      {{T::kFile, "../x", "", ""}, true},
      {{T::kFile, "KeltoMac.app/../../x", "", ""}, true},
      {{T::kFile, "/etc/passwd", "", ""}, true},
      {{T::kFile, "", "", ""}, true},
      {{T::kOther, "KeltoMac.app/dev", "", ""}, true},
      {{T::kSymlink, "KeltoMac.app/lib", "Resources/lib", ""}, false},
      {{T::kSymlink, "KeltoMac.app/Resources/up", "../keltomac", ""}, false},
      {{T::kSymlink, "KeltoMac.app/up", "../../outside", ""}, true},
      {{T::kSymlink, "KeltoMac.app/abs", "/usr/bin", ""}, true},
      {{T::kSymlink, "top", "..", ""}, true},
      {{T::kFile, "KeltoMac.app/same", "", "KeltoMac.app/keltomac"}, false},
      {{T::kFile, "KeltoMac.app/hard", "", "../x"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archiveEntryRefusal(c.entry).has_value(), c.refused) << c.entry.name << " → " << c.entry.symlinkTarget;
  }
}

// A tree's paths with their kind and content, to compare before and after.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code, a root that does not exist gives an empty map instead of an exception.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links are asked about first because is_directory follows them: a link to a folder would
    // otherwise be recorded as a folder, and its target lost.
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = kelto::testing::readTestFile(it->path().string());
    }
  }
  return out;
}

// The updater's work folders in the temporary folder, by name.
std::set<std::string> workFolders() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_get_tmp_dir(), ec)) {
    if (e.path().filename().string().starts_with("kelto-update-")) out.insert(e.path().string());
  }
  return out;
}

// Owns one old app folder, one signer whose key that app trusts, and one release server. The
// updater under test sits in updater_, and its callbacks write into phases_, relaunched_ and
// terminated_.
class AppUpdaterTest : public keltomac::testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The temporary folder is shared with other processes, so the work folders already there are
    // noted; only later ones are counted or removed.
    workBefore_ = workFolders();
    app_ = dir_.file("Applications/KeltoMac.app");
    fs::create_directories(app_ + "/Resources/update-keys");
    kelto::testing::writeTestFile(app_ + "/keltomac", "#!/bin/sh\necho old\n");
    ::chmod((app_ + "/keltomac").c_str(), 0755);
    kelto::testing::writeTestFile(app_ + "/Resources/marker", "old release");
    // The trusted key lies inside the app folder, where trustedUpdateKeys looks for it, so a
    // release signed by signer_ verifies for this app.
    kelto::testing::writeTestFile(app_ + "/Resources/update-keys/test.pem", signer_.publicKeyPEM());
  }
  void TearDown() override {
    // Goes first, because its callbacks point into this fixture and its work folders are about to
    // be deleted.
    updater_.reset();
    std::error_code ec;
    for (const auto& w : workFolders()) {
      if (!workBefore_.contains(w)) fs::remove_all(w, ec);
    }
    DesktopTest::TearDown();
  }
  // Where the trash of this process is (GLib reads its folder once per process).
  static std::string trashed(const std::string& name) {
    return std::string(g_get_user_data_dir()) + "/Trash/files/" + name;
  }
  size_t newWorkFolders() const {
    size_t n = 0;
    for (const auto& w : workFolders()) n += workBefore_.contains(w) ? 0 : 1;
    return n;
  }

  // Replaces the updater with a new one of the given running version. The records of earlier
  // updaters are kept, so a test that makes several clears phases_ itself. Relaunching and
  // terminating are only noted down, since doing either would disturb the test process.
  std::shared_ptr<AppUpdater> make(std::string version = "1.9") {
    AppUpdater::Options o;
    o.appFolder = app_;
    o.appVersion = std::move(version);
    // Asked through a function, so a test can set base_ after the updater exists and the next
    // check uses the new address.
    o.updateBase = [this] { return base_.empty() ? server_.base() : base_; };
    o.trustedKeys = [this] { return trustedUpdateKeys(app_); };
    o.relaunch = [this](const std::string& folder) {
      relaunched_.push_back(folder);
      return kelto::Status{};
    };
    o.terminateAfter = std::chrono::milliseconds(10);
    updater_ = AppUpdater::create(std::move(o));
    updater_->onPhase = [this](const UpdatePhase& p) { phases_.push_back(p); };
    updater_->terminate = [this] { ++terminated_; };
    return updater_;
  }
  // The manifest of a release of the archive, signed by signer.
  void publish(const std::string& version, const std::string& archive, const UpdateSigner& signer,
               std::string sha = "") {
    // Without a sum the archive's real one is used. A sum passed in is signed all the same, which
    // gives a manifest with a valid signature and a checksum that does not fit.
    if (sha.empty()) sha = kelto::sha256Hex(archive);
    nlohmann::json m = {{"version", version},
                        {"zip", "rel.zip"},
                        {"sha256", sha},
                        {"signature", signer.sign(signedStatement(version, sha))}};
    server_.serve("/kelto-mac-manifest.json", {200, "application/json", m.dump()});
    server_.serve("/rel.zip", {200, "application/zip", archive});
  }
  static std::string release(const std::string& marker) {
    using T = TarEntry::Type;
    // Holds an executable, a marker to tell releases apart and a relative link, so that modes,
    // content and links can all be checked after the swap.
    return kelto::testing::makeZip({{T::kDir, "KeltoMac.app/", "", 0755},
                                    {T::kFile, "KeltoMac.app/keltomac", "#!/bin/sh\necho new\n", 0755},
                                    {T::kDir, "KeltoMac.app/Resources/", "", 0755},
                                    {T::kFile, "KeltoMac.app/Resources/marker", marker, 0644},
                                    {T::kLink, "KeltoMac.app/Resources/start", "../keltomac", 0777}});
  }
  // Looks at the present phase and not at the history, so a phase reached before the call counts.
  bool waitFor(PhaseKind kind, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return keltomac::testing::pumpMainLoop([&] { return updater_->phase().kind == kind; }, limit);
  }
  // Runs the main loop until the updater is not busy any more and its last phase was reported.
  void settle() {
    keltomac::testing::pumpMainLoop(
        [&] {
          auto k = updater_->phase().kind;
          // A phase that is not busy is not enough: before the first report it could be the
          // starting one. The last report must exist and equal the present phase.
          return k != PhaseKind::kDownloading && k != PhaseKind::kInstalling && k != PhaseKind::kChecking && !phases_.empty() &&
                 phases_.back() == updater_->phase();
        },
        std::chrono::seconds(30));
  }
  std::string appLog() const { return fs::exists(logURL()) ? kelto::testing::readTestFile(logURL()) : ""; }

  UpdateSigner signer_;
  FakeReleaseServer server_;
  // When empty, the fake server's own address is used.
  std::string base_;
  std::string app_;
  std::shared_ptr<AppUpdater> updater_;
  std::vector<UpdatePhase> phases_;
  std::vector<std::string> relaunched_;
  int terminated_ = 0;
  std::set<std::string> workBefore_;
};

TEST_F(AppUpdaterTest, UnpacksReleasesAndRefusesUnsafeArchives) {
  using T = TarEntry::Type;
  const std::string zip = dir_.file("a.zip");
  // Each archive is unpacked into a fresh folder one level below work, so an entry named ../x
  // would land at work/x, where the loop below looks for it.
  auto unpack = [&](const std::vector<TarEntry>& entries, uint64_t limit = kUnpackLimit) {
    kelto::testing::writeTestFile(zip, kelto::testing::makeZip(entries));
    std::string into = dir_.file("work/into");
    fs::remove_all(dir_.file("work"));
    fs::create_directories(into);
    return unpackArchive(zip, into, limit);
  };
  ASSERT_TRUE(unpack({{T::kDir, "KeltoMac.app/", "", 0755},
                      {T::kFile, "KeltoMac.app/keltomac", "run", 04755},
                      {T::kLink, "KeltoMac.app/here", "keltomac", 0777}}));
  EXPECT_EQ(kelto::testing::readTestFile(dir_.file("work/into/KeltoMac.app/keltomac")), "run");
  // Set-id bits never come out of an archive.
  EXPECT_EQ(fs::status(dir_.file("work/into/KeltoMac.app/keltomac")).permissions() & fs::perms::set_uid,
            fs::perms::none);
  EXPECT_EQ(findAppFolder(dir_.file("work/into")), dir_.file("work/into/KeltoMac.app"));

  // Upward and absolute names, a link that climbs out of the folder, and a link to an absolute
  // path: one message covers them all.
  const std::vector<std::vector<TarEntry>> unsafe = {
      {{T::kFile, "../x", "escaped", 0644}},
      {{T::kFile, "/tmp/kelto-absolute-entry", "escaped", 0644}},
      {{T::kDir, "KeltoMac.app/", "", 0755}, {T::kLink, "KeltoMac.app/out", "../../..", 0777}},
      {{T::kLink, "etc", "/etc", 0777}},
  };
  for (const auto& entries : unsafe) {
    auto s = unpack(entries);
    ASSERT_FALSE(s) << entries.back().name;
    EXPECT_EQ(s.error().text(), kUnsafeArchive) << entries.back().name;
    EXPECT_FALSE(fs::exists(dir_.file("work/x")));
  }
  EXPECT_FALSE(fs::exists("/tmp/kelto-absolute-entry"));
  // The limit applies to the sum: each file of 600 bytes fits into 1000, both together do not.
  auto big = unpack({{T::kFile, "a", std::string(600, 'a'), 0644}, {T::kFile, "b", std::string(600, 'b'), 0644}}, 1000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), kUnsafeArchive);
}

TEST_F(AppUpdaterTest, ComparesTheReleaseWithTheRunningVersion) {
  struct Case {
    std::string running, offered;
    bool manual;
    PhaseKind kind;
  };
  // Versions are compared number by number, so 1.10 is newer than 1.9 although it sorts before it
  // as text, and dev counts as older than 0.0.1. When nothing newer is offered, a manual check
  // says so, while an automatic one stays idle.
  const std::vector<Case> cases = {
      {"1.9", "1.10", false, PhaseKind::kAvailable}, {"1.9", "1.10", true, PhaseKind::kAvailable},
      {"1.10", "1.10", true, PhaseKind::kUpToDate},  {"1.10", "1.10", false, PhaseKind::kIdle},
      {"2.0", "1.10", true, PhaseKind::kUpToDate},   {"dev", "0.0.1", false, PhaseKind::kAvailable},
  };
  for (const auto& c : cases) {
    publish(c.offered, release("new"), signer_);
    // Cleared before the check, or settle could be satisfied by a report from the case before.
    phases_.clear();
    auto u = make(c.running);
    u->check(c.manual);
    settle();
    EXPECT_EQ(u->phase().kind, c.kind) << c.running << " vs " << c.offered;
    // A release is held only when it can be installed; an equal or older one is not kept.
    EXPECT_EQ(u->release().has_value(), c.kind == PhaseKind::kAvailable);
    if (c.manual) {
      EXPECT_EQ(phases_.front(), UpdatePhase::of(PhaseKind::kChecking));
    }
  }
  EXPECT_NE(appLog().find("[app-update] 1.10 available (running 1.9)\n"), std::string::npos) << appLog();
  auto targets = server_.requests();
  ASSERT_FALSE(targets.empty());
  EXPECT_TRUE(targets.front().starts_with("GET /kelto-mac-manifest.json?t=")) << targets.front();
}

TEST_F(AppUpdaterTest, AFailedCheckFailsOnlyWhenAskedFor) {
  auto u = make();
  server_.serve("/kelto-mac-manifest.json", {503, "text/plain", "busy"});
  u->check(true);
  ASSERT_TRUE(waitFor(PhaseKind::kFailed));
  EXPECT_EQ(u->phase().text, "could not read the release list (HTTP 503)");

  // Automatic checks are silent: a failed or available phase stays as it is.
  u->check(false);
  // The count shows only that the request arrived. As no change of phase is expected, there is
  // nothing to wait for, and the further 300 ms give a wrong change time to appear.
  keltomac::testing::pumpMainLoop([&] { return server_.count("/kelto-mac-manifest.json") == 2; },
                                  std::chrono::seconds(10));
  keltomac::testing::pumpMainLoop([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(u->phase().kind, PhaseKind::kFailed);
  publish("2.0", release("new"), signer_);
  // Silent about failures only: an automatic check that finds a release does replace the failed
  // phase.
  u->check(false);
  ASSERT_TRUE(waitFor(PhaseKind::kAvailable));
  server_.serve("/kelto-mac-manifest.json", {200, "text/html", "<html>"});
  u->check(false);
  // The fourth request: one manual check and two automatic ones came before it.
  keltomac::testing::pumpMainLoop([&] { return server_.count("/kelto-mac-manifest.json") == 4; },
                                  std::chrono::seconds(10));
  keltomac::testing::pumpMainLoop([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(u->phase(), UpdatePhase::available("2.0"));
  EXPECT_TRUE(u->release().has_value());

  // An unsigned manifest is no release; neither is a base anybody on the way could answer for.
  server_.serve("/kelto-mac-manifest.json", {200, "application/json", R"({"version":"3","zip":"r.zip","sha256":"ab"})"});
  u->check(true);
  ASSERT_TRUE(keltomac::testing::pumpMainLoop([&] { return u->phase().kind == PhaseKind::kFailed; }, std::chrono::seconds(10)));
  EXPECT_EQ(u->phase().text, "could not read the release list (unsigned release)");
  base_ = "http://dl.example.invalid/mac";
  // The address is refused before anything is sent. The phase is read without turning the main
  // loop, so check must set it before it returns, and the request count must not move.
  size_t asked = server_.requests().size();
  u->check(true);
  EXPECT_EQ(u->phase().text, "could not read the release list (insecure address)");
  EXPECT_EQ(server_.requests().size(), asked);
}

TEST_F(AppUpdaterTest, InstallsASignedReleaseAndRelaunches) {
  auto before = snapshot(app_);
  publish("99.0", release("new release"), signer_);
  auto u = make();
  u->install();  // no release known yet: a manual check
  ASSERT_TRUE(waitFor(PhaseKind::kAvailable));
  // Now a release is known, so this call starts the download, and the phase changes within the
  // call.
  u->install();
  EXPECT_EQ(u->phase(), UpdatePhase::downloading(0));
  u->install();  // already downloading: nothing more
  u->check(true);
  ASSERT_TRUE(waitFor(PhaseKind::kRestarting));
  ASSERT_TRUE(keltomac::testing::pumpMainLoop([&] { return terminated_ == 1; }, std::chrono::seconds(10)));
  // One request each shows that the repeated install and the check during the download started
  // nothing of their own.
  EXPECT_EQ(server_.count("/rel.zip"), 1U);
  EXPECT_EQ(server_.count("/kelto-mac-manifest.json"), 1U);
  EXPECT_EQ(relaunched_, std::vector<std::string>{app_});
  EXPECT_EQ(kelto::testing::readTestFile(app_ + "/Resources/marker"), "new release");
  EXPECT_EQ(fs::read_symlink(app_ + "/Resources/start"), "../keltomac");
  EXPECT_TRUE((fs::status(app_ + "/keltomac").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The old folder went to the trash whole, and nothing of the swap is left beside the app.
  EXPECT_EQ(snapshot(trashed("KeltoMac.app")), before);
  // Everything in the app folder plus one entry for the folder itself; a leftover of the swap
  // would raise the count.
  EXPECT_EQ(snapshot(dir_.file("Applications")).size(), snapshot(app_).size() + 1);
  EXPECT_NE(appLog().find("[app-update] installed 99.0 at " + app_ + " — relaunching\n"), std::string::npos)
      << appLog();
  // The trash is the test's own only when GLib read its folder in this test.
  if (!trashed("").starts_with(dir_.path())) {
    std::error_code ec;
    fs::remove_all(trashed("KeltoMac.app"), ec);
    const fs::path data = g_get_user_data_dir();
    fs::remove(data / "Trash/info/KeltoMac.app.trashinfo", ec);
    // GLib made the trash again inside an earlier test's folder, removed by then: the empty
    // folders it left go too, up to that folder's root.
    const fs::path root = data.parent_path();
    if (root.filename().string().starts_with("kelto-test-")) {
      // Goes from the innermost folder outwards. fs::remove takes a folder only when it is empty,
      // so one that still holds something stays.
      for (const fs::path& p : {data / "Trash/files", data / "Trash/info", data / "Trash", data, root})
        fs::remove(p, ec);
    }
  }

  std::vector<PhaseKind> kinds;
  // Downloading is reported once per step of progress, so runs of the same kind are folded into
  // one before the order is compared.
  for (const auto& p : phases_) {
    if (kinds.empty() || kinds.back() != p.kind) kinds.push_back(p.kind);
  }
  EXPECT_EQ(kinds, (std::vector<PhaseKind>{PhaseKind::kChecking, PhaseKind::kAvailable, PhaseKind::kDownloading, PhaseKind::kInstalling,
                                      PhaseKind::kRestarting}));
  // Completion is reported once, not again when the download ends.
  EXPECT_EQ(std::count(phases_.begin(), phases_.end(), UpdatePhase::downloading(100)), 1);
}

TEST_F(AppUpdaterTest, ABadReleaseNeverReplacesTheApp) {
  using T = TarEntry::Type;
  UpdateSigner stranger;
  const std::string good = release("new");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    // False when the release must be refused before its archive is requested.
    bool downloads = true;
  };
  // Filled by the last case's arrange and released in the loop, so it has to outlive both the
  // lambda and the call.
  std::unique_ptr<kelto::testing::UnwritableFiles> locked;
  const std::vector<Case> cases = {
      {"another key", [&] { publish("99.0", good, stranger); }, "the release signature does not verify", false},
      {"checksum", [&] { publish("99.0", good, signer_, std::string(64, '0')); },
       "the download is damaged (checksum mismatch)"},
      {"no app", [&] { publish("99.0", kelto::testing::makeZip({{T::kFile, "readme.txt", "hi", 0644}}), signer_); },
       "the archive has no .app inside"},
      {"escaping entry",
       [&] {
         // A proper app folder comes first, so one bad entry must condemn the whole archive and
         // not just itself.
         publish("99.0", kelto::testing::makeZip({{T::kDir, "KeltoMac.app/", "", 0755}, {T::kFile, "../x", "x", 0644}}),
                 signer_);
       },
       std::string(kUnsafeArchive)},
      {"cut download",
       [&] {
         publish("99.0", good, signer_);
         server_.serve("/rel.zip", {200, "application/zip", good, true});
       },
       "download failed: "},
      {"archive answered 404",
       [&] {
         publish("99.0", good, signer_);
         server_.serve("/rel.zip", {404, "text/plain", "gone"});
       },
       "download failed: HTTP 404"},
      {"read-only folder",
       [&] {
         publish("99.0", good, signer_);
         std::string why;
         // It is the folder around the app that is locked, as replacing the app means renaming
         // entries there.
         locked = kelto::testing::UnwritableFiles::make({dir_.file("Applications")}, &why);
         ASSERT_TRUE(locked) << why;
       },
       "no permission to replace " + app_ + " — reinstall from the disk image"},
  };
  auto before = snapshot(app_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    phases_.clear();
    // The server counts over all cases, so each one compares with the number before it.
    size_t archives = server_.count("/rel.zip");
    auto u = make();
    u->check(false);
    ASSERT_TRUE(waitFor(PhaseKind::kAvailable));
    u->install();
    ASSERT_TRUE(waitFor(PhaseKind::kFailed));
    // Only the start is compared, because a broken transfer adds the transport's own words after
    // the colon.
    EXPECT_TRUE(u->phase().text.starts_with(c.message)) << u->phase().text;
    EXPECT_EQ(server_.count("/rel.zip"), archives + (c.downloads ? 1 : 0));
    // The permissions come back before the folder is inspected and before the next case installs
    // into it.
    if (locked) locked->restore();
    locked.reset();
    EXPECT_EQ(snapshot(app_), before);
    EXPECT_EQ(snapshot(dir_.file("Applications")).size(), before.size() + 1) << "left beside the app";
    EXPECT_TRUE(relaunched_.empty());
    EXPECT_EQ(newWorkFolders(), 0U) << "a work folder stayed";
  }
  EXPECT_FALSE(fs::exists(dir_.file("x")));
}

TEST_F(AppUpdaterTest, ChecksAfterStartAndThenPeriodically) {
  AppUpdater::Options o;
  o.appFolder = app_;
  o.appVersion = "1.0";
  o.updateBase = [this] { return server_.base(); };
  // Short times let the first check and at least two periodic ones happen within the wait. The
  // version offered equals the running one, so the phase stays idle throughout.
  o.firstCheck = std::chrono::milliseconds(50);
  o.period = std::chrono::milliseconds(150);
  auto u = AppUpdater::create(std::move(o));
  publish("1.0", release("same"), signer_);
  u->start();
  ASSERT_TRUE(keltomac::testing::pumpMainLoop([&] { return server_.count("/kelto-mac-manifest.json") >= 3; },
                                              std::chrono::seconds(20)));
  EXPECT_EQ(u->phase().kind, PhaseKind::kIdle);
  u.reset();  // its timers end with it
  size_t seen = server_.count("/kelto-mac-manifest.json");
  keltomac::testing::pumpMainLoop([] { return false; }, std::chrono::milliseconds(400));
  // One more is allowed for a request already on its way when the updater ended. The 400 ms would
  // hold two periods of 150 ms, so a timer still running would exceed that.
  EXPECT_LE(server_.count("/kelto-mac-manifest.json"), seen + 1);
}

TEST_F(AppUpdaterTest, TheRelaunchWaitsForTheOldProcess) {
  std::string folder = dir_.file("New Folder/KeltoMac.app");
  fs::create_directories(folder);
  std::string marker = dir_.file("ran");
  // The script records the path it was started with. The space in the folder's name shows whether
  // the path is passed on as one piece.
  kelto::testing::writeTestFile(folder + "/keltomac", "#!/bin/sh\necho \"$0\" > '" + marker + "'\n");
  ::chmod((folder + "/keltomac").c_str(), 0755);
  kelto::ProcessOptions sleeper;
  // Plays the old app: a process that stays alive until the test stops it.
  sleeper.argv = {"sleep", "30"};
  auto old = kelto::Process::spawn(sleeper);
  ASSERT_TRUE(old);
  ASSERT_TRUE(spawnRelaunch(folder, old->pid()));
  // Long enough for a relaunch that does not wait to give itself away.
  keltomac::testing::pumpMainLoop([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_FALSE(fs::exists(marker)) << "started while the old process ran";
  (void)old->stop(std::chrono::seconds(2));
  ASSERT_TRUE(kelto::testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(10)));
  // The shell creates the marker before echo fills it, so the content is waited for separately
  // from the file.
  EXPECT_TRUE(kelto::testing::eventually(
      [&] { return kelto::testing::readTestFile(marker) == folder + "/keltomac\n"; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace keltomac

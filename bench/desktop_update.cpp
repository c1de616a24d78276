// The desktop app's updater on a 40 MB release: the signature check, the archive's SHA-256 and
// the safe unpacking beside `sha256sum` plus `bsdtar -x` of the same file, alternating, medians
// of the rounds; then the CPU an idle, started updater takes in a minute of main loop beside the
// same minute of a bare main loop. Arguments: [rounds (5)] [idle seconds (60)].
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "bench_util.hpp"
#include "desktop/core/app_update/release_install.hpp"
#include "desktop/core/app_update/release_manifest.hpp"
#include "desktop/core/app_updater.hpp"
#include "desktop/core/main_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keltomac;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// CPU milliseconds of a main loop run for the seconds, with what set-up started.
double loopCpu(int seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  runOnMainLoop([loop] { g_main_loop_quit(loop); }, std::chrono::seconds(seconds));
  double before = cpuMs();
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return cpuMs() - before;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int idle = argc > 2 ? std::atoi(argv[2]) : 60;
  char tmpl[] = "/tmp/desktop-update-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) kelto::bench::die(argv[0], "mkdtemp");
  std::string dir = tmpl;

  // The release: a program and 40 MB of incompressible resources in 40 files.
  std::string app = dir + "/src/KeltoMac.app";
  fs::create_directories(app + "/Resources");
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40; ++i) {
    std::string bytes(1 << 20, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(app + fmt::format("/Resources/part{:02}.bin", i), std::ios::binary) << bytes;
  }
  std::ofstream(app + "/keltomac") << "#!/bin/sh\n";
  std::string zip = dir + "/rel.zip";
  if (sh(fmt::format("cd '{}/src' && bsdtar --format zip -cf '{}' KeltoMac.app", dir, zip)) != 0) {
    kelto::bench::die(argv[0], "bsdtar could not make the archive");
  }
  auto sum = fileSHA256(zip);
  if (!sum) kelto::bench::die(argv[0], sum.error().text());

  // A throw-away key for the signature, as a release is signed.
  sh(fmt::format("openssl genpkey -algorithm ed25519 -out '{0}/key.pem' && openssl pkey -in '{0}/key.pem' -pubout "
                 "-out '{0}/pub.pem' && printf 'kelto-mac-update\\n99.0\\n{1}\\n' > '{0}/statement' && openssl pkeyutl "
                 "-sign -rawin -inkey '{0}/key.pem' -in '{0}/statement' -out '{0}/sig'",
                 dir, *sum));
  std::ifstream sigIn(dir + "/sig", std::ios::binary);
  std::string sig((std::istreambuf_iterator<char>(sigIn)), {});
  std::ifstream pubIn(dir + "/pub.pem");
  std::string pub((std::istreambuf_iterator<char>(pubIn)), {});
  UpdateRelease release{"99.0", "https://x/rel.zip", *sum, "", kelto::base64Encode(sig)};
  if (!releaseSignatureVerifies(release, {pub})) kelto::bench::die(argv[0], "the signature does not verify");

  std::vector<double> ours, bare;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir + "/ours");
    fs::remove_all(dir + "/bare");
    fs::create_directories(dir + "/ours");
    fs::create_directories(dir + "/bare");
    sh("sync");
    auto t0 = std::chrono::steady_clock::now();
    bool ok = releaseSignatureVerifies(release, {pub});
    auto again = fileSHA256(zip);
    ok = ok && again && *again == release.sha256 && unpackArchive(zip, dir + "/ours").has_value();
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) kelto::bench::die(argv[0], "our unpacking failed");
    sh("sync");
    auto t2 = std::chrono::steady_clock::now();
    if (sh(fmt::format("sha256sum '{}' > /dev/null && bsdtar -xf '{}' -C '{}/bare'", zip, zip, dir)) != 0) {
      kelto::bench::die(argv[0], "bsdtar failed");
    }
    auto t3 = std::chrono::steady_clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  double o = kelto::bench::median(ours), b = kelto::bench::median(bare);
  std::printf("verify, hash and unpack 40 MB: %.1f ms; sha256sum + bsdtar -x: %.1f ms; ratio %.2f\n", o, b, o / b);

  // The idle updater: its first check is hours away, as the periodic one is.
  AppUpdater::Options opts;
  opts.appFolder = app;
  opts.appVersion = "1.0";
  opts.updateBase = [] { return std::string("https://dl.example/mac"); };
  opts.firstCheck = std::chrono::hours(1);
  double plain = loopCpu(idle);
  auto updater = AppUpdater::create(opts);
  updater->start();
  double started = loopCpu(idle);
  std::printf("main loop for %d s: bare %.1f ms CPU; with the started updater %.1f ms CPU\n", idle, plain, started);
  fs::remove_all(dir);
  return 0;
}

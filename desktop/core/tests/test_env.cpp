// Certificates for the trust tests, and programs run in the test's own session.
#include "test_env.hpp"

#include "desktop/core/tests/site_cert_fixtures.hpp"

namespace keltomac::testing {

// Builds throwaway certificates and runs child programs whose environment points at the fixture's
// temporary home and XDG folders, so a child works on the same files as the test.
TestCert makeCert(const std::string& commonName) {
  auto c = makeSiteCert({.commonName = commonName, .notBeforeOffset = 0, .extendedKeyUsage = ""});
  return {c.der, c.pem};
}

kelto::RunResult DesktopTest::runInSession(std::vector<std::string> argv) {
  kelto::CommandOptions opts;
  opts.process.argv = std::move(argv);
  opts.process.env = kelto::editEnvironment(
      kelto::currentEnvironment(), {"HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + dir_.file("config"),
                                    "XDG_STATE_HOME=" + dir_.file("state"), "XDG_DATA_HOME=" + dir_.file("data")});
  auto r = kelto::runCommand(kelto::Context::background(), opts);
  // A run that ended in an error fails the test here, yet a default RunResult goes back, so the
  // caller's own checks still execute.
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : kelto::RunResult{};
}

}  // namespace keltomac::testing

/*
 * Runs oathtool on the system clock shifted by ahead and returns its trimmed output as the code.
 */
#include "support/totp_code.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/text.hpp"

namespace kelto::testing {

std::string totpCode(const std::string& secret, std::int64_t ahead) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  CommandOptions co;
  co.process.argv = {"oathtool", "--totp", "-b", "--now=@" + std::to_string(now + ahead), secret};
  co.process.stdoutMode = StdioMode::kPipe;
  co.process.stderrMode = StdioMode::kPipe;
  auto r = runCommand(Context::background(), std::move(co));
  // A non-fatal expectation: the test is marked failed but control goes on to return "". When r
  // holds no result, its error text is printed instead of stderr.
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderrText : r.error().text());
  return r && r->status.success() ? std::string(trimSpace(r->stdoutText)) : std::string();
}

}  // namespace kelto::testing

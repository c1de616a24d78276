// The authenticator code of a base32 secret, from oathtool, for tests that enrol two-factor
// protection or the agent lock.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::testing {

// The code of the time step that holds now + ahead seconds; "" when oathtool failed.
std::string totpCode(const std::string& secret, std::int64_t ahead = 0);

}  // namespace kelto::testing

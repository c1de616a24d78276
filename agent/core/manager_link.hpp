// What every layer shares of the manager link: the standalone refusal and the masking of the
// configured credentials in texts that came from outside.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

struct Config;

// "standalone mode: manager communication is disabled": one value, so that callers and the
// outbound guard recognise it with errorIs.
[[nodiscard]] const Error& errStandaloneManager();

// Every configured setting that holds a secret (empty ones included).
[[nodiscard]] std::vector<std::string> configuredSecrets(const Config& c);
// text with each configured secret longer than seven bytes replaced by "[REDACTED]", longest
// first so that a secret containing another is masked whole. Shorter values are too common to
// mask without mangling ordinary words.
[[nodiscard]] std::string maskConfiguredSecrets(std::string_view text, const Config& c);

}  // namespace kelto

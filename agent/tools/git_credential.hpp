// The git credential helper of a managed agent: a script, registered in the user's global git
// configuration for the manager's address, that asks the manager for credentials when git needs
// them. The script holds no secret: the gateway token sits in a 0600 file beside it, which curl
// reads as its header, so the token is on no command line either.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

struct GitCredentialPaths {
  std::string folder;         // <data dir>/git-cred
  std::string script;         // the helper git runs
  std::string authorization;  // "Authorization: Bearer <token>"
};
[[nodiscard]] GitCredentialPaths gitCredentialPaths(const std::string& dataDir);

// Text placed into a shell script as one word: single quotes, each quote inside as '\''.
[[nodiscard]] std::string shellQuote(std::string_view value);

// The helper script for the manager at host (no trailing "/").
[[nodiscard]] std::string gitCredentialScript(std::string_view host, const std::string& authorizationFile);

}  // namespace kelto

// Installing the newest program published under an update base, and comparing versions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// Whether dotted version a is older than b; parts compare as numbers, a missing or non-numeric
// part counts as 0.
[[nodiscard]] bool versionLess(std::string_view a, std::string_view b);

// The newest published version under base ("<base>/binary-dir/version", trimmed); empty when
// it cannot be read.
[[nodiscard]] std::string publishedVersion(const Context& ctx, const std::string& base);

// Installs the program published under base when version is newer than the running one; whether
// it did. The signed statement must name version. check (may be empty) runs just before the swap:
// its error discards the download and comes back unchanged. A second install meanwhile fails
// with "An update is already being installed". Restarting is the caller's job.
[[nodiscard]] Result<bool> installPublishedUpdate(const Context& ctx, const std::string& base,
                                                  const std::string& version, std::function<Status()> check);

}  // namespace kelto

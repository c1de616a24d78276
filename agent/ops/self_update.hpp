// Where self-updates come from, and the short texts read from the update server.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace kelto {

// update_base trimmed of white space and trailing "/", or the maker's API host when blank.
[[nodiscard]] std::string updateBase();

// "kelto-agent/<version> (linux/<arch>)".
[[nodiscard]] std::string updateUserAgent();

// The first 256 bytes of a 200 answer at url, untrimmed; empty on failure, with the last failure
// text in *failure. Up to three tries, 0.7 s, 1.4 s and 2.1 s apart; a 404 is final.
[[nodiscard]] std::string suGetString(const Context& ctx, const std::string& url,
                                      std::string* failure = nullptr, const Clock& clock = realClock());

// The base the selfupdate command reads: the given address, else manager_host, else updateBase(),
// trimmed of white space and trailing "/".
[[nodiscard]] std::string selfUpdateBase(std::string_view given);

// The selfupdate command: checks and installs the published program; the exit status.
[[nodiscard]] int selfUpdateCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace kelto

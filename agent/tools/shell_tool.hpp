// The shell tool: one command line run by bash in the conversation's working directory, with its
// output bounded for the model and its whole process group killed at its time limit or a stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

inline constexpr std::int64_t kShellOutputLimit = 24576;
inline constexpr std::int64_t kShellHeaderLimit = 2048;
inline constexpr std::int64_t kShellDefaultTimeoutSeconds = 300;

// {"command", "timeout_seconds"}: the result text, whatever the command did; an error only when
// the input does not decode or the working directory cannot be prepared (nothing ran then).
[[nodiscard]] Result<std::string> executeShellCtx(const Context& ctx, std::string_view input);

// The time limit of a call: the given seconds when above 0, else 300.
[[nodiscard]] std::int64_t shellTimeoutSeconds(std::int64_t given);

// A note for output in which ssh said an identity file does not exist: it was not a test of the
// key, and whether home's .ssh holds a file of that bare name. "" when there is no such warning.
[[nodiscard]] std::string sshIdentityHint(std::string_view output, std::string_view home);

}  // namespace kelto

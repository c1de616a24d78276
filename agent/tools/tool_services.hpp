// The tool gate every caller runs tool calls through, the dispatcher behind it and the redaction of
// secrets in tool output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// What a tool call hands back to its caller. A refusal has no text; a failed tool has its
// sanitised error text both here and in the error.
struct ToolCallResult {
  std::string text{};
  std::optional<Error> error{};
};

// The one entry for tool calls: re-checks every rule deciding whether this conversation (the
// session key in ctx) may run the tool now, refusing at the first that fails, then dispatches and
// sanitises what comes back. The returned error wraps the tool's own, so cancellation stays
// recognisable.
[[nodiscard]] ToolCallResult executeToolGated(const Context& ctx, std::string_view tool,
                                              std::string_view input);

// Maps a tool name to its executor. Only the gate calls it; it assumes the gate's checks passed
// and repeats only demo mode and the subagent rule.
[[nodiscard]] Result<std::string> dispatchTool(const Context& ctx, std::string_view tool,
                                               std::string_view input);

// The fixed prefix of the cloud manager's tokens.
inline constexpr std::string_view kManagerTokenPrefix = "kmgrt_";

// Blanks vendor API keys and manager tokens: each from its prefix up to a double or single quote,
// space, line feed or comma (or the end) becomes "[REDACTED]". Then PEM private-key blocks, and the
// agent's own secrets: the bytes of its key files (raw, hexadecimal, base64) and its two-factor and
// lock TOTP secrets, each occurrence "[REDACTED]", so a shell cannot show what the file tools refuse.
[[nodiscard]] std::string sanitizeOutput(std::string_view text);
// The same with the agent's secrets given, longest first.
[[nodiscard]] std::string sanitizeOutputWith(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace kelto

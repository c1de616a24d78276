// The WordPress tools: each call is one run of the site's command-line client (two for wp_info),
// started with its arguments as argv, never through a shell.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// The places looked at after PATH, in order.
inline constexpr std::string_view kWPClientFallbacks[] = {"/usr/local/bin/wp", "/usr/bin/wp"};

// "wp-cli not found": no client on PATH nor at the fallbacks.
const Error& errWPNotFound();

// The client: "wp" on PATH, else the first fallback that is an executable file.
[[nodiscard]] std::optional<std::string> findWPClient(
    std::span<const std::string_view> fallbacks = kWPClientFallbacks);

struct WPCLIRun {
  std::string output;          // stdout and stderr together, trimmed
  std::optional<Error> error;  // a non-zero exit, a failed start, the turn's end, or errWPNotFound
};

// One run of the client with "--allow-root" appended, in the agent's environment and folder.
// It ends only with the context, which kills its process group.
[[nodiscard]] WPCLIRun wpCLI(const Context& ctx, std::vector<std::string> args);

// The tool's text; every failure is a text beginning with "Error: ". Members that are not JSON
// texts count as missing.
[[nodiscard]] std::string executeWPTool(const Context& ctx, std::string_view name,
                                        const nlohmann::json& input);

}  // namespace kelto

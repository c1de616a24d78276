// A conversation turn on Kimi Code in print mode: a private Kimi home per conversation, a resumed
// Kimi session, and the one-time import of the older session map.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli_engines/kimi_cli.hpp"
#include "session/chat_images.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

// The flattened prompt goes in as one argument, and Linux refuses one over 128 KiB.
inline constexpr std::size_t kKimiPromptLimit = 120000;

struct KimiTurnHome {
  std::string path;
  std::function<void()> cleanup;  // stops the bridge and removes this turn's mcp.json
};

// <data>/kimi-cli/<sha256 of the key> (0700): links to the user's Kimi configuration entries, the
// shared sessions and locks folders, and this turn's mcp.json (0600) with the "kelto" server. On
// failure no bridge runs and no mcp.json is left.
[[nodiscard]] Result<KimiTurnHome> kimiTurnHome(const Context& ctx);

// Runs Kimi once; exactly one of onError and onDone is called.
void runKimiCodeStream(const Context& ctx, const std::string& prompt, const std::string& sessionID,
                       const std::string& model, const KimiStreamCallbacks& cb);

// Runs one turn on Kimi; every event goes out through emit, ending with exactly one "done".
void streamKimiCode(const Context& ctx, const TurnEventSink& emit, const std::string& key, const std::string& message,
                    const ImageAttachments& images);

// Moves kimi_sessions.json of the data folder into the CLI session records once (the file stays).
[[nodiscard]] Status migrateLegacyKimiSessions();

}  // namespace kelto

// Spawning a local child conversation: one transaction records the child with its delegation,
// copies the parent's settings and project lock, queues the instruction and links a task of the
// parent's work, within the parallel and open-child limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "subagents/subagent_services.hpp"

namespace kelto {

struct PreparedSubagentTemplate;

// Active (queued or running) children a parent may have, open children, and the limits of the
// title and instruction.
inline constexpr int kMaxOpenSubagents = 32;
inline constexpr std::size_t kSubagentTitleChars = 120;
inline constexpr std::size_t kSubagentInstructionBytes = 100000;

// The spawn input; unknown keys are ignored.
struct SpawnSubagentParams {
  std::int64_t taskID = 0;
  SubagentContext context{};
  std::string title{};
  std::string instruction{};
  std::string model{};
  std::string description{};
  std::int64_t timeoutMinutes = 0;
  bool blocking = false;
};
[[nodiscard]] Result<SpawnSubagentParams> decodeSpawnSubagentParams(const nlohmann::json& j);

// spawn_subagent: the calling conversation becomes the parent.
[[nodiscard]] Result<std::string> spawnLocalSubagent(const Context& ctx, std::string_view input);
// The spawn itself, from a template when one is given; the new child's JSON.
[[nodiscard]] Result<std::string> spawnLocalSubagentPrepared(const Context& ctx,
                                                             const PreparedSubagentTemplate* prepared,
                                                             SpawnSubagentParams params);

}  // namespace kelto

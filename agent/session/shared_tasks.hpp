// The board of tasks a conversation's user and agent share: records, creating, changing, moving,
// listing, asking the agent to work through its open tasks, and the board's prompt section.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// Who acts on the board; written into events as "agent" or "user".
enum class SharedTaskActor { kAgent, kUser };

struct SharedTask {
  std::int64_t id = 0;
  std::string session{};
  std::string project{};
  std::string title{};
  std::string description{};
  std::string status{};
  std::string assignee{};
  std::string progress{};
  std::string lastNote{};  // the newest non-empty event note
  std::string result{};
  std::int64_t version = 0;
  std::int64_t created = 0;  // Unix seconds
  std::int64_t updated = 0;
  bool restricted = false;
  bool queued = false;  // its queue row exists and is not delivered yet
};
// JSON keys in field order.
[[nodiscard]] nlohmann::ordered_json toJSON(const SharedTask& task);

struct SharedTaskEvent {
  std::int64_t id = 0;
  std::string actor{};
  std::string action{};
  std::string session{};
  std::string status{};
  std::string assignee{};
  std::string note{};
  std::int64_t created = 0;
};
[[nodiscard]] nlohmann::ordered_json toJSON(const SharedTaskEvent& event);

// One request of the tool or the web route. The optional texts tell an absent key (the field
// stays) from an empty text (the field is emptied).
struct SharedTaskInput {
  std::string action{};
  std::int64_t id = 0;
  std::int64_t version = 0;
  std::optional<std::string> title{};
  std::vector<std::string> titles{};
  std::optional<std::string> description{};
  std::optional<std::string> status{};
  std::optional<std::string> assignee{};
  std::optional<std::string> progress{};
  std::optional<std::string> result{};
  std::string note{};
  std::string targetSession{};
  std::int64_t before = 0;
  std::string state{};
};
// Lenient: names match case-insensitively, unknown keys are ignored, a null leaves the field
// absent; a value of the wrong kind is an error naming the key.
[[nodiscard]] Result<SharedTaskInput> decodeSharedTaskInput(const nlohmann::json& object);

// Tasks per status that occurs, plus "agent_open": the agent's pending and in-progress tasks.
using SharedTaskCounts = std::map<std::string, std::int64_t>;

struct SharedTaskPage {
  std::vector<SharedTask> tasks{};  // newest first, at most 50
  SharedTaskCounts counts{};        // over the whole scope
  std::int64_t next = 0;            // the cursor of the next page; 0 on the last
};

struct SharedTaskDetail {
  SharedTask task{};
  std::vector<SharedTaskEvent> events{};  // the newest 100, newest first
};

// Each writer takes the board's lock, then the read side of the session write gate, then its
// own transaction. Refusals are the board's own texts and change nothing.
[[nodiscard]] Result<std::vector<SharedTask>> createSharedTasks(const Context& ctx, std::string_view sessionKey,
                                                                SharedTaskActor actor, const SharedTaskInput& in);
// "update" or "move" of one task of the conversation, at the version the caller read.
[[nodiscard]] Result<SharedTask> changeSharedTask(const Context& ctx, std::string_view sessionKey,
                                                  SharedTaskActor actor, const SharedTaskInput& in);
// Scope: every task with `all`, else the project when given, else the conversation (the empty
// key selects the tasks of removed conversations). State "all", "closed", or anything else for
// the open tasks; `before` above 0 keeps ids below it.
[[nodiscard]] Result<SharedTaskPage> listSharedTasks(const Context& ctx, std::string_view sessionKey,
                                                     std::string_view projectID, bool all, std::string_view state,
                                                     std::int64_t before);
[[nodiscard]] Result<SharedTaskDetail> getSharedTask(const Context& ctx, std::string_view sessionKey,
                                                     std::int64_t id);
// Queues one message asking the conversation's agent to work through its open tasks; answers
// the queue row's id ("shared-task-" and 32 hex digits).
[[nodiscard]] Result<std::string> dispatchSharedTasks(const Context& ctx, std::string_view sessionKey);
// The board's section of the runtime context; "" when the tool is not offered or the board
// cannot be read.
[[nodiscard]] std::string sharedTasksContext(const std::string& sessionKey);

// What the board asks of subsystems above it; the composition root fills it in. Unset members
// mean: not use-only, allowed by the project, and texts left as they are.
struct SharedTaskHooks {
  std::function<bool(std::string_view sessionKey)> templateUseOnly{};
  std::function<bool(std::string_view sessionKey, std::string_view tool)> projectAllowsTool{};
  std::function<std::string(std::string_view sessionKey, std::string_view text)> redact{};
};
void setSharedTaskHooks(SharedTaskHooks hooks);

}  // namespace kelto

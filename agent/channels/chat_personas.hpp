// The persona a chat's turn answers in. Per-chat and per-user personas are not built yet, so no
// chat has one and turns use the configured system prompt alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config.hpp"

namespace kelto {

struct SelectedPersona {
  std::string name;
  PersonaConfig persona;
};

// userID 0: the chat's own choice, whoever wrote.
[[nodiscard]] std::optional<SelectedPersona> selectPersona(std::int64_t chatID, std::int64_t userID);

}  // namespace kelto

// Persona choice of the chat channels: none until the persona commands exist.
#include "channels/chat_personas.hpp"

namespace kelto {

std::optional<SelectedPersona> selectPersona(std::int64_t, std::int64_t) { return std::nullopt; }

}  // namespace kelto

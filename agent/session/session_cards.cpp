// Placeholder until conversation messaging is built: no origins.
#include "session/session_cards.hpp"

namespace kelto {

void decorateSessionMessage(const std::string&, std::int64_t, std::string&,
                            std::optional<nlohmann::ordered_json>&) {}

}  // namespace kelto

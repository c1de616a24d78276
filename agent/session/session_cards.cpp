// Placeholders until reveal cards and conversation messaging are built: none of them, no origins.
#include "session/session_cards.hpp"

namespace kelto {

std::vector<CardJSON> listSecretDeliveries(const std::string&) { return {}; }
void decorateSessionMessage(const std::string&, std::int64_t, std::string&,
                            std::optional<nlohmann::ordered_json>&) {}

}  // namespace kelto

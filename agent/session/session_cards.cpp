// Placeholders until the cards and conversation messaging are built: no cards, no origins.
#include "session/session_cards.hpp"

namespace kelto {

Result<std::vector<CardJSON>> listSecretRequests(const std::string&) { return std::vector<CardJSON>{}; }
Result<std::vector<CardJSON>> listUserInputRequests(const std::string&, bool) {
  return std::vector<CardJSON>{};
}
std::vector<CardJSON> listSecretDeliveries(const std::string&) { return {}; }
void decorateSessionMessage(const std::string&, std::int64_t, std::string&,
                            std::optional<nlohmann::ordered_json>&) {}

}  // namespace kelto

// Model-client services (the catalog arrives with the model clients).
#include "models/model_services.hpp"

namespace kelto {

void refreshCatalogForModel(const std::string&, std::chrono::milliseconds) {}

}  // namespace kelto

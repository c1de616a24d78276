// Model-client services (the catalog arrives with the model clients).
#include "models/model_services.hpp"

namespace kelto {}  // namespace kelto

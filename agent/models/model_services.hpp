// Model-client services used by the entry: request metadata on the default transport and the
// catalog refresh of the configured model.
#pragma once

#include <chrono>
#include <string>

#include "models/plimbo_meta.hpp"

namespace kelto {

// Refreshes the model catalog entry of one model, waiting at most `maxWait` for it.
void refreshCatalogForModel(const std::string& model, std::chrono::milliseconds maxWait);

}  // namespace kelto

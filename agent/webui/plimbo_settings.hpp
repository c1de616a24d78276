// Web UI settings services around the maker's model service.
#pragma once

#include <string_view>

namespace kelto {

// Upgrades an outdated embedding model of the model service at configuration load; true when
// the live configuration changed (the loader then saves it).
bool migratePlimboEmbedModel();

}  // namespace kelto

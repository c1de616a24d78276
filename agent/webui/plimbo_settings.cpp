// Model-service settings migrations (filled in with the web UI settings).
#include "webui/plimbo_settings.hpp"

namespace kelto {

bool migratePlimboEmbedModel() { return false; }

}  // namespace kelto

// Model-service settings migrations.
#include "webui/plimbo_settings.hpp"

#include "base/text.hpp"
#include "core/config.hpp"
#include "models/provider_identity.hpp"

namespace kelto {

bool migratePlimboEmbedModel() {
  Config cfg = *config();
  if (!cfg.standalone || uiProvider(cfg) != "plimbo" || !isPlimboURL(cfg.embedURL)) return false;
  // The service's older model name, and no name at all, both mean its current model.
  if (cfg.embedModel != "embed-general" && !trimSpace(cfg.embedModel).empty()) return false;
  cfg.embedModel = kPlimboEmbedModel;
  // The loader calls this once at start, before anything else edits the configuration.
  publishConfig(std::move(cfg));
  return true;
}

}  // namespace kelto
